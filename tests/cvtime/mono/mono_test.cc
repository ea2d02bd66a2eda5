/*
 * Tests for the monotonic time type: order and arithmetic, the estimated wall time, the JSON and
 * text forms, and atomic access from several tasks. Real readings start at kBase while zero means
 * unset, and several checks rely on that gap to tell the two apart.
 */
#include "cvtime/mono/mono.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/json/json.h"
#include "base/task.h"

namespace hollin::mono {
namespace {

// 2^55 ns is roughly 417 days, far from zero, so a value between zero and kBase can't be a genuine
// reading.
constexpr int64_t kBase = int64_t(1) << 55;

TEST(MonoTest, NowIsLargeAndMonotonic) {
  Time prev = Now();
  EXPECT_GE(prev.Nanos(), kBase);
  for (int i = 0; i < 1000; ++i) {
    Time t = Now();
    ASSERT_FALSE(t.IsZero());
    // Two readings in a row may be equal, so the test asks for not before rather than after.
    ASSERT_FALSE(t.Before(prev));
    prev = t;
  }
  EXPECT_GE(Since(prev), Duration(0));
}

TEST(MonoTest, Arithmetic) {
  Time t(kBase + 100);
  EXPECT_EQ(t.Add(Duration(50)), Time(kBase + 150));
  EXPECT_EQ(t.Add(Duration(50)).Sub(t), Duration(50));
  EXPECT_EQ(t.Sub(t.Add(Duration(50))), Duration(-50));
  EXPECT_TRUE(t.Before(t.Add(Duration(1))));
  EXPECT_TRUE(t.After(t.Add(Duration(-1))));
  EXPECT_FALSE(t.Before(t));
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(t.IsZero());
}

TEST(MonoTest, WallTimeAndJSON) {
  EXPECT_TRUE(Time().WallTime().IsZero());
  EXPECT_EQ(*json::Marshal(Time()), R"("0001-01-01T00:00:00Z")");

  // The two readings bracket t. StripMono leaves only their wall parts, because wall has no
  // monotonic part to compare with.
  const hollin::Time before = RealClock::Get().Now();
  const Time t = Now();
  const hollin::Time after = RealClock::Get().Now();
  const hollin::Time wall = t.WallTime();
  EXPECT_FALSE(wall.HasMono());
  // Within the reading's window, give or take the wall clock's drift since the base was taken.
  EXPECT_LT(before.StripMono().Sub(wall), seconds(1));
  EXPECT_LT(wall.Sub(after.StripMono()), seconds(1));

  const std::string text = *json::Marshal(t);
  Time back;
  ASSERT_FALSE(json::Unmarshal(text, back)) << text;
  EXPECT_EQ(back, t);  // the base is one: a value written and read in one process round-trips

  // z starts out non-zero, which shows that null resets the value instead of leaving it alone.
  Time z(kBase);
  ASSERT_FALSE(json::Unmarshal("null", z));
  EXPECT_TRUE(z.IsZero());
  Time z2(kBase);
  ASSERT_FALSE(json::Unmarshal(R"("0001-01-01T00:00:00Z")", z2));
  EXPECT_TRUE(z2.IsZero());
  EXPECT_TRUE(json::Unmarshal(R"("yesterday")", z2));
  EXPECT_TRUE(json::Unmarshal("12", z2));
}

TEST(MonoTest, String) {
  const Time t = Now();
  const std::string s = t.String();
  const std::string prefix = "mono.Time(ns=" + std::to_string(t.Nanos()) + ", estimated wall=";
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  EXPECT_EQ(s.back(), ')');
  // The wall part is the time's %v text, without the monotonic suffix.
  EXPECT_EQ(s.substr(prefix.size(), s.size() - prefix.size() - 1), t.WallTime().String());
  EXPECT_EQ(s.find("m=+"), std::string::npos);
  EXPECT_EQ(Time().String().substr(0, 18), "mono.Time(ns=0, es");
}

TEST(MonoTest, AtomicStamps) {
  Time stamp;
  WaitGroup wg;
  for (int w = 0; w < 4; ++w) {
    wg.Go("stamper", [&] {
      for (int i = 0; i < 1000; ++i) stamp.StoreAtomic(Now());
    });
  }
  // A load may see the initial zero or one whole stamp. A non-zero value below kBase would be a
  // mix of halves from different stores.
  int torn = 0;
  for (int i = 0; i < 1000; ++i) {
    Time seen = stamp.LoadAtomic();
    if (!seen.IsZero() && seen.Nanos() < kBase) ++torn;
  }
  // After Wait all 4,000 stores are done, so the final load can't see zero.
  wg.Wait();
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(stamp.LoadAtomic().IsZero());
}

}  // namespace
}  // namespace hollin::mono
