/*
 * Builds a merged policy for a scope and keeps it current. PolicyFor finds a live policy or opens
 * a session on each source that applies, merges them once and starts the watchers. One task per
 * source turns change notices into requests on reloadCh_; a single reload task serves these and
 * the requests of Reload(), swaps the new merge into effective_ and runs the callbacks. Close()
 * signals close_, which ends the tasks and leads to closeInternal. PolicyFor takes a policy's mu_
 * while holding the registry lock, so code holding mu_ must not take the registry lock.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <algorithm>

#include "base/select.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"

namespace hollin::rsop {

namespace {

// Counted from the first notice of a series; later notices do not extend it.
constexpr Duration kReloadDelay = std::chrono::seconds(5);

// mu guards sources and live; slots and clock are atomic and are read without it. live owns its
// policies, so one stays alive without outside users until it is closed.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<source::Source>> sources;
  std::vector<std::shared_ptr<Policy>> live;
  // One cached policy per scope kind, indexed by the Scope value 0 to 2. Two profiles share a
  // slot, so a hit must still be checked against the full scope.
  syncs::AtomicValue<std::shared_ptr<Policy>> slots[3];
  std::atomic<Clock*> clock{nullptr};
};

// Never destroyed: a policy's watcher tasks may still reach it while the process exits.
Registry& Reg() {
  static Registry& r = *new Registry;
  return r;
}

// The policy whose task this thread runs, so that a close from inside does not wait for itself.
thread_local const Policy* tlsOwner = nullptr;

const Error& ErrPolicyClosed() {
  static const Error& e = *new Error(NewError("effective policy closed"));
  return e;
}

// A watcher may hold the last reference; the destructor waits for the watchers, so it must not
// run on one of them.
void ReleaseElsewhere(std::shared_ptr<Policy> p) {
  Go("syspolicy.release", [p = std::move(p)]() mutable { p.reset(); });
}

}  // namespace

bool PolicyChange::HasChanged(const pkey::Key& key) const {
  auto [nv, nerr] = setting::GetErr(new_.get(), key);
  auto [ov, oerr] = setting::GetErr(old_.get(), key);
  // A key that can be read in neither snapshot counts as unchanged, whatever the two errors are;
  // readable in just one counts as changed.
  if (nerr && oerr) return false;
  if (static_cast<bool>(nerr) != static_cast<bool>(oerr)) return true;
  return !(nv.Get() == ov.Get());
}

bool PolicyChange::HasChangedAnyOf(std::initializer_list<pkey::Key> keys) const {
  return std::any_of(keys.begin(), keys.end(), [&](const pkey::Key& k) { return HasChanged(k); });
}

Policy::Policy(PolicyScope scope, std::vector<ReadableSource> sources, Clock* clock)
    : scope_(std::move(scope)), clock_(clock), reloadCh_(1), sources_(std::move(sources)) {}

// Tasks in wg_ use this object, so it must outlive them.
Policy::~Policy() { wg_.Wait(); }

std::function<void()> Policy::RegisterChangeCallback(PolicyChangeCallback cb) {
  std::lock_guard lock(cbMu_);
  set::Handle h = cbs_.Add(std::make_shared<PolicyChangeCallback>(std::move(cb)));
  // Weak, so that holding the unregister function does not keep the policy alive; once the policy
  // is gone, calling it does nothing.
  std::weak_ptr<Policy> weak = weak_from_this();
  return [weak, h] {
    if (auto p = weak.lock()) {
      std::lock_guard l(p->cbMu_);
      p->cbs_.Delete(h);
    }
  };
}

// Folds the sources, in their sorted order, into an empty snapshot of this scope. A forced read
// goes through ReadSettings and can fail, and one failure discards the whole merge; otherwise
// GetSettings supplies each session's settings. mu_ is held throughout, so closeInternal cannot
// take sources_ away midway.
std::pair<SnapshotRef, Error> Policy::readAndMerge(bool force) {
  std::lock_guard lock(mu_);
  SnapshotRef result = setting::NewSnapshot(nullptr, scope_);
  for (auto& s : sources_) {
    SnapshotRef snap;
    if (force) {
      auto [sn, err] = s.session->ReadSettings();
      if (err) return {nullptr, err};
      snap = std::move(sn);
    } else {
      snap = s.session->GetSettings();
    }
    result = setting::MergeSnapshots(result, snap);
  }
  return {result, Error()};
}

void Policy::invokeCallbacks(const SnapshotRef& newS, const SnapshotRef& oldS) {
  WaitGroup wg;
  PolicyChange change(newS, oldS);
  {
    std::lock_guard lock(cbMu_);
    for (auto& [h, cb] : cbs_) {
      // Shares ownership, so a callback unregistered while it runs is not destroyed under its own
      // call.
      auto fn = cb;
      wg.Go("syspolicy.changeCallback", [fn, &change] { (*fn)(change); });
    }
  }
  // Waits with cbMu_ released, so a callback can unregister itself. The tasks refer to the local
  // change, so this must not return before they finish.
  wg.Wait();
}

std::pair<SnapshotRef, Error> Policy::reloadNow(bool force) {
  auto [snap, err] = readAndMerge(force);
  // On failure effective_ is left alone, and Get() goes on returning the last good policy.
  if (err) return {nullptr, err};
  SnapshotRef old = effective_.Swap(snap);
  // The first load has no old snapshot and so calls nobody. The swap comes before the callbacks,
  // so Get() inside one no longer returns the old policy.
  if (old && old != snap && !setting::EqualItems(old.get(), snap.get())) invokeCallbacks(snap, old);
  return {snap, Error()};
}

bool Policy::startWatchReloadIfNeeded() {
  std::lock_guard lock(mu_);
  // Without sources there is nothing to watch, and once closing no new task may start.
  if (sources_.empty() || closing_) return watcherStarted_;
  if (watcherStarted_) return true;
  // Set under mu_, the lock under which Close() reads it, so exactly one side takes on the
  // internal close: the reload task if it was started, else Close() itself.
  watcherStarted_ = true;
  auto self = shared_from_this();
  wg_.Go("syspolicy.watchReload", [self]() mutable {
    tlsOwner = self.get();
    self->watchReload();
    tlsOwner = nullptr;
    ReleaseElsewhere(std::move(self));
  });
  // Each task owns a reference to the policy, so a watched policy lives until close_ ends its
  // tasks.
  for (const auto& s : sources_) {
    wg_.Go("syspolicy.watchPolicyChanges", [self, s]() mutable {
      tlsOwner = self.get();
      self->watchPolicyChanges(s);
      tlsOwner = nullptr;
      ReleaseElsewhere(std::move(self));
    });
  }
  return true;
}

// Sends a request with its own reply channel to the reload task and waits for the answer. Both
// waits also listen to close_, since a request still queued when that task ends gets no reply. The
// reply comes after reloadNow returns, and so after the change callbacks have finished.
Result<SnapshotRef> Policy::reload(bool force) {
  if (!startWatchReloadIfNeeded()) return Get();
  Chan<reloadResponse> resp(1);
  bool closed = false;
  Select({OnSend(reloadCh_, reloadRequest{force, resp}), OnSignal(close_, [&] { closed = true; })});
  if (closed) return ErrPolicyClosed();
  std::optional<reloadResponse> r;
  Select({OnSignal(close_, [&] { closed = true; }), OnRecv(resp, [&](std::optional<reloadResponse> v) { r = std::move(v); })});
  if (closed || !r) return ErrPolicyClosed();
  if (r->err) return r->err;
  return r->policy;
}

// Runs all reloads after the first, so they never overlap. A notice at 0 s arms the timer for 5 s
// and one at 3 s changes nothing; a Reload() at 3 s cancels the timer and reads at once, which
// covers both notices.
void Policy::watchReload() {
  bool forced = false;
  Timer timer;
  bool armed = false;
  auto now = [&](const Chan<reloadResponse>& resp) {
    if (armed) timer.Stop();
    armed = false;
    auto [snap, err] = reloadNow(forced);
    if (err) loggerx::Errorf("%v policy reload failed: %v\n", scope_.String(), err);
    // The reply channel has room for the one answer, so this task does not block on a caller that
    // has given up.
    if (!resp.IsNil()) (void)resp.TrySend(reloadResponse{snap, err});
    forced = false;
  };
  for (bool done = false; !done;) {
    Select({
        OnSignal(close_, [&] { done = true; }),
        OnlyIf(armed, OnTimer(timer, [&](Time) { now(Chan<reloadResponse>::Nil()); })),
        OnRecv(reloadCh_,
               [&](std::optional<reloadRequest> req) {
                 if (!req) return;
                 if (req->force) forced = true;
                 if (!req->resp.IsNil()) {
                   now(req->resp);
                 } else if (!armed) {
                   // Later notices of a series coalesce into this one reload.
                   timer = clock_->NewTimer(kReloadDelay);
                   armed = true;
                 }
               }),
    });
  }
  if (armed) timer.Stop();
  // Runs on this task once no further reload can start, so sessions are not closed in the middle
  // of a merge.
  closeInternal();
}

void Policy::watchPolicyChanges(ReadableSource s) {
  for (;;) {
    bool done = false, gone = false;
    Select({
        OnSignal(close_, [&] { done = true; }),
        OnRecv(s.session->PolicyChanged(),
               [&](std::optional<std::monostate> v) {
                 if (!v) gone = true;
               }),
    });
    if (done) return;
    if (gone) {
      bool present;
      {
        std::lock_guard lock(mu_);
        present = std::any_of(sources_.begin(), sources_.end(),
                              [&](const ReadableSource& r) { return r.session == s.session; });
      }
      // closeInternal empties sources_ before it closes the sessions, so a session still listed
      // here ended by itself, and the whole policy closes with it. A session no longer listed is
      // just part of a shutdown.
      if (present) Close();
      return;
    }
    // When the queue is full the notice can be dropped: the request already waiting has not been
    // served, and its read comes later than this change.
    if (startWatchReloadIfNeeded()) (void)reloadCh_.TrySend(reloadRequest{});
  }
}

void Policy::Close() {
  bool wasClosing, started;
  {
    std::lock_guard lock(mu_);
    wasClosing = closing_;
    started = watcherStarted_;
    closing_ = true;
  }
  if (!wasClosing) {
    close_.Close();
    // With a watcher, the reload watcher does the internal close as it ends.
    if (!started) closeInternal();
  }
  // An outside caller returns after the tasks have ended, even if another thread began the close.
  // One of the policy's own tasks skips the wait, which would include itself.
  if (tlsOwner != this) wg_.Wait();
}

void Policy::abandon() {
  // Never published: nothing else sees it, and the registry lock is held.
  closing_ = true;
  // Marks the internal close as done, because closeInternal would lock the registry mutex that
  // PolicyFor already holds.
  closedInternal_ = true;
  close_.Close();
  for (auto& s : sources_) s.session->Close();
  sources_.clear();
  done_.Close();
}

void Policy::closeInternal() {
  // The exchange lets a single caller through, so sessions are closed once.
  if (closedInternal_.exchange(true)) return;
  std::vector<ReadableSource> sources;
  {
    std::lock_guard lock(mu_);
    // Taken out under mu_ but closed after its release, so the lock is not held during the
    // sessions' Close().
    sources.swap(sources_);
  }
  for (auto& s : sources) s.session->Close();
  {
    std::lock_guard lock(cbMu_);
    cbs_ = {};
  }
  done_.Close();
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto self = shared_from_this();
  r.live.erase(std::remove(r.live.begin(), r.live.end(), self), r.live.end());
  (void)r.slots[static_cast<size_t>(scope_.Kind())].CompareAndSwap(self, nullptr);
}

Result<std::shared_ptr<Policy>> PolicyFor(const PolicyScope& scope) {
  if (Error e = setting::RunInit()) return e;
  Registry& r = Reg();
  auto& slot = r.slots[static_cast<size_t>(scope.Kind())];
  // Fast path without the registry lock. The scope is compared because the slot is shared by kind,
  // and IsValid() rejects a policy that is closing but not yet removed.
  if (auto p = slot.Load(); p && p->Scope() == scope && p->IsValid()) return p;
  std::shared_ptr<Policy> found;
  {
    // Held through the search, build and first load, so two callers cannot create two policies for
    // the same scope.
    std::lock_guard lock(r.mu);
    for (const auto& p : r.live) {
      if (p->Scope() == scope && p->IsValid()) {
        found = p;
        break;
      }
    }
    if (!found) {
      std::vector<ReadableSource> sources;
      // Closes the sessions opened so far when a later source fails.
      auto fail = [&](Error e) {
        for (auto& s : sources) s.session->Close();
        return e;
      };
      for (const auto& src : r.sources) {
        // A device source applies to every scope, while a source for profile "a" applies to that
        // profile and to users within it.
        if (!src->Scope().Contains(scope)) continue;
        auto reader = src->GetReader();
        if (!reader.ok()) return fail(Errorf("failed to get a store reader: %w", reader.err()));
        auto session = (*reader)->OpenSession();
        if (!session.ok()) return fail(Errorf("failed to open a reading session: %w", session.err()));
        sources.push_back({src, *session});
      }
      // Stable, so sources that compare equal are merged in registration order.
      std::stable_sort(sources.begin(), sources.end(), [](const ReadableSource& a, const ReadableSource& b) {
        return a.src->Compare(*b.src) < 0;
      });
      Clock* clock = r.clock.load();
      auto p = std::make_shared<Policy>(scope, std::move(sources), clock != nullptr ? clock : &RealClock::Get());
      // The first load must succeed before the policy is listed, so callers are not handed one
      // without a snapshot. The policy owns the sessions by now, hence abandon() and not fail().
      if (auto [snap, err] = p->reloadNow(false); err) {
        p->abandon();
        return err;
      }
      r.live.push_back(p);
      found = p;
    }
  }
  // Also called for a policy that was found, where it does nothing if the watchers already run.
  found->startWatchReloadIfNeeded();
  slot.Store(found);
  return found;
}

// Affects policies built afterwards; a live one keeps the sources it was built with.
void RegisterSourceForTest(std::shared_ptr<source::Source> s) {
  std::lock_guard lock(Reg().mu);
  Reg().sources.push_back(std::move(s));
}

void ResetForTest() {
  std::lock_guard lock(Reg().mu);
  Reg().sources.clear();
}

void SetClockForTest(Clock* c) { Reg().clock = c; }

}  // namespace hollin::rsop
