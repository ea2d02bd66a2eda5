#include <cerrno>
#include <random>

#include "base/jitter.h"
#include "base/strconv.h"
#include "wgengine/magicsock/lifetime.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relaymanager.h"

namespace hollin::magicsock {

namespace {

std::string shortDisco(const key::DiscoPublic& k) { return k.IsZero() ? std::string() : k.ShortString(); }

// A value unique among live endpoints for the made-up address.
std::atomic<uint64_t> fakeAddrSeq{0};

}  // namespace

std::string epAddr::String() const {
  if (!vni.IsSet()) return ap.String();
  return Sprintf("%v:vni:%d", ap, vni.Get());
}

std::string addrQuality::String() const {
  return Sprintf("%v@%v+%v", ep.String(), latency, wireMTU);
}

bool betterAddr(const addrQuality& a, const addrQuality& b) {
  if (a.ep == b.ep) return a.wireMTU > b.wireMTU;
  if (!b.ep.ap.IsValid()) return true;
  if (!a.ep.ap.IsValid()) return false;
  if (!a.ep.vni.IsSet() && b.ep.vni.IsSet()) return true;
  if (a.ep.vni.IsSet() && !b.ep.vni.IsSet()) return false;

  // The score is the percentage by which the faster path beats the slower.
  int64_t aPoints = 0, bPoints = 0;
  const int64_t al = a.latency.count(), bl = b.latency.count();
  if (al > bl && al > 0) {
    bPoints = 100 - bl * 100 / al;
  } else if (bl > 0) {
    aPoints = 100 - al * 100 / bl;
  }
  auto bonus = [](netip::Addr ip) -> int64_t {
    int64_t p = 0;
    if (ip.IsLoopback()) {
      p = 50;
    } else if (ip.IsLinkLocalUnicast()) {
      p = 30;
    } else if (ip.IsPrivate()) {
      p = 20;
    }
    if (ip.Is6()) p += 10;
    return p;
  };
  aPoints += bonus(a.ep.ap.Addr());
  bPoints += bonus(b.ep.ap.Addr());
  // A lead of one point is noise.
  if (aPoints <= 1 && bPoints == 0) return false;
  return aPoints > bPoints;
}

bool endpointState::shouldDeleteLocked(Time now) const {
  if (!callMeMaybeTime.IsZero()) return false;
  if (lastGotPing.IsZero()) return index == -1;
  return now.Sub(lastGotPing) > endpoint::sessionActiveTimeout;
}

void endpointState::clear() {
  const int16_t i = index;
  const Time g = lastGotPing;
  *this = endpointState{};
  index = i;
  lastGotPing = g;
}

std::optional<Duration> endpointState::latencyLocked() const {
  if (recentPongs.empty()) return std::nullopt;
  return recentPongs[recentPong % recentPongs.size()].latency;
}

endpoint::endpoint(std::weak_ptr<Conn> c, Clock* clock, vellcfg::NodeID id, key::NodePublic pub,
                   bool hbDisabled, bool isWireguardOnly, size_t ringCapacity,
                   netip::Addr nodeAddr)
    : debugUpdates_(ringlog::New<EndpointChange>(ptrdiff_t(ringCapacity))),
      c_(std::move(c)),
      clock_(clock),
      nodeID_(id),
      publicKey_(pub),
      publicKeyHex_(Sprintf("%x", pub.Raw32())),
      nodeAddr_(nodeAddr),
      isWireguardOnly_(isWireguardOnly) {
  MutexLock l(mu);
  heartbeatDisabled = hbDisabled;
}

endpoint::~endpoint() {
  MutexLock l(mu);
  if (heartBeatTimer_) heartBeatTimer_->Stop();
  stopProbeUDPLifetimeTimerLocked();
}

mono::Time endpoint::now() const { return monoNowOn(clock_); }

void endpoint::logf(std::string_view line) const {
  if (auto c = conn()) c->logf()("%s", line);
}

void endpoint::debugUpdate(std::string what, std::string from, std::string to) {
  debugUpdates_.Add(EndpointChange{clock_->Now(), std::move(what), std::move(from), std::move(to)});
}

std::string endpoint::discoShort() const {
  auto d = disco_.Load();
  return d ? d->shortString() : std::string();
}

std::string endpoint::String() const {
  return Sprintf("magicsock.endpoint{%v, %v}", publicKey_.ShortString(), discoShort());
}

void endpoint::initFakeUDPAddr() {
  std::array<uint8_t, 16> a{};
  a[0] = 0xfd;
  a[1] = 0x00;
  const uint64_t v = ++fakeAddrSeq;
  for (int i = 0; i < 8; ++i) a[2 + i] = uint8_t(v >> (56 - 8 * i));
  fakeWGAddr_ = netip::AddrPortFrom(netip::AddrFrom16(a), 12345);
}

std::string endpoint::DstToBytes() const {
  const auto a = fakeWGAddr_.Addr().As16();
  std::string out(a.begin(), a.end());
  out.push_back(char(fakeWGAddr_.Port() & 0xff));
  out.push_back(char(fakeWGAddr_.Port() >> 8));
  return out;
}

// ---- the disco keys ----

namespace {

std::shared_ptr<const endpointDisco> installable(endpointDisco d) {
  if (d.controlKey.IsZero() && d.cvmpKey.IsZero()) return nullptr;
  return std::make_shared<const endpointDisco>(std::move(d));
}

}  // namespace

void endpoint::logKeyChange(const std::shared_ptr<const endpointDisco>& old,
                            const std::shared_ptr<const endpointDisco>& next,
                            std::string_view reason) const {
  auto c = conn();
  if (!c) return;
  const key::DiscoPublic oldKey = old ? old->key() : key::DiscoPublic();
  const key::DiscoPublic newKey = next ? next->key() : key::DiscoPublic();
  c->logf()("[v1] magicsock: disco: node %s changed key from %s to %s, cvmpActive=%t -> %t, reason=%s",
            publicKey_.ShortString(), oldKey.String(), newKey.String(), old && old->cvmpActive,
            next && next->cvmpActive, reason);
}

bool endpoint::updateDiscoKey(const key::DiscoPublic& k) {
  for (;;) {
    auto cur = disco_.Load();
    if (!cur && k.IsZero()) return false;
    const key::DiscoPublic curControl = cur ? cur->controlKey : key::DiscoPublic();
    if (k == curControl && (!cur || !cur->cvmpActive) && !k.IsZero()) return false;
    endpointDisco next;
    if (cur) {
      next.cvmpKey = cur->cvmpKey;
      next.cvmpShort = cur->cvmpShort;
      next.cvmpActive = cur->cvmpActive || k.IsZero();
    }
    if (!k.IsZero()) {
      next.controlKey = k;
      next.controlShort = shortDisco(k);
    }
    auto n = installable(std::move(next));
    if (!disco_.CompareAndSwap(cur, n)) continue;
    logKeyChange(cur, n, "controlClientUpdate");
    return true;
  }
}

bool endpoint::updateCVMPDiscoKey(const key::DiscoPublic& k) {
  for (;;) {
    auto cur = disco_.Load();
    if (!cur && k.IsZero()) return false;
    if (cur && k == cur->cvmpKey && cur->cvmpActive && !k.IsZero()) return false;
    endpointDisco next;
    if (cur) {
      next.controlKey = cur->controlKey;
      next.controlShort = cur->controlShort;
    }
    next.cvmpActive = !k.IsZero();
    if (!k.IsZero()) {
      next.cvmpKey = k;
      next.cvmpShort = shortDisco(k);
    }
    auto n = installable(std::move(next));
    if (!disco_.CompareAndSwap(cur, n)) continue;
    logKeyChange(cur, n, "cvmpUpdate");
    return true;
  }
}

std::pair<std::shared_ptr<const endpointDisco>, bool> endpoint::checkAndUpdateDiscoKey(
    const key::DiscoPublic& k) {
  for (;;) {
    auto cur = disco_.Load();
    if (!cur) return {nullptr, false};
    if (!cur->key().IsZero() && cur->key() == k) return {cur, true};
    const key::DiscoPublic& other = cur->cvmpActive ? cur->controlKey : cur->cvmpKey;
    if (other.IsZero() || other != k) return {cur, false};
    endpointDisco next = *cur;
    next.cvmpActive = !cur->cvmpActive;
    auto n = std::make_shared<const endpointDisco>(std::move(next));
    if (!disco_.CompareAndSwap(cur, n)) continue;
    {
      MutexLock l(mu);
      changedActiveDiscoLocked();
    }
    logKeyChange(cur, n, "keySeen");
    return {n, true};
  }
}

// ---- path choice ----

std::tuple<epAddr, netip::AddrPort, bool> endpoint::addrForSendLocked(mono::Time now) {
  if (bestAddr.ep.ap.IsValid() && !now.After(trustBestAddrUntil)) {
    return {bestAddr.ep, netip::AddrPort(), false};
  }
  if (isWireguardOnly_) {
    auto [ep, ping] = addrForWireGuardSendLocked(now);
    return {ep, netip::AddrPort(), ping};
  }
  return {bestAddr.ep, derpAddr, false};
}

std::pair<epAddr, netip::AddrPort> endpoint::addrForPingSizeLocked(mono::Time now, int size) {
  if (size == 0) {
    auto [udp, derp, ping] = addrForSendLocked(now);
    (void)ping;
    return {udp, derp};
  }
  const bool fits = bestAddr.ep.ap.IsValid() && pingSizeToPktLen(size, bestAddr.ep) <= bestAddr.wireMTU;
  if (!fits) return {epAddr{}, derpAddr};
  if (!now.After(trustBestAddrUntil)) return {bestAddr.ep, netip::AddrPort()};
  return {bestAddr.ep, derpAddr};
}

std::pair<epAddr, bool> endpoint::addrForWireGuardSendLocked(mono::Time now) {
  if (endpointStateMap.empty()) {
    logf("magicsock: addrForSendWireguardLocked: [unexpected] no candidates available for endpoint");
    return {epAddr{}, false};
  }
  mono::Time oldestPing;
  netip::AddrPort chosen;
  Duration lowest = std::chrono::hours(1);
  bool any = false;
  for (const auto& [ap, st] : endpointStateMap) {
    if (oldestPing.IsZero() || st->lastPing.Before(oldestPing)) oldestPing = st->lastPing;
    if (auto lat = st->latencyLocked()) {
      if (*lat < lowest || (*lat == lowest && ap.Addr().Is6())) {
        lowest = *lat;
        chosen = ap;
        any = true;
      }
    }
  }
  if (!any) {
    JitterRand rng;
    auto it = endpointStateMap.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, endpointStateMap.size() - 1)(rng));
    chosen = it->first;
  }
  bestAddr.ep = epAddr{chosen, {}};
  trustBestAddrUntil = now.Add(std::chrono::seconds(1));
  const bool ping = endpointStateMap.size() > 1 && now.Sub(oldestPing) > wireguardPingInterval;
  return {bestAddr.ep, ping};
}

