/*
 * Tests for sleeping, random durations, the default clock and the text form of durations. Whatever
 * depends on time runs on a FakeClock that moves only when the test advances it, so no case waits
 * out a real duration. Sleepers run in a task of their own and send their result back through a
 * channel, while the test moves the clock or cancels the context. The text cases check String,
 * MarshalText, AppendText and UnmarshalText against each other, then the same type as a field of a
 * JSON record.
 */
#include "cvtime/cvtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/task.h"

namespace hollin::cvtime {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Until a timer is armed on clk (the sleeper has reached its wait).
void WaitArmed(FakeClock& clk) {
  while (!clk.NextTimer()) std::this_thread::yield();
}

TEST(SleepTest, FullDurationOnAFakeClock) {
  FakeClock clk;
  Chan<bool> done(1);
  Go("sleeper", [&] { done.Send(Sleep(Background(), seconds(5), &clk)); });
  // The timer must be armed before the clock moves. Were the first Advance to come earlier, the
  // timer would be due at 4 + 5 = 9 s, the clock would stop at 5 s and Recv would block.
  WaitArmed(clk);
  clk.Advance(seconds(4));
  EXPECT_FALSE(done.TryRecv().has_value());
  clk.Advance(seconds(1));
  EXPECT_TRUE(*done.Recv());
  EXPECT_EQ(clk.PendingTimers(), 0u);
}

TEST(SleepTest, ContextEndsFirst) {
  FakeClock clk;
  auto [ctx, cancel] = WithCancel(Background());
  Chan<bool> done(1);
  Go("sleeper", [&, ctx = ctx] { done.Send(Sleep(ctx, hours(1), &clk)); });
  WaitArmed(clk);
  cancel();
  // The clock never moves in this test, so the result can only come from the cancellation.
  EXPECT_FALSE(*done.Recv());
  EXPECT_EQ(clk.PendingTimers(), 0u);  // the timer was stopped

  // Already ended: false at once.
  EXPECT_FALSE(Sleep(ctx, hours(1), &clk));
  EXPECT_EQ(clk.PendingTimers(), 0u);
}

TEST(RandomDurationBetweenTest, Range) {
  // Equal bounds are allowed and give that value, although max is otherwise excluded.
  EXPECT_EQ(RandomDurationBetween(seconds(5), seconds(5)), seconds(5));
  for (int i = 0; i < 2000; ++i) {
    Duration d = RandomDurationBetween(seconds(1), seconds(2));
    ASSERT_GE(d, seconds(1));
    ASSERT_LT(d, seconds(2));
  }
  // A one-nanosecond span can only give min.
  EXPECT_EQ(RandomDurationBetween(Duration(7), Duration(8)), Duration(7));
  // Spans wider than the positive range.
  for (int i = 0; i < 100; ++i) {
    // max minus min is 2^64 - 1 ns here, more than a Duration can hold. Only the upper bound is
    // checked, since no Duration is below Duration::min().
    Duration d = RandomDurationBetween(Duration::min(), Duration::max());
    ASSERT_LT(d, Duration::max());
  }
  Duration neg = RandomDurationBetween(-seconds(3), -seconds(1));
  EXPECT_GE(neg, -seconds(3));
  EXPECT_LT(neg, -seconds(1));
}

// Reversed bounds end the process with this message instead of returning an error.
TEST(RandomDurationBetweenDeathTest, MaxBelowMin) {
  EXPECT_DEATH(RandomDurationBetween(seconds(2), seconds(1)), "max below min");
}

TEST(DefaultClockTest, ForwardsToTheSetClockOrTheProcessClock) {
  FakeClock process(Time::Unix(1000, 0));
  FakeClock own(Time::Unix(2000, 0));
  // process is declared first, so it outlives the scope that installs it as the process clock.
  ScopedDefaultClock scoped(process);

  DefaultClock zero;
  EXPECT_EQ(zero.Now().Unix(), 1000);
  DefaultClock set(&own);
  EXPECT_EQ(set.Now().Unix(), 2000);

  // Timers go to the clock the reading came from.
  Timer t = set.NewTimer(seconds(1));
  EXPECT_EQ(own.PendingTimers(), 1u);
  EXPECT_EQ(process.PendingTimers(), 0u);
  own.Advance(seconds(1));
  ASSERT_TRUE(t.C().TryRecv().has_value());
  // Only own was advanced, so zero still reads 1000, and 1000 - 990 is 10 s.
  EXPECT_EQ(zero.Since(Time::Unix(990, 0)), seconds(10));

  bool fired = false;
  // fired is a plain bool read right after Advance, so the callback has to run before Advance
  // returns.
  zero.AfterFunc(seconds(3), [&] { fired = true; });
  process.Advance(seconds(3));
  EXPECT_TRUE(fired);
}

TEST(TextDurationTest, Text) {
  struct Case {
    Duration d;
    std::string text;
  };
  // From one second up, the text starts at the largest unit needed and goes down to seconds, so 90
  // minutes ends in 0s. Below a second a single unit carries the fraction: 1,500,000 ns is 1.5ms.
  const std::vector<Case> cases = {
      {minutes(90), "1h30m0s"},  {Duration(1500000), "1.5ms"},   {Duration(0), "0s"},
      {Duration(250), "250ns"},  {seconds(150), "2m30s"},        {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"}, {-milliseconds(1500), "-1.5s"}, {Duration(1500), "1.5µs"},
  };
  for (const Case& c : cases) {
    TextDuration td{c.d};
    EXPECT_EQ(td.String(), c.text);
    EXPECT_EQ(td.MarshalText(), c.text);
    std::string out = "x=";
    td.AppendText(out);
    EXPECT_EQ(out, "x=" + c.text);
    // No case equals 99 s, so a parse that reports success without storing a value shows up.
    TextDuration back{seconds(99)};
    ASSERT_FALSE(back.UnmarshalText(c.text)) << c.text;
    EXPECT_EQ(back.d, c.d) << c.text;
  }
}

TEST(TextDurationTest, Parse) {
  struct Case {
    std::string in;
    std::optional<Duration> want;  // nullopt: fails
  };
  // Microseconds may be written with u, U+00B5 or U+03BC. Zero may go without a unit, but "1" may
  // not. 9999999999h is about 3.6e22 ns, past the 64-bit limit of about 9.2e18, and must fail
  // rather than wrap.
  const std::vector<Case> cases = {
      {"1h30m", minutes(90)},         {"5400s", minutes(90)},
      {"0", Duration(0)},             {"1.5h", minutes(90)},
      {"2us", Duration(2000)},        {"2\u00b5s", Duration(2000)},
      {"2\u03bcs", Duration(2000)},   {"-1m", -minutes(1)},
      {"5x", std::nullopt},           {"", std::nullopt},
      {"1", std::nullopt},            {"9999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    TextDuration td{seconds(7)};
    Error err = td.UnmarshalText(c.in);
    if (c.want) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(td.d, *c.want) << c.in;
    } else {
      EXPECT_TRUE(err) << c.in;
      EXPECT_EQ(td.d, seconds(7)) << c.in << ": unchanged on error";
    }
  }
}

// The names listed in HOLLIN_RECORD become the JSON keys, in the listed order.
struct RelayEndpoint {
  TextDuration BindLifetime;
  TextDuration SteadyStateLifetime;
  HOLLIN_RECORD(RelayEndpoint, "cvtime_test.RelayEndpoint", HOLLIN_FIELD(BindLifetime),
                HOLLIN_FIELD(SteadyStateLifetime))
  bool operator==(const RelayEndpoint&) const = default;
};

TEST(TextDurationTest, JSON) {
  RelayEndpoint e{TextDuration{seconds(30)}, TextDuration{minutes(5)}};
  const std::string text = *json::Marshal(e);
  EXPECT_EQ(text, R"({"BindLifetime":"30s","SteadyStateLifetime":"5m0s"})");
  EXPECT_EQ(*json::Unmarshal<RelayEndpoint>(text), e);
  EXPECT_TRUE(json::Unmarshal<RelayEndpoint>(R"({"BindLifetime":"5x"})").err());
  // Durations travel as JSON strings, so a bare number is refused like a malformed string.
  EXPECT_TRUE(json::Unmarshal<RelayEndpoint>(R"({"BindLifetime":30})").err());
}

}  // namespace
}  // namespace hollin::cvtime
