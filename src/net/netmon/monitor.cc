/*
 * Turns hints of network change into published deltas. Hints come from the OS watcher through
 * pump(), from InjectEvent() and from a wall-clock poll that notices sleep; offer() puts them into
 * a one-slot channel. A single debounce task empties it, takes a snapshot and passes it to
 * handlePotentialChange(), which compares it with the stored one, publishes on the bus and starts
 * the callbacks. mu_ guards the stored snapshot, the jump state and the callbacks, while
 * debounceMu_ decides whether a debounce task must be started and may be taken inside mu_.
 */
#include <algorithm>
#include <cmath>

#include "base/select.h"
#include "net/netmon/netmon.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::netmon {

namespace {

constexpr Duration kPollWallTimeInterval = std::chrono::seconds(15);
// One and a half poll intervals: a poll that comes 5 s late (20 s) is no jump, a gap of 40 s is.
constexpr Duration kJumpThreshold = std::chrono::milliseconds(22500);
constexpr Duration kMajorJump = std::chrono::seconds(600);

struct Metrics {
  clientmetric::Metric* eq = clientmetric::NewCounter("netmon_link_change_eq");
  clientmetric::Metric* change = clientmetric::NewCounter("netmon_link_change");
  clientmetric::Metric* timejump = clientmetric::NewCounter("netmon_link_change_timejump");
  clientmetric::Metric* major = clientmetric::NewCounter("netmon_link_change_major");
};
Metrics& M() {
  static Metrics* m = new Metrics();
  return *m;
}

Duration roundSeconds(Duration d) {
  auto s = std::chrono::round<std::chrono::seconds>(d);
  return std::chrono::duration_cast<Duration>(s);
}

std::vector<netip::Prefix> routable(const std::vector<netip::Prefix>& ps) {
  std::vector<netip::Prefix> out;
  for (const auto& p : ps) {
    netip::Addr a = p.Addr();
    if (a.IsLinkLocalMulticast()) continue;
    if (IsUsableV4(a) || IsUsableV6(a)) out.push_back(p);
  }
  return out;
}

// Sorts its own copies, so lists of distinct addresses compare equal whatever order they were
// enumerated in.
bool prefixesEqual(std::vector<netip::Prefix> a, std::vector<netip::Prefix> b) {
  if (a.size() != b.size()) return false;
  auto less = [](const netip::Prefix& x, const netip::Prefix& y) { return x.Addr().Less(y.Addr()); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

// Walks the interfaces of from, so one that exists just in to goes unnoticed; Make() therefore
// calls it in both directions. A new interface with a usable address is found by the now-to-old
// walk. Interfaces without routable prefixes, or refused by the filter, don't count.
bool interestingOneWay(const State& from, const State& to) {
  const auto& filter = GetHooks().InterfaceFilter;
  for (const auto& [name, ips] : from.InterfaceIPs) {
    auto fi = from.Interface.find(name);
    std::vector<netip::Prefix> r = routable(ips);
    if (fi != from.Interface.end() && filter && !filter(fi->second, r)) continue;
    if (r.empty()) continue;
    auto ti = to.Interface.find(name);
    auto tips = to.InterfaceIPs.find(name);
    if (ti == to.Interface.end() || tips == to.InterfaceIPs.end()) return true;
    bool fromUp = fi != from.Interface.end() && fi->second.IsUp();
    if (fromUp != ti->second.IsUp()) return true;
    if (!prefixesEqual(r, routable(tips->second))) return true;
  }
  return false;
}

}  // namespace

// ---- ChangeDelta ----

Result<ChangeDelta> ChangeDelta::Make(StatePtr old, StatePtr now, Duration jump, bool forceViable) {
  if (!now) {
    StderrLogf()("[unexpected] NewChangeDelta called with nil new state");
    return NewError("new state cannot be nil");
  }
  ChangeDelta d;
  d.Old = old;
  d.New = now;
  d.JumpDuration = jump;
  if (old) {
    d.AvailableProtocolsChanged = old->HaveV4 != now->HaveV4 || old->HaveV6 != now->HaveV6;
    d.DefaultInterfaceChanged = old->DefaultRouteInterface != now->DefaultRouteInterface;
    d.IsLessExpensive = old->IsExpensive && !now->IsExpensive;
    d.HasPACOrProxyConfigChanged = old->PAC != now->PAC || old->HTTPProxy != now->HTTPProxy;
    d.InterfaceIPsChanged = interestingOneWay(*old, *now) || interestingOneWay(*now, *old);
  } else {
    d.DefaultInterfaceChanged = !now->DefaultRouteInterface.empty();
    d.HasPACOrProxyConfigChanged = true;
    d.InterfaceIPsChanged = true;
    d.IsInitialState = true;
  }
  d.DefaultRouteInterface = now->DefaultRouteInterface;
  if (forceViable) {
    d.DefaultInterfaceMaybeViable = true;
  } else {
    // The default interface must be present, up and not the node's own tunnel. If the tunnel's
    // name can't be found out, that last test is passed over.
    auto it = now->Interface.find(d.DefaultRouteInterface);
    auto tun = CorvaneInterfaceName();
    d.DefaultInterfaceMaybeViable = it != now->Interface.end() && it->second.Rec && it->second.IsUp() &&
                                    (!tun || *tun != d.DefaultRouteInterface);
  }
  // Without a viable default interface no change asks for a rebind. A jump alone does so from 600
  // s: after 30 s of sleep with nothing else changed this stays false, though TimeJumped() is
  // true.
  d.RebindLikelyRequired = d.DefaultInterfaceMaybeViable &&
                           (!old || jump >= kMajorJump || d.DefaultInterfaceChanged || d.InterfaceIPsChanged ||
                            d.IsLessExpensive || d.HasPACOrProxyConfigChanged || d.AvailableProtocolsChanged);
  return d;
}

std::string ChangeDelta::StateDesc() const {
  auto sum = [](const StatePtr& s) { return s ? s->String() : std::string("<nil>"); };
  std::string out = Sprintf("old: %v new: %v", sum(Old), sum(New));
  if (Old && New) {
    std::string diff = InterfaceDiff(Old.get(), New.get());
    if (!diff.empty()) out += Sprintf(" diff: %s", diff);
  }
  if (RebindLikelyRequired) {
    std::vector<std::string> r;
    if (!Old) r.push_back("initial-state");
    // Any jump is listed here, even one under kMajorJump that didn't cause the rebind by itself.
    if (JumpDuration > Duration(0)) r.push_back(Sprintf("time-jumped(%v)", roundSeconds(JumpDuration)));
    if (DefaultInterfaceChanged) r.push_back("default-if-changed");
    if (InterfaceIPsChanged) r.push_back("ips-changed");
    if (IsLessExpensive) r.push_back("less-expensive");
    if (HasPACOrProxyConfigChanged) r.push_back("pac-proxy-changed");
    if (AvailableProtocolsChanged) r.push_back("protocols-changed");
    std::string j;
    for (size_t i = 0; i < r.size(); i++) j += (i ? "," : "") + r[i];
    out += Sprintf(" rebind-reason=[%s]", j);
  }
  return out;
}

bool ChangeDelta::InterfaceIPDisappeared(netip::Addr ip) const {
  if (!Old || !Old->HasIP(ip)) return false;
  return !New || !New->HasIP(ip);
}

// ---- Monitor ----

Result<std::unique_ptr<Monitor>> Monitor::New(const eventbus::Bus& bus, Logf logf, Options opts) {
  M();
  std::unique_ptr<Monitor> m(new Monitor());
  m->logf_ = WithPrefix(logf ? logf : Discard(), "monitor: ");
  m->clock_ = opts.clock ? opts.clock : &DefaultClock();
  m->b_ = bus.Client("netmon");
  m->changed_ = eventbus::Publish<ChangeDelta>(m->b_);
  m->change_ = Chan<bool>(1);
  m->getState_ = opts.GetState ? opts.GetState : [](std::string_view t) { return GetState(t); };
  {
    MutexLock l(m->mu_);
    m->lastWall_ = m->clock_->Now().StripMono();
  }
  if (opts.NewOSMon) {
    auto om = opts.NewOSMon(bus, m->logf_, m.get());
    if (!om) {
      m->b_.Close();
      return om.err();
    }
    m->om_ = std::move(*om);
  } else {
    m->om_ = NewOSMon(bus, m->logf_, m.get(), m->clock_);
  }
  if (!m->om_) {
    m->b_.Close();
    return NewError("newOSMon returned nil, nil");
  }
  auto st = m->getState_("");
  // Close() doesn't close b_, so the failure paths do it here. The watcher is closed again when m
  // is destroyed, so its Close() must bear a second call.
  if (!st) {
    (void)m->om_->Close();
    m->b_.Close();
    return st.err();
  }
  MutexLock l(m->mu_);
  m->ifState_ = *st;
  return m;
}

std::unique_ptr<Monitor> Monitor::NewStatic() {
  auto st = GetState("");
  return NewStatic(st ? *st : nullptr);
}

std::unique_ptr<Monitor> Monitor::NewStatic(StatePtr st) {
  std::unique_ptr<Monitor> m(new Monitor());
  m->static_ = true;
  m->clock_ = &DefaultClock();
  MutexLock l(m->mu_);
  m->ifState_ = std::move(st);
  return m;
}

Monitor::~Monitor() { (void)Close(); }

void Monitor::Start() {
  if (static_) return;
  MutexLock l(mu_);
  if (started_ || closed_) return;
  started_ = true;
  // The reference is taken here, not at creation: a monitor started late would otherwise see
  // its own start delay as a jump.
  lastWall_ = clock_->Now().StripMono();
  // pollWallTime() re-arms this timer itself. It needs mu_, held here, so it can't run before
  // wallTimer_ is set.
  wallTimer_ = clock_->AfterFunc(kPollWallTimeInterval, [this] { pollWallTime(); });
  if (om_) {
    tasks_.Go("netmon.pump", [this] { pump(); });
    MutexLock dl(debounceMu_);
    debounceOpen_ = true;
    if (change_.Len() > 0) startDebounceLocked();  // a hint offered before the start
  }
}

Error Monitor::Close() {
  if (static_) return {};
  Error err;
  bool started;
  {
    MutexLock l(mu_);
    if (closed_) return {};
    closed_ = true;
    {
      // Shut before the waits below, so that no late offer() can add a debounce task to tasks_.
      MutexLock dl(debounceMu_);
      debounceOpen_ = false;
    }
    // Closed before the watcher: when Receive() then fails, pump() finds stop_ closed and ends
    // without logging or pausing.
    stop_.Close();
    if (wallTimer_) wallTimer_->Stop();
    if (om_) err = om_->Close();
    started = started_;
  }
  // The waits come after mu_ is released, because the debounce task and callbacks may need it.
  // tasks_ goes first, since the debounce task adds to cbTasks_. A callback must not make the
  // closing call, as it would wait for itself.
  if (started) tasks_.Wait();
  cbTasks_.Wait();
  return err;
}

StatePtr Monitor::InterfaceState() {
  MutexLock l(mu_);
  return ifState_;
}

std::function<void()> Monitor::RegisterChangeCallback(ChangeFunc cb) {
  if (static_) return [] {};
  MutexLock l(mu_);
  uint64_t h = nextCB_++;
  cbs_[h] = std::make_shared<ChangeFunc>(std::move(cb));
  // Unregistering doesn't wait: a callback task already started holds its own reference and may
  // still run. The returned function uses this, so it must not be called once the monitor is
  // destroyed.
  return [this, h] {
    MutexLock l(mu_);
    cbs_.erase(h);
  };
}

HomeRouter Monitor::GatewayAndSelfIP() {
  if (static_) return {};
  MutexLock l(mu_);
  // The cached pair holds until a delta that requires a rebind clears gwValid_. A failed lookup
  // isn't cached, so the next call tries again.
  if (gwValid_) return {gw_, gwSelfIP_, true};
  HomeRouter r = LikelyHomeRouterIP();
  if (r.Ok) {
    bool changed = r.Gateway != gw_ || r.Self != gwSelfIP_;
    gw_ = r.Gateway;
    gwSelfIP_ = r.Self;
    gwValid_ = true;
    if (changed) logf_("gateway and self IP changed: gw=%v self=%v", gw_, gwSelfIP_);
  }
  return r;
}

void Monitor::ProbeLocks() { MutexLock l(mu_); }

void Monitor::InjectEvent() { offer(false); }

void Monitor::offer(bool v) {
  if (change_.IsNil()) return;
  // If the slot is full the hint is dropped without loss: the snapshot is taken after the waiting
  // hint is received. A dropped true is covered too, because jumpDuration_ stays set. Callers may
  // hold mu_, so this method must not take it.
  change_.TrySend(v);
  // After the send: a debounce task that has not seen the hint yet drops its flag only after it
  // looked, so one of the two takes it.
  MutexLock l(debounceMu_);
  if (debounceOpen_ && !debouncing_) startDebounceLocked();
}

void Monitor::startDebounceLocked() {
  debouncing_ = true;
  tasks_.Go("netmon.debounce", [this] { debounce(); });
}

void Monitor::pump() {
  while (!stop_.Closed()) {
    auto msg = om_->Receive();
    if (!msg) {
      if (stop_.Closed()) return;
      logf_("error from link monitor: %v", msg.err());
      Select({OnSignal(stop_), OnTimeout(std::chrono::seconds(1), {}, clock_)});
      continue;
    }
    // The message's details aren't used; it merely prompts a fresh snapshot.
    if (msg->Ignore()) continue;
    offer(false);
  }
}

// Handles the first hint at once and pauses afterwards. If 50 hints come during the pause, one
// stays in the slot and leads to one more snapshot.
void Monitor::debounce() {
  for (;;) {
    {
      MutexLock l(debounceMu_);
      if (stop_.Closed() || change_.Len() == 0) {
        debouncing_ = false;  // the next offer starts a new task
        return;
      }
    }
    std::optional<bool> forced = change_.TryRecv();  // only this task receives
    if (!forced) continue;
    auto st = getState_("");
    if (!st) logf_("interfaces.State: %v", st.err());
    else handlePotentialChange(*st, *forced);
    bool stopped = false;
    Select({OnSignal(stop_, [&] { stopped = true; }), OnTimeout(std::chrono::seconds(1), {}, clock_)});
    // debouncing_ stays true here, which no longer matters: Close() cleared debounceOpen_ before
    // closing stop_.
    if (stopped) return;
  }
}

// Uses wall time, since a monotonic clock may stand still during sleep. The jump stays recorded
// until handlePotentialChange() clears it: the poll may record 55 s, and the call there, moments
// later with a gap near 0, still returns true. If the snapshot fails, later polls offer the hint
// again.
bool Monitor::checkWallTimeAdvanceLocked() {
  Time now = clock_->Now().StripMono();
  Duration gap = now.Sub(lastWall_);
  if (gap > kJumpThreshold) jumpDuration_ = gap;
  lastWall_ = now;
  return jumpDuration_ != Duration(0);
}

void Monitor::pollWallTime() {
  MutexLock l(mu_);
  if (closed_) return;
  if (checkWallTimeAdvanceLocked() && !static_) offer(true);
  wallTimer_->Reset(kPollWallTimeInterval);
}

void Monitor::handlePotentialChange(StatePtr st, bool forced) {
  MutexLock l(mu_);
  StatePtr old = ifState_;
  bool jumped = checkWallTimeAdvanceLocked();
  if (!jumped && !forced && Equal(old.get(), st.get())) {
    M().eq->Add(1);
    return;
  }
  auto d = ChangeDelta::Make(old, st, jumpDuration_, false);
  if (!d) {
    logf_("[unexpected] error creating ChangeDelta: %v", d.err());
    return;
  }
  // A rebind suggests another network, so the cached gateway is looked up anew on the next
  // request.
  if (d->RebindLikelyRequired) gwValid_ = false;
  ifState_ = st;
  if (jumped) {
    logf_("time jump detected (slept %v), probably wake from sleep", roundSeconds(jumpDuration_));
    // Cleared after Make() has copied the value; the early returns above leave a recorded jump
    // pending.
    jumpDuration_ = Duration(0);
  }
  M().change->Add(1);
  if (d->RebindLikelyRequired) M().major->Add(1);
  if (d->TimeJumped()) M().timejump->Add(1);
  changed_.Publish(*d);
  auto delta = std::make_shared<const ChangeDelta>(std::move(*d));
  // Callbacks run as tasks because mu_ is held here and they may call methods that take it. Tasks
  // of successive deltas can overlap, so callbacks can't rely on their order.
  for (const auto& [_, cb] : cbs_)
    cbTasks_.Go("netmon.callback", [cb = cb, delta] { (*cb)(*delta); });
}

// ---- change-log limiter ----

Logf LinkChangeLogLimiter(const Context& ctx, Logf logf, Monitor* m) {
  struct Shared {
    Mutex mu;
    std::map<std::string, int64_t> last HOLLIN_GUARDED_BY(mu);
  };
  auto sh = std::make_shared<Shared>();
  Clock* clock = &DefaultClock();
  if (m && m->BusClient()) {
    auto sub = eventbus::SubscribeFunc<ChangeDelta>(m->BusClient(), [sh](const ChangeDelta& d) {
      if (!d.RebindLikelyRequired) return;
      MutexLock l(sh->mu);
      sh->last.clear();
    });
    AfterFunc(ctx, [sub] { sub.Close(); });
  }
  return Logf([sh, logf, clock](std::string_view format, std::span<const FmtArg> args) {
    int64_t now = clock->Now().Unix();
    {
      MutexLock l(sh->mu);
      auto it = sh->last.find(std::string(format));
      // The key is the format, so the same format with other arguments is dropped too. Dropped
      // lines don't extend the period: after a line at second 1000, one at 1299 is dropped and one
      // at 1300 is printed.
      if (it != sh->last.end() && now - it->second < 300) return;
      sh->last[std::string(format)] = now;
    }
    logf.Log(format, args);
  });
}

}  // namespace hollin::netmon
