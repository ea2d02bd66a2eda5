// Address selection for peer names.
#pragma once

#include <span>
#include <vector>

#include "base/netip/netip.h"
#include "vellcfg/node.h"

namespace hollin::ipnlocal {

// With onlyIPv6 only IPv6 addresses; otherwise every IPv4 address, and IPv6 ones when there is no
// IPv4 address or wantAAAA is set.
std::vector<netip::Addr> quillDNSAddrs(std::span<const netip::Prefix> ps, bool onlyIPv6,
                                       bool wantAAAA);
// The self node has an IPv6 address and no IPv4 address.
bool selfOnlyIPv6(const vellcfg::NodeView& self);

}  // namespace hollin::ipnlocal
