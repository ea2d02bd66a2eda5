// The magic socket's receive-path bookkeeping and the snapshot watchers get on every change.
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "health/health.h"
#include "util/eventbus/eventbus.h"

namespace hollin::health {
namespace {

using namespace std::chrono_literals;

struct Node {
  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  Tracker t = NewTracker(bus, &clock);
  ~Node() {
    t = Tracker();
    bus.Close();
  }
};

// One Enter/Exit pair per iteration, each thread on its own record (as the three receive tasks).
void BM_ReceiveFuncStatsEnterExit(benchmark::State& state) {
  static Node* n = new Node;  // shared by the threads, for the process
  ReceiveFuncStats* s = n->t.ReceiveFuncStats(static_cast<ReceiveFunc>(state.thread_index() % 3));
  for (auto _ : state) {
    s->Enter();
    s->Exit();
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) {
    state.counters["sizeof"] = sizeof(ReceiveFuncStats);
  }
}
BENCHMARK(BM_ReceiveFuncStatsEnterExit)->Threads(1)->Threads(3)->UseRealTime();

void BM_CurrentState5(benchmark::State& state) {
  Node n;
  n.t.SetUnhealthy(WarmingUpWarnable());
  n.t.SetUnhealthy(UpdateAvailableWarnable(),
                   {{"current-version", "1.104.4"}, {"available-version", "1.106.0"}});
  n.t.SetUnhealthy(IPForwardingWarnable());
  n.t.SetUnhealthy(LocalLogWarnable(), {{"error", "the network requires logging"}});
  n.t.SetUnhealthy(MagicsockReceiveFuncWarnable(), {{"magicsock-function-name", "ReceiveDERP"}});
  n.clock.Advance(10s);
  if (n.t.CurrentState().Warnings.size() != 5) state.SkipWithError("want 5 warnings");
  for (auto _ : state) benchmark::DoNotOptimize(n.t.CurrentState());
}
BENCHMARK(BM_CurrentState5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::health

BENCHMARK_MAIN();
