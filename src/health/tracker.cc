/*
 * Keeps a record for each Warnable that is unhealthy at present and publishes a Change on the
 * event bus as records appear, change or clear. Tracker methods take one mutex, store the fact
 * reported and, once an IPN state is known, run a single evaluation pass that turns the stored
 * facts into records. A Warnable with a visibility delay is announced by a timer instead of at
 * once. A self-check repeats the pass every 60 s until the bus client ends. Readers filter the
 * records by age and by dependencies. Timer and metric callbacks hold the core weakly, so they
 * never keep it alive between firings.
 */
#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/crypto/sha256.h"
#include "base/fmt.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"
#include "health/health.h"
#include "health/internal.h"
#include "metrics/metrics.h"
#include "util/cibuild/cibuild.h"
#include "version/version.h"

namespace hollin::health {

using namespace std::chrono_literals;

namespace detail {
struct metricHealthMessageLabel {
  std::string Type;
  HOLLIN_RECORD(metricHealthMessageLabel, "health.metricHealthMessageLabel", HOLLIN_FIELD(Type))
};
}  // namespace detail

namespace {

using detail::metricHealthMessageLabel;

// Orders Warnables by code (then address), so walks over the records repeat.
struct ByCode {
  bool operator()(const Warnable* a, const Warnable* b) const {
    if (a->Code != b->Code) return a->Code < b->Code;
    // The address tie-break keeps two Warnables that share a code as separate map keys. std::less
    // gives a total order even for pointers to unrelated objects, which a plain < does not
    // promise.
    return std::less<const Warnable*>()(a, b);
  }
};

// To the nearest second, halves away from zero, saturating.
Duration roundSecond(Duration d) {
  constexpr int64_t m = 1'000'000'000;
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  const int64_t n = d.count();
  // r is the size of the remainder without its sign, so one comparison serves both signs. 1.5 s
  // leaves r at half a second, fails the test below and goes up to 2 s; -1.5 s goes to -2 s; 2.4 s
  // drops back to 2 s.
  const int64_t r = n < 0 ? -(n % m) : n % m;
  if (r + r < m) return Duration(n < 0 ? n + r : n - r);
  // The bound is compared before the addition, since signed overflow would be undefined behaviour.
  // A value within m - r of the limit yields the limit itself, which need not be a whole second.
  if (n < 0) return Duration(n >= lo + (m - r) ? n - (m - r) : lo);
  return Duration(n <= hi - (m - r) ? n + (m - r) : hi);
}

// Reports use of an empty handle on stderr, in CI only, and lets the caller carry on. The stack is
// cut to 1024 bytes to keep the message short.
void warnNilTracker() {
  if (!cibuild::On()) return;
  std::string st = CurrentStack();
  if (st.size() > 1024) st.resize(1024);
  std::string msg = Sprintf("## WARNING: (non-fatal) nil health.Tracker (being strict in CI):\n%s\n", st);
  fwrite(msg.data(), 1, msg.size(), stderr);
}

bool sameMessages(const std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage>& a,
                  const std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage>& b) {
  // Equal sizes plus every id of a being found in b means that the key sets match, so b needs no
  // walk of its own.
  if (a.size() != b.size()) return false;
  for (const auto& [id, m] : a) {
    auto it = b.find(id);
    if (it == b.end()) return false;
    const auto& o = it->second;
    if (m.Title != o.Title || m.Text != o.Text || m.Severity != o.Severity ||
        m.ImpactsConnectivity != o.ImpactsConnectivity || m.PrimaryAction != o.PrimaryAction) {
      return false;
    }
  }
  return true;
}

// Title "A" with text "B" gives "A: B", a title alone gives "A.", and otherwise the text stands as
// it is, even when empty. A primary action follows after a space as label, colon and URL.
std::string messageText(const vellcfg::DisplayMessage& m) {
  std::string s;
  if (!m.Title.empty() && !m.Text.empty()) {
    s = m.Title + ": " + m.Text;
  } else if (!m.Title.empty()) {
    s = m.Title + ".";
  } else {
    s = m.Text;
  }
  if (m.PrimaryAction) s += " " + m.PrimaryAction->Label + ": " + m.PrimaryAction->URL;
  return s;
}

}  // namespace

// ---- records ----

bool Warnable::IsVisible(const WarningState* ws, const std::function<Time()>& now) const {
  // A null state or a zero delay counts as visible at once. Otherwise the age is taken from
  // BrokenSince, which survives a change of args, so new args do not start the delay again.
  if (ws == nullptr || TimeToVisible.count() == 0) return true;
  return now().Sub(ws->BrokenSince) >= TimeToVisible;
}

UnhealthyState Warnable::unhealthyState(const WarningState& ws) const {
  UnhealthyState u;
  u.WarnableCode = Code;
  u.Severity = Severity;
  u.Title = Title;
  u.Text = Text(ws.Args);
  u.BrokenSince = ws.BrokenSince;
  u.Args = ws.Args;
  for (const Warnable* d : DependsOn) u.DependsOn.push_back(d->Code);
  // Each Warnable but the warming-up one reports warming-up as a dependency; the exception keeps
  // that one from depending on itself. This implied entry exists only in the reported state:
  // effectivelyHealthyLocked walks the Warnable's own DependsOn list.
  if (this != WarmingUpWarnable()) u.DependsOn.push_back(WarmingUpWarnable()->Code);
  u.ImpactsConnectivity = ImpactsConnectivity;
  return u;
}

std::array<uint8_t, 32> UnhealthyState::hash() const {
  UnhealthyState c = *this;
  // The tag is blanked before hashing, so the result depends on the content alone and tagging a
  // state that already has a tag gives the same tag again.
  c.ETag.clear();
  std::string out;
  json::EncodeOptions o;
  // Both options shape the bytes that are hashed. Changing either one changes the ETag of states
  // whose content is the same.
  o.escapeHTML = false;
  o.trailingNewline = true;
  if (Error err = json::AppendMarshal(out, c, o)) Fatal("health: " + err.Message());
  return crypto::Sha256Sum(AsBytes(out));
}

UnhealthyState UnhealthyState::withETag() const {
  UnhealthyState c = *this;
  auto h = hash();
  c.ETag = HexEncode(std::span<const uint8_t>(h));
  return c;
}

// Writes the object by hand because Warnable is a pointer: only its code goes out, or null when
// there is none.
void Change::MarshalJSON(std::string& out) const {
  out += "{\"ControlHealthChanged\":";
  out += ControlHealthChanged ? "true" : "false";
  out += ",\"WarnableChanged\":";
  out += WarnableChanged ? "true" : "false";
  out += ",\"Warnable\":";
  if (Warnable != nullptr) {
    AppendQuote(out, Warnable->Code);
  } else {
    out += "null";
  }
  out += ",\"UnhealthyState\":";
  if (!UnhealthyState || json::AppendMarshal(out, *UnhealthyState)) out += "null";
  out += '}';
}

std::string String(ReceiveFunc f) {
  switch (f) {
    case ReceiveFunc::IPv4: return "ReceiveIPv4";
    case ReceiveFunc::IPv6: return "ReceiveIPv6";
    case ReceiveFunc::DERP: return "ReceiveDERP";
  }
  // Reached only by a value outside the enumerators, which prints as its number, for example
  // ReceiveFunc(7).
  return Sprintf("ReceiveFunc(%d)", static_cast<int>(f));
}

// ---- the tracker ----

struct TrackerCore : std::enable_shared_from_this<TrackerCore> {
  std::array<health::ReceiveFuncStats, 3> MagicSockReceiveFuncs;
  Once initOnce;
  Clock* clock = nullptr;
  eventbus::Client eventClient;
  eventbus::Publisher<Change> changePub;

