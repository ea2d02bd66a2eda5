/*
 * Answers which peer owns an address or a name by loading the current node backend once per call
 * and working on that one object to the end, so a profile change midway cannot mix two views.
 * Address lookups try the nodes' own addresses before the outbound route table, and name lookups
 * try node names before extra DNS records. Without a backend each lookup reports false.
 */
#include "ipn/ipnlocal/peer_lookups.h"

#include "net/cvaddr/cvaddr.h"

namespace hollin::ipnlocal {

std::shared_ptr<nodeBackend> peerLookups::node() const {
  auto snap = cur_->Read();
  return snap ? snap->node : nullptr;
}

std::pair<key::NodePublic, bool> peerLookups::lookupPeerByIP(netip::Addr dst) const {
  auto snap = cur_->Read();
  // The raw pointer is valid only while snap lives, so snap has to stay in scope until the return.
  nodeBackend* nb = snap ? snap->node.get() : nullptr;
  if (!nb) return {{}, false};
  // An answer from the address index is final; the route table is asked only when the index has
  // none.
  if (auto k = nb->nodeKeyByAddr(dst)) return *k;
  auto table = nb->routeMgr().ReadOutbound();
  if (const auto* r = table->Lookup(dst)) return {r->Key, true};
  return {{}, false};
}

bool peerLookups::peerConfig(const key::NodePublic& k, PeerConfig& cfg) const {
  // The caller's cfg is cleared first, so a call that finds no backend does not leave an earlier
  // peer's prefixes in it.
  cfg.PresharedKey = {};
  cfg.AllowedIPs.clear();
  auto nb = node();
  if (!nb) return false;
  auto [ips, ok] = nb->PeerAllowedIPs(k);
  cfg.AllowedIPs = std::move(ips);
  return ok;
}

std::pair<PeerForIP, bool> peerLookups::PeerForIP(netip::Addr ip) const {
  ip = ip.Unmap();
  auto nb = node();
  if (!nb) return {{}, false};
  // An address in the Corvane range that no node owns falls through to the routes below. One that
  // is indexed but has no node is an inconsistency, which is logged and ends the search.
  if (cvaddr::IsCorvaneIP(ip)) {
    if (auto [id, ok] = nb->NodeByAddr(ip); ok) {
      auto [n, found] = nb->NodeByID(id);
      if (!found) {
        nb->logf()("[unexpected] peerForIP: NodeByAddr(%v) returned node %v but NodeByID failed",
                   ip, int64_t(id));
        return {{}, false};
      }
      const auto self = nb->Self();
      const netip::Addr bare = ip.WithZone("");
      return {{n, self.Valid() && self.ID() == n.ID(), netip::PrefixFrom(bare, bare.BitLen())},
              true};
    }
  }
  auto table = nb->routeMgr().Outbound();
  const netip::Addr bare = ip.WithZone("");
  auto [pfx, r] = table->LookupPrefixLPM(netip::PrefixFrom(bare, bare.BitLen()));
  if (!r) return {{}, false};
  auto [id, ok] = nb->NodeByKey(r->Key);
  if (!ok) return {{}, false};
  auto [n, found] = nb->NodeByID(id);
  if (!found) return {{}, false};
  return {{n, false, pfx}, true};
}

std::pair<netip::Addr, bool> nodeAddrForNetwork(const vellcfg::NodeView& n,
                                                std::string_view network) {
  const auto addrs = n.Addresses();
  if (addrs.Len() == 0) return {netip::Addr(), false};
  const char last = network.empty() ? '\0' : network.back();
  for (const auto& p : addrs) {
    const netip::Addr a = p.Addr();
    if (last == '4' ? a.Is4() : last == '6' ? a.Is6() : a.Is4()) return {a, true};
  }
  // A family that was asked for is binding: "tcp6" on a node with only IPv4 fails, while plain
  // "tcp" on a node with only IPv6 gets its first address.
  if (last == '4' || last == '6') return {netip::Addr(), false};
  return {addrs.At(0).Addr(), true};
}

std::pair<netip::Addr, bool> peerLookups::resolveQuillDNS(std::string_view host,
                                                          std::string_view network) const {
  auto nb = node();
  if (!nb) return {netip::Addr(), false};
  if (auto [id, ok] = nb->NodeByName(host); ok) {
    auto [n, found] = nb->NodeByID(id);
    if (!found) {
      nb->logf()("[unexpected] resolveQuillDNS: NodeByName(%q) returned node %v but NodeByID failed",
                 host, int64_t(id));
      return {netip::Addr(), false};
    }
    // A node name hides an extra record of the same name, even when the node has no address of the
    // wanted family.
    return nodeAddrForNetwork(n, network);
  }
  auto [a, ok] = nb->ExtraDNSByName(host);
  if (!ok) return {netip::Addr(), false};
  const char last = network.empty() ? '\0' : network.back();
  const bool match = last == '4' ? a.Is4() : last == '6' ? a.Is6() : true;
  if (!match) return {netip::Addr(), false};
  return {a, true};
}

std::pair<std::vector<netip::Addr>, bool> peerLookups::LookupHost(std::string_view fqdn) const {
  auto nb = node();
  if (!nb) return {{}, false};
  return nb->quillDNSHostAddrs(fqdn);
}

std::pair<std::string, bool> peerLookups::LookupPTR(netip::Addr ip) const {
  auto nb = node();
  if (!nb) return {{}, false};
  return nb->quillDNSPTR(ip);
}

bool peerLookups::SubdomainHost(std::string_view fqdn) const {
  auto nb = node();
  return nb && nb->quillDNSSubdomainHost(fqdn);
}

}  // namespace hollin::ipnlocal
