// Signal: a one-shot event. Use it for "this has happened" (shut down, ready, done): any number of
// tasks wait for it, one Close releases them all, and it stays closed. It is a handle: copies share
// one event, and creating one costs one small allocation.
//
// Guarantees: Close is idempotent and wakes every waiter (blocked Waits and Selects); everything
// done before Close happens-before a wait that observes it closed. Signal::Never() is never closed
// and costs nothing to wait on in a Select (Background().Done() is one).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/time.h"

namespace hollin {

class Context;

namespace detail {
struct SignalState {
  Mutex mu;
  std::atomic<bool> closed{false};
  WaitQueue waiters HOLLIN_GUARDED_BY(mu);
};
}  // namespace detail

class Signal {
 public:
  // A new, open signal.
  Signal() : s_(std::make_shared<detail::SignalState>()) {}
  // A signal that never closes: waiting on it alone blocks forever; in a Select it is never ready.
  static Signal Never() { return Signal(nullptr); }

  // Closes the signal; returns whether this call closed it. Closing Never() is a programming error.
  bool Close();
  bool Closed() const { return s_ && s_->closed.load(std::memory_order_acquire); }
  bool IsNever() const { return s_ == nullptr; }

  void Wait() const;
  // Whether the signal closed within d (measured on DefaultClock()).
  bool WaitFor(Duration d) const;
  bool WaitUntil(const Time& t) const;
  // Empty if the signal closed; ctx.Err() if ctx ended first.
  Error Wait(const Context& ctx) const;

  // Same event.
  friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

  const std::shared_ptr<detail::SignalState>& state() const { return s_; }

 private:
  explicit Signal(std::nullptr_t) {}
  std::shared_ptr<detail::SignalState> s_;
};

namespace detail {

template <class F>
class SignalCase final : public CaseImpl {
 public:
  SignalCase(std::shared_ptr<SignalState> s, F fn) : s_(std::move(s)), fn_(std::move(fn)) {}
  bool Poll() override { return s_ && s_->closed.load(std::memory_order_acquire); }
  RegisterResult Register(Waiter& w, int idx, SelectDeadline&) override {
    if (!s_) return RegisterResult::kNever;
    MutexLock l(s_->mu);
    if (s_->closed.load(std::memory_order_relaxed)) {
      return w.TryClaim(idx) ? RegisterResult::kDone : RegisterResult::kClaimed;
    }
    entry_.waiter = &w;
    entry_.idx = idx;
    s_->waiters.PushBack(&entry_);
    return RegisterResult::kWaiting;
  }
  void Unregister() override {
    if (!s_) return;
    MutexLock l(s_->mu);
    s_->waiters.Remove(&entry_);
  }
  void Run() override { RunCallback(fn_); }

 private:
  std::shared_ptr<SignalState> s_;
  WaitEntry entry_;
  F fn_;
};

}  // namespace detail

// Ready once sig is closed.
template <class F = detail::NoCallback>
SelectCase OnSignal(const Signal& sig, F fn = {}) {
  return SelectCase(std::make_unique<detail::SignalCase<F>>(sig.state(), std::move(fn)));
}

}  // namespace hollin