  // Guards the fields marked below. Methods ending in Locked expect it to be held; stopTimers,
  // visibilityTimerFired, selfCheck and gaugeValue take it themselves and must be called without
  // it.
  Mutex mu;
  struct Pending {
    Timer timer;
    // Number of the filing that owns this entry. A firing that carries another number is stale.
    uint64_t token = 0;
  };
  // Latched by the first record made and not reset when that record clears; the forced test
  // warning depends on it.
  bool everRecorded HOLLIN_GUARDED_BY(mu) = false;
  bool timersStopped HOLLIN_GUARDED_BY(mu) = false;  // the bus client ended
  // Presence means unhealthy and absence means healthy. The keys are plain pointers, also captured
  // by timers, so a Warnable has to outlive its use here.
  std::map<const Warnable*, WarningState, ByCode> warnableVal HOLLIN_GUARDED_BY(mu);
  std::map<const Warnable*, Pending, ByCode> pendingVisibleTimers HOLLIN_GUARDED_BY(mu);
  uint64_t lastToken HOLLIN_GUARDED_BY(mu) = 0;
  // A null Error is a real entry: the subsystem has reported and is healthy. A missing key means
  // that it has not reported yet.
  std::map<Subsystem, Error> sysErr HOLLIN_GUARDED_BY(mu);
  Timer timer HOLLIN_GUARDED_BY(mu);
  std::optional<vellcfg::ClientVersion> latestVersion HOLLIN_GUARDED_BY(mu);
  bool checkForUpdates HOLLIN_GUARDED_BY(mu) = false;
  opt::Bool applyUpdates HOLLIN_GUARDED_BY(mu);
  bool inMapPoll HOLLIN_GUARDED_BY(mu) = false;
  Time lastMapPollEndedAt HOLLIN_GUARDED_BY(mu);
  Time lastStreamedMapResponse HOLLIN_GUARDED_BY(mu);
  Time lastNoiseDial HOLLIN_GUARDED_BY(mu);
  vellcfg::DERPRegionID derpHomeRegion HOLLIN_GUARDED_BY(mu);
  bool derpHomeless HOLLIN_GUARDED_BY(mu) = false;
  std::map<vellcfg::DERPRegionID, bool> derpRegionConnected HOLLIN_GUARDED_BY(mu);
  std::map<vellcfg::DERPRegionID, std::string> derpRegionHealthProblem HOLLIN_GUARDED_BY(mu);
  std::map<vellcfg::DERPRegionID, Time> derpRegionLastFrame HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const vellcfg::DERPMap> derpMap HOLLIN_GUARDED_BY(mu);
  std::string ipnState HOLLIN_GUARDED_BY(mu);
  bool ipnWantRunning HOLLIN_GUARDED_BY(mu) = false;
  Time ipnWantRunningLastTrue HOLLIN_GUARDED_BY(mu);
  opt::Bool anyInterfaceUp HOLLIN_GUARDED_BY(mu);
  // The set as of the last control-health Change. The pass compares it with controlMessages to
  // decide whether to publish again.
  std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> lastNotifiedControlMessages
      HOLLIN_GUARDED_BY(mu);
  std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> controlMessages HOLLIN_GUARDED_BY(mu);
  Error lastLoginErr HOLLIN_GUARDED_BY(mu);
  Error localLogConfigErr HOLLIN_GUARDED_BY(mu);
  // The transparent comparator lets SetTLSConnectionError look up a string_view without building a
  // string.
  std::map<std::string, Error, std::less<>> tlsConnectionErrors HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<metrics::MultiLabelMap<metricHealthMessageLabel>> metricHealthMessage
      HOLLIN_GUARDED_BY(mu);
  std::function<bool()> isIPForwardingBroken HOLLIN_GUARDED_BY(mu);

