// Peer session state and intercepted ports.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/registrations.h"

namespace hollin::ipnlocal {

namespace {

ipn::PeerWireGuardState peerWireGuardStateFromEngine(wgengine::PeerWireGuardState st) {
  int v = static_cast<int>(st);
  if (v < 0 || v > 3) Fatal(Sprintf("unexpected wgengine.PeerWireGuardState %d", v));
  return static_cast<ipn::PeerWireGuardState>(v);
}

clientmetric::Metric* stateGauge(ipn::PeerWireGuardState s) {
  switch (static_cast<int>(s)) {
    case 1: return pkgMetrics().peerWGStateHandshake;
    case 2: return pkgMetrics().peerWGStateEstablished;
    case 3: return pkgMetrics().peerWGStateExpired;
    default: return nullptr;
  }
}

template <size_t N>
std::function<bool(uint16_t)> smallPortsFunc(const std::vector<uint16_t>& ports) {
  std::array<uint16_t, N> a{};
  std::copy_n(ports.begin(), N, a.begin());
  if constexpr (N == 1) {
    return [a](uint16_t p) { return p == a[0]; };
  } else if constexpr (N == 2) {
    return [a](uint16_t p) { return p == a[0] || p == a[1]; };
  } else {
    return [a](uint16_t p) { return p == a[0] || p == a[1] || p == a[2]; };
  }
}

}  // namespace

std::function<bool(uint16_t)> generateInterceptTCPPortFunc(std::vector<uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  switch (ports.size()) {
    case 0: return [](uint16_t) { return false; };
    case 1: return smallPortsFunc<1>(ports);
    case 2: return smallPortsFunc<2>(ports);
    case 3: return smallPortsFunc<3>(ports);
    default: break;
  }
  if (ports.size() <= 16) {
    // Two vectors of eight; unused slots repeat the first port, so every probe is two compares
    // with neither a length nor an early exit.
    using u16x8 = uint16_t __attribute__((vector_size(16)));
    uint16_t a[16];
    std::fill(std::begin(a), std::end(a), ports[0]);
    std::copy(ports.begin(), ports.end(), a);
    u16x8 lo, hi;
    std::memcpy(&lo, a, sizeof(lo));
    std::memcpy(&hi, a + 8, sizeof(hi));
    return [lo, hi](uint16_t p) {
      const u16x8 v = {p, p, p, p, p, p, p, p};
      const u16x8 m = (lo == v) | (hi == v);
      uint64_t w[2];
      std::memcpy(w, &m, sizeof(w));
      return (w[0] | w[1]) != 0;
    };
  }
  auto set = std::make_shared<const std::unordered_set<uint16_t>>(ports.begin(), ports.end());
  return [set](uint16_t p) { return set->count(p) != 0; };
}

void LocalBackend::onPeerWireGuardState(const key::NodePublic& k, wgengine::PeerWireGuardState st) {
  ipn::PeerState ps;
  ps.PeerWireGuardState = peerWireGuardStateFromEngine(st);
  ps.PeerWireGuardStateAt = clock_->Now().Round(std::chrono::milliseconds(10));
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  peerWGStateQueue.Add([weak, k, ps] {
    if (auto b = weak.lock()) b->handlePeerWireGuardState(k, ps);
  });
}

void LocalBackend::handlePeerWireGuardState(const key::NodePublic& k, ipn::PeerState ps) {
  MutexLock l(mu);
  vellcfg::StableNodeID sid;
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
    if (old == ps.PeerWireGuardState) return;
    if (auto* g = stateGauge(old)) g->Add(-1);
    peerWGState[sid] = ps;
    peerWGStableIDByKey[k] = sid;
    if (auto* g = stateGauge(ps.PeerWireGuardState)) g->Add(1);
  } else {
    if (it == peerWGState.end()) return;
    peerWGState.erase(it);
    peerWGStableIDByKey.erase(k);
    if (auto* g = stateGauge(old)) g->Add(-1);
  }
  ipn::Notify n;
  n.PeerState[sid.String()] = ps;
  sendToLocked(std::move(n), "");
}

void LocalBackend::setTCPPortsIntercepted(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> ps = ports;
  shouldInterceptTCPPortAtomic.Store(
      std::make_shared<const std::function<bool(uint16_t)>>(generateInterceptTCPPortFunc(ps)));
}

void LocalBackend::setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& p) {
  std::vector<uint16_t> ports;
  ports.reserve(4);
  if (p.Valid() && p.RunSSH() && !envknob::Bool("CV_DISABLE_SSH_SERVER")) ports.push_back(22);
  if (webClientAtomicBool.load() && exposeRemoteWebClientAtomicBool.load()) {
    ports.push_back(5252);
    if (!onlyNetstack()) updateWebClientListenersLocked();
  }
  auto served = serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(p);
  ports.insert(ports.end(), served.begin(), served.end());
  setTCPPortsIntercepted(ports);
  serveUpdateHostinfoLocked(p);
}

}  // namespace hollin::ipnlocal
