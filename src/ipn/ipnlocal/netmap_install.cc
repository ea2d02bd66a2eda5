// Network-map installation: a full map handed to the node backend, the magic socket and the
// engine, with the settings derived from its node attributes.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) {
  auto nb = currentNode();
  auto oldMap = nb->NetMap();

  std::string login;
  if (nm) {
    login = "<missing-profile>";
    if (nm->SelfNode) {
      auto it = nm->UserProfiles.find(int64_t(nm->SelfNode->User));
      if (it != nm->UserProfiles.end() && it->second && !it->second->LoginName.empty()) {
        login = it->second->LoginName;
      }
    }
  }
  auto [discoChanged, routeChanges] = nb->SetNetMap(nm);
  e->SetPeerRoutes(netip::Addr(), netip::Addr(), nullptr);
  if (nb_.magicSock) {
    if (!nm) {
      nb_.magicSock->SetNetworkMap(vellcfg::NodeView(), {}, false);
    } else {
      std::vector<vellcfg::NodeView> peers;
      peers.reserve(nm->Peers.size());
      for (const auto& p : nm->Peers) peers.emplace_back(p);
      nb_.magicSock->SetNetworkMap(
          nm->SelfNode ? vellcfg::NodeView(nm->SelfNode) : vellcfg::NodeView(), peers, nm->Cached);
    }
  }
  for (const auto& k : discoChanged) e->MarkDevicePeerForHandshake(k);
  for (const auto& [k, _] : routeChanges) e->SyncDevicePeer(k);
  if (login != activeLogin) {
    logf("active login: %v", login);
    activeLogin = login;
  }
  pauseOrResumeControlClientLocked();

  capForcedNetfilter.clear();
  if (nm && nm->HasCap("linux-netfilter?v=iptables")) {
    capForcedNetfilter = "iptables";
  } else if (nm && nm->HasCap("linux-netfilter?v=nftables")) {
    capForcedNetfilter = "nftables";
  }

  if (!nm) {
    if (metrics.approvedRoutes) metrics.approvedRoutes->Set(0);
  } else if (nm->SelfNode) {
    const auto& self = *nm->SelfNode;
    int approved = 0;
    const auto zero4 = netip::MustParsePrefix("0.0.0.0/0");
    const auto zero6 = netip::MustParsePrefix("::/0");
    std::vector<netip::Prefix> addrs = self.Addresses.value_or(std::vector<netip::Prefix>{});
    for (const auto& p : self.AllowedIPs.value_or(std::vector<netip::Prefix>{})) {
      if (p == zero4 || p == zero6) continue;
      if (std::find(addrs.begin(), addrs.end(), p) != addrs.end()) continue;
      ++approved;
    }
    if (metrics.approvedRoutes) metrics.approvedRoutes->Set(approved);
  }
  if (nm) {
    if (nm->SelfNode && nm->SelfNode->HasCap("cache-network-maps")) {
      if (Error err = writeNetmapToDiskLockedWithoutPeers(nm.get())) {
        logf("write netmap to cache: %v", err);
      }
    } else {
      discardDiskCacheLocked();
    }
  }
}

}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {

namespace {

// One patch per node, in first-mutation order; false for a kind a patch cannot carry.
std::pair<std::vector<std::shared_ptr<const vellcfg::PeerChange>>, bool> patchesFromMutations(
    const std::vector<netmap::NodeMutation>& muts) {
  std::vector<vellcfg::PeerChange> out;
  std::map<vellcfg::NodeID, size_t> at;
  auto get = [&](vellcfg::NodeID id) -> vellcfg::PeerChange& {
    auto [it, fresh] = at.try_emplace(id, out.size());
    if (fresh) {
      out.emplace_back();
      out.back().NodeID = id;
    }
    return out[it->second];
  };
  for (const auto& m : muts) {
    if (auto* e = std::get_if<netmap::NodeMutationEndpoints>(&m)) {
      get(e->ID).Endpoints = e->Endpoints.value_or(std::vector<netip::AddrPort>{});
    } else if (auto* d = std::get_if<netmap::NodeMutationDERPHome>(&m)) {
      get(d->ID).DERPRegion = d->DERPRegion;
    } else if (auto* o = std::get_if<netmap::NodeMutationOnline>(&m)) {
      get(o->ID).Online = o->Online;
    } else if (auto* l = std::get_if<netmap::NodeMutationLastSeen>(&m)) {
      get(l->ID).LastSeen = l->LastSeen;
    }
  }
  std::vector<std::shared_ptr<const vellcfg::PeerChange>> res;
  res.reserve(out.size());
  for (auto& p : out) res.push_back(std::make_shared<const vellcfg::PeerChange>(std::move(p)));
  return {std::move(res), true};
}

}  // namespace

bool LocalBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) {
  DeadlockCheck dc = CheckDeadlocks();
  ipn::Notify n;
  bool notify = false;
  {
    MutexLock l(mu);
    auto nb = currentNode();
    if (!nb->NetMap()) {
      logf("[unexpected] got node mutations but netmap is nil; mutations not applied");
      return false;
    }
    auto res = nb->UpdateNetmapDelta(muts);
    for (const auto& [k, _] : res.RouteChanges) e->SyncDevicePeer(k);
    if (!res.Handled) {
      // The following full map re-installs everything.
      logf("[unexpected] node mutations not handled; waiting for a full map");
      return false;
    }
    bool peersChanged = false;
    for (const auto& m : muts) {
      if (auto* r = std::get_if<netmap::NodeMutationRemove>(&m)) {
        if (nb_.magicSock) nb_.magicSock->RemovePeer(r->ID);
        n.PeersRemoved.push_back(r->ID);
        peersChanged = notify = true;
      } else if (auto* u = std::get_if<netmap::NodeMutationUpsert>(&m)) {
        if (nb_.magicSock && u->Node) nb_.magicSock->UpsertPeer(vellcfg::NodeView(u->Node));
        if (u->Node) n.PeersChanged.push_back(std::make_shared<const vellcfg::Node>(*u->Node));
        peersChanged = notify = true;
      } else if (std::holds_alternative<netmap::NodeMutationOnline>(m) ||
                 std::holds_alternative<netmap::NodeMutationLastSeen>(m)) {
        notify = true;
      }
    }
    if (nb_.magicSock) nb_.magicSock->UpdateNetmapDelta(muts);
    e->SetPeerRoutes(netip::Addr(), netip::Addr(), nullptr);
    for (const auto& k : res.DiscoChanged) e->MarkDevicePeerForHandshake(k);
    if (peersChanged) {
      if (auto self = nb->Self(); self.Valid()) e->SetSelfNode(self);
      authReconfigLocked();
    } else if (!res.RouteChanges.empty()) {
      // A changed home region can change the OS routes.
      authReconfigLocked();
    }
    if (!notify) return true;
    auto [patches, ok] = patchesFromMutations(muts);
    if (ok && !patches.empty()) n.PeerChangedPatch = std::move(patches);
    sendToLocked(std::move(n), "");
  }
  return true;
}

bool LocalBackend::UpdatePacketFilter(controlclient::FilterRulesPtr rules,
                                      controlclient::FilterMatchesPtr matches) {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  auto nb = currentNode();
  if (!nb->NetMap()) return false;
  nb->setPacketFilter(rules ? *rules : std::vector<vellcfg::FilterRule>{},
                      matches ? *matches : std::vector<filtertype::Match>{});
  updateFilterLocked(pm->CurrentPrefs());
  return true;
}

bool LocalBackend::UpdateUserProfiles(const controlclient::UserProfiles& profiles) {
  if (profiles.empty()) return true;
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  auto nb = currentNode();
  if (!nb->NetMap()) return false;
  std::map<int64_t, std::shared_ptr<const vellcfg::UserProfile>> ps;
  for (const auto& [id, up] : profiles) {
    if (up.Valid()) ps[int64_t(id)] = up.AsStruct();
  }
  nb->mergeUserProfiles(ps);
  return true;
}

}  // namespace hollin::ipnlocal