Error endpoint::send(std::span<const std::span<uint8_t>> buffs, size_t offset) {
  static const Error& closedErr = *new Error(NewError("Conn closed"));
  static const Error& expiredErr = *new Error(NewError("peer's node key has expired"));
  static const Error& noAddrErr = *new Error(NewError("no UDP or DERP addr"));
  auto c = conn();
  if (!c || c->closing()) return closedErr;

  MutexLock l(mu);
  if (expired) return expiredErr;
  const mono::Time now = c->monoNow();
  auto [udpAddr, derp, sendWGPing] = addrForSendLocked(now);
  if (isWireguardOnly_) {
    if (sendWGPing) sendWireGuardOnlyPingsLocked(now);
  } else if (!udpAddr.isDirect() || now.After(trustBestAddrUntil)) {
    sendDiscoPingsLocked(now, true);
    if (wantUDPRelayPathDiscoveryLocked(now)) discoverUDPRelayPathsLocked(now);
  }
  noteTxActivityExtTriggerLocked(now);
  lastSendAny = now;
  l.Unlock();

  if (!udpAddr.ap.IsValid() && !derp.IsValid()) {
    const int region = c->fallbackDERPRegionForPeer(publicKey_);
    if (region == 0) return noAddrErr;
    derp = DerpAddr(uint16_t(region));
  }

  Error err;
  if (udpAddr.ap.IsValid()) {
    auto [sent, e] = c->sendUDPBatch(udpAddr, buffs, offset);
    err = std::move(e);
    if (err && Is(err, ErrnoErr(EHOSTUNREACH))) noteBadEndpoint(udpAddr);
    if (sent) {
      int64_t bytes = 0;
      for (const auto& b : buffs) bytes += int64_t(b.size() - offset);
      const int64_t pkts = int64_t(buffs.size());
      auto& m = *c->metricsRecord();
      const bool v4 = udpAddr.ap.Addr().Is4();
      if (udpAddr.vni.IsSet()) {
        (v4 ? m.outboundPacketsPeerRelayIPv4Total : m.outboundPacketsPeerRelayIPv6Total) += pkts;
        (v4 ? m.outboundBytesPeerRelayIPv4Total : m.outboundBytesPeerRelayIPv6Total) += bytes;
      } else {
        (v4 ? m.outboundPacketsIPv4Total : m.outboundPacketsIPv6Total) += pkts;
        (v4 ? m.outboundBytesIPv4Total : m.outboundBytesIPv6Total) += bytes;
      }
      c->countConn(nodeAddr_, udpAddr.ap, uint64_t(pkts), uint64_t(bytes), false);
    }
  }
  if (derp.IsValid()) {
    bool allOk = true;
    uint64_t bytes = 0;
    for (const auto& b : buffs) {
      auto [ok, e] = c->sendAddr(derp, publicKey_, b.subspan(offset), false, false);
      allOk = allOk && ok;
      bytes += b.size() - offset;
    }
    c->countConn(nodeAddr_, derp, buffs.size(), bytes, false);
    if (allOk) return {};
  }
  return err;
}

