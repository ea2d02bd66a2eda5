// HandOver: a consumer task lends its producers a function, so that a producer with nothing
// queued ahead of it handles its item on its own thread instead of waking the consumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/sync.h"

namespace hollin {

// Fn is a nullable callable (std::function or the like). Order holds because a call is made only
// while the producers' count of items queued for the consumer, or in its hands, is zero: the
// producer counts an item before it queues it and the consumer counts it off once it is done.
// Calls run without the slot's lock; several may run at once (from different producers).
template <class Fn>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Sets the function, or clears it with an empty one; clearing waits for the calls in progress,
  // so the consumer may end once it returns.
  void Set(Fn f) {
    MutexLock l(mu_);
    fn_ = std::move(f);
    while (!fn_ && busy_ > 0) idle_.Wait(l);
  }

  // After Close no call starts until Open (calls in progress are not waited for).
  void Close() {
    MutexLock l(mu_);
    closed_ = true;
  }
  void Open() {
    MutexLock l(mu_);
    closed_ = false;
  }

  void Queued(int64_t n = 1) { pending_.fetch_add(n); }
  void Done(int64_t n = 1) { pending_.fetch_sub(n); }
  int64_t Pending() const { return pending_.load(); }

  // Calls the function on this thread when one is set, the slot is open and nothing is pending;
  // false (nothing called) otherwise. A function returning bool may decline: its answer is
  // returned.
  template <class... A>
  bool TryCall(A&&... args) {
    if (pending_.load() != 0) return false;
    Fn f;
    {
      MutexLock l(mu_);
      if (closed_ || !fn_) return false;
      f = fn_;
      busy_++;
    }
    bool made = true;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, A...>, bool>) {
      made = f(std::forward<A>(args)...);
    } else {
      f(std::forward<A>(args)...);
    }
    MutexLock l(mu_);
    if (--busy_ == 0) idle_.Broadcast();
    return made;
  }

 private:
  Mutex mu_;
  Fn fn_ HOLLIN_GUARDED_BY(mu_);
  int busy_ HOLLIN_GUARDED_BY(mu_) = 0;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  CondVar idle_;
  std::atomic<int64_t> pending_{0};
};

}  // namespace hollin
