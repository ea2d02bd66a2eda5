// The DNS configuration the engine gets from the network map and the preferences, and the exit
// node's part in it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "ipn/prefs.h"
#include "net/dns/config.h"
#include "types/dnstype/dnstype.h"
#include "types/netmap/netmap.h"
#include "util/dnsname/dnsname.h"
#include "vellcfg/node.h"

namespace hollin::ipnlocal {

using PeerTable = std::unordered_map<vellcfg::NodeID, vellcfg::NodeView>;
using RouteTable = std::map<std::string, std::vector<dnstype::Resolver>>;

// None without a network map; an empty configuration when the node key has expired.
std::optional<dns::Config> dnsConfigForNetmap(const netmap::NetworkMap* nm, const PeerTable& peers,
                                              const ipn::Prefs& prefs, bool keyExpired,
                                              const Logf& logf, std::string_view os);

// The routes still used while an exit node answers DNS: suffixes with no resolvers stay, the
// others keep only their exit-node resolvers and go when none is left. None when empty.
std::optional<RouteTable> useWithExitNodeRoutes(const RouteTable& routes);

// The network's name suffix and the reverse zones of the overlay ranges.
std::vector<dnsname::FQDN> quillDNSRootDomains(const netmap::NetworkMap* nm);

bool peerCanProxyDNS(const vellcfg::NodeView& peer);
// The exit node's DNS-over-HTTPS URL when it is a peer that can answer DNS.
std::pair<std::string, bool> exitNodeCanProxyDNS(const netmap::NetworkMap* nm,
                                                 const PeerTable& peers,
                                                 const vellcfg::StableNodeID& exitNodeID);
// A WireGuard-only exit node's own resolvers.
std::pair<std::vector<dnstype::Resolver>, bool> wireguardExitNodeDNSResolvers(
    const netmap::NetworkMap* nm, const PeerTable& peers, const vellcfg::StableNodeID& exitNodeID);

// The peer API's base URL for peer; empty when it offers none this node can reach.
std::string peerAPIBase(const netmap::NetworkMap* nm, const vellcfg::NodeView& peer);
// "http://addr:port"; empty for an invalid address or port 0.
std::string peerAPIURL(netip::Addr ip, uint16_t port);

}  // namespace hollin::ipnlocal
