/*
 * Measures how long an idle UDP path to a peer survives by pinging it just before successively
 * longer idle times. A timer set by scheduleHeartbeatForLifetimeLocked leads to
 * heartbeatForLifetime, which checks path and idle time, then pings or sets the timer again. The
 * ping's outcome comes back to probeUDPLifetimeCliffDoneLocked, which moves to the next cliff or
 * closes the cycle and counts its result. The state belongs to the endpoint, and methods ending in
 * Locked need its mu held.
 */
#include "wgengine/magicsock/lifetime.h"

#include <string>

#include "base/fmt.h"
#include "wgengine/magicsock/knobs.h"

namespace hollin::magicsock {

namespace {

// Truncates towards zero, so cliffs that differ by less than a second can give the same text in a
// counter name.
int64_t wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

struct lifetimeCounters {
  clientmetric::Metric* scheduled = newUDPLifetimeCounter("magicsock_udp_lifetime_cliffs_scheduled");
  clientmetric::Metric* rescheduled =
      newUDPLifetimeCounter("magicsock_udp_lifetime_cliffs_rescheduled");
  clientmetric::Metric* missed = newUDPLifetimeCounter("magicsock_udp_lifetime_cliffs_missed");
  clientmetric::Metric* completed = newUDPLifetimeCounter("magicsock_udp_lifetime_cliffs_completed");
  clientmetric::Metric* cycles = newUDPLifetimeCounter("magicsock_udp_lifetime_cycles_completed");
  // Indexed by the longest cliff passed plus one, so slot 0 is for a cycle in which none passed.
  // The base names spell out the default cliffs and must change along with them.
  clientmetric::Metric* atCliff[4] = {
      newUDPLifetimeCounter("magicsock_udp_lifetime_cycle_complete_no_cliff_reached"),
      newUDPLifetimeCounter("magicsock_udp_lifetime_cycle_complete_at_10s_cliff"),
      newUDPLifetimeCounter("magicsock_udp_lifetime_cycle_complete_at_30s_cliff"),
      newUDPLifetimeCounter("magicsock_udp_lifetime_cycle_complete_at_60s_cliff"),
  };
};

const lifetimeCounters& counters() {
  static const lifetimeCounters c;
  return c;
}

}  // namespace

bool ProbeUDPLifetimeConfig::Valid() const {
  if (Cliffs.empty() || CycleCanStartEvery <= Duration::zero()) return false;
  for (size_t i = 0; i < Cliffs.size(); ++i) {
    // The 4 s floor is twice the cliff slack, so a valid cliff leaves more than 2 s of idle time
    // before its probe is due.
    if (Cliffs[i] <= std::chrono::seconds(4)) return false;
    if (i > 0 && Cliffs[i] <= Cliffs[i - 1]) return false;
  }
  return true;
}

const ProbeUDPLifetimeConfig& defaultProbeUDPLifetimeConfig() {
  static const ProbeUDPLifetimeConfig c{
      {std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)},
      std::chrono::hours(24)};
  return c;
}

clientmetric::Metric* newUDPLifetimeCounter(std::string_view base) {
  const auto& def = defaultProbeUDPLifetimeConfig();
  std::string suffix;
  for (Duration c : def.Cliffs) suffix += std::to_string(wholeSeconds(c)) + "s";
  suffix += "_" + std::to_string(wholeSeconds(def.CycleCanStartEvery)) + "s";
  const std::string name = std::string(base) + "_" + suffix;
  // With the default 10, 30 and 60 s and 24 h, the suffix is "10s30s60s_86400s", which the
  // catalogue lists, so its existing counter is reused. Only a name absent from there makes a new
  // one.
  if (auto* m = CatalogueCounter(name)) return m;
  return clientmetric::NewCounter(name);
}

void probeUDPLifetime::resetCycleEndpointLocked() {
  // cycleStartedAt is kept on purpose: it enforces the minimum gap between cycles even after a
  // reset.
  if (timer) timer->Stop();
  timer.reset();
  cycleActive = false;
  currentCliff = 0;
  bestAddr = {};
}

