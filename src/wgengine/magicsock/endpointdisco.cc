// The discovery side of the peer endpoint: pings of its paths, their pongs and time-outs, the
// peer's call-me-maybe lists and the addresses it pings from, and ICMP pings of peers that speak
// only WireGuard.
#include <algorithm>

#include "net/netns/netns.h"
#include "net/ping/ping.h"
#include "wgengine/magicsock/lifetime.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

clientmetric::Metric* counter(const char* name) {
  Init();
  return CatalogueCounter(name);
}

const std::vector<int>& makeProbeSizes(bool is6) {
  static const std::vector<int> v4 = [] {
    std::vector<int> v;
    for (uint32_t m : {1280u, 1360u, 1400u, 1500u, 8000u, 9000u}) v.push_back(pktLenToPingSize(m, false));
    return v;
  }();
  static const std::vector<int> v6 = [] {
    std::vector<int> v;
    for (uint32_t m : {1280u, 1360u, 1400u, 1500u, 8000u, 9000u}) v.push_back(pktLenToPingSize(m, true));
    return v;
  }();
  return is6 ? v6 : v4;
}

bool isDERP(const netip::AddrPort& ap) { return ap.Addr() == DerpMagicIPAddr; }

std::string roundMs(Duration d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

std::string String(discoPingPurpose p) {
  switch (p) {
    case discoPingPurpose::Discovery: return "Discovery";
    case discoPingPurpose::Heartbeat: return "Heartbeat";
    case discoPingPurpose::CLI: return "CLI";
    case discoPingPurpose::HeartbeatForUDPLifetime: return "HeartbeatForUDPLifetime";
  }
  return "discoPingPurpose(" + std::to_string(int(p)) + ")";
}

uint32_t pingSizeToPktLen(int size, const epAddr& path) {
  if (size == 0) return safeWireMTU;
  uint32_t n = uint32_t(size) + (path.ap.Addr().Is4() ? 20 : 40) + 8;
  if (path.vni.IsSet()) n += packet::GeneveFixedHeaderLength;
  return n;
}

int pktLenToPingSize(uint32_t len, bool is6) {
  if (len == 0) return 0;
  const uint32_t hdr = is6 ? 48 : 28;
  return len < hdr ? 0 : int(len - hdr);
}

const std::vector<int>& probePingSizes(bool is6) { return makeProbeSizes(is6); }

void endpoint::discoPing(ipnstate::PingResult res, int size, PingCallback cb) {
  MutexLock l(mu);
  if (expired) {
    res.Err = "peer's node key has expired";
    cb(res);
    return;
  }
  if (size > maxPingSize) {
    res.Err = "ping size too big";
    cb(res);
    return;
  }
  auto rc = std::make_shared<pingResultAndCallback>();
  rc->res = std::move(res);
  rc->cb = std::move(cb);
  const mono::Time n = now();
  // A trusted path that fits the size leaves the relay out, so the reply names the path in use.
  const auto [udp, derp] = addrForPingSizeLocked(n, size);
  if (derp.IsValid()) startDiscoPingLocked(epAddr{derp, {}}, n, discoPingPurpose::CLI, size, rc);
  if (udp.ap.IsValid() && n.Before(trustBestAddrUntil)) {
    startDiscoPingLocked(udp, n, discoPingPurpose::CLI, size, rc);
    if (!udp.vni.IsSet()) return;
  }
  std::vector<netip::AddrPort> cands;
  for (const auto& [ap, st] : endpointStateMap) cands.push_back(ap);
  for (const auto& ap : cands) startDiscoPingLocked(epAddr{ap, {}}, n, discoPingPurpose::CLI, size, rc);
  if (wantUDPRelayPathDiscoveryLocked(n)) discoverUDPRelayPathsLocked(n);
}

void endpoint::startDiscoPingLocked(const epAddr& ep, mono::Time n, discoPingPurpose purpose,
                                    int size, std::shared_ptr<pingResultAndCallback> resCB) {
  if (knobs::debugNeverDirectUDP() && !ep.vni.IsSet() && !isDERP(ep.ap)) return;
  auto rec = disco_.Load();
  if (!rec) return;
  auto c = conn();
  if (!c) return;
  if (purpose != discoPingPurpose::CLI && !ep.vni.IsSet()) {
    auto it = endpointStateMap.find(ep.ap);
    if (it == endpointStateMap.end()) {
      c->logf()("magicsock: disco: [unexpected] attempt to ping no longer live endpoint %v",
                ep.String());
      return;
    }
    it->second->lastPing = n;
  }
  std::vector<int> sizes{size};
  if (c->peerMTUEnabled.load() && !isDERP(ep.ap) &&
      (purpose == discoPingPurpose::Discovery || (purpose == discoPingPurpose::CLI && size == 0))) {
    c->dlogf("[v1] magicsock: starting MTU probe");
    sizes = probePingSizes(ep.ap.Addr().Is6());
  }
  if (purpose == discoPingPurpose::CLI) noteTxActivityExtTriggerLocked(n);
  lastSendAny = n;
  const discoLogLevel level =
      purpose == discoPingPurpose::Heartbeat ? discoLogLevel::verbose : discoLogLevel::normal;
  const key::DiscoPublic dk = rec->key();
  for (int s : sizes) {
    const disco::TxID tx = newTxID();
    sentPing sp;
    sp.to = ep;
    sp.at = n;
    sp.purpose = purpose;
    sp.size = s;
    sp.resCB = resCB;
    sp.timer = clock_->AfterFunc(pingTimeoutDuration, [w = weak_from_this(), cw = c_, tx] {
      auto e = w.lock();
      auto conn = cw.lock();
      if (!e || !conn) return;
      (void)conn->goTask("magicsock-ping-timeout", [e, tx] { e->discoPingTimeout(tx); });
    });
    sentPings[tx] = std::move(sp);
    if (purpose == discoPingPurpose::HeartbeatForUDPLifetime && probeUDPLifetime_) {
      probeUDPLifetime_->lastTxID = tx;
    }
    (void)c->goTask("magicsock-ping", [e = shared_from_this(), ep, dk, tx, s, level] {
      e->sendDiscoPing(ep, dk, tx, s, level);
    });
  }
}

void endpoint::sendDiscoPing(const epAddr& ep, const key::DiscoPublic& dk, const disco::TxID& tx,
                             int size, discoLogLevel level) {
  static clientmetric::Metric* probes = counter("magicsock_disco_sent_peer_mtu_probes");
  static clientmetric::Metric* probeBytes = counter("magicsock_disco_sent_peer_mtu_probe_bytes");
  auto c = conn();
  if (!c) return;
  size = std::min(size, maxPingSize);
  disco::Ping ping;
  ping.TxID = tx;
  ping.NodeKey = c->PublicKey();
  ping.Padding = std::max(size - discoPingSize, 0);
  auto [sent, err] = c->sendDiscoMessage(ep, publicKey_, dk, ping, level);
  (void)err;
  if (!sent) {
    forgetDiscoPing(tx);
    return;
  }
  if (size != 0) {
    probes->Add(1);
    probeBytes->Add(int64_t(pingSizeToPktLen(size, ep)));
  }
}

void endpoint::discoPingTimeout(const disco::TxID& tx) {
  MutexLock l(mu);
  auto it = sentPings.find(tx);
  if (it == sentPings.end()) return;
  const mono::Time n = now();
  const bool untrusted = n.After(trustBestAddrUntil);
  if (it->second.to == bestAddr.ep && untrusted) clearBestAddrLocked();
  if (knobs::debugDisco() || !bestAddr.ep.ap.IsValid() || untrusted) {
    if (auto c = conn()) {
      c->dlogf(Sprintf("[v1] magicsock: disco: timeout waiting for pong %x from %v (%v, %v)",
                       Bytes(tx.begin(), tx.begin() + 6), it->second.to.String(),
                       publicKey_.ShortString(), discoShort()));
    }
  }
  removeSentDiscoPingLocked(tx, discoPingResult::timedOut);
}

void endpoint::forgetDiscoPing(const disco::TxID& tx) {
  MutexLock l(mu);
  if (sentPings.count(tx)) removeSentDiscoPingLocked(tx, discoPingResult::failed);
}

void endpoint::removeSentDiscoPingLocked(const disco::TxID& tx, discoPingResult res) {
  auto it = sentPings.find(tx);
  if (it == sentPings.end()) return;
  it->second.timer.Stop();
  if (it->second.purpose == discoPingPurpose::HeartbeatForUDPLifetime) {
    probeUDPLifetimeCliffDoneLocked(res, tx);
  }
  sentPings.erase(it);
}

bool endpoint::handlePongConnLocked(const disco::Pong& m, const epAddr& src) {
  auto c = conn();
  if (!c) return false;
  MutexLock l(mu);
  const bool viaDERP = isDERP(src.ap);
  auto it = sentPings.find(m.TxID);
  if (it == sentPings.end()) return false;
  const sentPing sp = it->second;
  removeSentDiscoPingLocked(m.TxID, discoPingResult::pongReceived);

  const uint32_t pktLen = pingSizeToPktLen(sp.size, sp.to);
  if (sp.size != 0) {
    getPeerMTUsProbedMetric(pktLen)->Add(1);
    auto* g = Metrics().maxPeerMTUProbed;
    if (g->Value() < int64_t(pktLen)) g->Set(int64_t(pktLen));
  }
  const mono::Time n = now();
  const Duration latency = n.Sub(sp.at);

  if (!viaDERP && !src.vni.IsSet()) {
    auto st = endpointStateMap.find(sp.to.ap);
    if (st == endpointStateMap.end()) return true;
    c->peers.setNodeKeyForEpAddr(src, publicKey_);
    st->second->addPongReplyLocked(pongReply{latency, n, src.ap, m.Src});
  }
  if (sp.purpose != discoPingPurpose::Heartbeat &&
      sp.purpose != discoPingPurpose::HeartbeatForUDPLifetime && c->debugLogging()) {
    c->logf()("[v1] magicsock: disco: %v<-%v (%v, %v)  got pong tx=%x latency=%v pktlen=%v "
              "pong.src=%v%v",
              c->discoShortString(), discoShort(), publicKey_.ShortString(), src.String(),
              Bytes(m.TxID.begin(), m.TxID.begin() + 6), roundMs(latency), pktLen, m.Src,
              sp.to == src ? std::string() : " ping.to=" + sp.to.String());
  }
  if (sp.resCB && !sp.resCB->taken.exchange(true)) {
    if (sp.purpose == discoPingPurpose::CLI) {
      c->populateCLIPingResponseLocked(sp.resCB->res, latency, sp.to);
    }
    (void)c->goTask("magicsock-ping-result", [rc = sp.resCB] { rc->cb(rc->res); });
  }
  if (!viaDERP) {
    addrQuality thisPong{sp.to, {}, latency, pktLen};
    // A pong on the current best path keeps what is known of its relay server.
    if (thisPong.ep == bestAddr.ep) thisPong.relayServerDisco = bestAddr.relayServerDisco;
    if (betterAddr(thisPong, bestAddr) || n.After(trustBestAddrUntil)) {
      c->logf()("magicsock: disco: node %v %v now using %v mtu=%v tx=%x",
                publicKey_.ShortString(), discoShort(), sp.to.String(), pktLen,
                Bytes(m.TxID.begin(), m.TxID.begin() + 6));
      debugUpdate("handlePongConnLocked-bestAddr-update", bestAddr.String(), thisPong.String());
      setBestAddrLocked(thisPong);
    }
    if (bestAddr.ep == thisPong.ep) {
      debugUpdate("handlePongConnLocked-bestAddr-latency", bestAddr.String(), thisPong.String());
      bestAddr.latency = latency;
      bestAddrAt = n;
      trustBestAddrUntil = n.Add(trustUDPAddrDuration);
    }
  }
  return true;
}

void endpointState::addPongReplyLocked(pongReply r) {
  if (recentPongs.size() < pongHistoryCount) {
    recentPongs.push_back(r);
    recentPong = uint16_t(recentPongs.size() - 1);
    return;
  }
  recentPong = uint16_t((recentPong + 1) % pongHistoryCount);
  recentPongs[recentPong] = r;
}

void endpoint::handleCallMeMaybe(const disco::CallMeMaybe& m) {
  auto c = conn();
  MutexLock l(mu);
  const Time wall = clock_->Now();
  if (isCallMeMaybeEP) {
    for (auto& [ap, named] : *isCallMeMaybeEP) named = false;
  }
  std::vector<netip::AddrPort> added;
  for (const auto& ap : m.MyNumber) {
    if (ap.Addr().Is6() && ap.Addr().IsLinkLocalUnicast()) continue;
    if (!isCallMeMaybeEP) isCallMeMaybeEP.emplace();
    (*isCallMeMaybeEP)[ap] = true;
    auto it = endpointStateMap.find(ap);
    if (it != endpointStateMap.end()) {
      it->second->callMeMaybeTime = wall;
    } else {
      auto st = std::make_unique<endpointState>();
      st->callMeMaybeTime = wall;
      endpointStateMap.emplace(ap, std::move(st));
      added.push_back(ap);
    }
  }
  if (!added.empty()) {
    std::string text;
    for (const auto& ap : added) text += (text.empty() ? "" : ", ") + ap.String();
    debugUpdate("handleCallMeMaybe-new-endpoints", {}, text);
    if (c) {
      c->dlogf(Sprintf("[v1] magicsock: disco: call-me-maybe from %v %v added new endpoints: %v",
                       publicKey_.ShortString(), discoShort(), text));
    }
  }
  if (isCallMeMaybeEP) {
    std::vector<netip::AddrPort> gone;
    for (const auto& [ap, named] : *isCallMeMaybeEP) {
      if (!named) gone.push_back(ap);
    }
    for (const auto& ap : gone) {
      isCallMeMaybeEP->erase(ap);
      deleteEndpointLocked("handleCallMeMaybe", ap);
    }
  }
  for (auto& [ap, st] : endpointStateMap) st->lastPing = {};
  const mono::Time n = now();
  sendDiscoPingsLocked(n, false);
  if (wantUDPRelayPathDiscoveryLocked(n)) discoverUDPRelayPathsLocked(n);
}

bool endpoint::addCandidateEndpoint(const netip::AddrPort& ep, const disco::TxID& tx) {
  MutexLock l(mu);
  const Time wall = clock_->Now();
  auto it = endpointStateMap.find(ep);
  if (it != endpointStateMap.end()) {
    endpointState& st = *it->second;
    const bool dup = st.lastGotPingTxID == tx;
    if (!dup) st.lastGotPingTxID = tx;
    if (!st.lastGotPing.IsZero()) st.lastGotPing = wall;
    return dup;
  }
  auto c = conn();
  if (c) {
    c->dlogf(Sprintf("[v1] magicsock: disco: adding %v as candidate endpoint for %v (%s)", ep,
                     discoShort(), publicKey_.ShortString()));
  }
  auto st = std::make_unique<endpointState>();
  st->lastGotPing = wall;
  st->lastGotPingTxID = tx;
  endpointStateMap.emplace(ep, std::move(st));
  if (endpointStateMap.size() > maxCandidates) {
    const size_t before = endpointStateMap.size();
    std::vector<netip::AddrPort> gone;
    for (const auto& [ap, s] : endpointStateMap) {
      if (s->shouldDeleteLocked(wall)) gone.push_back(ap);
    }
    for (const auto& ap : gone) deleteEndpointLocked("addCandidateEndpoint", ap);
    if (c) {
      c->dlogf(Sprintf("[v1] magicsock: disco: addCandidateEndpoint pruned %v (%s) candidate set "
                       "from %v to %v entries",
                       discoShort(), publicKey_.ShortString(), before, endpointStateMap.size()));
    }
  }
  return false;
}

void endpoint::sendDiscoPingsLocked(mono::Time n, bool sendCallMeMaybe) {
  ++discoPingRounds;
  if (knobs::debugNeverDirectUDP()) return;
  lastFullPing = n;
  const Time wall = clock_->Now();
  std::vector<netip::AddrPort> due, gone;
  for (const auto& [ap, st] : endpointStateMap) {
    if (st->shouldDeleteLocked(wall)) {
      gone.push_back(ap);
      continue;
    }
    if (!st->lastPing.IsZero() && n.Sub(st->lastPing) < discoPingInterval) continue;
    due.push_back(ap);
  }
  for (const auto& ap : gone) deleteEndpointLocked("sendPingsLocked", ap);
  auto c = conn();
  for (size_t i = 0; i < due.size(); ++i) {
    if (i == 0 && sendCallMeMaybe && c) {
      c->dlogf(Sprintf("[v1] magicsock: disco: send, starting discovery for %v (%v)",
                       publicKey_.ShortString(), discoShort()));
    }
    startDiscoPingLocked(epAddr{due[i], {}}, n, discoPingPurpose::Discovery, 0, nullptr);
  }
  if (!due.empty() && sendCallMeMaybe && derpAddr.IsValid() && c) {
    (void)c->goTask("magicsock-enqueue-callmemaybe",
                    [w = c_, d = derpAddr, e = shared_from_this()] {
                      if (auto conn = w.lock()) conn->enqueueCallMeMaybe(d, e);
                    });
  }
}

void endpoint::sendWireGuardOnlyPingsLocked(mono::Time n) {
  ++discoPingRounds;
  if (!lastFullPing.IsZero() && n.Sub(lastFullPing) <= std::chrono::seconds(10)) return;
  lastFullPing = n;
  auto c = conn();
  if (!c) return;
  for (const auto& [ap, st] : endpointStateMap) {
    if (ap.Addr().Is4() && c->noV4()) continue;
    if (ap.Addr().Is6() && c->noV6()) continue;
    (void)c->goTask("magicsock-wg-ping", [e = shared_from_this(), ap = ap, n] {
      e->sendWireGuardOnlyPing(ap, n);
    });
  }
}

void endpoint::setLastPing(const netip::AddrPort& ap, mono::Time n) {
  MutexLock l(mu);
  auto it = endpointStateMap.find(ap);
  if (it != endpointStateMap.end()) it->second->lastPing = n;
}

void endpoint::sendWireGuardOnlyPing(const netip::AddrPort& ap, mono::Time n) {
  auto c = conn();
  if (!c) return;
  setLastPing(ap, n);
  Pinger* p = c->getPinger();
  if (p == nullptr) {
    c->logf()("[v2] magicsock: sendWireGuardOnlyPingLocked: pinger is nil");
    return;
  }
  auto [ctx, cancel] = WithTimeout(c->context(), pingTimeoutDuration, c->clock());
  auto rtt = p->Send(ctx, ap.Addr());
  cancel();
  if (!rtt.ok()) {
    c->logf()("[v2] magicsock: sendWireGuardOnlyPingLocked: %s", rtt.err());
    return;
  }
  MutexLock l(mu);
  auto it = endpointStateMap.find(ap);
  if (it != endpointStateMap.end()) it->second->addPongReplyLocked(pongReply{*rtt, n, ap, {}});
}

namespace {

// The default pinger: ICMP echo through the network-probing package.
class icmpPinger final : public Pinger {
 public:
  explicit icmpPinger(std::unique_ptr<ping::Pinger> p) : p_(std::move(p)) {}
  Result<Duration> Send(const Context& ctx, netip::Addr dst) override {
    return p_->Send(ctx, dst.String(), {});
  }

 private:
  std::unique_ptr<ping::Pinger> p_;
};

}  // namespace

Pinger* Conn::getPinger() {
  MutexLock l(pingerMu_);
  if (!pingerMade_) {
    pingerMade_ = true;
    if (pingerFactory) {
      pinger_ = pingerFactory(connCtx_, logf_);
    } else if (auto p = ping::Pinger::New(connCtx_, LineLogf([this](std::string_view s) { dlogf(std::string(s)); }),
                                          ping::NewICMPListener(netns::Listener(logf_, netMon_)))) {
      pinger_ = std::make_unique<icmpPinger>(std::move(p));
    }
  }
  return pinger_.get();
}

}  // namespace hollin::magicsock
