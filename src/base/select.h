// Select: wait on several events at once and take exactly one of them.
//
//   int i = Select({
//       OnRecv(in, [&](std::optional<Packet> p) { ... }),   // nullopt: `in` is closed and drained
//       OnSend(out, reply),
//       OnDone(ctx, [&] { err = ctx.Err(); }),
//       OnTimeout(5s),
//       Default(),                                            // makes the select non-blocking
//   });
//
// Guarantees: exactly one case happens (a receive takes one value, a send delivers one value, no
// other case has any effect); when several are ready one is picked at random, so no ready case
// starves; the chosen case's callback runs after every lock is released, on the calling thread,
// before Select returns; Select returns the chosen case's index. A blocked select costs one
// waiter (a mutex and a condition variable on the caller's stack) registered with each channel or
// signal it waits on: no polling and no helper threads. A nil Chan, Signal::Never() and an empty
// SelectCase are never ready; OnlyIf(cond, c) switches a case off. A select with no case that can
// ever become ready is a programming error (Fatal), not a hang.
//
// This header also holds the machinery Chan and Signal share (namespace detail).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mono.h"
#include "base/time.h"

namespace hollin {

class Clock;

namespace detail {

// One blocked select (a plain blocking Send, Recv or Wait is a select of one case). Whoever makes
// one of its cases happen first claims it for that case; every later claim fails, which is how a
// select registered on many queues takes only one. The waiter is innermost in every lock order:
// channel and signal locks are taken before it, and nothing is locked while holding it.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Claims the waiter for case idx unless something claimed it already.
  bool TryClaim(int idx) {
    std::lock_guard<std::mutex> l(mu_);
    if (sel_ != -1) return false;
    sel_ = idx;
    return true;
  }
  bool Claimed() {
    std::lock_guard<std::mutex> l(mu_);
    return sel_ != -1;
  }
  // Ends the wait of a claimed waiter once its case's transfer is complete. Notifying with the
  // lock held matters: the waiter's frame may vanish as soon as it sees done_.
  void Wake() {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_one();
  }
  // Blocks until woken; returns the claimed case.
  int Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return done_; });
    return sel_;
  }
  // Like Wait, but at `deadline` (MonoNanos) claims itself for timeoutIdx if still unclaimed.
  int WaitUntil(int64_t deadline, int timeoutIdx);

  enum ClaimPairResult { kPairClaimed, kSelfTaken, kOtherTaken };
  // Claims both waiters at once (self for selfIdx, other for otherIdx), or neither: how a select
  // that is itself registered elsewhere meets a counterparty that is blocked in a queue.
  static ClaimPairResult ClaimPair(Waiter& self, int selfIdx, Waiter& other, int otherIdx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sel_ = -1;
  bool done_ = false;
};

// A waiter's place in one channel's or signal's queue. Guarded by that queue's owner's lock.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int idx = 0;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  bool queued = false;
};

// Intrusive FIFO of entries; O(1) removal so a select leaving many queues stays cheap.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return n_; }
  WaitEntry* front() const { return head_; }
  void PushBack(WaitEntry* e) {
    e->prev = tail_;
    e->next = nullptr;
    if (tail_) tail_->next = e; else head_ = e;
    tail_ = e;
    e->queued = true;
    ++n_;
  }
  void Remove(WaitEntry* e) {
    if (!e->queued) return;
    if (e->prev) e->prev->next = e->next; else head_ = e->next;
    if (e->next) e->next->prev = e->prev; else tail_ = e->prev;
    e->prev = e->next = nullptr;
    e->queued = false;
    --n_;
  }

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
  size_t n_ = 0;
};

