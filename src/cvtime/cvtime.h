// The node's injectable clock and small time helpers.
//
// Clock, its timer and ticker handles and the system clock are base's (base/clock.h): a Clock
// gives Now, Since, AfterFunc, NewTimer and NewTicker, and a FakeClock drives them in tests.
// This package names them as the node's components know them and adds DefaultClock (a clock
// field whose zero value is the system clock), a cancellable Sleep, RandomDurationBetween and
// TextDuration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace hollin::cvtime {

using Clock = hollin::Clock;
// Reset(d) re-arms and reports whether the timer was still armed; Stop disarms and reports
// whether it prevented a firing. Its channel, C(), delivers the firing time once.
using TimerController = hollin::Timer;
// Reset(d) changes the period, counted from now; Stop ends further ticks. C() delivers the ticks;
// one the consumer has not taken in time is dropped.
using TickerController = hollin::Ticker;
// The system's clock: StdClock::Get().
using StdClock = hollin::RealClock;

// A clock that forwards to `clock` when one is set and otherwise to the process clock (the
// system clock unless a test installed another with ScopedDefaultClock). Its zero value is the
// system clock, so a holder can keep one as a plain field and tests can set `clock`.
class DefaultClock final : public Clock {
 public:
  DefaultClock() = default;
  explicit DefaultClock(Clock* c) : clock(c) {}

  Time Now() override { return get().Now(); }
  int64_t Mono() override { return get().Mono(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return get().AfterFunc(d, std::move(fn));
  }
  Timer NewTimer(Duration d) override { return get().NewTimer(d); }
  Ticker NewTicker(Duration d) override { return get().NewTicker(d); }
  void Sleep(Duration d) override { get().Sleep(d); }
  Error Sleep(Duration d, const Context& ctx) override { return get().Sleep(d, ctx); }

  Clock* clock = nullptr;

 private:
  Clock& get() const { return clock != nullptr ? *clock : hollin::DefaultClock(); }
};

// Waits for d or until ctx ends: true when the whole duration passed, false when ctx ended first
// (an ended ctx wins when both are ready). clock null: the process clock. A thin layer over
// Clock::Sleep(d, ctx), which takes its arguments the other way round and returns ctx's error.
bool Sleep(const Context& ctx, Duration d, Clock* clock = nullptr);

// min when min == max, else a uniformly drawn duration in [min, max) from a non-cryptographic
// source. max below min is a programming error.
Duration RandomDurationBetween(Duration min, Duration max);

// A duration whose text (and so JSON) form is the duration text: "1h30m0s", "1.5ms", "0s".
// Reading accepts sums of decimal numbers with units ns, us, µs, ms, s, m, h, an optional sign,
// and a plain "0".
struct TextDuration {
  Duration d{0};

  std::string String() const { return FormatDuration(d); }
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  // Leaves the value unchanged on error.
  Error UnmarshalText(std::string_view s);

  friend bool operator==(const TextDuration&, const TextDuration&) = default;
};

}  // namespace hollin::cvtime
