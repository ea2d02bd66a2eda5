// A clock whose next AfterFunc first moves it on: another thread's Advance landing between a
// caller's reading of the time and its arming of a timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/clock.h"

namespace hollin {

class MovesWhileArming final : public Clock {
 public:
  FakeClock fake;
  std::atomic<int64_t> stepNs{0};  // the move the next AfterFunc makes first

  Time Now() override { return fake.Now(); }
  int64_t Mono() override { return fake.Mono(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    if (int64_t s = stepNs.exchange(0)) fake.Advance(Duration(s));
    return fake.AfterFunc(d, std::move(fn));
  }
  Timer NewTimer(Duration d) override { return fake.NewTimer(d); }
  Ticker NewTicker(Duration d) override { return fake.NewTicker(d); }
};

}  // namespace hollin
