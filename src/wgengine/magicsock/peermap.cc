#include <algorithm>

#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

size_t peerMap::nodeCount() const {
  if (byNodeKey.size() != byNodeID.size() && devPanic) {
    devPanic("internal error: peerMap.byNodeKey and byNodeID out of sync");
  }
  return byNodeKey.size();
}

bool peerMap::knownPeerDiscoKey(const key::DiscoPublic& dk) const {
  ReaderLock l(nodesMu);
  return nodesOfDisco.count(dk) != 0;
}

endpoint* peerMap::endpointForNodeKey(const key::NodePublic& nk) const {
  if (nk.IsZero()) return nullptr;
  auto it = byNodeKey.find(nk);
  return it == byNodeKey.end() ? nullptr : it->second->ep.get();
}

endpoint* peerMap::endpointForNodeID(vellcfg::NodeID id) const {
  auto it = byNodeID.find(id);
  return it == byNodeID.end() ? nullptr : it->second->ep.get();
}

endpoint* peerMap::endpointForEpAddr(const epAddr& a) const {
  auto it = byEpAddr.find(a);
  return it == byEpAddr.end() ? nullptr : it->second->ep.get();
}

void peerMap::forEachEndpointWithDiscoKey(const key::DiscoPublic& dk,
                                          const std::function<bool(endpoint*)>& f) const {
  ReaderLock l(nodesMu);
  auto it = nodesOfDisco.find(dk);
  if (it == nodesOfDisco.end()) return;
  for (const auto& nk : it->second) {
    auto pi = byNodeKey.find(nk);
    if (pi != byNodeKey.end() && !f(pi->second->ep.get())) return;
  }
}

void peerMap::upsertEndpoint(const std::shared_ptr<endpoint>& ep, bool cvmpKey,
                             const key::DiscoPublic& oldDiscoKey) {
  if (vellcfg::IsZero(ep->nodeID())) Fatal("internal error: upsertEndpoint called with zero NodeID");
  auto& slot = byNodeKey[ep->publicKey()];
  if (!slot) slot = std::make_unique<peerInfo>(peerInfo{ep, {}});
  slot->ep = ep;
  byNodeID[ep->nodeID()] = slot.get();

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
  auto& nodes = nodesOfDisco[dk];
  if (std::find(nodes.begin(), nodes.end(), ep->publicKey()) == nodes.end()) {
    nodes.push_back(ep->publicKey());
  }
}

void peerMap::setNodeKeyForEpAddr(const epAddr& a, const key::NodePublic& nk) {
  if (auto it = byEpAddr.find(a); it != byEpAddr.end()) {
    peerInfo* old = it->second;
    old->epAddrs.erase(a);
    byEpAddr.erase(it);
    if (a.vni.IsSet()) relayEpAddrByNodeKey.erase(old->ep->publicKey());
  }
  auto pi = byNodeKey.find(nk);
  if (pi == byNodeKey.end()) return;
  peerInfo* p = pi->second.get();
  if (a.vni.IsSet()) {
    if (auto r = relayEpAddrByNodeKey.find(nk); r != relayEpAddrByNodeKey.end()) {
      p->epAddrs.erase(r->second);
      byEpAddr.erase(r->second);
    }
    relayEpAddrByNodeKey[nk] = a;
  }
  p->epAddrs.insert(a);
  byEpAddr[a] = p;
}

void peerMap::deleteEndpoint(endpoint* ep) {
  if (ep == nullptr) return;
  // Keep the endpoint alive while its records go.
  std::shared_ptr<endpoint> keep = ep->shared_from_this();
  ep->stopAndReset();
  const key::NodePublic nk = ep->publicKey();
  if (auto d = ep->discoRecord()) {
    if (!d->controlKey.IsZero()) cleanFromNodesOfDisco(d->controlKey, nk);
    if (!d->cvmpKey.IsZero()) cleanFromNodesOfDisco(d->cvmpKey, nk);
  }
  std::unique_ptr<peerInfo> pi;
  if (auto it = byNodeKey.find(nk); it != byNodeKey.end()) {
    pi = std::move(it->second);
    byNodeKey.erase(it);
  }
  if (auto it = byNodeID.find(ep->nodeID()); it != byNodeID.end() && it->second->ep.get() == ep) {
    byNodeID.erase(it);
  }
  if (pi) {
    for (const auto& a : pi->epAddrs) byEpAddr.erase(a);
  }
  relayEpAddrByNodeKey.erase(nk);
}

void peerMap::cleanFromNodesOfDisco(const key::DiscoPublic& dk, const key::NodePublic& nk) {
  WriterLock l(nodesMu);
  auto it = nodesOfDisco.find(dk);
  if (it == nodesOfDisco.end()) return;
  auto& nodes = it->second;
  if (auto n = std::find(nodes.begin(), nodes.end(), nk); n != nodes.end()) {
    *n = nodes.back();
    nodes.pop_back();
  }
  if (nodes.empty()) nodesOfDisco.erase(it);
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
