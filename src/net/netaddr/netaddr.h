// Conversions from the platform's address forms.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/netip/netip.h"

namespace hollin::netaddr {

// The prefix of an address (4 or 16 bytes; IPv4-mapped is unmapped) and a mask (4 or 16 bytes of
// leading ones then zeros), and true; the zero Prefix and false for any other input, also when the
// mask is longer than the address (a /120 mask on an IPv4-mapped address), since no valid prefix
// comes out of it.
std::pair<netip::Prefix, bool> FromStdIPNet(std::span<const uint8_t> ip,
                                            std::span<const uint8_t> mask);

}  // namespace hollin::netaddr
