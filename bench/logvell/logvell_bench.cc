// The log pipeline: a record through Logger and Filch, the client-metric delta encoder, a metric
// update, and the upload task's cost at 1,000 lines a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "base/clock.h"
#include "logpolicy/logpolicy.h"
#include "logvell/filch/filch.h"
#include "logvell/logvell.h"
#include "util/clientmetric/clientmetric.h"

// Counts heap allocations of the measured threads.
namespace {
thread_local bool gCounting = false;
std::atomic<int64_t> gAllocs{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (gCounting) gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace hollin::logvell {
namespace {

using namespace std::chrono_literals;

struct FilchRig {
  std::string dir;
  std::shared_ptr<filch::Filch> f;
  std::unique_ptr<Logger> lg;
  FakeClock clock;
  FilchRig() {
    char tmpl[] = "/tmp/benchlogvellXXXXXX";
    dir = mkdtemp(tmpl);
    f = std::move(*filch::Filch::New(dir + "/corvaned", {.MaxTotalSize = int64_t{1} << 30}));
    lg = NewLogger({.Clock = &clock, .Stderr = DiscardWriter(), .Buffer = FilchBuffer(f),
                    .FlushDelayFn = [] { return Duration(1h); }});
  }
  ~FilchRig() {
    lg.reset();
    (void)f->Close();
    std::system(("rm -rf " + dir).c_str());
  }
};

// One text record of about 100 bytes, built in the logger's area and appended with one write(2).
void BM_LoggerFilchWrite(benchmark::State& state) {
  // Shared by every thread and run; made before any thread starts writing.
  static FilchRig* rig = new FilchRig;
  const std::string line = "[v1] magicsock: disco: node [abcdef] d:0123456789abcdef now using 192.0.2.1:41641 mtu=1280";
  (void)rig->lg->Write(line);  // warm the thread's scratch
  gCounting = true;
  int64_t before = gAllocs.load();
  for (auto _ : state) (void)rig->lg->Write(line);
  gCounting = false;
  if (state.thread_index() == 0) {
    state.counters["allocs/line"] =
        benchmark::Counter(static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerFilchWrite)->Threads(1)->Threads(8)->UseRealTime();

// 300 metrics, 30 of them changed since the last delta text.
void BM_DeltaEncode300Changed30(benchmark::State& state) {
  static std::vector<clientmetric::Metric*>* ms = [] {
    auto* v = new std::vector<clientmetric::Metric*>;
    for (int i = 0; i < 300; i++) v->push_back(clientmetric::NewCounter("bench_metric_" + std::to_string(i)));
    return v;
  }();
  FakeClock clock;
  ScopedDefaultClock scoped(clock);
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clock.Advance(16s);
    round++;
    for (int i = 0; i < 30; i++) (*ms)[static_cast<size_t>((round * 37 + i * 10) % 300)]->Add(1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(clientmetric::EncodeLogVellMetricsDelta());
  }
}
BENCHMARK(BM_DeltaEncode300Changed30);

void BM_MetricAdd(benchmark::State& state) {
  static clientmetric::Metric* m = clientmetric::NewCounter("bench_add");
  for (auto _ : state) m->Add(1);
}
BENCHMARK(BM_MetricAdd);

// Reported only: CPU of writing 1,000 lines and uploading them, compressed, through the
// always-succeeding transport (one second of traffic at 1,000 lines a second).
void BM_Upload1000LinesCompressed(benchmark::State& state) {
  auto c = std::make_shared<http::Client>();
  c->Transport = logpolicy::detail::NoopPretendSuccessTransport();
  auto buf = NewMemoryBuffer(2000);
  auto lg = NewLogger({.Collection = "bench", .BaseURL = "http://127.0.0.1:9", .HTTPC = c, .Stderr = DiscardWriter(),
                       .Buffer = buf, .CompressLogs = true, .FlushDelayFn = [] { return Duration(1h); }});
  const std::string line = "netcheck: report: udp=true v6=false mapvarydest= portmap= derp=1 derpdist=1v4:12ms";
  for (auto _ : state) {
    int32_t calls = lg->HTTPDoCalls();
    for (int i = 0; i < 1000; i++) (void)lg->Write(line);
    lg->StartFlush();
    while (lg->HTTPDoCalls() == calls) std::this_thread::yield();
  }
  lg->Close();
}
BENCHMARK(BM_Upload1000LinesCompressed)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace hollin::logvell

BENCHMARK_MAIN();
