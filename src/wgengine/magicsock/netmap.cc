/*
 * Keeps the socket's peers in step with the network map, whether it arrives whole, as single peers
 * or as small mutations. peersByID holds the node views and peers the endpoints built from them;
 * routes and disco records learned under a key are dropped when that key goes. This state is
 * guarded by mu, which callers of the functions ending in Locked must hold. Peers that the packet
 * filter lets act as relays are passed on to the relay manager, so a new map or a new filter
 * refreshes that set.
 */
#include <algorithm>
#include <unordered_set>

#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relaymanager.h"

namespace hollin::magicsock {

debugFlags Conn::debugFlagsLocked() const {
  return debugFlags{knobs::debugEnableSilentDisco() || silentDiscoOn_.load(),
                    probeUDPLifetimeOn_.load()};
}

namespace {

bool hasNodeAttr(const vellcfg::NodeView& n, std::string_view attr) {
  return n.Deref().HasCap(attr);
}

}  // namespace

void Conn::setNetworkMapInternal(const vellcfg::NodeView& self,
                                 const std::vector<vellcfg::NodeView>& peerList, bool cached) {
  auto [peersChanged, hadSelf] = updateNodes(self, peerList);
  // Either attribute turns the relay client off, and so does a map without a self node.
  const bool relayClientWanted = self.Valid() && !hasNodeAttr(self, "disable-relay-client") &&
                                 !hasNodeAttr(self, "only-tcp-443");
  bool relayChanged = false, isClosed = false, knobsChanged = false;
  std::shared_ptr<const filter::Filter> filt;
  bool gro = false, gso = false;
  mono::Time initAt;
  {
    MutexLock l(mu);
    relayChanged = relayClientWanted != relayClientEnabled_;
    relayClientEnabled_ = relayClientWanted;
    filt = filt_;
    isClosed = closed;
    usingCachedNetmap_.store(cached);
    // Losing the self node restarts the clock, so the contact time logged later runs from here.
    if (!self.Valid()) initializedAtNs_.store(monoNow().Nanos());
    initAt = initializedAt();
    if (controlKnobs_) {
      gro = controlKnobs_->DisableUDPGRO.load();
      gso = controlKnobs_->DisableUDPGSO.load();
      // Compared with the values last applied, so a rebind follows a change of a knob and not each
      // map.
      if (gro != appliedDisableUDPGRO_ || gso != appliedDisableUDPGSO_) {
        appliedDisableUDPGRO_ = gro;
        appliedDisableUDPGSO_ = gso;
        knobsChanged = true;
      }
    }
  }
  // updateNodes released mu before it was taken again above, so the socket may have closed in
  // between.
  if (isClosed) return;
  if (self.Valid() && !hadSelf) {
    // Logged when a self node appears after none. The count is in nanoseconds: 2500000 prints as
    // 2500 usec.
    logf_("magicsock: new contact: control-netmap usec=%d cached=%v",
          monoNow().Sub(initAt).count() / 1000, cached);
  }
  if (knobsChanged) {
    logf_("magicsock: UDP offload knobs changed (DisableUDPGRO=%v DisableUDPGSO=%v); rebinding",
          gro, gso);
    Rebind();
    (void)goTask("magicsock-restun", [w = weak_from_this()] {
      // The task holds a weak pointer, so a queued ReSTUN neither keeps the socket alive nor runs
      // on a destroyed one.
      if (auto c = w.lock()) c->ReSTUN("udp-offload-knobs-changed");
    });
  }
  if (!peersChanged && !relayChanged) return;
  if (relayClientWanted) {
    // The local filt keeps this filter alive although mu is free and SetFilter may have replaced
    // filt_ by now.
    updateRelayServersSet(filt.get(), self, peerList);
  } else {
    // An empty set makes the relay manager forget its servers once the client is switched off.
    relayManager_->handleRelayServersSet({});
  }
}

// Returns whether the peers or flags changed, and whether a valid self node was there before.
// self_ is replaced even when the peers are the same.
std::pair<bool, bool> Conn::updateNodes(const vellcfg::NodeView& self,
                                        const std::vector<vellcfg::NodeView>& peerList) {
  MutexLock l(mu);
  if (closed) return {false, false};
  Metrics().netmapNumPeers->Set(int64_t(peerList.size()));
  const bool hadSelf = self_.Valid();
  self_ = self;
  const debugFlags flags = debugFlagsLocked();
  // Endpoints are built with the flags, so a change of flags must take the full path even for an
  // identical peer list.
  if (flags == lastFlags && peerList.size() == peersByID.size()) {
    // A map usually lists its peers in the last map's order: compare in place first.
    if (lastPeerList_.size() == peerList.size() &&
        std::equal(peerList.begin(), peerList.end(), lastPeerList_.begin(),
                   [](const vellcfg::NodeView& a, const vellcfg::NodeView& b) {
                     return a.ID() == b.ID() && a.Equal(b);
                   })) {
      return {false, hadSelf};
    }
    // Catches the same peers in another order: after [A, B], a map of [B, A] fails the compare
    // above but passes here. It also serves after UpsertPeer or RemovePeer has emptied
    // lastPeerList_.
    bool same = true;
    for (const auto& p : peerList) {
      auto it = peersByID.find(p.ID());
      if (it == peersByID.end() || !it->second.Equal(p)) {
        same = false;
        break;
      }
    }
    if (same) return {false, hadSelf};
  }
  lastFlags = flags;
  logf_("[v1] magicsock: got updated network map; %d peers", peerList.size());
  const int ringCap = debugRingBufferSize(peerList.size());
  std::unordered_map<vellcfg::NodeID, vellcfg::NodeView, nodeIDHash> next;
  next.reserve(peerList.size());
  for (const auto& p : peerList) {
    next[p.ID()] = p;
    upsertPeerLocked(p, flags, ringCap);
  }
  // For a repeated ID the last view wins. Three peers of which two share an ID leave 2 entries,
  // and the map is still applied.
  if (next.size() < peerList.size()) {
    logf_("[unexpected] magicsock.updateNodes: %d peers input but %d unique IDs", peerList.size(),
          next.size());
  }
  for (const auto& [id, old] : peersByID) {
    auto it = next.find(id);
    // These tables are keyed by node key, so a peer that rotated its key needs its old entries
    // dropped just like one that left.
    if (it == next.end() || it->second.Key() != old.Key()) {
      derpRoute.erase(old.Key());
      peerLastDerp.erase(old.Key());
    }
  }
  const size_t oldSize = peersByID.size();
  peersByID = std::move(next);
  lastPeerList_ = peerList;
  // The first peers give a reason to learn our own endpoints, but without a private key there is
  // nothing to start yet.
  if (oldSize == 0 && !peersByID.empty() && !privateKey_.IsZero()) {
    (void)goTask("magicsock-restun", [w = weak_from_this()] {
      if (auto c = w.lock()) c->ReSTUN("non-zero-peers");
    });
  }
  // Always swept: equal counts do not mean equal sets (a departed peer and a new peer without
  // a disco key balance out), and a stale endpoint would keep a removed peer reachable.
  {
    // Nearly every endpoint's own node still has its key; the set of all keys is built only
    // for the others.
    std::optional<std::unordered_set<key::NodePublic, nodeKeyHash>> keep;
    // Collected first and deleted after the walk, since deleting changes the container being
    // walked.
    std::vector<endpoint*> all, gone;
    all.reserve(peers.nodeCount());
    peers.forEachEndpoint([&all](endpoint* ep) { all.push_back(ep); });
    for (endpoint* ep : all) {
      auto it = peersByID.find(ep->nodeID());
      if (it != peersByID.end() && it->second.Key() == ep->publicKey()) continue;
      if (!keep) {
        keep.emplace();
        for (const auto& [id, n] : peersByID) keep->insert(n.Key());
      }
      // An endpoint whose node ID no longer matches is kept while some node still has its key.
      if (!keep->count(ep->publicKey())) gone.push_back(ep);
    }
    for (endpoint* ep : gone) peers.deleteEndpoint(ep);
  }
  // Runs after the sweep, because deleting endpoints decides which disco keys are still known.
  for (auto it = discoInfos.begin(); it != discoInfos.end();) {
    if (!peers.knownPeerDiscoKey(it->first)) {
      it = discoInfos.erase(it);
    } else {
      ++it;
    }
  }
  return {true, hadSelf};
}

// Updates, replaces, creates or removes the endpoint of one node. A node without a disco key gets
// none unless it is WireGuard-only, though it stays in peersByID.
void Conn::upsertPeerLocked(const vellcfg::NodeView& n, debugFlags flags, int ringCap) {
  if (vellcfg::IsZero(n.ID())) {
    devPanicf("node with zero ID");
    return;
  }
  if (n.Key().IsZero()) {
    devPanicf("node with zero key");
    return;
  }
  endpoint* ep = peers.endpointForNodeID(n.ID());
  // An endpoint belongs to one node key, so a changed key means deleting it and building a new one
  // below.
  if (ep && ep->publicKey() != n.Key()) {
    peers.deleteEndpoint(ep);
    ep = nullptr;
  }
  if (ep) {
    if (n.DiscoKey().IsZero() && !n.IsWireGuardOnly()) {
      peers.deleteEndpoint(ep);
      return;
    }
    auto d = ep->discoRecord();
    // Read before updateFromNode can replace it, as upsertEndpoint is told the key from before the
    // update.
    const key::DiscoPublic oldKey = d ? d->controlKey : key::DiscoPublic();
    ep->updateFromNode(n, flags.heartbeatDisabled, flags.probeUDPLifetimeOn);
    peers.upsertEndpoint(ep->shared_from_this(), false, oldKey);
    return;
  }
  // No endpoint has this ID, yet one already has the key. The existing endpoint keeps it and the
  // new node gets none, so two endpoints cannot share a key.
  if (endpoint* other = peers.endpointForNodeKey(n.Key())) {
    if (other->nodeID() == n.ID()) {
      devPanicf("public key found in peerMap but not by nodeID");
    } else {
      devPanicf(Sprintf("public key moved between nodeIDs (old=%v new=%v, key=%s)",
                        int64_t(other->nodeID()), int64_t(n.ID()), n.Key().String()));
    }
    return;
  }
  if (n.DiscoKey().IsZero() && !n.IsWireGuardOnly()) return;
  netip::Addr nodeAddr;
  if (n.Addresses().Len() > 0) nodeAddr = n.Addresses().At(0).Addr();
  // The endpoint gets a weak pointer to the socket; a strong one would form a cycle, as the socket
  // owns its endpoints.
  auto nep = std::make_shared<endpoint>(weak_from_this(), clock_, n.ID(), n.Key(),
                                        flags.heartbeatDisabled, n.IsWireGuardOnly(),
                                        size_t(ringCap), nodeAddr);
  nep->initFakeUDPAddr();
  if (nep->updateDiscoKey(n.DiscoKey())) {
    // Lock order is the socket's mu first, then the endpoint's, as in UpdateNetmapDelta.
    MutexLock l(nep->mu);
    nep->changedActiveDiscoLocked();
  }
  if (knobs::debugPeerMap()) {
    std::string extra;
    if (!n.HomeDERP().IsZero()) AppendSprintf(extra, "derp=%v ", n.HomeDERP());
    for (size_t i = 0; i < n.AllowedIPs().Len(); ++i) {
      const auto& p = n.AllowedIPs().At(i);
      if (p.IsSingleIP()) {
        AppendSprintf(extra, "aip=%v ", p.Addr());
      } else {
        AppendSprintf(extra, "aip=%v ", p);
      }
    }
    for (size_t i = 0; i < n.Endpoints().Len(); ++i) AppendSprintf(extra, "ep=%v ", n.Endpoints().At(i));
    logf_("magicsock: created endpoint key=%s: disco=%s; %v", n.Key().ShortString(),
          n.DiscoKey().IsZero() ? std::string() : n.DiscoKey().ShortString(), extra);
  }
  // Filled from the node before it enters the peer map, with an empty old key since it had no
  // earlier record.
  nep->updateFromNode(n, flags.heartbeatDisabled, flags.probeUDPLifetimeOn);
  peers.upsertEndpoint(nep, false, key::DiscoPublic());
}

void Conn::UpsertPeer(const vellcfg::NodeView& n) {
  MutexLock l(mu);
  if (closed) return;
  if (vellcfg::IsZero(n.ID())) {
    l.Unlock();
    devPanicf("UpsertPeer: node with zero ID");
    return;
  }
  const debugFlags flags = debugFlagsLocked();
  if (auto it = peersByID.find(n.ID()); it != peersByID.end() && it->second.Key() != n.Key()) {
    derpRoute.erase(it->second.Key());
    peerLastDerp.erase(it->second.Key());
  }
  const size_t oldSize = peersByID.size();
  peersByID[n.ID()] = n;
  // The list no longer matches peersByID. If A became A2 here, a map bringing back A would equal
  // the stale list and be taken for unchanged.
  lastPeerList_.clear();
  if (oldSize == 0 && !privateKey_.IsZero()) {
    (void)goTask("magicsock-restun", [w = weak_from_this()] {
      if (auto c = w.lock()) c->ReSTUN("non-zero-peers");
    });
  }
  // Called after the insert, so the ring buffer size takes this peer into account.
  upsertPeerLocked(n, flags, debugRingBufferSize(peersByID.size()));
  if (relayClientEnabled_) {
    if (auto cand = relayCandidateLocked(n)) {
      relayManager_->handleRelayServerUpsert(*cand);
    } else {
      // Also covers a peer that used to qualify as a relay and no longer does.
      relayManager_->handleRelayServerRemove(n.Key());
    }
  }
}

void Conn::RemovePeer(vellcfg::NodeID id) {
  MutexLock l(mu);
  if (closed) return;
  auto it = peersByID.find(id);
  if (it == peersByID.end()) return;
  // Copied before the erase, which destroys the map's own view.
  const vellcfg::NodeView n = it->second;
  peersByID.erase(it);
  lastPeerList_.clear();
  derpRoute.erase(n.Key());
  peerLastDerp.erase(n.Key());
  if (endpoint* ep = peers.endpointForNodeID(id)) peers.deleteEndpoint(ep);
  // Asked once the endpoint is gone, so its own use of the key does not count. If another peer has
  // the same disco key, the record stays.
  if (!n.DiscoKey().IsZero() && !peers.knownPeerDiscoKey(n.DiscoKey())) {
    discoInfos.erase(n.DiscoKey());
  }
  if (relayClientEnabled_) relayManager_->handleRelayServerRemove(n.Key());
}

// Applies changed endpoints and home regions straight to existing endpoints. Other kinds of
// mutation are skipped, and so are nodes without an endpoint.
void Conn::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) {
  MutexLock l(mu);
  for (const auto& m : muts) {
    endpoint* ep = peers.endpointForNodeID(netmap::NodeIDBeingMutated(m));
    if (!ep) continue;
    if (const auto* e = std::get_if<netmap::NodeMutationEndpoints>(&m)) {
      MutexLock el(ep->mu);
      // A mutation without a list clears the endpoints.
      ep->setEndpointsLocked(e->Endpoints ? *e->Endpoints : std::vector<netip::AddrPort>());
    } else if (const auto* d = std::get_if<netmap::NodeMutationDERPHome>(&m)) {
      ep->setDERPHome(uint16_t(d->DERPRegion.Int()));
    }
  }
  usingCachedNetmap_.store(false);
}