void probeUDPLifetime::cycleCompleteMaxCliffEndpointLocked(int cliff) const {
  // The counters carry the default cliffs in their names, so results from another configuration
  // would be filed under the wrong durations.
  if (!config.Equals(defaultProbeUDPLifetimeConfig())) return;
  if (cliff >= -1 && cliff <= 2) counters().atCliff[cliff + 1]->Add(1);
}

// ---- the endpoint's side ----

void endpoint::setProbeUDPLifetimeOn(bool on) {
  MutexLock l(mu);
  setProbeUDPLifetimeConfigLocked(on ? &defaultProbeUDPLifetimeConfig() : nullptr);
}

void endpoint::setProbeUDPLifetimeConfigLocked(const ProbeUDPLifetimeConfig* desired) {
  if (isWireguardOnly_) return;
  if (desired == nullptr) {
    if (probeUDPLifetime_) {
      probeUDPLifetime_->resetCycleEndpointLocked();
      probeUDPLifetime_.reset();
    }
    return;
  }
  if (!desired->Valid()) return;
  if (probeUDPLifetime_) {
    // An equal configuration must not disturb a cycle in progress.
    if (probeUDPLifetime_->config.Equals(*desired)) return;
    // Returning to cliff 0 matters before the list is swapped, since the old index could lie past
    // the end of a shorter one.
    probeUDPLifetime_->resetCycleEndpointLocked();
  } else {
    probeUDPLifetime_ = std::make_unique<probeUDPLifetime>();
  }
  probeUDPLifetime_->config = *desired;
  probeUDPLifetime_->resetCycleEndpointLocked();
}

std::pair<Duration, bool> endpoint::maybeProbeUDPLifetimeLocked() {
  auto* p = probeUDPLifetime_.get();
  if (p == nullptr || !bestAddr.ep.ap.IsValid()) return {Duration::zero(), false};
  auto rec = disco_.Load();
  auto c = conn();
  if (!rec || !c) return {Duration::zero(), false};
  // Only the side with the lower disco key probes, so a pair never probes twice.
  if (!(c->DiscoPublicKey().Raw32() < rec->key().Raw32())) return {Duration::zero(), false};
  // The daily gap applies only to starting a cycle; an active one may go on to its later cliffs. A
  // zero start time means no cycle has begun yet.
  if (!p->cycleActive && !p->cycleStartedAt.IsZero() &&
      clock_->Now().Sub(p->cycleStartedAt) < p->config.CycleCanStartEvery) {
    return {Duration::zero(), false};
  }
  // For the 10 s cliff this gives 8 s of idle time, for the 30 s cliff 28 s.
  const Duration d = p->currentCliffDurationEndpointLocked() - udpLifetimeProbeCliffSlack;
  return {d, d >= Duration::zero()};
}

void endpoint::scheduleHeartbeatForLifetimeLocked(Duration after, std::string_view via) {
  auto* p = probeUDPLifetime_.get();
  if (p == nullptr) return;
  if (auto c = conn()) {
    c->dlogf(Sprintf("[v1] magicsock: disco: scheduling UDP lifetime probe for cliff=%v via=%v "
                     "to %v (%v)",
                     p->currentCliffDurationEndpointLocked(), via, publicKey_.ShortString(),
                     discoShort()));
  }
  p->bestAddr = bestAddr.ep;
  if (p->timer) p->timer->Stop();
  // Stop cannot recall a callback that is already running, so each schedule takes a new number,
  // and heartbeatForLifetime drops a run whose number is no longer current.
  const uint64_t seq = ++p->timerSeq;
  // Weak references keep a pending timer from holding the endpoint or connection alive. The task
  // then owns a strong reference to the endpoint until it has run.
  p->timer = clock_->AfterFunc(after, [w = weak_from_this(), cw = c_, seq] {
    auto ep = w.lock();
    auto conn = cw.lock();
    if (!ep || !conn) return;
    (void)conn->goTask("magicsock-udp-lifetime", [ep, seq] { ep->heartbeatForLifetime(seq); });
  });
  (via == "self" ? counters().rescheduled : counters().scheduled)->Add(1);
}

