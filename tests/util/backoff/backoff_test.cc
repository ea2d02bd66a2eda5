#include "util/backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fake clock that reports each timer once it is armed, so a test knows the back-off is waiting
// and for how long.
class ReportingClock final : public Clock {
 public:
  Time Now() override { return fake.Now(); }
  int64_t Mono() override { return fake.Mono(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return fake.AfterFunc(d, std::move(fn));
  }
  Timer NewTimer(Duration d) override {
    Timer t = fake.NewTimer(d);
    armed.Send(d);
    return t;
  }
  Ticker NewTicker(Duration d) override { return fake.NewTicker(d); }

  FakeClock fake;
  Chan<Duration> armed = Chan<Duration>::Unbounded();
};

class BackoffTest : public ::testing::Test {
 protected:
  BackoffTest()
      : bo(NewBackoff("mapRoutine", LineLogf([this](std::string_view l) {
                        MutexLock g(mu);
                        lines.emplace_back(l);
                      }),
                      seconds(30))) {
    bo.Clock = &clk;
  }

  // One failed attempt: returns the delay the back-off waited, after letting it pass.
  Duration Fail(const Context& ctx = Background()) {
    Chan<bool> done(1);
    Go("retry", [&] {
      bo.BackOff(ctx, failure);
      done.Send(true);
    });
    Duration d = *clk.armed.Recv();
    clk.fake.Advance(d);
    done.Recv();
    return d;
  }

  std::vector<std::string> Lines() {
    MutexLock g(mu);
    return lines;
  }

  static void ExpectWithin(Duration d, Duration base) {
    EXPECT_GE(d.count(), base.count() / 2);
    EXPECT_LT(d.count(), base.count() + base.count() / 2);
  }

  ReportingClock clk;
  Mutex mu;
  std::vector<std::string> lines;
  Backoff bo;
  const Error failure = NewError("connection refused");
};

TEST_F(BackoffTest, DelaysGrowWithTheSquareUpToTheCap) {
  for (int n = 1; n <= 60; ++n) {
    SCOPED_TRACE(n);
    Duration base = std::min<Duration>(seconds(30), milliseconds(10) * n * n);
    Duration d = Fail();
    ExpectWithin(d, base);
    if (n == 1) {
      EXPECT_GE(d, milliseconds(5));
      EXPECT_LT(d, milliseconds(15));
    }
    if (n == 2) {
      EXPECT_GE(d, milliseconds(20));
      EXPECT_LT(d, milliseconds(60));
    }
    if (n >= 55) {
      EXPECT_GE(d, seconds(15));
      EXPECT_LT(d, seconds(45));
    }
  }
}

TEST_F(BackoffTest, SuccessStartsOver) {
  for (int n = 0; n < 10; ++n) Fail();
  bo.BackOff(Background(), Error());  // returns at once: no timer
  EXPECT_FALSE(clk.armed.TryRecv().has_value());
  ExpectWithin(Fail(), milliseconds(10));
  Fail();
  bo.Reset();
  ExpectWithin(Fail(), milliseconds(10));
}

TEST_F(BackoffTest, EndedContextDoesNotCount) {
  Fail();  // n = 1
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bo.BackOff(ctx, failure);
  EXPECT_FALSE(clk.armed.TryRecv().has_value());
  ExpectWithin(Fail(), milliseconds(40));  // the second failure, not the third
}

TEST_F(BackoffTest, ContextEndingDuringTheWait) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<bool> done(1);
  Go("retry", [&, ctx = ctx] {
    bo.BackOff(ctx, failure);
    done.Send(true);
  });
  clk.armed.Recv();
  cancel();
  done.Recv();  // without the clock moving
  EXPECT_EQ(clk.fake.PendingTimers(), 0u);
  ExpectWithin(Fail(), milliseconds(40));  // that failure still counted
}

TEST_F(BackoffTest, LogLine) {
  Duration d = Fail();
  std::vector<std::string> got = Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "mapRoutine: [v1] backoff: " +
                        std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) +
                        " msec");

  // Only delays of at least LogLongerThan are logged.
  bo.LogLongerThan = seconds(1);
  Fail();
  EXPECT_EQ(Lines().size(), 1u);
}

TEST(BackoffDefaultsTest, SystemClockAndSmallFirstDelay) {
  Backoff bo = NewBackoff("derp-7", Logf(), seconds(5));
  EXPECT_EQ(bo.Clock, &cvtime::StdClock::Get());
  EXPECT_EQ(bo.LogLongerThan, Duration(0));
  // A real first wait is about 10 ms; only that it returns is checked.
  bo.BackOff(Background(), NewError("x"));
}

}  // namespace
}  // namespace hollin::backoff