bool endpoint::noteRecvActivity(const epAddr& src, mono::Time now) {
  {
    MutexLock l(mu);
    if (isWireguardOnly_) {
      bestAddr.ep.ap = src.ap;
      bestAddrAt = now;
      trustBestAddrUntil = now.Add(std::chrono::seconds(5));
    } else if (heartbeatDisabled && src == bestAddr.ep) {
      trustBestAddrUntil = now.Add(trustUDPAddrDuration);
    }
  }
  const int64_t last = lastRecvWG.load();
  if (last != 0 && now.Nanos() - last <= recvActivityStep.count()) return false;
  lastRecvWG.store(now.Nanos());
  return true;
}

void endpoint::setBestAddrLocked(const addrQuality& v) {
  if (!(v.ep == bestAddr.ep) && probeUDPLifetime_) probeUDPLifetime_->resetCycleEndpointLocked();
  if (!(v.ep == bestAddr.ep) && !bestAddr.ep.ap.IsValid() && v.ep.ap.IsValid()) {
    if (auto c = conn()) {
      if (c->usingCachedNetmap()) Metrics().cachedPeerContactDirect->Add(1);
      c->logf()("magicsock: new contact: peer=%s usec=%d cached=%v via=direct",
                publicKey_.ShortString(), now().Sub(c->initializedAt()).count() / 1000,
                c->usingCachedNetmap());
    }
  }
  bestAddr = v;
}

