#include <algorithm>

#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

size_t peerMap::nodeCount() const {
  if (byNodeKey.size() != byNodeID.size() && devPanic) {
    devPanic("internal error: peerMap.byNodeKey and byNodeID out of sync");
  }
  return byNodeKey.size();
}

void discoPeers::add(peerInfo* pi) {
  const peerRef r{pi, pi->ep.get()};
  if (one.pi == nullptr) {
    one = r;
  } else if (one.pi != pi &&
             std::none_of(more.begin(), more.end(), [pi](const peerRef& m) { return m.pi == pi; })) {
    more.push_back(r);
  }
}

void discoPeers::remove(const peerInfo* pi) {
  if (one.pi == pi) {
    if (more.empty()) {
      one = {};
    } else {
      one = more.back();
      more.pop_back();
    }
    return;
  }
  auto it = std::find_if(more.begin(), more.end(), [pi](const peerRef& m) { return m.pi == pi; });
  if (it != more.end()) {
    *it = more.back();
    more.pop_back();
  }
}

void discoPeers::repoint(const peerInfo* pi) {
  if (one.pi == pi) one.ep = pi->ep.get();
  for (peerRef& m : more) {
    if (m.pi == pi) m.ep = pi->ep.get();
  }
}

bool peerMap::knownPeerDiscoKey(const key::DiscoPublic& dk) const {
  ReaderLock l(nodesMu);
  return nodesOfDisco.contains(dk);
}

endpoint* peerMap::endpointForNodeKey(const key::NodePublic& nk) const {
  if (nk.IsZero()) return nullptr;
  const ownedPeer* o = byNodeKey.get(nk);
  return o == nullptr ? nullptr : o->ep;
}

endpoint* peerMap::endpointForNodeID(vellcfg::NodeID id) const {
  auto it = byNodeID.find(id);
  return it == byNodeID.end() ? nullptr : it->second->ep.get();
}

void peerMap::upsertEndpoint(const std::shared_ptr<endpoint>& ep, bool cvmpKey,
                             const key::DiscoPublic& oldDiscoKey) {
  if (vellcfg::IsZero(ep->nodeID())) Fatal("internal error: upsertEndpoint called with zero NodeID");
  ownedPeer& slot = byNodeKey[ep->publicKey()];
  if (!slot.pi) slot = ownedPeer{std::make_unique<peerInfo>(peerInfo{ep, {}, {}}), ep.get()};
  peerInfo* pi = slot.pi.get();
  if (pi->ep != ep) {
    // The indexes hold the endpoint beside the peer; a new endpoint for the key moves them all.
    pi->ep = ep;
    slot.ep = ep.get();
    for (const auto& a : pi->epAddrs) {
      if (peerRef* r = byEpAddr.get(a)) r->ep = ep.get();
    }
    WriterLock l(nodesMu);
    for (const auto& dk : pi->discoKeys) {
      if (discoPeers* d = nodesOfDisco.get(dk)) d->repoint(pi);
    }
  }
  byNodeID[ep->nodeID()] = pi;

  const auto d = ep->discoRecord();
  const key::DiscoPublic dk = !d ? key::DiscoPublic() : cvmpKey ? d->cvmpKey : d->controlKey;
  if (!d || oldDiscoKey != dk) cleanFromNodesOfDisco(oldDiscoKey, ep->publicKey());
  if (ep->isWireguardOnly()) {
    std::vector<netip::AddrPort> aps;
    {
      MutexLock l(ep->mu);
      for (const auto& [ap, st] : ep->endpointStateMap) aps.push_back(ap);
    }
    for (const auto& ap : aps) setNodeKeyForEpAddr(epAddr{ap, {}}, ep->publicKey());
    return;
  }
  if (dk.IsZero()) return;
  WriterLock l(nodesMu);
  nodesOfDisco[dk].add(pi);
  if (std::find(pi->discoKeys.begin(), pi->discoKeys.end(), dk) == pi->discoKeys.end()) {
    pi->discoKeys.push_back(dk);
  }
}

void peerMap::setNodeKeyForEpAddr(const epAddr& a, const key::NodePublic& nk) {
  if (peerRef* r = byEpAddr.get(a)) {
    peerInfo* old = r->pi;
    old->epAddrs.erase(a);
    byEpAddr.erase(a);
    if (a.vni.IsSet()) relayEpAddrByNodeKey.erase(old->ep->publicKey());
  }
  ownedPeer* o = byNodeKey.get(nk);
  if (o == nullptr) return;
  peerInfo* p = o->pi.get();
  if (a.vni.IsSet()) {
    if (auto r = relayEpAddrByNodeKey.find(nk); r != relayEpAddrByNodeKey.end()) {
      p->epAddrs.erase(r->second);
      byEpAddr.erase(r->second);
    }
    relayEpAddrByNodeKey[nk] = a;
  }
  p->epAddrs.insert(a);
  byEpAddr[a] = peerRef{p, p->ep.get()};
}

void peerMap::deleteEndpoint(endpoint* ep) {
  if (ep == nullptr) return;
  // Keep the endpoint alive while its records go.
  std::shared_ptr<endpoint> keep = ep->shared_from_this();
  ep->stopAndReset();
  const key::NodePublic nk = ep->publicKey();
  std::unique_ptr<peerInfo> pi;
  if (ownedPeer* o = byNodeKey.get(nk)) {
    pi = std::move(o->pi);
    byNodeKey.erase(nk);
  }
  if (auto it = byNodeID.find(ep->nodeID()); it != byNodeID.end() && it->second->ep.get() == ep) {
    byNodeID.erase(it);
  }
  if (pi) {
    for (const auto& a : pi->epAddrs) byEpAddr.erase(a);
    // Every listing of the peer goes, whatever disco key it was filed under.
    WriterLock l(nodesMu);
    for (const auto& dk : pi->discoKeys) {
      if (discoPeers* d = nodesOfDisco.get(dk)) {
        d->remove(pi.get());
        if (d->empty()) nodesOfDisco.erase(dk);
      }
    }
  }
  relayEpAddrByNodeKey.erase(nk);
}

void peerMap::cleanFromNodesOfDisco(const key::DiscoPublic& dk, const key::NodePublic& nk) {
  ownedPeer* o = byNodeKey.get(nk);
  if (o == nullptr) return;  // a peer's listings leave with it
  peerInfo* pi = o->pi.get();
  WriterLock l(nodesMu);
  unlistLocked(dk, pi);
}

void peerMap::unlistLocked(const key::DiscoPublic& dk, peerInfo* pi) {
  if (discoPeers* d = nodesOfDisco.get(dk)) {
    d->remove(pi);
    if (d->empty()) nodesOfDisco.erase(dk);
  }
  auto& ks = pi->discoKeys;
  if (auto k = std::find(ks.begin(), ks.end(), dk); k != ks.end()) {
    *k = ks.back();
    ks.pop_back();
  }
}

int debugRingBufferSize(size_t n, int64_t budget) {
  if (n == 0) return 2;
  if (budget <= 0) budget = 4 << 20;
  return int(std::max<int64_t>(2, budget / (512 * int64_t(n))));
}

int debugRingBufferSize(size_t n) {
  return debugRingBufferSize(n, knobs::debugRingBufferMaxSizeBytes());
}

}  // namespace hollin::magicsock
