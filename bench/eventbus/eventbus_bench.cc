// Event bus costs against a bare channel rendezvous measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/record.h"
#include "base/signal.h"
#include "base/task.h"
#include "util/eventbus/eventbus.h"

namespace hollin::eventbus {
namespace {

// Times event delivery through a bus to channel and callback subscribers, next to a bare
// two-channel round trip. The delivery benchmarks subscribe before they publish and close their
// bus at the end. Two of them wait for each event before publishing the next, while the bulk ones
// publish many and then wait for a total or for the last sequence number.
struct Ev {
  int64_t Seq = 0;
  HOLLIN_RECORD(Ev, "bench.Ev", HOLLIN_FIELD(Seq))
};
// Nothing here subscribes to this type, so ShouldPublish is timed with nobody listening.
struct Unwatched {
  int64_t Seq = 0;
  HOLLIN_RECORD(Unwatched, "bench.Unwatched", HOLLIN_FIELD(Seq))
};

// One value to a peer task and one back over rendezvous channels.
void BM_ChanRoundTrip(benchmark::State& state) {
  Chan<int> ping, pong;
  Signal done;
  Go("pong", [ping, pong, done]() mutable {
    while (auto v = ping.Recv()) pong.Send(*v);
    done.Close();
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  // Closing ping makes the peer's Recv come back empty, which ends its loop and closes done.
  // Waiting on done first would hang, as the peer would still be blocked in Recv.
  ping.Close();
  done.Wait();
}
// Wall time is used because part of each round trip runs on another thread, which the calling
// thread's CPU time would miss.
BENCHMARK(BM_ChanRoundTrip)->UseRealTime();

// Publish, and wait until the subscriber has the event.
void BM_PublishToChannel(benchmark::State& state) {
  Bus bus = New();
  Client pc = bus.Client("pub");
  Client sc = bus.Client("sub");
  auto sub = Subscribe<Ev>(sc);
  auto pub = Publish<Ev>(pc);
  int64_t i = 0;
  for (auto _ : state) {
    pub.Publish(Ev{i++});
    benchmark::DoNotOptimize(sub.Events().Recv());
  }
  bus.Close();
}
BENCHMARK(BM_PublishToChannel)->UseRealTime();

void BM_PublishToCallback(benchmark::State& state) {
  Bus bus = New();
  Client pc = bus.Client("pub");
  Client sc = bus.Client("sub");
  Chan<int64_t> got;
  // The callback hands the sequence number back over got, so an iteration covers publish, callback
  // and the return to this thread.
  auto sub = SubscribeFunc<Ev>(sc, [got](const Ev& e) { got.Send(e.Seq); });
  auto pub = Publish<Ev>(pc);
  int64_t i = 0;
  for (auto _ : state) {
    pub.Publish(Ev{i++});
    benchmark::DoNotOptimize(got.Recv());
  }
  bus.Close();
}
BENCHMARK(BM_PublishToCallback)->UseRealTime();

// Events per second to n callback clients; also counts pool threads made during the run.
void BM_Throughput(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kBatch = 1000;
  Bus bus = New();
  Client pc = bus.Client("pub");
  auto pub = Publish<Ev>(pc);
  std::atomic<int64_t> received{0};
  std::vector<SubscriberFunc<Ev>> subs;
  for (int c = 0; c < clients; ++c) {
    subs.push_back(SubscribeFunc<Ev>(bus.Client("sub"), [&received](const Ev&) {
      received.fetch_add(1, std::memory_order_relaxed);
    }));
  }
  // Taken after the subscriptions are made, so threads created before this point are not counted.
  const uint64_t created = GetTaskPoolStats().created;
  int64_t want = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pub.Publish(Ev{i});
    // received is never reset, so the target is cumulative: with 5 clients it is 5000 after the
    // first batch and 10000 after the second.
    want += int64_t{kBatch} * clients;
    while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  }
  // Counts published events, not deliveries: 5 clients still give 1000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["pool_threads_created"] =
      static_cast<double>(GetTaskPoolStats().created - created);
  bus.Close();
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(5)->UseRealTime();

// 100,000 events through one callback client: the pool's created count must stay flat.
void BM_PoolStaysFlat(benchmark::State& state) {
  for (auto _ : state) {
    Bus bus = New();
    Client pc = bus.Client("pub");
    auto pub = Publish<Ev>(pc);
    Chan<int> last;
    auto sub = SubscribeFunc<Ev>(bus.Client("sub"), [last](const Ev& e) {
      // Sequence numbers run from 0 to 99999, so only the final event signals.
      if (e.Seq == 99999) last.Send(1);
    });
    const uint64_t before = GetTaskPoolStats().created;
    for (int i = 0; i < 100000; ++i) pub.Publish(Ev{i});
    last.Recv();
    state.counters["pool_threads_created"] =
        static_cast<double>(GetTaskPoolStats().created - before);
    bus.Close();
  }
}
// One iteration already publishes 100,000 events, and its time includes building and closing the
// bus.
BENCHMARK(BM_PoolStaysFlat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ShouldPublishNoSubscribers(benchmark::State& state) {
  Bus bus = New();
  Client pc = bus.Client("pub");
  auto pub = Publish<Unwatched>(pc);
  for (auto _ : state) benchmark::DoNotOptimize(pub.ShouldPublish());
  bus.Close();
}
BENCHMARK(BM_ShouldPublishNoSubscribers);

}  // namespace
}  // namespace hollin::eventbus

BENCHMARK_MAIN();
