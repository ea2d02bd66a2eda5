// Foundation helpers on hot paths: execution-queue hand-off, token-bucket Allow, and the sharded
// counter against one shared atomic under 8 writer threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "base/context.h"
#include "base/signal.h"
#include "cvtime/mono/mono.h"
#include "cvtime/rate/rate.h"
#include "syncs/syncs.h"
#include "util/execqueue/execqueue.h"

namespace hollin {
namespace {

// Adds to a queue whose worker stays busy: the cost of Add plus running a trivial function,
// per function, when work keeps arriving.
void BM_ExecQueueAddBusy(benchmark::State& state) {
  execqueue::ExecQueue q;
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    q.Add([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
  }
  (void)q.Wait(Background());
  state.SetItemsProcessed(ran.load());
}
BENCHMARK(BM_ExecQueueAddBusy);

// Add, then wait for the function to have run: the queue idles between iterations, so every Add
// starts a worker task (a pool thread hand-off) and the latency is the full round trip.
void BM_ExecQueueRoundTrip(benchmark::State& state) {
  execqueue::ExecQueue q;
  for (auto _ : state) {
    Signal done;
    q.Add([done]() mutable { done.Close(); });
    done.Wait();
  }
  (void)q.Wait(Background());
}
BENCHMARK(BM_ExecQueueRoundTrip)->UseRealTime();

// What Allow pays for its clock reading.
void BM_MonoNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mono::Now());
}
BENCHMARK(BM_MonoNow);

void BM_LimiterAllow(benchmark::State& state) {
  static rate::Limiter* lim = nullptr;
  if (state.thread_index() == 0) lim = new rate::Limiter(1e6, 1e6);
  int64_t granted = 0;
  for (auto _ : state) granted += lim->Allow() ? 1 : 0;
  benchmark::DoNotOptimize(granted);
  if (state.thread_index() == 0) {
    delete lim;
    lim = nullptr;
  }
}
BENCHMARK(BM_LimiterAllow)->Threads(1)->Threads(8)->UseRealTime();

syncs::ShardedInt* sharded = nullptr;
std::atomic<int64_t> shared{0};

void BM_ShardedIntAdd(benchmark::State& state) {
  if (state.thread_index() == 0) sharded = new syncs::ShardedInt();
  for (auto _ : state) sharded->Add(1);
  if (state.thread_index() == 0) {
    benchmark::DoNotOptimize(sharded->Value());
    delete sharded;
    sharded = nullptr;
  }
}
BENCHMARK(BM_ShardedIntAdd)->Threads(1)->Threads(8)->UseRealTime();

// The alternative: one atomic counter that every writer's cache line fights over.
void BM_SharedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomicAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
