// The pieces of the data-plane reconfiguration that depend only on their inputs.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/netip/ipset.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "control/controlknobs/controlknobs.h"
#include "net/netmon/netmon.h"

namespace hollin::ipnlocal {

// The host's interface networks split into internal (loopback) and external ones, each as a
// minimal sorted prefix list; overlay addresses and single-address prefixes are left out.
struct interfaceNets {
  std::vector<netip::Prefix> internal, external;
};
Result<interfaceNets> internalAndExternalInterfacesFrom(const netmon::InterfaceList& ifs,
                                                        std::string_view os);
Result<interfaceNets> internalAndExternalInterfaces();

// Whether the OS routes cover the whole CGNAT range instead of single peer addresses.
bool shouldUseOneCGNATRoute(const Logf& logf, netmon::Monitor* mon,
                            const controlknobs::Knobs* knobs, std::string_view os);

// What an advertised default route adds to the local networks: the route less the host's
// interface networks, plus the host's own addresses inside it, less the private, link-local,
// multicast and overlay ranges.
Result<netip::IPSet> shrinkDefaultRoute(netip::Prefix route, const netip::IPSet& localInterfaceRoutes,
                                        const std::vector<netip::Addr>& hostIPs);
// The host's interface networks and addresses, overlay and single-address prefixes left out.
Result<std::pair<netip::IPSet, std::vector<netip::Addr>>> interfaceRoutes();

}  // namespace hollin::ipnlocal
