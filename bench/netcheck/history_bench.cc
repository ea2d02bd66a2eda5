// RecentRegionLatency over a full history: 60 reports of 30 regions each.
#include <benchmark/benchmark.h>

#include "net/netcheck/history.h"

namespace hollin::netcheck {
namespace {

// Fills a reportHistory with 60 reports five seconds apart, the last 295 s after the first, then
// times RecentRegionLatency on it. Latencies run from 10 to 99 ms; region 1 of the first report
// gets 17. The timed loop adds nothing.
void BM_RecentRegionLatency(benchmark::State& state) {
  reportHistory h;
  Time t0 = Time::Unix(1700000000, 0);
  for (int i = 0; i < 60; i++) {
    auto r = std::make_shared<Report>();
    for (int region = 1; region <= 30; region++) {
      r->RegionLatency[region] = std::chrono::milliseconds(10 + (region * 7 + i * 3) % 90);
    }
    Time now = t0.Add(std::chrono::seconds(5 * i));
    h.addReportHistoryAndSetPreferredDERP(now.Add(-std::chrono::seconds(5)), r, nullptr, now, nullptr);
  }
  for (auto _ : state) benchmark::DoNotOptimize(h.RecentRegionLatency());
}
BENCHMARK(BM_RecentRegionLatency);

}  // namespace
}  // namespace hollin::netcheck
