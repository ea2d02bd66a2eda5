// The control client's incremental updates between full maps: peer mutations, a new packet
// filter, new user profiles.
#include <algorithm>
#include <map>

#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"

namespace hollin::ipnlocal {

namespace {

// An absent list and an empty one compare equal, since both count as size 0, and the loop then
// never touches an unset optional. The comparison goes by position, so the same prefixes in
// another order count as a change.
bool samePrefixes(const std::optional<std::vector<netip::Prefix>>& a,
                  const std::optional<std::vector<netip::Prefix>>& b) {
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    const auto &x = (*a)[i], &y = (*b)[i];
    if (x.Addr() != y.Addr() || x.Addr().Zone() != y.Addr().Zone() || x.Bits() != y.Bits()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Only the fields named here matter: a peer whose endpoints or online state alone differ gives
// false.
bool peerRouteConfigChanged(const vellcfg::Node& was, const vellcfg::Node& now) {
  // A masquerade address always counts as a change: the records carry it by reference.
  return was.Key != now.Key || was.DiscoKey != now.DiscoKey ||
         !samePrefixes(was.AllowedIPs, now.AllowedIPs) || was.Expired != now.Expired ||
         was.IsJailed != now.IsJailed || was.IsWireGuardOnly != now.IsWireGuardOnly ||
         was.SelfNodeV4MasqAddrForThisPeer || now.SelfNodeV4MasqAddrForThisPeer ||
         was.SelfNodeV6MasqAddrForThisPeer || now.SelfNodeV6MasqAddrForThisPeer;
}

// Compares each upserted node with the one the backend still holds, so it has to run before the
// mutations are committed. Afterwards the lookup would return the new node and no difference would
// show.
bool netmapDeltaNeedsAuthReconfig(nodeBackend& nb, const std::vector<netmap::NodeMutation>& muts) {
  for (const auto& m : muts) {
    const auto* u = std::get_if<netmap::NodeMutationUpsert>(&m);
    if (!u || !u->Node) continue;
    // A node the backend doesn't know yet has nothing to compare with and doesn't count here; the
    // caller reconfigures for added peers on its own.
    auto [was, ok] = nb.NodeByID(u->Node->ID);
    if (ok && peerRouteConfigChanged(was.Deref(), *u->Node)) return true;
  }
  return false;
}

// Folds the mutations into one patch per node, in the order the nodes first appear. Online for
// node 7, a home region for node 9 and LastSeen for node 7 give two patches: 7 with both of its
// fields, then 9. Upserts and removals are passed over, because the caller reports them in
// separate Notify fields.
std::pair<std::vector<std::shared_ptr<const vellcfg::PeerChange>>, bool>
ipnBusPeerChangedPatchFromNodeMutations(const std::vector<netmap::NodeMutation>& muts) {
  std::vector<vellcfg::PeerChange> out;
  // Holds positions in out rather than pointers, because out moves its elements when it grows. For
  // the same reason a reference returned by get is good only until the next call of get.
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
    // An absent endpoint list is written to the patch as an empty one.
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

// Returns false when there is no network map or the node backend can't handle the batch, and true
// once it is applied, even if nothing is worth telling the bus. The notification is built under mu
// but sent after the inner scope ends, because send takes mu itself.
bool localBackendImpl::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& mutsIn) {
  DeadlockCheck dc = CheckDeadlocks();
  ipn::Notify n;
  bool notify = false;
  {
    MutexLock l(mu);
    auto nb = currentNode();
    if (!nb->NetMap()) {
      // The control client falls back to a full map.
      logf("[unexpected] got node mutations but netmap is nil; mutations not applied");
      return false;
    }
    // Everything below works on the filtered list, so a mutation dropped here reaches neither the
    // node backend, magicSock, the disk cache nor the bus.
    const std::vector<netmap::NodeMutation> muts = vkaFilterDeltaMutsLocked(mutsIn);
    const bool needReconfig = netmapDeltaNeedsAuthReconfig(*nb, muts);
    auto res = nb->UpdateNetmapDelta(muts);
    if (!res.Handled) {
      // What the node backend committed still reaches the device; the following full map
      // re-installs everything else.
      for (const auto& [k, _] : res.RouteChanges) e->SyncDevicePeer(k);
      logf("[unexpected] node mutations not handled; waiting for a full map");
      return false;
    }
    const auto& pm_ = pkgMetrics();
    bool peersChanged = false;
    for (const auto& m : muts) {
      if (auto* r = std::get_if<netmap::NodeMutationRemove>(&m)) {
        if (nb_.magicSock) nb_.magicSock->RemovePeer(r->ID);
        pm_.netmapDeltaPeerRemoved->Add(1);
        n.PeersRemoved.push_back(r->ID);
        peersChanged = notify = true;
      } else if (auto* u = std::get_if<netmap::NodeMutationUpsert>(&m)) {
        // An upsert without a node is skipped whole: no metric, no notification, no reconfigure.
        if (!u->Node) continue;
        if (nb_.magicSock) nb_.magicSock->UpsertPeer(vellcfg::NodeView(u->Node));
        pm_.netmapDeltaPeerUpserted->Add(1);
        // The bus gets its own clone, apart from the Node object that magicSock is given.
        n.PeersChanged.push_back(std::make_shared<const vellcfg::Node>(u->Node->Clone()));
        peersChanged = notify = true;
      } else {
        // Endpoint and home region changes don't cause a notification by themselves. A batch with
        // only a home region change ends at the notify test below; if it also holds an Online
        // change, the patches sent carry both.
        pm_.netmapDeltaPeerPatched->Add(1);
        if (std::holds_alternative<netmap::NodeMutationOnline>(m) ||
            std::holds_alternative<netmap::NodeMutationLastSeen>(m)) {
          notify = true;
        }
      }
    }
    if (nb_.magicSock) nb_.magicSock->UpdateNetmapDelta(muts);
    writePeerDeltaToDiskCacheLocked(*nb, muts, res.Removed);
    for (const auto& [k, _] : res.RouteChanges) e->SyncDevicePeer(k);
    setDataPlanePeerRoutesLocked();
    for (const auto& k : res.DiscoChanged) e->MarkDevicePeerForHandshake(k);
    // However many peers changed, authReconfigLocked runs at most once for the batch. When peers
    // were added, replaced or removed, the engine gets the self node before that run.
    if (peersChanged) {
      if (auto self = nb->Self(); self.Valid()) e->SetSelfNode(self);
      authReconfigLocked();
    } else if (needReconfig || !res.RouteChanges.empty()) {
      // A changed home region can change the OS-route set.
      authReconfigLocked();
    }
    if (!notify) return true;
    auto [patches, ok] = ipnBusPeerChangedPatchFromNodeMutations(muts);
    if (!ok) {
      logf("[unexpected] got mutations worthy of telling IPN bus but failed to convert to peer "
           "changes");
    } else if (!patches.empty()) {
      n.PeerChangedPatch = std::move(patches);
    }
  }
  send(std::move(n));
  return true;
}

// A null rules or matches pointer installs an empty list; it doesn't mean "keep the old one". The
// new lists are stored in the node backend before updateFilterLocked runs, and without a network
// map nothing is stored.
bool localBackendImpl::UpdatePacketFilter(controlclient::FilterRulesPtr rules,
                                      controlclient::FilterMatchesPtr matches) {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  auto nb = currentNode();
  if (!nb->NetMap()) return false;
  pkgMetrics().updatePacketFilter->Add(1);
  nb->setPacketFilter(rules ? *rules : std::vector<vellcfg::FilterRule>{},
                      matches ? *matches : std::vector<filtertype::Match>{});
  updateFilterLocked(pm->CurrentPrefs());
  return true;
}

bool localBackendImpl::UpdateUserProfiles(const controlclient::UserProfiles& profiles) {
  // An empty update succeeds even when there is no network map, since there is nothing to apply.
  if (profiles.empty()) return true;
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  auto nb = currentNode();
  if (!nb->NetMap()) return false;
  pkgMetrics().updateUserProfiles->Add(1);
  std::map<int64_t, std::shared_ptr<const vellcfg::UserProfile>> ps;
  // The notification carries only the profiles of this update, not the merged set. It goes out
  // through sendToLocked because mu is still held.
  ipn::Notify n;
  for (const auto& [id, up] : profiles) {
    if (!up.Valid()) continue;
    ps[int64_t(id)] = up.AsStruct();
    n.UserProfiles[int64_t(id)] = *up.AsStruct();
  }
  nb->mergeUserProfiles(ps);
  sendToLocked(std::move(n), "");
  return true;
}

}  // namespace hollin::ipnlocal