  ~TrackerCore() { stopTimers(); }

  Time now() { return clock->Now(); }
  std::function<Time()> nowFn() {
    return [this] { return now(); };
  }

  void initRecords() {
    initOnce.Do([this] {
      // Names are filled in once, before a caller can get at a record through ReceiveFuncStats or
      // the self-check can report one as missing.
      for (int i = 0; i < 3; ++i) MagicSockReceiveFuncs[i].name_ = String(static_cast<ReceiveFunc>(i));
    });
  }

  void stopTimers() {
    MutexLock l(mu);
    for (auto& [w, p] : pendingVisibleTimers) p.timer.Stop();
    pendingVisibleTimers.clear();
    timer.Stop();
    // Tells a selfCheck that was already waiting for mu not to arm its timer again after it has
    // been stopped here.
    timersStopped = true;
  }

  void publish(Change c) HOLLIN_REQUIRES(mu) { changePub.Publish(std::move(c)); }

  void dropPendingLocked(const Warnable* w) HOLLIN_REQUIRES(mu) {
    auto it = pendingVisibleTimers.find(w);
    if (it == pendingVisibleTimers.end()) return;
    it->second.timer.Stop();
    pendingVisibleTimers.erase(it);
  }

  // Creates or updates the record for w. Null is ignored, and args equal to the recorded ones
  // return early, so a pass that finds nothing new publishes nothing. A visible record is
  // published at once; any other waits for a timer that carries the state built here.
  void setUnhealthyLocked(const Warnable* w, Args args) HOLLIN_REQUIRES(mu) {
    if (w == nullptr) return;
    auto it = warnableVal.find(w);
    const bool recorded = it != warnableVal.end();
    // The start time of an existing record is kept, so the visibility delay and the reported
    // BrokenSince run from the first failure and not from the latest args.
    const Time brokenSince = recorded ? it->second.BrokenSince : now();
    if (!recorded) everRecorded = true;
    WarningState next{brokenSince, std::move(args)};
    if (recorded && it->second == next) return;
    if (recorded) {
      it->second = next;
    } else {
      warnableVal.emplace(w, next);
    }
    auto us = std::make_shared<const UnhealthyState>(w->unhealthyState(next));
    if (w->IsVisible(&next, nowFn())) {
      // A timer still pending for an older state must not publish after this one.
      dropPendingLocked(w);
      publish(Change{.WarnableChanged = true, .Warnable = w, .UnhealthyState = std::move(us)});
      return;
    }
    // The timer filed before for w is stopped, and a firing that lost a race with a newer filing
    // or a clear is recognised by its token.
    const Duration wait = w->TimeToVisible - now().Sub(brokenSince);
    const uint64_t token = ++lastToken;
    Pending& p = pendingVisibleTimers[w];
    p.timer.Stop();
    p.token = token;
    std::weak_ptr<TrackerCore> weak = weak_from_this();
    p.timer = clock->AfterFunc(wait, [weak, w, token, us] {
      if (auto c = weak.lock()) c->visibilityTimerFired(w, token, us);
    });
  }

  // Publishes a delayed state if its filing is still the current one. Say token 7 fires and waits
  // for mu while a new filing takes token 8: the entry now holds 8, so firing 7 returns and leaves
  // the entry to the newer timer.
  void visibilityTimerFired(const Warnable* w, uint64_t token,
                            const std::shared_ptr<const UnhealthyState>& us) {
    MutexLock l(mu);
    auto it = pendingVisibleTimers.find(w);
    if (it == pendingVisibleTimers.end() || it->second.token != token) return;
    pendingVisibleTimers.erase(it);
    if (warnableVal.count(w) == 0) return;
    publish(Change{.WarnableChanged = true, .Warnable = w, .UnhealthyState = us});
  }

  void setHealthyLocked(const Warnable* w) HOLLIN_REQUIRES(mu) {
    auto it = warnableVal.find(w);
    if (it == warnableVal.end()) return;
    // Visibility is worked out before the erase, which destroys the state it reads. A record that
    // clears before its delay has run out was not announced, so no recovery is published for it
    // either.
    const bool wasVisible = w->IsVisible(&it->second, nowFn());
    warnableVal.erase(it);
    dropPendingLocked(w);
    // A Change with a Warnable but no UnhealthyState is how subscribers learn of a recovery.
    if (wasVisible) publish(Change{.WarnableChanged = true, .Warnable = w});
  }

  // True if w has no record or if a dependency that itself counts as unhealthy hides it. If B
  // depends on C and both are recorded, C counts as unhealthy and B as healthy. The recursion has
  // no cycle check, so the DependsOn lists must not form a loop.
  bool effectivelyHealthyLocked(const Warnable* w) HOLLIN_REQUIRES(mu) {
    if (warnableVal.count(w) == 0) return true;
    for (const Warnable* d : w->DependsOn) {
      if (!effectivelyHealthyLocked(d)) return true;
    }
    return false;
  }

  bool shownLocked(const Warnable* w, const WarningState& ws) HOLLIN_REQUIRES(mu) {
    return w->IsVisible(&ws, nowFn()) && !effectivelyHealthyLocked(w);
  }

