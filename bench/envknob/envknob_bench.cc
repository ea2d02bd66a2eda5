// What reading a knob costs on a hot path, against a lookup of the environment, and what the
// per-format rate limiter adds to a log call.
#include <benchmark/benchmark.h>

#include <atomic>

#include "envknob/envknob.h"
#include "types/logger/logger.h"

namespace hollin {
namespace {

constinit envknob::BoolKnob benchBool("HOLLIN_BENCH_BOOL");
constinit envknob::DurationKnob benchDur("HOLLIN_BENCH_DUR");

void BM_RegisteredBool(benchmark::State& state) {
  envknob::Setenv("HOLLIN_BENCH_BOOL", "1");
  benchBool.Register();
  for (auto _ : state) benchmark::DoNotOptimize(benchBool());
}
BENCHMARK(BM_RegisteredBool)->ThreadRange(1, 8);

void BM_RegisteredDuration(benchmark::State& state) {
  envknob::Setenv("HOLLIN_BENCH_DUR", "1h");
  for (auto _ : state) benchmark::DoNotOptimize(benchDur());
}
BENCHMARK(BM_RegisteredDuration);

void BM_RegisteredString(benchmark::State& state) {
  envknob::Setenv("HOLLIN_BENCH_STR", "derp.example.invalid");
  static const envknob::StringKnob k = envknob::RegisterString("HOLLIN_BENCH_STR");
  for (auto _ : state) benchmark::DoNotOptimize(k());
}
BENCHMARK(BM_RegisteredString);

// The on-demand lookup: lock, getenv, note.
void BM_LookupBool(benchmark::State& state) {
  envknob::Setenv("HOLLIN_BENCH_BOOL", "1");
  for (auto _ : state) benchmark::DoNotOptimize(envknob::Bool("HOLLIN_BENCH_BOOL"));
}
BENCHMARK(BM_LookupBool)->ThreadRange(1, 8);

std::atomic<int64_t> sinkCount{0};

void BM_LogPlain(benchmark::State& state) {
  Logf l([](std::string_view, std::span<const FmtArg>) { sinkCount++; });
  for (auto _ : state) l("peer %d up", 7);
}
BENCHMARK(BM_LogPlain);

// Every call but the first few is dropped: the cost of the lookup and the bucket.
void BM_LogRateLimited(benchmark::State& state) {
  Logf inner([](std::string_view, std::span<const FmtArg>) { sinkCount++; });
  Logf l = logger::RateLimitedFn(inner, std::chrono::minutes(1), 2, 10);
  for (auto _ : state) l("peer %d up", 7);
}
BENCHMARK(BM_LogRateLimited);

void BM_LogRateLimitedExempt(benchmark::State& state) {
  Logf inner([](std::string_view, std::span<const FmtArg>) { sinkCount++; });
  Logf l = logger::RateLimitedFn(inner, std::chrono::minutes(1), 2, 10);
  for (auto _ : state) l("diag: peer %d up", 7);
}
BENCHMARK(BM_LogRateLimitedExempt);

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
