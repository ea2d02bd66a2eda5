// Peer session state and intercepted ports.
#include <algorithm>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/registrations.h"

namespace hollin::ipnlocal {

namespace {

// The cast relies on both enums using the same numbers from 0 to 3. A new engine state stops the
// process here until the two are brought into line.
ipn::PeerWireGuardState peerWireGuardStateFromEngine(wgengine::PeerWireGuardState st) {
  int v = static_cast<int>(st);
  if (v < 0 || v > 3) Fatal(Sprintf("unexpected wgengine.PeerWireGuardState %d", v));
  return static_cast<ipn::PeerWireGuardState>(v);
}

// Gives null for a state that has no gauge, so callers must test the result before adding to it.
clientmetric::Metric* stateGauge(ipn::PeerWireGuardState s) {
  switch (static_cast<int>(s)) {
    case 1: return pkgMetrics().peerWGStateHandshake;
    case 2: return pkgMetrics().peerWGStateEstablished;
    case 3: return pkgMetrics().peerWGStateExpired;
    default: return nullptr;
  }
}

}  // namespace

// Sorts and trims the caller's vector in place, because std::unique drops only neighbouring
// duplicates: {443, 22, 443} becomes {22, 443}.
tcpPortPredicate generateInterceptTCPPortFunc(std::vector<uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return tcpPortPredicate(ports);
}

void localBackendImpl::onPeerWireGuardState(const key::NodePublic& k, wgengine::PeerWireGuardState st) {
  ipn::PeerState ps;
  ps.PeerWireGuardState = peerWireGuardStateFromEngine(st);
  ps.PeerWireGuardStateAt = clock_->Now().Round(std::chrono::milliseconds(10));
  std::weak_ptr<localBackendImpl> weak = weak_from_this();
  // The change is queued, so this callback does not itself take mu. The weak pointer lets the
  // backend go away while events are still waiting.
  peerWGStateQueue.Add([weak, k, ps] {
    if (auto b = weak.lock()) b->handlePeerWireGuardState(k, ps);
  });
}

void localBackendImpl::handlePeerWireGuardState(const key::NodePublic& k, ipn::PeerState ps) {
  MutexLock l(mu);
  vellcfg::StableNodeID sid;
  // The remembered key is tried first, so the end of a session can still be matched to its node
  // after the peer has left the network map.
  if (auto it = peerWGStableIDByKey.find(k); it != peerWGStableIDByKey.end()) {
    sid = it->second;
  } else {
    auto cn = currentNode();
    auto [id, ok] = cn->NodeByKey(k);
    if (!ok) {
      logf("[unexpected] WireGuard session state for unknown peer %v", k.ShortString());
      return;
    }
    auto [n, found] = cn->NodeByID(id);
    if (!found) {
      logf("[unexpected] WireGuard session state for unknown node %v", int64_t(id));
      return;
    }
    sid = n.StableID();
  }
  auto it = peerWGState.find(sid);
  ipn::PeerWireGuardState old =
      it == peerWGState.end() ? ipn::PeerWireGuardState::None : it->second.PeerWireGuardState;
  if (ps.PeerWireGuardState != ipn::PeerWireGuardState::None) {
    // A repeated state neither notifies nor refreshes the stored time, which therefore marks when
    // the state began.
    if (old == ps.PeerWireGuardState) return;
    // Each tracked peer counts in one gauge at most. Going from handshake to established takes 1
    // from the first and adds 1 to the second; a new peer has no old gauge to lower.
    if (auto* g = stateGauge(old)) g->Add(-1);
    peerWGState[sid] = ps;
    peerWGStableIDByKey[k] = sid;
    if (auto* g = stateGauge(ps.PeerWireGuardState)) g->Add(1);
  } else {
    // A peer that was not tracked has nothing to clear, so neither the gauges nor the listeners
    // hear of it.
    if (it == peerWGState.end()) return;
    peerWGState.erase(it);
    peerWGStableIDByKey.erase(k);
    if (auto* g = stateGauge(old)) g->Add(-1);
  }
  ipn::Notify n;
  n.PeerState[sid.String()] = ps;
  sendToLocked(std::move(n), "");
}

void localBackendImpl::setTCPPortsIntercepted(const std::vector<uint16_t>& ports) {
  // Works on a copy because generateInterceptTCPPortFunc reorders its argument. The finished
  // predicate is swapped in whole, so a reader sees the old set or the new one.
  std::vector<uint16_t> ps = ports;
  shouldInterceptTCPPortAtomic.Store(
      std::make_shared<const tcpPortPredicate>(generateInterceptTCPPortFunc(ps)));
}

void localBackendImpl::setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& p) {
  std::vector<uint16_t> ports;
  ports.reserve(4);
  if (p.Valid() && p.RunSSH() && !envknob::Bool("CV_DISABLE_SSH_SERVER")) ports.push_back(22);
  if (webClientAtomicBool.load() && exposeRemoteWebClientAtomicBool.load()) {
    ports.push_back(5252);
    if (!onlyNetstack()) updateWebClientListenersLocked();
  }
  auto served = serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(p);
  // Served ports may repeat 22 or 5252; the duplicates are dropped when the predicate is built.
  ports.insert(ports.end(), served.begin(), served.end());
  setTCPPortsIntercepted(ports);
  serveUpdateHostinfoLocked(p);
}

}  // namespace hollin::ipnlocal