  std::vector<std::string> stringsLocked() HOLLIN_REQUIRES(mu) {
    std::vector<std::string> out;
    for (const auto& [w, ws] : warnableVal) {
      if (shownLocked(w, ws)) out.push_back(w->Text(ws.Args));
    }
    const size_t warnings = out.size();
    for (const auto& [id, m] : controlMessages) out.push_back(messageText(m));
    // Warnings come first, in the code order of the map. Control messages follow and are sorted by
    // their final text, so the sort starts at the first of them and leaves the warnings in place.
    std::sort(out.begin() + static_cast<ptrdiff_t>(warnings), out.end());
    return out;
  }

  // Until SetIPNState stores a non-empty state, setters only keep their facts. The first pass then
  // sees all of them together.
  void evaluateIfStartedLocked() HOLLIN_REQUIRES(mu) {
    if (!ipnState.empty()) updateBuiltinWarnablesLocked();
  }

  void setErrLocked(std::string_view sys, Error err) HOLLIN_REQUIRES(mu) {
    auto it = sysErr.find(std::string(sys));
    if (it == sysErr.end()) {
      sysErr.emplace(std::string(sys), std::move(err));
      evaluateIfStartedLocked();
      return;
    }
    // The pass runs only when a subsystem moves between healthy and failing, or on its first
    // report. Replacing one error by another just stores it, and the new text reaches the record
    // at a later pass.
    if (static_cast<bool>(err) != static_cast<bool>(it->second)) {
      it->second = std::move(err);
      evaluateIfStartedLocked();
      return;
    }
    if (err) it->second = std::move(err);
  }

  void updateWarmingUpWarnableLocked() HOLLIN_REQUIRES(mu) {
    // At exactly 5 s the period is over, as the relay steps see it too.
    if (!ipnWantRunningLastTrue.IsZero() && !now().Before(ipnWantRunningLastTrue.Add(5s))) {
      setHealthyLocked(WarmingUpWarnable());
    }
  }

  // The callback runs with mu held, so a slow check holds up the tracker's other methods. With no
  // callback installed the Warnable is cleared.
  void updateIPForwardingWarnableLocked() HOLLIN_REQUIRES(mu) {
    if (isIPForwardingBroken && isIPForwardingBroken()) {
      setUnhealthyLocked(IPForwardingWarnable(), {});
    } else {
      setHealthyLocked(IPForwardingWarnable());
    }
  }

  void updateLegacyErrorWarnableLocked() HOLLIN_REQUIRES(mu) {
    for (const auto& [sys, err] : sysErr) {
      if (err) {
        setUnhealthyLocked(SubsystemWarnable(sys), {{std::string(ArgLegacyError), err.Message()}});
      } else {
        setHealthyLocked(SubsystemWarnable(sys));
      }
    }
  }

  // Gives an empty name when there is no map, no such region or a null region entry, so a warning
  // can still be raised with the id alone.
  std::string regionName(vellcfg::DERPRegionID id) HOLLIN_REQUIRES(mu) {
    if (!derpMap || !derpMap->Regions) return {};
    auto it = derpMap->Regions->find(id);
    if (it == derpMap->Regions->end() || !it->second) return {};
    return it->second->RegionName;
  }