// Waiters claimed under a queue's lock, woken once that lock is released. Waking last matters:
// a woken task may at once free the very channel or signal that woke it (Signal done; Go(close);
// done.Wait(); return;), so nothing may touch that state after the first wake. Declare the list
// before the lock guard so its destructor runs after the unlock.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { WakeAll(); }
  // e must be out of its queue and its waiter claimed by the caller.
  void Add(WaitEntry* e) {
    e->next = head_;
    head_ = e;
  }
  void WakeAll() {
    while (head_ != nullptr) {
      WaitEntry* e = head_;
      head_ = e->next;  // read before the wake: the entry lives in the woken task's frame
      e->waiter->Wake();
    }
  }

 private:
  WaitEntry* head_ = nullptr;
};

// The earliest timeout among a select's cases served by the real monotonic clock.
struct SelectDeadline {
  int64_t when = std::numeric_limits<int64_t>::max();
  int idx = -1;
  void Lower(int64_t w, int i) {
    if (idx < 0 || w < when) {
      when = w;
      idx = i;
    }
  }
};

enum class RegisterResult {
  kWaiting,  // queued; the waiter will be claimed by a counterparty (or time out)
  kDone,     // the case was ready: it claimed the waiter and completed its operation
  kClaimed,  // the waiter was already claimed through another case: stop registering
  kNever,    // the case can never become ready (nil channel, Signal::Never()); nothing queued
};

// One case of a select. Poll runs before the waiter is registered anywhere (so nothing can claim
// it); Register runs with the waiter possibly registered in other queues and must claim it before
// completing anything; Unregister removes whatever Register queued. Run is called, outside every
// lock, for the chosen case only.
class CaseImpl {
 public:
  virtual ~CaseImpl() = default;
  virtual bool Poll() = 0;
  virtual RegisterResult Register(Waiter& w, int idx, SelectDeadline& dl) = 0;
  virtual void Unregister() = 0;
  virtual void Run() = 0;
  virtual bool IsDefault() const { return false; }
};

// Picks one case: the shared core of Select and of the blocking operations that take a context.
int RunSelect(CaseImpl* const* cases, size_t n);

// A callback slot that may be empty (no callback) or take the case's result.
struct NoCallback {
  void operator()() const {}
};

template <class F>
void RunCallback(F& fn) {
  if constexpr (std::is_invocable_v<F&>) fn();
}

class DefaultCase final : public CaseImpl {
 public:
  explicit DefaultCase(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool Poll() override { return false; }
  RegisterResult Register(Waiter&, int, SelectDeadline&) override { return RegisterResult::kWaiting; }
  void Unregister() override {}
  void Run() override {
    if (fn_) fn_();
  }
  bool IsDefault() const override { return true; }

 private:
  std::function<void()> fn_;
};

}  // namespace detail

// One case of a Select, made by OnRecv, OnSend, OnSignal, OnDone, OnTimeout, OnTimer or Default.
// An empty SelectCase is never ready.
class SelectCase {
 public:
  SelectCase() = default;
  explicit SelectCase(std::unique_ptr<detail::CaseImpl> impl) : impl_(std::move(impl)) {}
  SelectCase(SelectCase&&) = default;
  SelectCase& operator=(SelectCase&&) = default;

  detail::CaseImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<detail::CaseImpl> impl_;
};

// Taken when no other case is ready at the time of the call.
inline SelectCase Default(std::function<void()> fn = {}) {
  return SelectCase(std::make_unique<detail::DefaultCase>(std::move(fn)));
}

// The case if cond holds, otherwise a case that is never ready (Go's nil-channel idiom).
inline SelectCase OnlyIf(bool cond, SelectCase c) { return cond ? std::move(c) : SelectCase(); }

// Ready once d has passed on `clock` (DefaultClock() when null), counted from this call. On the
// real clock it costs no timer: the select's wait simply has a deadline.
SelectCase OnTimeout(Duration d, std::function<void()> fn = {}, Clock* clock = nullptr);

// Returns the index of the chosen case after running its callback.
int Select(std::initializer_list<SelectCase> cases);
// For a number of cases known only at run time.
int Select(const std::vector<SelectCase>& cases);

}  // namespace hollin
