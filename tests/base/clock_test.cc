/*
 * Runs the clock layer in two ways: on a FakeClock, where a test moves time by hand and can demand
 * exact nanoseconds, and on the RealClock, where it mostly demands lower bounds and order. The
 * usual path is to arm a timer, advance to 1 ns before its deadline and see nothing, then advance
 * the last nanosecond and see it fire. FakeClock callbacks have finished when Advance returns, so
 * tests read plain counters right after it. A wait in another task must be seen as a pending timer
 * before the clock is advanced.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "eventually.h"
#include "moving_clock.h"

namespace hollin {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimeMovesOnlyByHand) {
  const Time start = Time::Unix(1600000000, 5);
  FakeClock clock(start);
  EXPECT_TRUE(clock.Now().Equal(start));
  // The fake reading carries a monotonic part beside the wall time. The Sub calls below rest on it
  // once the two are set apart.
  EXPECT_TRUE(clock.Now().HasMono());
  const Time t0 = clock.Now();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now().Sub(t0), 1500ms);
  EXPECT_EQ(clock.Now().UnixNano(), start.UnixNano() + 1'500'000'000);
  EXPECT_EQ(clock.Since(t0), 1500ms);

  // Setting the clock back steps the wall reading only: elapsed time stays truthful.
  clock.Set(start.Add(-1h));
  EXPECT_TRUE(clock.Now().Equal(start.Add(-1h)));
  EXPECT_EQ(clock.Now().Sub(t0), 1500ms);
  // A forward Set moves the monotonic part along with the wall: 1500 ms so far plus 2 s gives 3500
  // ms, although the wall is still almost an hour behind t0.
  clock.Set(clock.Now().Add(2s));
  EXPECT_EQ(clock.Now().Sub(t0), 3500ms);
  EXPECT_TRUE(FakeClock().Now().Equal(Time::Unix(1700000000, 0)));
}

TEST(FakeClockTest, TimersFireInDeadlineOrderAtTheirTime) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::string> fired;
  // Arms a timer that records its name. due and name are captured by value because they are gone
  // once this lambda returns, while the callback runs later, inside Advance.
  auto at = [&](Duration d, std::string name) {
    const Time due = clock.Now().Add(d);
    return clock.AfterFunc(d, [&, due, name] {
      fired.push_back(name);
      EXPECT_TRUE(clock.Now().Equal(due)) << name << " sees its own deadline as now";
    });
  };
  // The returned Timer is dropped, and the callback still has to run: losing the handle does not
  // disarm the timer.
  at(3s, "c");
  at(1s, "a1");
  at(2s, "b");
  at(1s, "a2");  // equal deadlines fire in the order they were armed
  at(10s, "late");
  // A callback may arm another timer; due inside this Advance, it fires in it.
  clock.AfterFunc(2500ms, [&] { at(500ms, "chained"); });
  // Five named timers plus the unnamed one that arms "chained"; "chained" itself is not pending
  // until that callback runs.
  EXPECT_EQ(clock.PendingTimers(), 6u);
  ASSERT_TRUE(clock.NextTimer());
  EXPECT_TRUE(clock.NextTimer()->Equal(start.Add(1s)));

  clock.Advance(5s);
  // "chained" is due at 2.5 s + 0.5 s = 3 s, the same time as "c", and comes after it because it
  // was armed later. Its due time is right only if the clock reads 2.5 s while the arming callback
  // runs, not the 5 s that Advance is heading for.
  EXPECT_EQ(fired, (std::vector<std::string>{"a1", "a2", "b", "c", "chained"}));
  EXPECT_TRUE(clock.Now().Equal(start.Add(5s)));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_TRUE(clock.AdvanceToNext());
  EXPECT_EQ(fired.back(), "late");
  EXPECT_TRUE(clock.Now().Equal(start.Add(10s)));
  // With nothing pending there is no time to jump to, and the call says so by returning false.
  EXPECT_FALSE(clock.AdvanceToNext());
}

// For a channel timer, "armed" includes a timer that has fired but whose value nobody has
// received. Stop and Reset then take the value back and return true, so a caller need not drain
// C() before using the timer again.
TEST(FakeClockTest, TimerStopAndResetReportWhetherArmed) {
  struct Case {
    std::string name;
    std::function<bool(FakeClock&, Timer&)> act;  // returns what Stop or Reset said
    bool want;
    Duration next;  // after act, the value expected on C() this long later (0: none ever)
  };
  const std::vector<Case> cases = {
      {"stop armed", [](FakeClock&, Timer& t) { return t.Stop(); }, true, 0s},
      {"stop twice", [](FakeClock&, Timer& t) { t.Stop(); return t.Stop(); }, false, 0s},
      {"stop fired, unreceived",
       [](FakeClock& c, Timer& t) {
         c.Advance(1s);
         return t.Stop();  // the pending value is taken back
       },
       true, 0s},
      {"stop fired, received",
       [](FakeClock& c, Timer& t) {
         c.Advance(1s);
         EXPECT_TRUE(t.C().TryRecv());
         return t.Stop();
       },
       false, 0s},
      {"reset armed", [](FakeClock&, Timer& t) { return t.Reset(3s); }, true, 3s},
      {"reset stopped", [](FakeClock&, Timer& t) { t.Stop(); return t.Reset(2s); }, false, 2s},
      {"reset fired, unreceived: no stale value",
       [](FakeClock& c, Timer& t) {
         c.Advance(1s);
         return t.Reset(4s);
       },
       true, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Timer t = clock.NewTimer(1s);
    EXPECT_EQ(c.act(clock, t), c.want);
    // Taken after act, since some cases advance the clock by 1 s first and Reset counts from the
    // moment it is called.
    const Time after = clock.Now();
    // Whatever act did, no old value may be waiting here. A leftover one would pass for the new
    // deadline's value.
    EXPECT_EQ(t.C().TryRecv(), std::nullopt);
    if (c.next == 0s) {
      // An hour is far past the original 1 s deadline, so a timer that was not really stopped
      // would show up.
      clock.Advance(1h);
      EXPECT_EQ(t.C().TryRecv(), std::nullopt);
      EXPECT_EQ(clock.PendingTimers(), 0u);
      continue;
    }
    // For "reset fired, unreceived" the timer fires at 1 s and is reset to 4 s, so C() stays empty
    // until 5 s - 1 ns and then yields 5 s. For "reset armed" this step also crosses the old 1 s
    // deadline, which must no longer count.
    clock.Advance(c.next - 1ns);
    EXPECT_EQ(t.C().TryRecv(), std::nullopt);
    clock.Advance(1ns);
    std::optional<Time> v = t.C().TryRecv();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Equal(after.Add(c.next))) << "the value is the fire time";
  }
}

TEST(FakeClockTest, AfterFuncStopAndReset) {
  FakeClock clock;
  int runs = 0;
  Timer t = clock.AfterFunc(1s, [&] { ++runs; });
  EXPECT_TRUE(t.Stop());
  clock.Advance(2s);
  EXPECT_EQ(runs, 0);
  // Reset reports false because the timer was stopped, yet it arms the same callback again for 1 s
  // from now.
  EXPECT_FALSE(t.Reset(1s));
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Stop()) << "already ran";
  EXPECT_FALSE(t.Reset(1s)) << "a timer that ran is not armed, but Reset arms it again";
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);
  // A callback timer delivers nothing on a channel, so C() is nil. A default-made Timer has
  // nothing to stop, and Stop on it returns false.
  EXPECT_TRUE(t.C().IsNil());
  EXPECT_FALSE(Timer().Stop());
}

// A timer for a time on the clock fires at that time, even when the clock moves while it is armed.
TEST(AfterFuncAtTest, FiresAtTheTimeWhateverTheClockDidWhileArming) {
  struct Case {
    const char* name;
    Duration at;    // from the start
    Duration step;  // the clock's move inside the arming
    // The expected return value of AfterFuncAt: false when the time has passed before the timer
    // could be armed.
    bool armed;
  };
  const Case cases[] = {
      {"still clock", 10s, Duration::zero(), true},
      {"moved part of the way", 10s, 3s, true},
      {"moved past the time", 10s, 11s, false},
      {"time already passed", -1s, Duration::zero(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovesWhileArming clock;
    const Time start = clock.Now();
    clock.stepNs = c.step.count();
    int runs = 0;
    Timer t;
    EXPECT_EQ(AfterFuncAt(clock, start.Add(c.at), [&] { ++runs; }, &t), c.armed);
    if (!c.armed) continue;
    // The rest of the wait is measured from the clock after its move. If a 10 s wait were worked
    // out first and the clock then moved 3 s, the timer would be due at 13 s; the two checks below
    // pin it to 10 s.
    clock.fake.Advance(start.Add(c.at).Sub(clock.Now()) - 1ns);
    EXPECT_EQ(runs, 0) << "fired early";
    clock.fake.Advance(1ns);
    EXPECT_EQ(runs, 1) << "did not fire at its time";
    EXPECT_EQ(clock.fake.PendingTimers(), 0u) << "a first arming left behind";
  }
  // The real clock never holds still: one arming is enough there.
  Timer t;
  // One hour keeps the timer from firing before Stop, which must therefore return true.
  ASSERT_TRUE(AfterFuncAt(RealClock::Get(), RealClock::Get().Now().Add(1h), [] {}, &t));
  EXPECT_TRUE(t.Stop());
}

TEST(FakeClockTest, TickerTicksAndDropsMissedTicks) {
  FakeClock clock;
  const Time start = clock.Now();
  Ticker tk = clock.NewTicker(1s);
  clock.Advance(1s);
  std::optional<Time> v = tk.C().TryRecv();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Equal(start.Add(1s)));
  clock.Advance(3500ms);  // ticks at 2s, 3s, 4s: a slow reader gets one
  v = tk.C().TryRecv();
  ASSERT_TRUE(v);
  // The channel keeps the oldest unread tick and drops later ones: the clock is at 4.5 s, yet the
  // reader gets 2 s.
  EXPECT_TRUE(v->Equal(start.Add(2s)));
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock.Advance(500ms);  // still on the 1 s grid
  EXPECT_TRUE(tk.C().TryRecv());

  // Reset starts a new period from now. The clock is at 5 s, so 6 s brings nothing and the next
  // tick comes at 7 s.
  tk.Reset(2s);
  clock.Advance(1s);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(tk.C().TryRecv());
  clock.Advance(2s);
  tk.Stop();  // the tick that is waiting is dropped too
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock.Advance(10s);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, BlockingWaitsFollowTheClock) {
  FakeClock clock;
  // Declared after clock, so it is destroyed first and the default is put back while the fake
  // clock still exists.
  ScopedDefaultClock use(clock);
  EXPECT_EQ(&DefaultClock(), &clock);

  struct Case {
    std::string name;
    std::function<std::string()> wait;  // runs in a task; returns what happened
    std::string want;
  };
  Chan<int> never;
  const std::vector<Case> cases = {
      {"select timeout",
       [&] {
         // Select returns the index of the case that was ready. Nothing is sent on never, so 1
         // means the timeout won.
         int i = Select({OnRecv(never), OnTimeout(5s)});
         return i == 1 ? std::string("timeout") : std::string("recv");
       },
       "timeout"},
      {"timer case",
       [&] {
         Timer t = NewTimer(5s);
         Time at;
         Select({OnRecv(never), OnTimer(t, [&](Time v) { at = v; })});
         return std::string(at.Equal(clock.Now()) ? "fired" : "wrong time");
       },
       "fired"},
      {"sleep", [&] { Sleep(5s); return std::string("slept"); }, "slept"},
      {"sleep with context",
       [&] {
         Error err = Sleep(5s, WithCancel(Background()).ctx);
         return err ? err.Message() : std::string("slept");
       },
       "slept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<std::string> result(1);
    WaitGroup wg;
    wg.Go("waiter", [&] { result.Send(c.wait()); });
    // The task must have armed its timer before the clock moves. If Advance came first, the 5 s
    // would count from the later time and the Recv below would wait for good.
    EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
    clock.Advance(5s - 1ns);
    EXPECT_EQ(result.TryRecv(), std::nullopt);
    clock.Advance(1ns);
    EXPECT_EQ(result.Recv(), c.want);
    wg.Wait();
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }

  // Cancelling the context ends the sleep early.
  CancelContext cc = WithCancel(Background());
  Chan<Error> result(1);
  WaitGroup wg;
  wg.Go("sleeper", [&] { result.Send(Sleep(1h, cc.ctx)); });
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  cc.cancel();
  // The clock has not moved, so only the cancel can have ended this one-hour sleep.
  EXPECT_EQ(result.Recv(), ErrCanceled());
  wg.Wait();
}

TEST(RealClockTest, NowIsMonotonicAndTimersFire) {
  Clock& clock = RealClock::Get();
  EXPECT_EQ(&DefaultClock(), &clock);
  const Time a = Now();
  const Time b = clock.Now();
  EXPECT_TRUE(a.HasMono());
  EXPECT_GE(b.Sub(a), 0ns);
  const int64_t m1 = MonoNanos();
  const int64_t m2 = MonoNanos();
  EXPECT_LE(m1, m2);

  Timer t = NewTimer(1ms);
  std::optional<Time> fired = t.C().Recv();
  ASSERT_TRUE(fired);
  // a was read before the timer was made, so at least the full 1 ms lies between the two readings.
  EXPECT_GE(fired->Sub(a), 1ms) << "fires no earlier than asked";
  EXPECT_FALSE(t.Stop());

  // Callbacks run in tasks, not on the timer thread.
  Chan<std::string> who(1);
  AfterFunc(1ms, [&] { who.Send(std::string(CurrentTaskName())); });
  EXPECT_EQ(who.Recv(), "timer");

  Ticker tk = NewTicker(1ms);
  EXPECT_TRUE(tk.C().Recv());
  EXPECT_TRUE(tk.C().Recv());
  tk.Stop();

  // The default-made channel has nothing to offer, so the timeout at index 1 ends the wait.
  EXPECT_EQ(Select({OnRecv(Chan<int>()), OnTimeout(1ms)}), 1);
  EXPECT_FALSE(Signal().WaitFor(1ms));
  EXPECT_FALSE(Sleep(1ms, Background()));
}

TEST(RealClockTest, StoppedTimersLeaveTheHeap) {
  RealClock& clock = RealClock::Get();
  // Counts are compared with this baseline because other timers may already be pending on the
  // shared clock.
  const size_t before = clock.PendingTimers();
  std::vector<Timer> timers;
  for (int i = 0; i < 1000; ++i) {
    timers.push_back(i % 2 ? clock.NewTimer(1h + i * 1ms) : clock.AfterFunc(1h, [] {}));
  }
  EXPECT_EQ(clock.PendingTimers(), before + 1000);
  // Stopping the even timers first and the odd ones after takes entries out from among others that
  // remain, not simply in the order they were added.
  for (size_t i = 0; i < timers.size(); i += 2) EXPECT_TRUE(timers[i].Stop());
  for (size_t i = 1; i < timers.size(); i += 2) EXPECT_TRUE(timers[i].Stop());
  EXPECT_EQ(clock.PendingTimers(), before);
}

TEST(ClockHoldTest, ReadingsRepeatForABoundedNumberOfCalls) {
  int64_t first = 0;
  {
    ClockHold held;
    first = MonoNanos();
    std::this_thread::sleep_for(1ms);
    {
      ClockHold nested;  // neither refreshes nor ends the outer hold
      EXPECT_EQ(MonoNanos(), first);
    }
    // One repeat was used in the nested hold and this loop uses kReuse - 1 more, which makes
    // kReuse repeats of the first reading. The next call must read the clock afresh, and the 1 ms
    // sleep puts it at least 1000000 ns later.
    for (int i = 2; i <= ClockHold::kReuse; i++) ASSERT_EQ(MonoNanos(), first) << "call " << i;
    // So a loop that waits for the clock to move still sees it move.
    EXPECT_GE(MonoNanos(), first + 1000000);
  }
  const int64_t after = MonoNanos();
  EXPECT_NE(MonoNanos(), after) << "readings repeat outside a hold";
}

TEST(ClockHoldTest, TheRealClockRepeatsWallAndMonotonicTogether) {
  RealClock& clock = RealClock::Get();
  ClockHold held;
  const Time a = clock.Now();
  std::this_thread::sleep_for(1ms);
  const Time b = clock.Now();
  EXPECT_EQ(a.UnixNano(), b.UnixNano());
  EXPECT_EQ(b.Sub(a), Duration(0)) << "the monotonic part moved alone";
  // A monotonic reading refreshed after the wall one was taken does not pair with the old wall.
  for (int i = 0; i <= ClockHold::kReuse; i++) (void)clock.Mono();
  // The kReuse + 1 calls above outlast the hold's repeats, so the monotonic part has been
  // refreshed. Now must refresh the wall as well; keeping the old one would leave the wall
  // difference at 0 while Sub shows 1 ms or more.
  const Time c = clock.Now();
  EXPECT_GE(c.UnixNano() - a.UnixNano(), 1000000);
  EXPECT_GE(c.Sub(a), 1ms);
}

}  // namespace
}  // namespace hollin