void endpoint::clearBestAddrLocked() {
  setBestAddrLocked(addrQuality{});
  bestAddrAt = {};
  trustBestAddrUntil = {};
}

void endpoint::noteTxActivityExtTriggerLocked(mono::Time now) {
  lastSendExt = now;
  if (heartBeatTimer_ || heartbeatDisabled) return;
  auto c = conn();
  if (!c) return;
  auto tracker = c->tracker();
  heartBeatTimer_ = clock_->AfterFunc(heartbeatInterval, [w = weak_from_this(), c = c_] {
    auto ep = w.lock();
    auto conn = c.lock();
    if (!ep || !conn) return;
    // Run as a task of the socket, so Close waits for it; refused once it closed.
    (void)conn->goTask("magicsock-heartbeat", [ep] { ep->heartbeat(); });
  });
}

void endpoint::heartbeat() {
  MutexLock l(mu);
  ++heartbeatRuns;
  stopProbeUDPLifetimeTimerLocked();
  heartBeatTimer_.reset();
  if (heartbeatDisabled || lastSendExt.IsZero()) return;
  const mono::Time n = now();
  if (n.Sub(lastSendExt) > sessionActiveTimeout) {
    if (auto c = conn()) {
      c->dlogf(Sprintf("[v1] magicsock: disco: ending heartbeats for idle session to %v (%v)",
                       publicKey_.ShortString(), discoShort()));
    }
    if (auto [d, ok] = maybeProbeUDPLifetimeLocked(); ok) {
      mono::Time last = lastSendAny;
      if (const int64_t r = lastRecvUDPAny.load(); r > last.Nanos()) last = mono::Time(r);
      const Duration delay = d - n.Sub(last);
      if (delay >= Duration::zero()) scheduleHeartbeatForLifetimeLocked(delay, "session-inactive");
    }
    return;
  }
  auto [udp, derp, ping] = addrForSendLocked(n);
  (void)derp;
  (void)ping;
  if (udp.ap.IsValid()) {
    startDiscoPingLocked(udp, n);
    ++heartbeatPings;
  }
  if (wantFullPingLocked(n)) sendDiscoPingsLocked(n, true);
  if (wantUDPRelayPathDiscoveryLocked(n)) discoverUDPRelayPathsLocked(n);
  auto c = conn();
  if (!c) return;
  heartBeatTimer_ = clock_->AfterFunc(heartbeatInterval, [w = weak_from_this(), c = c_] {
    auto ep = w.lock();
    auto conn = c.lock();
    if (!ep || !conn) return;
    (void)conn->goTask("magicsock-heartbeat", [ep] { ep->heartbeat(); });
  });
}

