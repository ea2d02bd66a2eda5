/*
 * Tests a race of two attempts in which the second starts after a delay, or at once when the first
 * fails. A FakeClock moves only when a test advances it, so the delay does not depend on real
 * time. Tests that must act while Start is blocked run it through Go and collect its result from a
 * channel. RaceTestAccess reads the race's own result channel to see how the loser ended.
 */
#include "util/race/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/clock.h"

namespace hollin::race {

struct RaceTestAccess {
  // What the attempt that lost reported after Start returned.
  template <class T>
  static queryResult<T> Late(Race<T>& r) {
    // Waits for the loser's report. Use it only after one attempt has won: when both fail, Start
    // needs both results to join their errors.
    return *r.results.Recv();
  }
};

namespace {

using std::chrono::seconds;

// Advancing or cancelling before the delay timer exists would test a different order of events: a
// timer armed after Advance would still have its full delay ahead.
void WaitArmed(FakeClock& clk) {
  while (clk.PendingTimers() == 0) std::this_thread::yield();
}

TEST(RaceTest, FirstSucceedsWithinTheDelay) {
  FakeClock clk;
  std::atomic<bool> secondRan{false};
  Race<int> r = New<int>(
      seconds(2), [](const Context&) -> Result<int> { return 1; },
      [&](const Context&) -> Result<int> {
        secondRan.store(true);
        return 2;
      },
      &clk);
  Result<int> got = r.Start(Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
  // The second attempt ends on the cancelled context without running.
  queryResult<int> late = RaceTestAccess::Late(r);
  EXPECT_EQ(late.ty, resultType::second);
  EXPECT_EQ(late.err, ErrCanceled());
  EXPECT_FALSE(secondRan.load());
  // The cancelled second attempt must also take its delay timer off the clock.
  EXPECT_EQ(clk.PendingTimers(), 0u);
}

TEST(RaceTest, FirstFailureStartsTheSecondAtOnce) {
  FakeClock clk;  // never advanced: the second attempt must not wait for its delay
  Race<std::string> r = New<std::string>(
      seconds(2), [](const Context&) -> Result<std::string> { return NewError("timeout"); },
      [](const Context&) -> Result<std::string> { return std::string("answer"); }, &clk);
  Result<std::string> got = r.Start(Background());
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(*got, "answer");
}

TEST(RaceTest, BothFailJoinsTheErrorsInOrder) {
  FakeClock clk;
  const Error truncated = NewError("truncated response");
  const Error refused = NewError("connection refused");
  Race<int> r = New<int>(
      seconds(2), [&](const Context&) -> Result<int> { return truncated; },
      [&](const Context&) -> Result<int> { return refused; }, &clk);
  Result<int> got = r.Start(Background());
  ASSERT_FALSE(got.ok());
  // The first attempt's error comes first, and Is still finds either one in the joined error.
  EXPECT_EQ(got.err().Message(), "truncated response\nconnection refused");
  EXPECT_TRUE(Is(got.err(), truncated));
  EXPECT_TRUE(Is(got.err(), refused));
}

TEST(RaceTest, SecondWinsAfterTheDelay) {
  FakeClock clk;
  Race<int> r = New<int>(
      seconds(2),
      [](const Context& c) -> Result<int> {
        c.Done().Wait();  // a slow upstream, until cancelled
        return c.Err();
      },
      [](const Context&) -> Result<int> { return 2; }, &clk);
  // Room for one result lets the sender finish without a waiting receiver.
  Chan<Result<int>> done(1);
  Go("start", [&] { done.Send(r.Start(Background())); });
  WaitArmed(clk);
  clk.Advance(seconds(1));
  // Only 1 of the 2 seconds has passed and the first attempt is still blocked, so there is no
  // result yet. The next second reaches the delay exactly.
  EXPECT_FALSE(done.TryRecv().has_value());
  clk.Advance(seconds(1));
  Result<int> got = *done.Recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2);
  queryResult<int> late = RaceTestAccess::Late(r);
  EXPECT_EQ(late.ty, resultType::first);
  EXPECT_EQ(late.err, ErrCanceled());  // the loser saw its context end
}

TEST(RaceTest, ContextEndingBeforeTheSecondStartsIsItsError) {
  FakeClock clk;
  std::atomic<bool> secondRan{false};
  auto [ctx, cancel] = WithCancel(Background());
  Race<int> r = New<int>(
      seconds(2),
      [](const Context& c) -> Result<int> {
        c.Done().Wait();
        return c.Err();
      },
      [&](const Context&) -> Result<int> {
        secondRan.store(true);
        return 2;
      },
      &clk);
  Chan<Result<int>> done(1);
  Go("start", [&, ctx = ctx] { done.Send(r.Start(ctx)); });
  WaitArmed(clk);
  cancel();
  Result<int> got = *done.Recv();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.err(), ErrCanceled()));
  // The same text appears twice: once from the first attempt, once for the second, which was
  // cancelled while waiting for its delay.
  EXPECT_EQ(got.err().Message(), "context canceled\ncontext canceled");
  EXPECT_FALSE(secondRan.load());
}

TEST(RaceTest, ZeroDelayRunsBothAtOnce) {
  // The first waits for the second to have started: only a second attempt that starts without
  // waiting for the first lets this finish.
  Signal secondStarted;
  Race<int> r = New<int>(
      Duration(0),
      [secondStarted](const Context& c) -> Result<int> {
        // Waiting on the context too keeps this attempt from blocking forever if the race is
        // cancelled.
        Select({OnSignal(secondStarted), OnDone(c)});
        return NewError("first gives way");
      },
      [secondStarted](const Context&) mutable -> Result<int> {
        // Closing this captured copy wakes the first attempt, which then fails and leaves 2 as the
        // only success.
        secondStarted.Close();
        return 2;
      });
  Result<int> got = r.Start(Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2);
}

}  // namespace
}  // namespace hollin::race
