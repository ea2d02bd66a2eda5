// Address-membership tests built once from a prefix list, in the cheapest form that answers
// exactly for its shape.
#pragma once

#include <functional>
#include <span>

#include "base/netip/netip.h"

namespace hollin::ipset {

using ContainsFunc = std::function<bool(netip::Addr)>;

// Immutable and safe to call from any task. Single addresses compare by full equality (an IPv4
// address never equals its IPv4-mapped form); prefixes contain nothing across families and no
// address with a zone.
ContainsFunc NewContainsIPFunc(std::span<const netip::Prefix> prefixes);

// The test that answers false for every address.
ContainsFunc EmptySet();

}  // namespace hollin::ipset