void endpoint::setHeartbeatDisabled(bool v) {
  MutexLock l(mu);
  heartbeatDisabled = v;
}

bool endpoint::wantFullPingLocked(mono::Time now) const {
  if (!bestAddr.ep.isDirect() || lastFullPing.IsZero()) return true;
  if (now.After(trustBestAddrUntil)) return true;
  if (bestAddr.latency <= goodEnoughLatency) return false;
  return now.Sub(lastFullPing) >= upgradeUDPDirectInterval;
}

bool endpoint::wantUDPRelayPathDiscoveryLocked(mono::Time now) const {
  auto c = conn();
  if (!c || !c->hasPeerRelayServers() || !relayCapable) return false;
  if (bestAddr.ep.isDirect() && now.Before(trustBestAddrUntil)) return false;
  if (lastUDPRelayPathDiscovery.Nanos() != 0 &&
      now.Sub(lastUDPRelayPathDiscovery) < discoverUDPRelayPathsInterval) {
    return false;
  }
  if (now.After(trustBestAddrUntil)) return true;
  return lastUDPRelayPathDiscovery.Nanos() != 0 &&
         now.Sub(lastUDPRelayPathDiscovery) >= upgradeUDPRelayInterval;
}

void endpoint::discoverUDPRelayPathsLocked(mono::Time now) {
  lastUDPRelayPathDiscovery = now;
  if (auto c = conn()) {
    c->relayMgr().startUDPRelayPathDiscoveryFor(shared_from_this(), bestAddr,
                                                now.Before(trustBestAddrUntil));
  }
}

void endpoint::udpRelayEndpointReady(const addrQuality& maybeBest) {
  MutexLock l(mu);
  const mono::Time n = now();
  const bool trusted = n.Before(trustBestAddrUntil);
  const bool sameServer = bestAddr.ep.vni.IsSet() &&
                          bestAddr.relayServerDisco == maybeBest.relayServerDisco;
  if (!trusted || sameServer || betterAddr(maybeBest, bestAddr)) {
    logf(Sprintf("magicsock: disco: node %v %v now using %v mtu=%v", publicKey_.ShortString(),
                 discoShort(), maybeBest.ep.String(), maybeBest.wireMTU));
    setBestAddrLocked(maybeBest);
    trustBestAddrUntil = n.Add(trustUDPAddrDuration);
  }
}

// ---- the network map ----

void endpoint::updateFromNode(const vellcfg::NodeView& n, bool hbDisabled, bool probeLifetime) {
  if (!n.Valid()) Fatal("nil node when updating endpoint");
  MutexLock l(mu);
  heartbeatDisabled = hbDisabled;
  setProbeUDPLifetimeConfigLocked(probeLifetime ? &defaultProbeUDPLifetimeConfig() : nullptr);
  expired = n.Expired();

  auto d = disco_.Load();
  const key::DiscoPublic oldControl = d ? d->controlKey : key::DiscoPublic();
  if (n.DiscoKey() != oldControl) {
    if (auto c = conn()) {
      c->logf()("[v1] magicsock: disco: node %s changed control learned key from %s to %s",
                publicKey_.ShortString(), oldControl.String(), n.DiscoKey().String());
    }
    if (updateDiscoKey(n.DiscoKey())) changedActiveDiscoLocked();
    debugUpdate("updateFromNode-disco-key-changed");
  }

  if (n.HomeDERP().IsZero()) {
    if (derpAddr.IsValid()) debugUpdate("updateFromNode-remove-DERP", derpAddr.String());
    derpAddr = {};
  } else {
    const auto next = DerpAddr(uint16_t(n.HomeDERP().Int()));
    if (next != derpAddr) {
      debugUpdate("updateFromNode-DERP", derpAddr.IsValid() ? derpAddr.String() : "",
                  next.String());
    }
    derpAddr = next;
  }
  setEndpointsLocked(n.Endpoints());
  relayCapable = n.Cap() > 120;
}

