// Snapshot comparison must not walk the items, and the PolicyFor fast path is one atomic load.
#include <benchmark/benchmark.h>

#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/setting/snapshot.h"

using namespace hollin;

static void BM_EqualItems(benchmark::State& state) {
  setting::ItemMap m;
  for (int64_t i = 0; i < state.range(0); ++i) {
    m.emplace("key" + std::to_string(i), setting::RawItemWith(uint64_t(i), {}, nullptr));
  }
  // Two snapshots of the same map hold equal items, the case where a walk would have to visit them
  // all. Times that match for 10 and 1000 items show that there is none.
  auto a = setting::NewSnapshot(&m), b = setting::NewSnapshot(&m);
  for (auto _ : state) benchmark::DoNotOptimize(setting::EqualItems(a.get(), b.get()));
}
BENCHMARK(BM_EqualItems)->Arg(10)->Arg(1000);

static void BM_PolicyForFastPath(benchmark::State& state) {
  // Obtained before the loop and closed after it, so the timed calls ask for a policy that is
  // already open.
  auto p = rsop::PolicyFor(setting::PolicyScope::Device());
  for (auto _ : state) benchmark::DoNotOptimize(rsop::PolicyFor(setting::PolicyScope::Device()));
  (*p)->Close();
}
BENCHMARK(BM_PolicyForFastPath);

BENCHMARK_MAIN();
