#include "cvtime/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"

namespace hollin::rate {
namespace {

const mono::Time t0(int64_t(1) << 55);

mono::Time At(Duration d) { return t0.Add(d); }

TEST(LimiterTest, BurstThenSteadyRate) {
  Limiter l = NewLimiter(0.2, 10);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.AllowAt(t0)) << i;
  EXPECT_FALSE(l.AllowAt(t0));
  EXPECT_FALSE(l.AllowAt(At(std::chrono::milliseconds(4999))));
  EXPECT_TRUE(l.AllowAt(At(std::chrono::seconds(5))));
  EXPECT_FALSE(l.AllowAt(At(std::chrono::seconds(5))));
}

TEST(LimiterTest, RefusalsChangeNothing) {
  Limiter l = NewLimiter(0.1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.AllowAt(t0));
  // Asking often while empty does not push the next grant back.
  for (int ms = 1000; ms < 10000; ms += 1000) {
    EXPECT_FALSE(l.AllowAt(At(std::chrono::milliseconds(ms)))) << ms;
  }
  EXPECT_TRUE(l.AllowAt(At(std::chrono::seconds(10))));
  EXPECT_FALSE(l.AllowAt(At(std::chrono::seconds(19))));
  EXPECT_TRUE(l.AllowAt(At(std::chrono::seconds(20))));
  // A long idle gap refills only up to the burst.
  const Duration later = std::chrono::hours(1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.AllowAt(At(later))) << i;
  EXPECT_FALSE(l.AllowAt(At(later)));
}

TEST(LimiterTest, TimeRunningBackwards) {
  Limiter l = NewLimiter(1, 1);
  EXPECT_TRUE(l.AllowAt(At(std::chrono::seconds(100))));
  // Earlier than the last grant: refused, and the clock of the bucket moves back to it ...
  EXPECT_FALSE(l.AllowAt(At(std::chrono::seconds(50))));
  // ... so a token accrues one second after that, not after the later grant.
  EXPECT_TRUE(l.AllowAt(At(std::chrono::seconds(51))));
}

// Dry says only what AllowAt would refuse: never while a token may be there, and not before the
// last grant (time that ran backwards goes the locked way).
TEST(LimiterTest, DryOnlyWhileNoTokenIsDue) {
  Limiter l = NewLimiter(0.5, 2);
  EXPECT_FALSE(l.Dry(t0));
  EXPECT_TRUE(l.AllowAt(t0));
  EXPECT_FALSE(l.Dry(t0));  // one token left
  EXPECT_TRUE(l.AllowAt(t0));
  EXPECT_TRUE(l.Dry(t0));
  EXPECT_TRUE(l.Dry(At(std::chrono::milliseconds(1990))));
  EXPECT_FALSE(l.Dry(At(std::chrono::seconds(2))));
  EXPECT_FALSE(l.Dry(At(std::chrono::seconds(-1))));
  EXPECT_TRUE(l.AllowAt(At(std::chrono::seconds(2))));
  EXPECT_TRUE(l.Dry(At(std::chrono::seconds(3))));
}

TEST(LimiterTest, FirstRequestFindsAFullBucket) {
  Limiter l = NewLimiter(0.0001, 2);
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
}

TEST(LimiterTest, NTokensAtOnceFromAClockNearZero) {
  // Bytes per second with a burst of 1,100: a 1,037-byte grant, then one that does not fit.
  Limiter l = NewLimiter(1000, 1100);
  const mono::Time start(1);
  EXPECT_TRUE(l.AllowN(start, 1037));
  EXPECT_FALSE(l.AllowN(start, 1037));
  EXPECT_FALSE(l.AllowN(start.Add(std::chrono::milliseconds(973)), 1037));
  EXPECT_TRUE(l.AllowN(start.Add(std::chrono::milliseconds(974)), 1037));
  EXPECT_FALSE(NewLimiter(1000, 100).AllowN(start, 101));
}

TEST(LimiterTest, ConcurrentRequestsGrantTheBurstExactly) {
  Limiter l = NewLimiter(0.001, 100);
  std::atomic<int> granted{0};
  WaitGroup wg;
  for (int w = 0; w < 8; ++w) {
    wg.Go("asker", [&] {
      for (int i = 0; i < 50; ++i) {
        if (l.AllowAt(t0)) granted.fetch_add(1);
      }
    });
  }
  wg.Wait();
  EXPECT_EQ(granted.load(), 100);
}

}  // namespace
}  // namespace hollin::rate
