// What the program's replaced operator new counts (link hollin_bench_alloc): every allocation on
// any thread, and the heap's live and peak bytes while tracking is on. Tracking costs a
// malloc_usable_size per call, so it is off unless a benchmark that reports heap turns it on.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace hollin::benchsupport {

int64_t Allocations();

// Live bytes count from the moment tracking starts, so take differences.
void TrackHeap(bool on);
int64_t LiveBytes();
int64_t PeakBytes();
// Starts a new peak at the live figure.
void ResetPeak();

// Reports the allocations per iteration of the timed loop as a counter.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& s, const char* name = "allocs/op")
      : s_(s), name_(name), start_(Allocations()) {}
  ~AllocCounter() {
    s_.counters[name_] =
        benchmark::Counter(double(Allocations() - start_), benchmark::Counter::kAvgIterations);
  }
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

 private:
  benchmark::State& s_;
  const char* name_;
  int64_t start_;
};

// Heap tracking for a scope.
class HeapTracking {
 public:
  HeapTracking() { TrackHeap(true); }
  ~HeapTracking() { TrackHeap(false); }
  HeapTracking(const HeapTracking&) = delete;
  HeapTracking& operator=(const HeapTracking&) = delete;
};

}  // namespace hollin::benchsupport
