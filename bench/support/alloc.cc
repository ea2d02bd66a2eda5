/*
 * Replaces the global operator new and delete so that heap use can be counted in relaxed atomics
 * shared by all threads. Each new adds to the allocation count whether or not tracking is on.
 * While it is on, new and delete also pass the block's usable size to Account, which moves the
 * live figure and raises the peak.
 */
#include "support/alloc.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> gAllocs{0};
std::atomic<bool> gTrack{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void Account(int64_t delta) {
  const int64_t now = gLive.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once now is stored or another thread has
  // recorded a figure at least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

namespace hollin::benchsupport {

int64_t Allocations() { return gAllocs.load(std::memory_order_relaxed); }
void TrackHeap(bool on) { gTrack.store(on, std::memory_order_relaxed); }
int64_t LiveBytes() { return gLive.load(std::memory_order_relaxed); }
int64_t PeakBytes() { return gPeak.load(std::memory_order_relaxed); }
void ResetPeak() { gPeak.store(gLive.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace hollin::benchsupport

// Out of line, so the compiler never pairs an inlined free with a new it cannot see through.
[[gnu::noinline]] void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (gTrack.load(std::memory_order_relaxed)) Account(int64_t(malloc_usable_size(p)));
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (gTrack.load(std::memory_order_relaxed)) Account(-int64_t(malloc_usable_size(p)));
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { operator delete(p); }
