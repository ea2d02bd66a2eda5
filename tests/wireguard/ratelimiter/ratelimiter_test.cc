#include "wireguard/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace hollin::ratelimiter {
namespace {

// Waits (bounded, on the real clock) for the cleanup task to reach a state.
template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

netip::Addr V4(uint8_t last) { return netip::AddrFrom4({192, 0, 2, last}); }

TEST(Ratelimiter, Buckets) {
  FakeClock clock;
  Ratelimiter r(clock);
  r.Init();
  const netip::Addr a = V4(1);
  struct Step {
    Duration wait;
    bool allowed;
    int64_t tokensLeft;
  };
  const Step steps[] = {
      {Duration(0), true, 200'000'000},  {Duration(0), true, 150'000'000},
      {Duration(0), true, 100'000'000},  {Duration(0), true, 50'000'000},
      {Duration(0), false, 50'000'000},  // 50 M is not more than the cost
      {milliseconds(50), true, 50'000'000},
      {milliseconds(49), true, 49'000'000},
      {Duration(0), false, 49'000'000},
      {seconds(5), true, 200'000'000},  // capped at the burst of 5
  };
  for (const Step& s : steps) {
    clock.Advance(s.wait);
    EXPECT_EQ(r.Allow(a), s.allowed);
    EXPECT_EQ(r.TokensFor(a), s.tokensLeft);
  }
  EXPECT_TRUE(r.Allow(V4(2))) << "buckets are per address";
  EXPECT_TRUE(r.Allow(netip::AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1})))
      << "a v4-mapped address is another key";
}

TEST(Ratelimiter, IdleBucketDroppedAndTickerStopped) {
  FakeClock clock;
  Ratelimiter r(clock);
  r.Init();
  EXPECT_FALSE(clock.NextTimer().has_value()) << "no ticking while empty";
  ASSERT_TRUE(r.Allow(V4(1)));
  ASSERT_TRUE(Eventually([&] { return clock.NextTimer().has_value(); }));
  clock.Advance(milliseconds(500));
  ASSERT_TRUE(r.Allow(V4(2)));
  clock.Advance(milliseconds(600));  // tick at 1 s: V4(1) is idle 1.0 s only, V4(2) 0.5 s
  clock.Advance(milliseconds(1000));  // tick at 2 s: both idle more than 1 s
  ASSERT_TRUE(Eventually([&] { return !r.TokensFor(V4(1)).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return !r.TokensFor(V4(2)).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return !clock.NextTimer().has_value(); })) << "ticker stopped";
  EXPECT_TRUE(r.Allow(V4(1)));
  EXPECT_EQ(r.TokensFor(V4(1)), 200'000'000) << "treated as new";
  ASSERT_TRUE(Eventually([&] { return clock.NextTimer().has_value(); })) << "woken again";
}

TEST(Ratelimiter, ReinitAndClose) {
  FakeClock clock;
  Ratelimiter r(clock);
  r.Init();
  ASSERT_TRUE(r.Allow(V4(1)));
  r.Init();  // ends the first task, empties the table
  EXPECT_FALSE(r.TokensFor(V4(1)).has_value());
  ASSERT_TRUE(r.Allow(V4(1)));
  ASSERT_TRUE(Eventually([&] { return clock.NextTimer().has_value(); }));
  r.Close();  // waits for the task
  EXPECT_FALSE(clock.NextTimer().has_value());
  EXPECT_TRUE(r.Allow(V4(3))) << "allowing after Close does not crash";
  r.Close();
}

}  // namespace
}  // namespace hollin::ratelimiter

namespace hollin::ratelimiter {
namespace {

// Buckets of different addresses update in parallel with the cleanup; run under ThreadSanitizer.
TEST(Ratelimiter, ConcurrentAllowAndCleanup) {
  FakeClock clock;
  Ratelimiter r(clock);
  r.Init();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) (void)r.Allow(V4(uint8_t(t * 16 + i % 16)));
    });
  }
  for (int i = 0; i < 200; i++) clock.Advance(milliseconds(50));
  stop = true;
  for (std::thread& th : threads) th.join();
  clock.Advance(seconds(3));
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(seconds(1));
    return !r.TokensFor(V4(0)).has_value();
  }));
  r.Close();
}

}  // namespace
}  // namespace hollin::ratelimiter
