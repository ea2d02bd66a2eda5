// Clock: where code gets the time and its timers, so tests can replace both.
//
// Code takes a Clock& (or uses DefaultClock()) instead of reading the system clock: a test passes a
// FakeClock and moves time by hand, deterministically and without sleeping.
//
// Timers follow Go's contract (as of Go 1.23):
//   - AfterFunc(d, fn) runs fn once, in a task of its own on the real clock (synchronously inside
//     Advance on a FakeClock). Stop() returns true if it prevented the call.
//   - NewTimer(d) sends the fire time on C() (capacity 1). Stop() and Reset(d) return whether the
//     timer was armed, counting a fired timer whose value nobody has received yet as armed; after
//     either returns, no value from before the call will be received from C().
//   - NewTicker(d) sends on C() every d, dropping ticks a slow reader misses (C() holds one).
// All of them are thread-safe and may be used from any task. A timer keeps its callback (and what
// that captures) until it fires or is stopped; an unstopped AfterFunc still runs even when every
// handle is gone. A clock must outlive the timers, tickers and contexts made on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/mono.h"
#include "base/time.h"

namespace hollin {

namespace detail {
struct TimerState;
class TimerClock;
}  // namespace detail

class Timer {
 public:
  // No timer: Stop and Reset do nothing and return false.
  Timer() = default;

  // The timer's channel; the nil channel for an AfterFunc timer.
  const Chan<Time>& C() const;
  // Disarms the timer; returns whether it was armed (see the header comment).
  bool Stop() const;
  // Re-arms the timer to fire d from now; returns whether it was armed before.
  bool Reset(Duration d) const;

  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class detail::TimerClock;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> s_;
};

class Ticker {
 public:
  Ticker() = default;

  const Chan<Time>& C() const;
  // No tick is sent after Stop returns, and none from before it is received.
  void Stop() const;
  // Restarts ticking every d from now (d must be positive).
  void Reset(Duration d) const;

  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class detail::TimerClock;
  explicit Ticker(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current time with a monotonic reading (so Sub of two readings ignores wall-clock steps).
  virtual Time Now() = 0;
  // This clock's monotonic reading in nanoseconds: what its timers are scheduled on.
  virtual int64_t Mono() = 0;

  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
  virtual Timer NewTimer(Duration d) = 0;
  // d must be positive.
  virtual Ticker NewTicker(Duration d) = 0;

  // Blocks for d (on a FakeClock: until Advance moves past it).
  virtual void Sleep(Duration d);
  // Blocks for d or until ctx ends; returns ctx.Err() in the latter case.
  virtual Error Sleep(Duration d, const Context& ctx);

  Duration Since(const Time& t) { return Now().Sub(t); }
  Duration Until(const Time& t) { return t.Sub(Now()); }
};

namespace detail {

// Timers on a min-heap keyed by this clock's Mono(); what RealClock and FakeClock share. Lock
// order: the clock's lock, then a timer channel's lock (a fired timer's value is delivered under
// the clock's lock, so Stop and Reset can promise no stale value). Callbacks never run with the
// lock held.
class TimerClock : public Clock {
 public:
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  Timer NewTimer(Duration d) override;
  Ticker NewTicker(Duration d) override;

  // Timers armed and not yet fired.
  size_t PendingTimers();

  // Internal, for Timer and Ticker.
  bool StopTimer(TimerState& t);
  bool ResetTimer(const std::shared_ptr<TimerState>& t, Duration d, int64_t period);

 protected:
  // Mono() for callers holding mu_.
  virtual int64_t MonoLocked() = 0;
  // Time to stamp on a value a timer due at `mono` sends; called with mu_ held.
  virtual Time FireTime(int64_t mono) = 0;
  // Called with mu_ held when a timer due at `when` became the earliest.
  virtual void EarliestChangedLocked(int64_t when) { (void)when; }
  // Pops every timer due at `now`, delivering channel values; returns the callbacks to run.
  void FireDueLocked(int64_t now, std::vector<std::shared_ptr<const std::function<void()>>>& out,
                     bool onlyFirst);
  int64_t NextDeadlineLocked() const;  // INT64_MAX when nothing is armed

  std::mutex mu_;

 private:
  void PushLocked(const std::shared_ptr<TimerState>& t);
  void RemoveLocked(TimerState& t);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  bool Less(size_t a, size_t b) const;
  void Place(size_t i, std::shared_ptr<TimerState> t);

  std::vector<std::shared_ptr<TimerState>> heap_;  // guarded by mu_
  uint64_t seq_ = 0;                               // guarded by mu_; keeps FIFO among equal times
};

}  // namespace detail

// The system clock: wall time from CLOCK_REALTIME, monotonic readings and timers from
// CLOCK_MONOTONIC. One timer thread serves every timer; it hands AfterFunc callbacks to tasks.
class RealClock final : public detail::TimerClock {
 public:
  static RealClock& Get();

