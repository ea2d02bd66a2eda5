// The lock watchdog on a fake clock.
#include <gtest/gtest.h>

#include "base/eventually.h"

#include <chrono>
#include <functional>
#include <thread>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"

namespace hollin::ipnlocal {
namespace {

using namespace std::chrono_literals;
using TA = LocalBackendTestAccess;


TEST(Watchdog, QuickCheckDisarms) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  t->fakeClock->Advance(2s);  // a second of its own
  {
    DeadlockCheck c = t->b->CheckDeadlocks();
  }
  t->fakeClock->Advance(10s);
  EXPECT_EQ(t->engine->probes.load(), 0);
  EXPECT_EQ(TA::checksInFlight(*t->b), 0);
}

TEST(Watchdog, OverlappingChecksProbeOnce) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  t->fakeClock->Advance(2s);
  DeadlockCheck c1 = t->b->CheckDeadlocks();
  DeadlockCheck c2 = t->b->CheckDeadlocks();
  t->fakeClock->Advance(3s);
  c1.Done();
  t->fakeClock->Advance(3s);
  EXPECT_TRUE(Eventually([&] { return t->engine->probes.load() == 1; }));
  // The probe finished quickly, so the report timer never fires.
  TA::waitProbeIdle(*t->b);
  t->fakeClock->Advance(60s);
  c2.Done();
  EXPECT_EQ(t->engine->probes.load(), 1);
  EXPECT_FALSE(t->logs.Has("watchdog timeout"));
}

TEST(Watchdog, OneArmingPerSecond) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  t->fakeClock->Advance(2s);
  { DeadlockCheck c = t->b->CheckDeadlocks(); }
  // A second rise from 0 to 1 in the same clock second does not arm the probe again.
  DeadlockCheck c = t->b->CheckDeadlocks();
  t->fakeClock->Advance(10s);
  EXPECT_EQ(t->engine->probes.load(), 0);
}

TEST(Watchdog, StuckLockIsReportedAndTheNodeGoesOn) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  t->fakeClock->Advance(2s);
  // The check first: holding a probed lock while a check begins would invert the lock order.
  DeadlockCheck c = t->b->CheckDeadlocks();
  t->engine->probeMu.Lock();
  t->fakeClock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return t->engine->probes.load() == 1; }));
  t->fakeClock->Advance(30s);
  EXPECT_TRUE(Eventually([&] { return t->logs.Has("ipnlocal: watchdog timeout"); }));
  EXPECT_TRUE(t->logs.Has("tasks:"));
  // The backend's own lock is free: the node keeps answering.
  EXPECT_EQ(t->b->State(), ipn::State::NoState);
  t->engine->probeMu.Unlock();
  c.Done();
  EXPECT_EQ(t->logs.Count("ipnlocal: watchdog timeout"), 1);
}

TEST(WatchdogDeathTest, UnmatchedEndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto t = ipnlocaltest::newTestBackend();
        TA::doneDeadlockCheck(*t->b);
      },
      "ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
}

}  // namespace
}  // namespace hollin::ipnlocal
