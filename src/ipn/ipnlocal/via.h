// Which IPv4 targets carried in 4via6 addresses this node may forward to.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/netip/ipset.h"
#include "base/netip/netip.h"

namespace hollin::ipnlocal {

// True when this node may forward to ip as a 4via6 target. The knob CV_4VIA6_ALLOW_LOCAL is read
// at the first call only.
bool viaTargetAllowed(netip::Addr ip);

// The extra targets named by the knob's text (none for an empty text) and every rejected entry,
// one error line each; the set is returned even when entries were rejected.
std::pair<std::optional<netip::IPSet>, Error> generateViaTargetAdditions(std::string_view text);

}  // namespace hollin::ipnlocal