// Unlike a reset, this leaves the cycle active and at its current cliff.
void endpoint::stopProbeUDPLifetimeTimerLocked() {
  if (probeUDPLifetime_ && probeUDPLifetime_->timer) {
    probeUDPLifetime_->timer->Stop();
    probeUDPLifetime_->timer.reset();
  }
}

void endpoint::heartbeatForLifetime(uint64_t seq) {
  MutexLock l(mu);
  auto* p = probeUDPLifetime_.get();
  if (p == nullptr || !p->timer || p->timerSeq != seq) return;
  p->timer.reset();
  // The best path may have changed while the timer ran, and idle time on the old one says nothing
  // about the new one.
  if (!p->bestAddr.ap.IsValid() || !(p->bestAddr == bestAddr.ep)) {
    p->resetCycleEndpointLocked();
    return;
  }
  auto [d, ok] = maybeProbeUDPLifetimeLocked();
  if (!ok) {
    p->resetCycleEndpointLocked();
    return;
  }
  const mono::Time n = now();
  mono::Time last = lastSendAny;
  // Idle time runs from the later of the last send and the last UDP receive, as traffic in either
  // direction counts as activity.
  if (const int64_t r = lastRecvUDPAny.load(); r > last.Nanos()) last = mono::Time(r);
  const Duration delta = d - n.Sub(last);
  if (delta < -udpLifetimeProbeSchedulingTolerance) {
    counters().missed->Add(1);
    return;
  }
  // Traffic since scheduling pushed the target back. If the target is 8 s and the path was last
  // used 3 s ago, the timer is set for the remaining 5 s.
  if (delta > udpLifetimeProbeSchedulingTolerance) {
    scheduleHeartbeatForLifetimeLocked(delta, "self");
    return;
  }
  // The cycle starts when its first ping is about to go out, not when the timer is set, so a probe
  // that was only scheduled does not use up the daily slot.
  if (p->currentCliff == 0) {
    p->cycleStartedAt = clock_->Now();
    p->cycleActive = true;
  }
  if (auto c = conn()) {
    c->dlogf(Sprintf("[v1] magicsock: disco: sending disco ping for UDP lifetime probe cliff=%v "
                     "to %v (%v)",
                     p->currentCliffDurationEndpointLocked(), publicKey_.ShortString(),
                     discoShort()));
  }
  startDiscoPingLocked(bestAddr.ep, n, discoPingPurpose::HeartbeatForUDPLifetime, 0, nullptr);
}

void endpoint::probeUDPLifetimeCliffDoneLocked(discoPingResult res, const disco::TxID& tx) {
  auto* p = probeUDPLifetime_.get();
  // A result counts only if it belongs to the latest probe and no further one is pending.
  if (p == nullptr || !p->cycleActive || p->timer || tx != p->lastTxID) return;
  counters().completed->Add(1);
  const bool pong = res == discoPingResult::pongReceived;
  if (pong && p->currentCliff + 1 < p->config.Cliffs.size()) {
    ++p->currentCliff;
    if (auto [d, ok] = maybeProbeUDPLifetimeLocked(); ok) {
      scheduleHeartbeatForLifetimeLocked(d, "pong-rx");
    }
    return;
  }
  // A timeout means only the previous cliff held: failing at 30 s (index 1) gives 0, the 10 s
  // cliff, and failing at 10 s gives -1. A pong at 60 s gives 2.
  const int maxCliff = pong ? int(p->currentCliff) : int(p->currentCliff) - 1;
  p->cycleCompleteMaxCliffEndpointLocked(maxCliff);
  if (auto c = conn()) {
    c->dlogf(Sprintf("[v1] magicsock: disco: UDP lifetime probe cycle completed max cliff=%v for "
                     "%v (%v)",
                     maxCliff < 0 ? Duration::zero() : p->config.Cliffs[size_t(maxCliff)],
                     publicKey_.ShortString(), discoShort()));
  }
  counters().cycles->Add(1);
  p->resetCycleEndpointLocked();
}

}  // namespace hollin::magicsock