bool nodeHasCap(const filter::Filter* f, const vellcfg::NodeView& src,
                const vellcfg::NodeView& dst, std::string_view cap) {
  if (f == nullptr || !src.Valid() || !dst.Valid() || src.Deref().UnsignedPeerAPIOnly) return false;
  for (size_t i = 0; i < src.Addresses().Len(); ++i) {
    const auto& s = src.Addresses().At(i);
    if (!s.IsSingleIP()) continue;
    for (size_t j = 0; j < dst.Addresses().Len(); ++j) {
      const auto& d = dst.Addresses().At(j);
      if (!d.IsSingleIP() || d.Addr().Is4() != s.Addr().Is4()) continue;
      // The first pair of single addresses of the same family decides, and later pairs are not
      // tried. If src has IPv4 and IPv6 but dst IPv6 alone, the IPv4 address finds no partner and
      // the IPv6 pair is asked.
      return vellcfg::HasCapability(f->CapsWithValues(s.Addr(), d.Addr()), cap);
    }
  }
  return false;
}

std::optional<candidatePeerRelay> Conn::relayCandidateLocked(const vellcfg::NodeView& n) const {
  // The lowest capability version accepted is 121. The peer is the source and this node the
  // destination, so the filter must grant the capability in that direction; with no filter there
  // are no candidates.
  if (!n.Valid() || n.Cap() <= 120 ||
      !nodeHasCap(filt_.get(), n, self_, PeerCapabilityRelayTarget)) {
    return std::nullopt;
  }
  return candidatePeerRelay{n.Key(), n.DiscoKey(), uint16_t(n.HomeDERP().Int())};
}

void Conn::SetFilter(std::shared_ptr<const filter::Filter> f) {
  vellcfg::NodeView self;
  std::vector<vellcfg::NodeView> peerList;
  {
    MutexLock l(mu);
    filt_ = f;
    // The filter is stored before this return, so it is ready when a later map switches the relay
    // client on.
    if (!relayClientEnabled_ || closed) return;
    self = self_;
    peerList.reserve(peersByID.size());
    // Copies the views so that the update below can run without mu.
    for (const auto& [id, n] : peersByID) peerList.push_back(n);
  }
  updateRelayServersSet(f.get(), self, peerList);
}

}  // namespace hollin::magicsock