void endpoint::setEndpointsLocked(const std::vector<netip::AddrPort>& eps) {
  for (auto& [ap, st] : endpointStateMap) st->index = -1;
  std::vector<netip::AddrPort> added;
  for (size_t i = 0; i < eps.size(); ++i) {
    if (i > 32767) break;
    const auto& ap = eps[i];
    if (!ap.IsValid()) {
      logf(Sprintf("magicsock: bogus netmap endpoint from %v", eps));
      continue;
    }
    auto it = endpointStateMap.find(ap);
    if (it != endpointStateMap.end()) {
      it->second->index = int16_t(i);
      continue;
    }
    auto st = std::make_unique<endpointState>();
    st->index = int16_t(i);
    endpointStateMap.emplace(ap, std::move(st));
    added.push_back(ap);
  }
  if (!added.empty()) debugUpdate("updateFromNode-new-Endpoints", {}, Sprintf("%v", added));
  const Time wall = clock_->Now();
  std::vector<netip::AddrPort> gone;
  for (const auto& [ap, st] : endpointStateMap) {
    if (st->shouldDeleteLocked(wall)) gone.push_back(ap);
  }
  for (const auto& ap : gone) deleteEndpointLocked("updateFromNode", ap);
}

void endpoint::setEndpointsLocked(views::Slice<netip::AddrPort> eps) {
  std::vector<netip::AddrPort> v;
  v.reserve(eps.Len());
  for (size_t i = 0; i < size_t(eps.Len()); ++i) v.push_back(eps.At(i));
  setEndpointsLocked(v);
}

void endpoint::deleteEndpointLocked(std::string_view why, const netip::AddrPort& ep) {
  debugUpdate("deleteEndpointLocked-" + std::string(why), ep.String());
  endpointStateMap.erase(ep);
  if (bestAddr.ep == epAddr{ep, {}}) {
    debugUpdate("deleteEndpointLocked-bestAddr-" + std::string(why), bestAddr.String());
    setBestAddrLocked(addrQuality{});
  }
}

void endpoint::setDERPHome(uint16_t region) {
  MutexLock l(mu);
  derpAddr = DerpAddr(region);
  if (auto c = conn()) c->relayMgr().handleDERPHomeChange(publicKey_, region);
}

void endpoint::noteBadEndpoint(const epAddr& ep) {
  MutexLock l(mu);
  clearBestAddrLocked();
  if (!ep.vni.IsSet()) {
    auto it = endpointStateMap.find(ep.ap);
    if (it != endpointStateMap.end()) it->second->clear();
  }
}

void endpoint::noteConnectivityChange() {
  MutexLock l(mu);
  clearBestAddrLocked();
  for (auto& [ap, st] : endpointStateMap) st->clear();
}

void endpoint::invalidateDiscoPathLocked() {
  std::vector<disco::TxID> pending;
  for (const auto& [tx, sp] : sentPings) pending.push_back(tx);
  for (const auto& tx : pending) removeSentDiscoPingLocked(tx, discoPingResult::unknown);
  if (probeUDPLifetime_) probeUDPLifetime_->resetCycleEndpointLocked();
  lastSendExt = {};
  lastFullPing = {};
  lastUDPRelayPathDiscovery = {};
  for (auto& [ap, st] : endpointStateMap) st->lastPing = {};
  if (auto c = conn()) c->relayMgr().stopWork(shared_from_this());
}

void endpoint::resetLocked() {
  clearBestAddrLocked();
  invalidateDiscoPathLocked();
}

void endpoint::changedActiveDiscoLocked() {
  trustBestAddrUntil = {};
  invalidateDiscoPathLocked();
}

void endpoint::stopAndReset() {
  numStopAndResetAtomic_.fetch_add(1);
  MutexLock l(mu);
  auto c = conn();
  if (c && !c->closing()) {
    if (isWireguardOnly_) {
      c->logf()("[v1] magicsock: doing cleanup for wireguard key %s", publicKey_.ShortString());
    } else {
      c->logf()("[v1] magicsock: doing cleanup for discovery key %s", discoShort());
    }
  }
  debugUpdate("stopAndReset-resetLocked");
  resetLocked();
  if (heartBeatTimer_) {
    heartBeatTimer_->Stop();
    heartBeatTimer_.reset();
  }
}

}  // namespace hollin::magicsock