  // Turns the stored facts into records, in a fixed order. Steps 9 to 12 return as soon as one of
  // them fails, because what follows means little while the client is off, logged out or without a
  // map. The later steps are then not evaluated, and their records stay as the last full pass left
  // them.
  void updateBuiltinWarnablesLocked() HOLLIN_REQUIRES(mu) {
    // 1. warming-up
    updateWarmingUpWarnableLocked();

    // 2. updates
    const Warnable* upd = nullptr;
    if (checkForUpdates && latestVersion && !latestVersion->RunningLatest &&
        !latestVersion->LatestVersion.empty()) {
      // An urgent security update is reported even when updates are applied automatically; an
      // ordinary one only when they are not.
      if (latestVersion->UrgentSecurityUpdate) {
        upd = SecurityUpdateAvailableWarnable();
      } else if (!applyUpdates.EqualBool(true)) {
        upd = UpdateAvailableWarnable();
      }
    }
    if (upd != nullptr) {
      setUnhealthyLocked(upd, {{std::string(ArgCurrentVersion), version::Short()},
                               {std::string(ArgAvailableVersion), latestVersion->LatestVersion}});
    } else {
      setHealthyLocked(UpdateAvailableWarnable());
      setHealthyLocked(SecurityUpdateAvailableWarnable());
    }

    // 3. unstable build; never cleared
    if (version::IsUnstableBuild()) {
      setUnhealthyLocked(UnstableWarnable(), {{std::string(ArgCurrentVersion), version::Short()}});
    }

    // 4. network
    if (anyInterfaceUp.EqualBool(false)) {
      setUnhealthyLocked(NetworkStatusWarnable(), {});
    } else {
      setHealthyLocked(NetworkStatusWarnable());
    }

    // 5, 6
    updateIPForwardingWarnableLocked();
    if (localLogConfigErr) {
      setUnhealthyLocked(LocalLogWarnable(), {{std::string(ArgError), localLogConfigErr.Message()}});
    } else {
      setHealthyLocked(LocalLogWarnable());
    }

    // 7. home relay
    const Time t = now();
    const bool recentlyOn =
        !ipnWantRunningLastTrue.IsZero() && t.Sub(ipnWantRunningLastTrue) < 5s;
    if (recentlyOn || !inMapPoll) {
      setHealthyLocked(NoDERPHomeWarnable());
      setHealthyLocked(NoDERPConnectionWarnable());
      setHealthyLocked(DERPTimeoutWarnable());
    } else if (!ipnWantRunning || derpHomeless || !derpHomeRegion.IsZero()) {
      setHealthyLocked(NoDERPHomeWarnable());
    } else {
      setUnhealthyLocked(NoDERPHomeWarnable(), {});
    }

    // 8. home relay connection
    const std::string homeID = derpHomeRegion.String();
    auto conn = derpRegionConnected.find(derpHomeRegion);
    if (!derpHomeRegion.IsZero() && conn != derpRegionConnected.end() && conn->second) {
      setHealthyLocked(NoDERPConnectionWarnable());
      auto f = derpRegionLastFrame.find(derpHomeRegion);
      // The raw idle time is compared and only the text is rounded, so 125.4 s warns and is shown
      // as 125 s. A connected region with no frame on record is measured from the zero Time.
      const Duration idle = t.Sub(f == derpRegionLastFrame.end() ? Time() : f->second);
      if (idle >= 125s) {
        setUnhealthyLocked(DERPTimeoutWarnable(),
                           {{std::string(ArgDERPRegionID), homeID},
                            {std::string(ArgDERPRegionName), regionName(derpHomeRegion)},
                            {std::string(ArgDuration), FormatDuration(roundSecond(idle))}});
      } else {
        setHealthyLocked(DERPTimeoutWarnable());
      }
    } else if (!derpHomeRegion.IsZero()) {
      setUnhealthyLocked(NoDERPConnectionWarnable(),
                         {{std::string(ArgDERPRegionID), homeID},
                          {std::string(ArgDERPRegionName), regionName(derpHomeRegion)}});
    } else {
      setHealthyLocked(NoDERPConnectionWarnable());
    }

    // 9. want running
    if (!ipnWantRunning) {
      setUnhealthyLocked(IPNStateWarnable(), {{std::string(ArgState), ipnState}});
      return;
    }
    setHealthyLocked(IPNStateWarnable());

    // 10. login
    if (lastLoginErr) {
      // A cancelled login still raises the warning, but with an empty error text.
      std::string text = Is(lastLoginErr, ErrCanceled()) ? std::string() : lastLoginErr.Message();
      setUnhealthyLocked(LoginStateWarnable(), {{std::string(ArgError), text}});
      return;
    }
    setHealthyLocked(LoginStateWarnable());

    // 11. map poll
    if (!inMapPoll && (lastMapPollEndedAt.IsZero() || t.Sub(lastMapPollEndedAt) > 10s)) {
      setUnhealthyLocked(NotInMapPollWarnable(), {});
      return;
    }
    setHealthyLocked(NotInMapPollWarnable());

    // 12. map responses
    const Duration d = roundSecond(t.Sub(lastStreamedMapResponse));
    if (d > 125s) {
      setUnhealthyLocked(MapResponseTimeoutWarnable(), {{std::string(ArgDuration), FormatDuration(d)}});
      return;
    }
    setHealthyLocked(MapResponseTimeoutWarnable());

    // 13. receive functions
    const health::ReceiveFuncStats* missing = nullptr;
    // The missing_ flags come from the last selfCheck. Only the first one in array order is named:
    // IPv4, then IPv6, then DERP.
    for (const auto& r : MagicSockReceiveFuncs) {
      if (r.missing_) {
        missing = &r;
        break;
      }
    }
    if (missing != nullptr) {
      setUnhealthyLocked(MagicsockReceiveFuncWarnable(),
                         {{std::string(ArgMagicsockFunctionName), missing->name_}});
    } else {
      setHealthyLocked(MagicsockReceiveFuncWarnable());
    }

    // 14. legacy errors
    updateLegacyErrorWarnableLocked();

    // 15. relay server problems
    if (derpRegionHealthProblem.empty()) {
      setHealthyLocked(DERPRegionErrorWarnable());
    } else {
      for (const auto& [region, problem] : derpRegionHealthProblem) {
        setUnhealthyLocked(DERPRegionErrorWarnable(), {{std::string(ArgDERPRegionID), region.String()},
                                                       {std::string(ArgError), problem}});
      }
    }

    // 16. control messages
    if (!sameMessages(controlMessages, lastNotifiedControlMessages)) {
      lastNotifiedControlMessages = controlMessages;
      publish(Change{.ControlHealthChanged = true});
    }

    // 17. configuration apply
    if (Error e = detail::ApplyDiskConfigError()) {
      setUnhealthyLocked(ApplyDiskConfigWarnable(), {{std::string(ArgError), e.Message()}});
    } else {
      setHealthyLocked(ApplyDiskConfigWarnable());
    }

    // 18. TLS
    if (tlsConnectionErrors.empty()) {
      setHealthyLocked(TLSConnectionFailedWarnable());
    } else {
      for (const auto& [name, err] : tlsConnectionErrors) {
        setUnhealthyLocked(TLSConnectionFailedWarnable(),
                           {{std::string(ArgServerName), name}, {std::string(ArgError), err.Message()}});
      }
    }

    // 19. forced test warning
    const std::string fake = detail::FakeErrorKnob()();
    if (!everRecorded && !fake.empty()) {
      setUnhealthyLocked(TestWarnable(), {{std::string(ArgError), fake}});
    } else {
      setHealthyLocked(TestWarnable());
    }
  }

