// Labelled-metric updates and Prometheus writing.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/metrics.h"
#include "util/usermetric/usermetric.h"

namespace hollin::metrics {
namespace {

// Add on an existing key: a lock-free lookup and an atomic add.
void BM_MultiLabelMapAdd(benchmark::State& state) {
  static MultiLabelMap<usermetric::DropLabels>* m = [] {
    auto* mm = new MultiLabelMap<usermetric::DropLabels>("counter", "drops");
    mm->Add({"acl"}, 0);
    return mm;
  }();
  const usermetric::DropLabels key{"acl"};
  for (auto _ : state) m->Add(key, 1);
}
BENCHMARK(BM_MultiLabelMapAdd)->Threads(1)->Threads(8)->UseRealTime();

// A registry of 300 metrics (gauges and labelled maps with a few keys each) written as text.
void BM_WriteRegistry300(benchmark::State& state) {
  usermetric::Registry r;
  for (int i = 0; i < 150; ++i) r.NewGauge("gauge_" + std::to_string(i), "a gauge")->Set(i * 1.5);
  for (int i = 0; i < 150; ++i) {
    auto m = usermetric::NewMultiLabelMapWithRegistry<usermetric::DropLabels>(
        r, "counter_" + std::to_string(i), "counter", "a counter");
    for (const char* reason : {"acl", "error", "too_short"}) m->Add({reason}, i);
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    r.WritePrometheus(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteRegistry300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::metrics

BENCHMARK_MAIN();
