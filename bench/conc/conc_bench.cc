// Costs of the runtime's waiting primitives: channel hand-off between two threads, select, task
// start from the pool, timers and clock readings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"

namespace hollin {
namespace {

using namespace std::chrono_literals;

// One iteration is a round trip: two hand-offs between two threads, each one waking the other.
void BM_ChanPingPong(benchmark::State& state) {
  Chan<int> ping(static_cast<size_t>(state.range(0)));
  Chan<int> pong(static_cast<size_t>(state.range(0)));
  std::thread partner([&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  partner.join();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();

// Baseline for the above: the same round trip with a bare mutex and condition variable per
// direction, i.e. what the OS charges for waking a sleeping thread.
void BM_CondVarPingPong(benchmark::State& state) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    int v = 0;
    bool full = false;
    bool closed = false;
    void Put(int x) {
      std::lock_guard<std::mutex> l(mu);
      v = x;
      full = true;
      cv.notify_one();
    }
    bool Take(int& x) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return full || closed; });
      if (!full) return false;
      full = false;
      x = v;
      return true;
    }
  } ping, pong;
  std::thread partner([&] {
    int v;
    while (ping.Take(v)) pong.Put(v);
  });
  for (auto _ : state) {
    int v = 0;
    ping.Put(1);
    pong.Take(v);
    benchmark::DoNotOptimize(v);
  }
  {
    std::lock_guard<std::mutex> l(ping.mu);
    ping.closed = true;
    ping.cv.notify_one();
  }
  partner.join();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

// A producer streaming into a buffered channel: the consumer rarely has to sleep.
void BM_ChanStream(benchmark::State& state) {
  Chan<int> ch(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    while (ch.Recv()) {
    }
  });
  for (auto _ : state) ch.Send(1);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanStream)->Arg(64)->Arg(1024)->UseRealTime();

// Same-thread TrySend then TryRecv: the lock and queue cost alone.
void BM_ChanUncontended(benchmark::State& state) {
  Chan<int> ch(16);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_ChanUncontended);

// A select with two ready cases: building the cases, shuffling, polling, running the callback.
void BM_SelectTwoReady(benchmark::State& state) {
  Chan<int> a(1), b(1);
  int got = 0;
  for (auto _ : state) {
    a.TrySend(1);
    b.TrySend(2);
    Select({OnRecv(a, [&](std::optional<int> v) { got += *v; }),
            OnRecv(b, [&](std::optional<int> v) { got += *v; })});
  }
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_SelectTwoReady);

// A select that parks (on a channel and a context) and is woken by a partner thread's send.
void BM_SelectPingPong(benchmark::State& state) {
  Chan<int> ping, pong;
  CancelContext cc = WithCancel(Background());
  std::thread partner([&] {
    while (auto v = ping.Recv(cc.ctx)) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    Select({OnRecv(pong), OnDone(cc.ctx)});
  }
  cc.cancel();
  partner.join();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SelectPingPong)->UseRealTime();

// From Go to the task running, with an idle pool thread waiting: the latency of starting a task.
void BM_GoStart(benchmark::State& state) {
  for (auto _ : state) {
    Signal ran;
    Go("bench", [ran]() mutable { ran.Close(); });
    ran.Wait();
  }
}
BENCHMARK(BM_GoStart)->UseRealTime();

// For comparison: a task on a thread of its own.
void BM_GoDedicatedStart(benchmark::State& state) {
  for (auto _ : state) {
    Signal ran;
    GoDedicated("bench", [ran]() mutable { ran.Close(); });
    ran.Wait();
  }
}
BENCHMARK(BM_GoDedicatedStart)->UseRealTime();

void BM_SignalCloseAndWait(benchmark::State& state) {
  for (auto _ : state) {
    Signal s;
    s.Close();
    s.Wait();
  }
}
BENCHMARK(BM_SignalCloseAndWait);

// Re-arming a far timer, as a per-packet keepalive timer does.
void BM_TimerReset(benchmark::State& state) {
  Timer t = RealClock::Get().NewTimer(1h);
  for (auto _ : state) benchmark::DoNotOptimize(t.Reset(1h));
  t.Stop();
}
BENCHMARK(BM_TimerReset);

void BM_TimerCreateStop(benchmark::State& state) {
  for (auto _ : state) {
    Timer t = RealClock::Get().AfterFunc(1h, [] {});
    benchmark::DoNotOptimize(t.Stop());
  }
}
BENCHMARK(BM_TimerCreateStop);

void BM_WithCancel(benchmark::State& state) {
  CancelContext parent = WithCancel(Background());
  for (auto _ : state) {
    CancelContext c = WithCancel(parent.ctx);
    c.cancel();
  }
}
BENCHMARK(BM_WithCancel);

// Clock readings: MonoNanos is what packet paths use.
void BM_MonoNanos(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MonoNanos());
}
BENCHMARK(BM_MonoNanos);

void BM_MonotonicCoarse(benchmark::State& state) {
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_MonotonicCoarse);

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

void BM_RealClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Now());
}
BENCHMARK(BM_RealClockNow);

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