  // Looks for receive functions that have stopped, then runs the pass and arms the timer again. A
  // function is fine if its call count grew since the last check or if it is inside a call now,
  // perhaps just waiting for a packet. A count of 10 at both checks with no call in progress marks
  // it as missing.
  void selfCheck() {
    initRecords();
    MutexLock l(mu);
    for (auto& r : MagicSockReceiveFuncs) {
      r.missing_ = false;
      const uint64_t prev = r.prevNumCalls_;
      const uint64_t cur = r.numCalls_.load(std::memory_order_acquire);
      r.prevNumCalls_ = cur;
      if (cur > prev) continue;
      if (r.inCall_.load(std::memory_order_acquire)) continue;
      r.missing_ = true;
    }
    evaluateIfStartedLocked();
    // Tested under the same mu that stopTimers holds, so a firing that overlaps the stop cannot
    // start the timer again.
    if (!timersStopped) timer.Reset(60s);
  }

  // Runs the pass first, so a scrape counts the present state and not that of the last event. It
  // takes mu and may publish.
  size_t gaugeValue() {
    MutexLock l(mu);
    updateBuiltinWarnablesLocked();
    return stringsLocked().size();
  }
};

// What the handles share: the core, and the watcher that stops its timers when the bus client ends.
struct TrackerOwner {
  std::shared_ptr<TrackerCore> core;
  eventbus::Monitor monitor;
  // Closing the monitor ends the watch when the last handle goes away, before the members are
  // destroyed.
  ~TrackerOwner() { monitor.Close(); }
};

// Builds the core, arms the first self-check and watches the bus client. An empty bus is fatal; a
// null clock selects the default one.
Tracker NewTracker(const eventbus::Bus& bus, Clock* clock) {
  if (!bus) Fatal("no eventbus set");
  auto c = std::make_shared<TrackerCore>();
  c->clock = clock != nullptr ? clock : &DefaultClock();
  c->eventClient = bus.Client("health.Tracker");
  c->changePub = eventbus::Publish<Change>(c->eventClient);
  std::weak_ptr<TrackerCore> weak = c;
  {
    // selfCheck takes mu before it resets timer, so holding mu here makes sure that the assignment
    // is complete even if the first firing comes at once.
    MutexLock l(c->mu);
    c->timer = c->clock->AfterFunc(60s, [weak] {
      if (auto s = weak.lock()) s->selfCheck();
    });
  }
  auto o = std::make_shared<TrackerOwner>();
  o->core = c;
  o->monitor = c->eventClient.Monitor([weak](const eventbus::Client& cli) {
    // Blocks until the client is done. The core is locked only afterwards, so the wait itself does
    // not keep it alive.
    cli.Done().Wait();
    if (auto s = weak.lock()) s->stopTimers();
  });
  return Tracker(std::move(o));
}

// Gives the shared core, or null for an empty handle. The raw pointer is good only while a handle
// keeps the owner alive.
TrackerCore* Tracker::core() const {
  if (!o_) {
    warnNilTracker();
    return nullptr;
  }
  return o_->core.get();
}

// Declares c and l in the calling method, so mu stays held until that method returns. Wrapping
// this in a block would release the lock at once. An empty handle makes the method return ret and
// do nothing else.
#define HEALTH_CORE_OR(ret) \
  TrackerCore* c = core();  \
  if (c == nullptr) return ret;  \
  MutexLock l(c->mu)

void Tracker::SetUnhealthy(const Warnable* w, Args args) const {
  HEALTH_CORE_OR();
  c->setUnhealthyLocked(w, std::move(args));
}

void Tracker::SetHealthy(const Warnable* w) const {
  HEALTH_CORE_OR();
  c->setHealthyLocked(w);
}

// Answers from the bare record: a Warnable still inside its visibility delay or hidden by a
// dependency also counts as unhealthy here.
bool Tracker::IsUnhealthy(const Warnable* w) const {
  HEALTH_CORE_OR(false);
  return c->warnableVal.count(w) != 0;
}

void Tracker::SetRouterHealth(Error err) const {
  HEALTH_CORE_OR();
  c->setErrLocked(SysRouter, std::move(err));
}

// Null means either that the router is healthy or that it has not reported.
Error Tracker::RouterHealth() const {
  HEALTH_CORE_OR(Error());
  auto it = c->sysErr.find(std::string(SysRouter));
  return it == c->sysErr.end() ? Error() : it->second;
}

void Tracker::SetDNSHealth(Error err) const {
  HEALTH_CORE_OR();
  c->setErrLocked(SysDNS, std::move(err));
}

void Tracker::SetVKAHealth(Error err) const {
  HEALTH_CORE_OR();
  c->setErrLocked(SysVKA, std::move(err));
}

// Replaces the whole set, so an empty map clears the control messages. Publishing is left to step
// 16 of the pass.
void Tracker::SetControlHealth(std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> msgs) const {
  HEALTH_CORE_OR();
  c->controlMessages = std::move(msgs);
  c->evaluateIfStartedLocked();
}

void Tracker::GotStreamedMapResponse() const {
  HEALTH_CORE_OR();
  c->lastStreamedMapResponse = c->now();
  c->inMapPoll = true;
  c->evaluateIfStartedLocked();
}

void Tracker::SetOutOfPollNetMap() const {
  HEALTH_CORE_OR();
  // A repeated call must not move the end time forward, or it would stretch the 10 s allowance of
  // step 11.
  if (!c->inMapPoll) return;
  c->inMapPoll = false;
  c->lastMapPollEndedAt = c->now();
  c->evaluateIfStartedLocked();
}

bool Tracker::GetInPollNetMap() const {
  HEALTH_CORE_OR(false);
  return c->inMapPoll;
}

// The request itself is not looked at; the call only serves as an occasion to run the pass.
void Tracker::NoteMapRequestHeard(const vellcfg::MapRequest*) const {
  HEALTH_CORE_OR();
  c->evaluateIfStartedLocked();
}

void Tracker::SetMagicSockDERPHome(vellcfg::DERPRegionID region, bool homeless) const {
  HEALTH_CORE_OR();
  c->derpHomeRegion = region;
  c->derpHomeless = homeless;
  c->evaluateIfStartedLocked();
}

void Tracker::SetDERPRegionConnectedState(vellcfg::DERPRegionID region, bool connected) const {
  HEALTH_CORE_OR();
  c->derpRegionConnected[region] = connected;
  c->evaluateIfStartedLocked();
}

void Tracker::SetDERPRegionHealth(vellcfg::DERPRegionID region, std::string problem) const {
  HEALTH_CORE_OR();
  if (problem.empty()) {
    // Erased and not stored as empty, because step 15 takes a map with no entries to mean that all
    // regions are well.
    c->derpRegionHealthProblem.erase(region);
  } else {
    c->derpRegionHealthProblem[region] = std::move(problem);
  }
  c->evaluateIfStartedLocked();
}

void Tracker::NoteDERPRegionReceivedFrame(vellcfg::DERPRegionID region) const {
  HEALTH_CORE_OR();
  c->derpRegionLastFrame[region] = c->now();
  c->evaluateIfStartedLocked();
}

Time Tracker::GetDERPRegionReceivedTime(vellcfg::DERPRegionID region) const {
  HEALTH_CORE_OR(Time());
  auto it = c->derpRegionLastFrame.find(region);
  return it == c->derpRegionLastFrame.end() ? Time() : it->second;
}

void Tracker::SetDERPMap(std::shared_ptr<const vellcfg::DERPMap> m) const {
  HEALTH_CORE_OR();
  c->derpMap = std::move(m);
  c->evaluateIfStartedLocked();
}

void Tracker::SetIPNState(std::string state, bool wantRunning) const {
  HEALTH_CORE_OR();
  // Read before the new value overwrites it, since the start of warming-up depends on the change
  // from off to on.
  const bool prevWant = c->ipnWantRunning;
  c->ipnState = std::move(state);
  c->ipnWantRunning = wantRunning;
  if (c->ipnState == "Running") {
    c->setHealthyLocked(WarmingUpWarnable());
  } else if (wantRunning && !prevWant && c->ipnWantRunningLastTrue.IsZero()) {
    c->ipnWantRunningLastTrue = c->now();
    c->setUnhealthyLocked(WarmingUpWarnable(), {});
    std::weak_ptr<TrackerCore> weak = c->weak_from_this();
    // Clears warming-up after 5 s even if no other event arrives. The callback checks the age
    // again, so an old timer does no harm: on at 0 s, off at 2 s and on at 3 s makes the first
    // timer find an age of 2 s and do nothing, and the second one clears the record at 8 s.
    c->clock->AfterFunc(5s, [weak] {
      if (auto s = weak.lock()) {
        // Declared after s and so released before it. If s is the last owner, the core's
        // destructor takes this same mutex and must find it free.
        MutexLock l2(s->mu);
        s->updateWarmingUpWarnableLocked();
      }
    });
  } else if (!wantRunning) {
    // Forgetting the time lets the next switch to on start a new 5 s period.
    c->ipnWantRunningLastTrue = Time();
  }
  c->evaluateIfStartedLocked();
}

void Tracker::SetAnyInterfaceUp(bool up) const {
  HEALTH_CORE_OR();
  c->anyInterfaceUp.Set(up);
  c->evaluateIfStartedLocked();
}

void Tracker::SetUDP4Unbound(bool unbound) const {
  HEALTH_CORE_OR();
  if (unbound) {
    c->setUnhealthyLocked(NoUDP4BindWarnable(), {});
  } else {
    c->setHealthyLocked(NoUDP4BindWarnable());
  }
}

void Tracker::SetAuthRoutineInError(Error err) const {
  HEALTH_CORE_OR();
  // Repeated success changes nothing, so the pass is skipped; a first success after an error still
  // goes through and clears it.
  if (!err && !c->lastLoginErr) return;
  c->lastLoginErr = std::move(err);
  c->evaluateIfStartedLocked();
}

void Tracker::SetLatestVersion(std::optional<vellcfg::ClientVersion> v) const {
  HEALTH_CORE_OR();
  c->latestVersion = std::move(v);
  c->evaluateIfStartedLocked();
}

void Tracker::SetAutoUpdatePrefs(bool check, opt::Bool apply) const {
  HEALTH_CORE_OR();
  if (c->checkForUpdates == check && c->applyUpdates.String() == apply.String()) return;
  c->checkForUpdates = check;
  c->applyUpdates = std::move(apply);
  c->evaluateIfStartedLocked();
}

// Only stores the error. The record changes at the next pass, such as the one the self-check runs.
void Tracker::SetLocalLogConfigHealth(Error err) const {
  HEALTH_CORE_OR();
  c->localLogConfigErr = std::move(err);
}

void Tracker::SetTLSConnectionError(std::string_view serverName, Error err) const {
  HEALTH_CORE_OR();
  if (err) {
    c->tlsConnectionErrors[std::string(serverName)] = std::move(err);
  } else {
    // A success removes the server's entry, as step 18 clears the warning only when no entries are
    // left. Like the store above, this waits for the next pass to take effect.
    auto it = c->tlsConnectionErrors.find(serverName);
    if (it != c->tlsConnectionErrors.end()) c->tlsConnectionErrors.erase(it);
  }
}

void Tracker::SetIPForwardingCheck(std::function<bool()> check) const {
  HEALTH_CORE_OR();
  c->isIPForwardingBroken = std::move(check);
  // The new check runs at once, without waiting for an IPN state. An empty function clears the
  // warning.
  c->updateIPForwardingWarnableLocked();
}

// Both asks and records: each call stamps the time for the next one. Calls at 100 s and 150 s make
// the second true, and one at 300 s is false because 150 s have passed. The first call is measured
// from the zero Time.
bool Tracker::LastNoiseDialWasRecent() const {
  HEALTH_CORE_OR(false);
  const Time t = c->now();
  const Duration d = t.Sub(c->lastNoiseDial);
  c->lastNoiseDial = t;
  return d < 120s;
}

std::vector<std::string> Tracker::AppendWarnableDebugFlags(std::vector<std::string> flags) const {
  HEALTH_CORE_OR(flags);
  const size_t base = flags.size();
  for (const auto& [w, ws] : c->warnableVal) {
    if (!w->MapDebugFlag.empty()) flags.push_back(w->MapDebugFlag);
  }
  // The records are ordered by code and not by flag, so the added part is sorted on its own. Flags
  // passed in by the caller keep their places at the front.
  std::sort(flags.begin() + static_cast<ptrdiff_t>(base), flags.end());
  return flags;
}

// Reads the records as they stand, without a pass. OverallError runs one first.
std::vector<std::string> Tracker::Strings() const {
  HEALTH_CORE_OR({});
  return c->stringsLocked();
}

Error Tracker::OverallError() const {
  HEALTH_CORE_OR(Error());
  c->updateBuiltinWarnablesLocked();
  std::vector<std::string> s = c->stringsLocked();
  if (s.empty()) return {};
  std::string msg;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) msg += '\n';
    msg += s[i];
  }
  return NewError(msg);
}

