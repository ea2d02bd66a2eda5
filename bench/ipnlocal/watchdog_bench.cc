// The watchdog's bracket around every backend entry point: one check begun and ended, alone and
// from 15 threads at once.
#include <benchmark/benchmark.h>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"

namespace {

hollin::ipnlocal::LocalBackend* backend() {
  static auto* t = [] {
    hollin::ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    return hollin::ipnlocaltest::newTestBackend(o).release();
  }();
  return t->b.get();
}

void BM_DeadlockCheck(benchmark::State& state) {
  auto* b = backend();
  for (auto _ : state) {
    hollin::ipnlocal::DeadlockCheck c = b->CheckDeadlocks();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DeadlockCheck)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
