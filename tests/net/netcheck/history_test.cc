#include "net/netcheck/history.h"

#include <gtest/gtest.h>

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time::Unix(1700000000, 0);

std::shared_ptr<Report> R(RegionLatency rl) {
  auto r = std::make_shared<Report>();
  r->RegionLatency = std::move(rl);
  return r;
}

// Runs a report finished at now (started 5 s before) and returns its home region.
int Add(reportHistory& h, RegionLatency rl, Time now, const vellcfg::DERPMap* dm = nullptr,
        GetLastDERPActivityFunc act = nullptr) {
  auto r = R(std::move(rl));
  h.addReportHistoryAndSetPreferredDERP(now.Add(-5s), r, dm, now, act);
  return r->PreferredDERP;
}

TEST(History, Hysteresis) {
  struct Case {
    const char* name;
    Duration old, best;
    int want;  // 1: the old home stays, 2: the new one wins
  } cases[] = {
      {"30 vs 21 keeps", 30ms, 21ms, 1},  {"30 vs 19 switches", 30ms, 19ms, 2},
      {"100 vs 66 switches", 100ms, 66ms, 2}, {"100 vs 67 keeps", 100ms, 67ms, 1},
      {"25 vs 16 keeps (gap 9 ms)", 25ms, 16ms, 1},
  };
  for (const auto& c : cases) {
    reportHistory h;
    // The first report has no hysteresis: region 1 is home.
    ASSERT_EQ(Add(h, {{1, c.old}, {2, c.old + 50ms}}, kT0), 1) << c.name;
    // 400 s later the first report has left the window.
    EXPECT_EQ(Add(h, {{1, c.old}, {2, c.best}}, kT0.Add(400s)), c.want) << c.name;
  }
}

TEST(History, ScoreActivityAndKeep) {
  vellcfg::DERPMap dm;
  dm.HomeParams.emplace();
  dm.HomeParams->RegionScore[vellcfg::DERPRegionID(1)] = 2.0;
  {
    reportHistory h;
    EXPECT_EQ(Add(h, {{1, 20ms}, {2, 30ms}}, kT0, &dm), 2);  // 20 ms scored to 40
  }
  Time lastFrame;
  auto act = [&](int region) { return region == 1 ? lastFrame : Time(); };
  struct Case {
    const char* name;
    Duration sinceFrame;  // before the second report
    RegionLatency second;
    int want;
  } cases[] = {
      {"unmeasured but active keeps", 5s, {{2, 10ms}}, 1},
      {"unmeasured and silent switches", 60s, {{2, 10ms}}, 2},
      {"nothing measured, traffic 100 s ago", 100s, {}, 1},
      {"nothing measured, silent 130 s", 130s, {}, 0},
  };
  for (const auto& c : cases) {
    reportHistory h;
    ASSERT_EQ(Add(h, {{1, 50ms}}, kT0), 1);
    Time now = kT0.Add(400s);
    lastFrame = now.Add(-c.sinceFrame);
    EXPECT_EQ(Add(h, c.second, now, nullptr, act), c.want) << c.name;
  }
}

TEST(History, Force) {
  reportHistory h;
  h.ForcePreferredDERP = 7;
  EXPECT_EQ(Add(h, {{1, 10ms}}, kT0), 1);  // no latency, no activity: ignored
  EXPECT_EQ(Add(h, {{1, 10ms}, {7, 900ms}}, kT0.Add(10s)), 7);
  h.ForcePreferredDERP = 0;
  EXPECT_EQ(Add(h, {{1, 10ms}, {7, 900ms}}, kT0.Add(20s)), 1);
}

TEST(History, WindowAndRecentLatency) {
  reportHistory h;
  EXPECT_TRUE(h.RecentRegionLatency().empty());
  ASSERT_EQ(Add(h, {{1, 10ms}, {2, 40ms}}, kT0), 1);
  // Three minutes on, region 1 is slow but competes with its old value.
  EXPECT_EQ(Add(h, {{1, 90ms}, {2, 40ms}}, kT0.Add(180s)), 1);
  EXPECT_EQ(h.RecentRegionLatency(), (RegionLatency{{1, 10ms}, {2, 40ms}}));
  EXPECT_EQ(h.last->Now, kT0.Add(180s).UTC());
  // 306 s after the first report it is gone.
  EXPECT_EQ(Add(h, {{1, 90ms}, {2, 40ms}}, kT0.Add(306s)), 2);
  EXPECT_EQ(h.RecentRegionLatency(), (RegionLatency{{1, 90ms}, {2, 40ms}}));
}

}  // namespace
}  // namespace hollin::netcheck