// Takes mu and lets it go again, so it returns only once the lock can be had.
void Tracker::ProbeLocks() const {
  HEALTH_CORE_OR();
}

State Tracker::CurrentState() const {
  HEALTH_CORE_OR(State());
  State st;
  for (const auto& [w, ws] : c->warnableVal) {
    if (!c->shownLocked(w, ws)) continue;
    st.Warnings.insert_or_assign(w->Code, w->unhealthyState(ws).withETag());
  }
  for (const auto& [id, m] : c->controlMessages) {
    UnhealthyState u;
    // The prefix keeps message ids apart from Warnable codes in the one map: id "x" is filed as
    // "control-health.x".
    u.WarnableCode = "control-health." + id;
    // A severity other than high or low is reported as medium.
    u.Severity = m.Severity == SeverityHigh  ? std::string(SeverityHigh)
                 : m.Severity == SeverityLow ? std::string(SeverityLow)
                                             : std::string(SeverityMedium);
    u.Title = m.Title;
    u.Text = m.Text;
    u.ImpactsConnectivity = m.ImpactsConnectivity;
    if (m.PrimaryAction) u.PrimaryAction = UnhealthyStateAction{m.PrimaryAction->URL, m.PrimaryAction->Label};
    // The tag is made last, since it hashes the fields filled in above.
    st.Warnings.insert_or_assign(u.WarnableCode, u.withETag());
  }
  return st;
}