  Time Now() override;
  int64_t Mono() override { return MonoNanos(); }
  void Sleep(Duration d) override;
  Error Sleep(Duration d, const Context& ctx) override;

 protected:
  int64_t MonoLocked() override { return MonoNanos(); }
  Time FireTime(int64_t mono) override;
  void EarliestChangedLocked(int64_t when) override;

 private:
  RealClock() = default;
  void Loop();

  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  // guarded by mu_: the deadline the timer thread sleeps toward (INT64_MIN while it is awake),
  // so arming a timer wakes it only when it must wake earlier.
  int64_t sleepUntil_ = std::numeric_limits<int64_t>::min();
};

// A clock for tests. Time moves only through Advance and Set; timers due fire in deadline order
// (FIFO among equal deadlines) with Now() reading each one's deadline while it fires. AfterFunc
// callbacks run synchronously inside Advance on the calling thread, without the clock's lock, so
// they may use the clock themselves (but must not block waiting for it to move); a callback arming
// a timer that is due before the target of the Advance sees it fire in the same Advance.
class FakeClock final : public detail::TimerClock {
 public:
  // Starts at `start` (by default 2023-11-14T22:13:20Z, Unix 1700000000).
  explicit FakeClock(Time start = Time::Unix(1700000000, 0));

  Time Now() override;
  int64_t Mono() override;

  // Moves time forward by d (negative or zero: fires only what is due now).
  void Advance(Duration d);
  // Moves to t: forward as Advance does; backward steps the wall clock only (monotonic readings
  // and timers stay), like a system clock being set.
  void Set(const Time& t);
  // Moves the wall clock by d, either way, leaving monotonic readings and timers alone (a device
  // waking from sleep, a clock being set).
  void JumpWall(Duration d);
  // Advances to the earliest armed timer and fires what is due then; false if nothing is armed.
  bool AdvanceToNext();
  // The deadline of the earliest armed timer.
  std::optional<Time> NextTimer();

 protected:
  int64_t MonoLocked() override { return mono_; }
  Time FireTime(int64_t mono) override { return TimeAtLocked(mono); }

 private:
  Time TimeAtLocked(int64_t mono) const;

  const Time start_;     // wall time at mono 0
  int64_t mono_ = 0;     // guarded by mu_; nanoseconds since start
  int64_t wallAdj_ = 0;  // guarded by mu_; wall = start_ + mono_ + wallAdj_ (Set steps it back)
};

// The process-wide clock: RealClock::Get() unless a test replaced it.
Clock& DefaultClock();
// Replaces the process-wide clock (nullptr restores the real one); returns the previous one. The
// clock must outlive its use; ScopedDefaultClock is the safe way in tests.
Clock* SetDefaultClock(Clock* c);

class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(Clock& c) : prev_(SetDefaultClock(&c)) {}
  ~ScopedDefaultClock() { SetDefaultClock(prev_); }
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  Clock* prev_;
};

// Shorthands for DefaultClock().
Time Now();
Duration Since(const Time& t);
Duration Until(const Time& t);
void Sleep(Duration d);
Error Sleep(Duration d, const Context& ctx);
Timer AfterFunc(Duration d, std::function<void()> fn);
Timer NewTimer(Duration d);
Ticker NewTicker(Duration d);

// Arms *timer to run fn once clock reaches t; false (nothing armed) when t has passed. A timer
// counts from its arming, so a clock moved meanwhile (a FakeClock advanced by another thread) is
// read again until it held still across the arming: the timer does not fire after t.
bool AfterFuncAt(Clock& clock, Time t, const std::function<void()>& fn, Timer* timer);

// Ready when the timer fires (receives from its channel); the callback (optional) takes the fire
// time.
template <class F = detail::NoCallback>
SelectCase OnTimer(const Timer& t, F fn = {}) {
  if constexpr (std::is_invocable_v<F&, Time>) {
    return OnRecv(t.C(), [fn = std::move(fn)](std::optional<Time> v) mutable {
      fn(v.value_or(Time()));
    });
  } else {
    return OnRecv(t.C(), std::move(fn));
  }
}
template <class F = detail::NoCallback>
SelectCase OnTick(const Ticker& t, F fn = {}) {
  if constexpr (std::is_invocable_v<F&, Time>) {
    return OnRecv(t.C(), [fn = std::move(fn)](std::optional<Time> v) mutable {
      fn(v.value_or(Time()));
    });
  } else {
    return OnRecv(t.C(), std::move(fn));
  }
}

}  // namespace hollin
