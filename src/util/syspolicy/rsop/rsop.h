// The resultant policy of a scope: the merge of every registered source whose scope contains it,
// kept current as stores change, with callbacks told which settings changed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "syncs/atomic_value.h"
#include "util/set/set.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/setting/snapshot.h"
#include "util/syspolicy/source/source.h"

namespace hollin::rsop {

using setting::PolicyScope;
using setting::SnapshotRef;

// Declares the policy object of a scope, the change report its callbacks receive and the registry
// functions that create it. PolicyFor builds a Policy from ReadableSource pairs; it must be owned
// by a shared_ptr, because its tasks and its close take references to it. Readers load effective_
// without a lock, while reloads pass through reloadCh_. Shutdown goes from close_ to done_.
class PolicyChange final : public policyclient::PolicyChange {
 public:
  PolicyChange(SnapshotRef newS, SnapshotRef oldS) : new_(std::move(newS)), old_(std::move(oldS)) {}
  bool HasChanged(const pkey::Key& key) const override;
  bool HasChangedAnyOf(std::initializer_list<pkey::Key> keys) const override;
  const SnapshotRef& New() const { return new_; }
  const SnapshotRef& Old() const { return old_; }

 private:
  SnapshotRef new_, old_;
};

using PolicyChangeCallback = std::function<void(const PolicyChange&)>;

// A source with the session opened on it for one policy; that policy closes the session.
struct ReadableSource {
  std::shared_ptr<source::Source> src;
  std::shared_ptr<source::ReadingSession> session;
};

class Policy : public std::enable_shared_from_this<Policy> {
 public:
  const PolicyScope& Scope() const { return scope_; }
  SnapshotRef Get() const { return effective_.Load(); }
  // Forces a fresh read of the sources and waits for the result.
  Result<SnapshotRef> Reload() { return reload(true); }
  Signal Done() const { return done_; }
  // Turns false as soon as closing begins, before Done() is signalled.
  bool IsValid() const { return !close_.Closed(); }
  void Close();
  // Returns the unregister function.
  std::function<void()> RegisterChangeCallback(PolicyChangeCallback cb);

  Policy(PolicyScope scope, std::vector<ReadableSource> sources, Clock* clock);
  ~Policy();

 private:
  friend Result<std::shared_ptr<Policy>> PolicyFor(const PolicyScope& scope);
  struct reloadResponse {
    SnapshotRef policy;
    Error err;
  };
  struct reloadRequest {
    bool force = false;
    // Nil marks a change notice, which may be delayed; a real channel asks for an immediate
    // reload.
    Chan<reloadResponse> resp = Chan<reloadResponse>::Nil();
  };

  std::pair<SnapshotRef, Error> readAndMerge(bool force);
  std::pair<SnapshotRef, Error> reloadNow(bool force);
  bool startWatchReloadIfNeeded();
  Result<SnapshotRef> reload(bool force);
  void watchReload();
  void watchPolicyChanges(ReadableSource s);
  void closeInternal();
  void abandon();
  void invokeCallbacks(const SnapshotRef& newS, const SnapshotRef& oldS);

  PolicyScope scope_;
  Clock* clock_;
  Chan<reloadRequest> reloadCh_;
  // close_ tells the tasks to stop; done_ follows once the sessions are closed and the callbacks
  // dropped.
  Signal close_, done_;
  syncs::AtomicValue<SnapshotRef> effective_;
  // Guards cbs_ alone, so callbacks can be registered while a merge holds mu_.
  std::mutex cbMu_;
  set::HandleSet<std::shared_ptr<PolicyChangeCallback>> cbs_;
  // Guards sources_, watcherStarted_ and closing_.
  std::mutex mu_;
  bool watcherStarted_ = false;
  std::vector<ReadableSource> sources_;
  bool closing_ = false;
  WaitGroup wg_;
  std::atomic<bool> closedInternal_{false};
};

// The one live policy of a scope.
Result<std::shared_ptr<Policy>> PolicyFor(const PolicyScope& scope);

// Test-only: sources new policies are built from, and the clock of new policies' timers.
void RegisterSourceForTest(std::shared_ptr<source::Source> s);
void ResetForTest();
void SetClockForTest(Clock* c);

}  // namespace hollin::rsop