void Tracker::SetMetricsRegistry(usermetric::Registry* r) const {
  // An empty handle is fatal here, whereas most other methods let it pass.
  if (!o_) Fatal("health: SetMetricsRegistry on a nil Tracker");
  if (r == nullptr) return;
  TrackerCore* c = o_->core.get();
  // A scrape holds the map's lock while the gauge takes the tracker's, so the map is built and
  // registered without the tracker's lock; only claiming the slot takes it.
  auto m = std::make_shared<metrics::MultiLabelMap<metricHealthMessageLabel>>(
      "gauge", "Number of health messages broken down by type.");
  // The registry may outlive the tracker. The gauge then finds the weak pointer empty and reports
  // 0.
  std::weak_ptr<TrackerCore> weak = c->weak_from_this();
  m->Set({"warning"}, metrics::NewFunc([weak]() -> int64_t {
           auto s = weak.lock();
           return s ? static_cast<int64_t>(s->gaugeValue()) : 0;
         }));
  {
    MutexLock l(c->mu);
    // The first caller to claim the slot wins. A later call drops its own map and registers
    // nothing, even for a different registry.
    if (c->metricHealthMessage) return;
    c->metricHealthMessage = m;
  }
  r->Register("corvaned_health_messages", std::move(m));
}

// Hands out a pointer into the core's own array, so it is valid only as long as the core. It takes
// no lock, and an empty handle gives null without the CI warning.
health::ReceiveFuncStats* Tracker::ReceiveFuncStats(ReceiveFunc f) const {
  if (!o_) return nullptr;
  TrackerCore* c = o_->core.get();
  c->initRecords();
  const auto i = static_cast<size_t>(f);
  // A negative value turns into a huge size_t, so this one comparison catches both ends of the
  // range.
  if (i >= c->MagicSockReceiveFuncs.size()) {
    Fatal(Sprintf("health: ReceiveFunc index %d out of range [0:3]", static_cast<int>(f)));
  }
  return &c->MagicSockReceiveFuncs[i];
}

}  // namespace hollin::health
