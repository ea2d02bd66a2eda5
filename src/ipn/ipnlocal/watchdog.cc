// The lock watchdog: while a backend entry point is in flight, a probe 5 s later takes and
// releases the backend's and the registry components' locks; a probe still running 30 s after
// it began logs every task and the current stack.
#include <time.h>

#include <chrono>

#include "base/task.h"
#include "ipn/ipnlocal/local_impl.h"
#include "net/cvdial/cvdial.h"
#include "net/netmon/netmon.h"

namespace hollin::ipnlocal {
namespace {

constexpr Duration probeDelay = std::chrono::seconds(5);
constexpr Duration reportDelay = std::chrono::seconds(30);

}  // namespace

DeadlockCheck& DeadlockCheck::operator=(DeadlockCheck&& o) noexcept {
  if (this != &o) {
    Done();
    b_ = std::exchange(o.b_, nullptr);
  }
  return *this;
}

void DeadlockCheck::Done() {
  if (b_ == nullptr) return;
  implOf(*std::exchange(b_, nullptr)).doneDeadlockCheck();
}

// Whole seconds of the backend clock's monotonic reading. On the real clock the coarse monotonic
// clock serves: it costs a few nanoseconds instead of tens, and seconds are all the gate needs.
int64_t localBackendImpl::deadlockSecond() {
  if (realClock_) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
  }
  return clock_->Mono() / 1000000000;
}

DeadlockCheck localBackendImpl::CheckDeadlocks() {
#ifndef NDEBUG
  // The probe holds deadlockTimerMu while it waits for mu: arming under mu could deadlock.
  if (mu.HeldByCurrentThread()) Fatal("ipnlocal: CheckDeadlocks called with mu held");
#endif
  if (deadlockChecksInFlight.fetch_add(1, std::memory_order_relaxed) + 1 != 1) {
    return DeadlockCheck(this);
  }
  int64_t now = deadlockSecond();
  int64_t last = lastDeadlockCheckUnix.load(std::memory_order_relaxed);
  if (now == last || !lastDeadlockCheckUnix.compare_exchange_strong(last, now)) {
    return DeadlockCheck(this);
  }
  MutexLock l(deadlockTimerMu);
  deadlockProbeArmed.store(true, std::memory_order_relaxed);
  if (deadlockProbeTimer) {
    deadlockProbeTimer.Reset(probeDelay);
  } else {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    // The probe may wait for a stuck lock: it runs on a task of its own, not the timer's.
    deadlockProbeTimer = clock_->AfterFunc(probeDelay, [wb] {
      auto b = wb.lock();
      if (!b) return;
      b->taskTracker_.Spawn("ipnlocal.deadlockProbe", [wb] {
        if (auto b = wb.lock()) b->runDeadlockProbe();
      });
    });
  }
  return DeadlockCheck(this);
}

void localBackendImpl::doneDeadlockCheck() {
#ifndef NDEBUG
  if (mu.HeldByCurrentThread()) Fatal("ipnlocal: doneDeadlockCheck called with mu held");
#endif
  int64_t n = deadlockChecksInFlight.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (n > 0) return;
  if (n < 0) Fatal("ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
  // Only a probe armed since the last stop needs stopping; the common end takes no lock.
  if (!deadlockProbeArmed.load(std::memory_order_relaxed)) return;
  MutexLock l(deadlockTimerMu);
  if (deadlockChecksInFlight.load() > 0) return;
  deadlockProbeArmed.store(false, std::memory_order_relaxed);
  if (deadlockProbeTimer) deadlockProbeTimer.Stop();
}

void localBackendImpl::runDeadlockProbe() {
  MutexLock l(deadlockTimerMu);
  if (deadlockChecksInFlight.load() <= 0) return;
  if (deadlockTimer) {
    deadlockTimer.Reset(reportDelay);
  } else {
    Logf lf = logf;
    deadlockTimer = clock_->AfterFunc(reportDelay, [lf] {
      lf("ipnlocal: watchdog: a lock probe has been stuck for 30s; tasks:\n%s\n%s", DumpTasks(),
         CurrentStack());
      lf("ipnlocal: watchdog timeout");
    });
  }
  probeLocks();
  deadlockTimer.Stop();
}

void localBackendImpl::probeLocks() {
  { MutexLock l(mu); }
  if (!sys_) return;
  if (auto [bus, ok] = sys_->Bus.GetOK(); ok && bus) bus.ProbeLocks();
  if (auto [d, ok] = sys_->Dialer.GetOK(); ok && d) d->ProbeLocks();
  if (nb_.dnsManager) nb_.dnsManager->ProbeLocks();
  if (auto [eng, ok] = sys_->Engine.GetOK(); ok && eng) eng->ProbeLocks();
  if (auto [m, ok] = sys_->NetMon.GetOK(); ok && m) m->ProbeLocks();
  if (nb_.magicSock) nb_.magicSock->ProbeLocks();
  if (nb_.tun) nb_.tun->ProbeLocks();
  if (auto [h, ok] = sys_->HealthTracker.GetOK(); ok && h) h->ProbeLocks();
}

}  // namespace hollin::ipnlocal
