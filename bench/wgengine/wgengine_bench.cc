#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "wgengine/opentrack.h"

namespace {
std::atomic<int64_t> allocs{0};
}  // namespace

[[gnu::noinline]] void* operator new(size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace hollin::wgengine {
namespace {

// The inbound hook on an established TCP segment: the path every decrypted packet takes.
void BM_TrackOpenPreFilterInNonSYN(benchmark::State& state) {
  auto t = std::make_shared<openConnTracker>(openTrackDeps{Discard(), nullptr, {}, {}, {}});
  Bytes b(40, 0);
  b[0] = 0x45, b[3] = 40, b[8] = 64, b[9] = 6;
  b[12] = 100, b[15] = 1, b[16] = 100, b[19] = 2;
  b[32] = 0x50, b[33] = 0x10;  // ACK
  packet::Parsed p;
  p.Decode(b);
  const int64_t before = allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(t->trackOpenPreFilterIn(p));
  state.counters["allocs/op"] =
      benchmark::Counter(double(allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrackOpenPreFilterInNonSYN);

}  // namespace
}  // namespace hollin::wgengine

BENCHMARK_MAIN();
