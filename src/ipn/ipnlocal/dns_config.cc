/*
 * Turns a network map, the peer table and the preferences into the DNS configuration for the
 * engine. The free functions work on their arguments and take no lock; the nodeBackend wrappers at
 * the end hold mu_ for reading and pass in the backend's own map and peers. The configuration is
 * built in order: host records, search domains, routes, then default resolvers, with the exit node
 * deciding which resolvers and routes remain. Throughout, a route with an empty resolver list is a
 * real entry and differs from a route that is absent.
 */
#include "ipn/ipnlocal/dns_config.h"

#include <algorithm>

#include "appc/appc.h"
#include "base/strconv.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/quilldns.h"

namespace hollin::ipnlocal {

namespace {

std::vector<dnstype::Resolver> resolvers(const vellcfg::ResolverList& l) {
  std::vector<dnstype::Resolver> out;
  out.reserve(l.size());
  for (const auto& r : l) {
    // Null entries are dropped, so the result can be shorter than the list.
    if (r) out.push_back(*r);
  }
  return out;
}

RouteTable mapRoutes(const vellcfg::DNSConfig& dns) {
  RouteTable out;
  // A suffix whose list is null stays in the table with no resolvers, so that it is still routed.
  for (const auto& [suffix, list] : dns.Routes) out[suffix] = list ? resolvers(*list) : std::vector<dnstype::Resolver>{};
  return out;
}

// The table is keyed by NodeID, so finding a stable ID takes a scan. The result points into peers
// and is good only while that table is unchanged.
const vellcfg::NodeView* peerWithStableID(const PeerTable& peers, const vellcfg::StableNodeID& id) {
  for (const auto& [nid, p] : peers) {
    if (p.StableID() == id) return &p;
  }
  return nullptr;
}

}  // namespace

std::string peerAPIURL(netip::Addr ip, uint16_t port) {
  if (!ip.IsValid() || port == 0) return {};
  return "http://" + netip::AddrPortFrom(ip, port).String();
}

// A family is usable when this node has an address in it, the peer advertises a nonzero port for
// it and the peer has an address in it. IPv4 is tried first: if both sides have both families but
// the peer advertises only peerapi6, p4 stays 0 and the IPv6 URL is returned.
std::string peerAPIBase(const netmap::NetworkMap* nm, const vellcfg::NodeView& peer) {
  if (!nm || !peer.Valid() || !peer.Hostinfo().Valid()) return {};
  uint16_t p4 = 0, p6 = 0;
  for (const auto& s : peer.Hostinfo().Services()) {
    if (s.Proto == "peerapi4") p4 = s.Port;
    if (s.Proto == "peerapi6") p6 = s.Port;
  }
  bool have4 = false, have6 = false;
  for (const auto& a : nm->GetAddresses()) {
    have4 = have4 || a.Addr().Is4();
    have6 = have6 || a.Addr().Is6();
  }
  const auto first = [&](bool v4) {
    return nodeBackend::nodeIP(peer, [&](netip::Addr a) { return a.Is4() == v4; });
  };
  if (have4 && p4 != 0) {
    if (auto a = first(true); a.IsValid()) return peerAPIURL(a, p4);
  }
  if (have6 && p6 != 0) {
    if (auto a = first(false); a.IsValid()) return peerAPIURL(a, p6);
  }
  return {};
}

bool peerCanProxyDNS(const vellcfg::NodeView& peer) {
  // From capability version 26 on the version alone is enough. A peer at 25 must advertise the
  // peerapi-dns-proxy service with a nonzero port.
  if (peer.Cap() >= 26) return true;
  if (!peer.Hostinfo().Valid()) return false;
  for (const auto& s : peer.Hostinfo().Services()) {
    if (s.Proto == "peerapi-dns-proxy" && s.Port != 0) return true;
  }
  return false;
}

std::pair<std::string, bool> exitNodeCanProxyDNS(const netmap::NetworkMap* nm,
                                                 const PeerTable& peers,
                                                 const vellcfg::StableNodeID& exitNodeID) {
  if (exitNodeID.empty()) return {{}, false};
  for (const auto& [id, p] : peers) {
    if (p.StableID() == exitNodeID && peerCanProxyDNS(p)) {
      return {peerAPIBase(nm, p) + "/dns-query", true};
    }
  }
  return {{}, false};
}

// True guarantees at least one resolver. No exit node, an ID not among the peers, a peer that
// isn't WireGuard-only and a list without usable entries all give false, so the caller can go on
// to its next choice.
std::pair<std::vector<dnstype::Resolver>, bool> wireguardExitNodeDNSResolvers(
    const netmap::NetworkMap*, const PeerTable& peers, const vellcfg::StableNodeID& exitNodeID) {
  if (exitNodeID.empty()) return {{}, false};
  const auto* p = peerWithStableID(peers, exitNodeID);
  if (!p || !p->IsWireGuardOnly()) return {{}, false};
  std::vector<dnstype::Resolver> out;
  for (const auto& r : p->Deref().ExitNodeDNSResolvers) {
    if (r) out.push_back(*r);
  }
  if (out.empty()) return {{}, false};
  return {std::move(out), true};
}

std::vector<dnsname::FQDN> quillDNSRootDomains(const netmap::NetworkMap* nm) {
  std::vector<dnsname::FQDN> out;
  if (!nm) return out;
  const std::string suffix = nm->QuillDNSSuffix();
  // Without a valid suffix the result is empty, reverse zones included.
  if (suffix.empty()) return out;
  auto s = dnsname::ToFQDN(suffix);
  if (!s.ok()) return out;
  out.push_back(*s);
  out.emplace_back("0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  // Reverse IPv4 zones split at whole octets, so a /10 can't be one zone. Second octets 64 to 127
  // give 64 separate zones.
  for (int i = 64; i <= 127; i++) {
    if (auto f = dnsname::ToFQDN(Sprintf("%d.100.in-addr.arpa.", i)); f.ok()) out.push_back(*f);
  }
  return out;
}

// For example, with suffix a having no resolvers, b having one flagged and one unflagged, and c
// having one unflagged, the result keeps a as it is and b with its flagged resolver, and c is
// gone.
std::optional<RouteTable> useWithExitNodeRoutes(const RouteTable& routes) {
  RouteTable out;
  for (const auto& [suffix, list] : routes) {
    if (list.empty()) {
      out[suffix] = {};
      continue;
    }
    std::vector<dnstype::Resolver> keep;
    for (const auto& r : list) {
      if (r.UseWithExitNode) keep.push_back(r);
    }
    if (!keep.empty()) out[suffix] = std::move(keep);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<dns::Config> dnsConfigForNetmap(const netmap::NetworkMap* nm, const PeerTable& peers,
                                              const ipn::Prefs& prefs, bool keyExpired,
                                              const Logf& logf, std::string_view os) {
  if (!nm) return std::nullopt;
  if (keyExpired) return dns::Config();
  dns::Config dcfg;
  dcfg.AcceptDNS = prefs.CorpDNS;
  const auto self = nm->SelfNodeOrZero();
  const bool onlyIPv6 = self.Valid() && selfOnlyIPv6(self);
  dcfg.OnlyIPv6 = onlyIPv6;
  const bool wantAAAA = nm->HasCap("quilldns-aaaa");

  // These entries are assigned while the extra records below are appended. The order matters: run
  // later, this block would overwrite extra records that share a name with a node.
  if (os == "windows") {
    auto addHost = [&](const vellcfg::NodeView& n) {
      if (!n.Valid() || n.Addresses().Len() == 0 || n.Name().empty()) return;
      auto f = dnsname::ToFQDN(n.Name());
      if (!f.ok()) return;
      dcfg.Hosts[*f] = quillDNSAddrs(n.Addresses().Span(), onlyIPv6, wantAAAA);
    };
    addHost(self);
    for (const auto& [id, p] : peers) addHost(p);
  }

  std::vector<dnsname::FQDN> recordNames;
  for (const auto& r : nm->DNS.ExtraRecords) {
    // A record with an empty type is treated as an address record; other types than A and AAAA are
    // skipped.
    if (!r.Type.empty() && r.Type != "A" && r.Type != "AAAA") continue;
    auto ip = netip::ParseAddr(r.Value);
    if (!ip.ok()) continue;
    auto f = dnsname::ToFQDN(r.Name);
    if (!f.ok()) continue;
    dcfg.Hosts[*f].push_back(*ip);
    if (std::find(recordNames.begin(), recordNames.end(), *f) == recordNames.end()) {
      recordNames.push_back(*f);
    }
  }
  // Host records are filled in even when the preferences refuse DNS; search domains, routes and
  // resolvers are not.
  if (!prefs.CorpDNS) return dcfg;

  for (const auto& d : nm->DNS.Domains) {
    auto f = dnsname::ToFQDN(d);
    if (!f.ok()) {
      logf("[unexpected] non-FQDN search domain %q", d);
      continue;
    }
    dcfg.SearchDomains.push_back(*f);
  }
  if (nm->DNS.Proxied) {
    for (const auto& d : quillDNSRootDomains(nm)) dcfg.Routes[d] = {};
  } else if (self.Valid()) {
    dcfg.QuillDNSHostsUnrouted = true;
  }
  RouteTable appRoutes;
  if (!prefs.AppConnector.Advertise) {
    appRoutes = appc::AppDNSRoutes([&](std::string_view c) { return nm->HasCap(c); }, self);
  }
  // Later calls replace earlier entries for the same suffix. A route from the map therefore
  // overrides the empty root domain route set above, and an app route overrides one from the map.
  auto addRoutes = [&](const RouteTable& rs) {
    for (const auto& [suffix, list] : rs) {
      auto f = dnsname::ToFQDN(suffix);
      if (!f.ok()) {
        logf("[unexpected] non-FQDN route suffix %q", suffix);
        continue;
      }
      dcfg.Routes[*f] = list;
    }
  };
  // Gives an extra record's name its own empty route unless an existing route contains it: with a
  // route for corp.example, db.corp.example needs none. It has to run after the addRoutes calls,
  // or it would not see the routes that cover a name.
  auto routeRecordNames = [&] {
    for (const auto& name : recordNames) {
      bool covered = false;
      for (const auto& [route, list] : dcfg.Routes) {
        if (route.Contains(name)) {
          covered = true;
          break;
        }
      }
      if (!covered) dcfg.Routes[name] = {};
    }
  };
  const auto mapResolvers = resolvers(nm->DNS.Resolvers);
  auto [dohURL, exitDNS] = exitNodeCanProxyDNS(nm, peers, prefs.ExitNodeID);
  if (exitDNS) {
    for (const auto& r : mapResolvers) {
      if (r.UseWithExitNode) dcfg.DefaultResolvers.push_back(r);
    }
    // The exit node's own DNS URL is used only when the map has no resolver flagged for use with
    // an exit node.
    if (dcfg.DefaultResolvers.empty()) {
      dnstype::Resolver r;
      r.Addr = dohURL;
      dcfg.DefaultResolvers.push_back(r);
    }
    if (auto rs = useWithExitNodeRoutes(mapRoutes(nm->DNS))) addRoutes(*rs);
    if (auto rs = useWithExitNodeRoutes(appRoutes)) addRoutes(*rs);
    routeRecordNames();
  } else {
    // Resolvers from the map win over those of a WireGuard-only exit node.
    if (!mapResolvers.empty()) {
      dcfg.DefaultResolvers = mapResolvers;
    } else if (auto [wg, ok] = wireguardExitNodeDNSResolvers(nm, peers, prefs.ExitNodeID); ok) {
      dcfg.DefaultResolvers = std::move(wg);
    }
    addRoutes(mapRoutes(nm->DNS));
    addRoutes(appRoutes);
    routeRecordNames();
    // The fallback resolvers come in only when an exit node is chosen and nothing above supplied a
    // resolver. Without an exit node the default list may stay empty.
    if (dcfg.DefaultResolvers.empty() && !prefs.ExitNodeID.empty()) {
      dcfg.DefaultResolvers = resolvers(nm->DNS.FallbackResolvers);
    }
  }
  return dcfg;
}

// ---- node backend wrappers ----

std::optional<dns::Config> nodeBackend::dnsConfigForNetmap(const ipn::Prefs& prefs,
                                                           bool keyExpired, std::string_view os) {
  // The lock covers the whole computation, because the map goes in as a raw pointer and the peers
  // by reference. The ipnlocal:: qualifier is needed since the member's name hides the free
  // function.
  ReaderLock l(mu_);
  return ipnlocal::dnsConfigForNetmap(netMap_.get(), peers_, prefs, keyExpired, logf_, os);
}

std::pair<std::string, bool> nodeBackend::exitNodeCanProxyDNS(
    const vellcfg::StableNodeID& exitNodeID) {
  ReaderLock l(mu_);
  return ipnlocal::exitNodeCanProxyDNS(netMap_.get(), peers_, exitNodeID);
}

}  // namespace hollin::ipnlocal
