// Reading a published immutable record from hot paths: AtomicCell against the alternatives it was
// chosen over, with 1 and 8 reader threads; and the cost of the locks themselves.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace hollin {
namespace {

// The record holds 8 bytes of seq and 120 of padding, 128 in all. Readers touch only seq, so the
// time goes into getting hold of the record rather than reading it.
struct Rec {
  int64_t seq = 0;
  char pad[120] = {};
};

std::shared_ptr<const Rec> NewRec(int64_t seq) {
  auto r = std::make_shared<Rec>();
  r->seq = seq;
  return r;
}

// Replaces the record every 100 µs while a benchmark runs, when asked to.
class Writer {
 public:
  // The thread keeps its own copy of store, but whatever store refers to must outlive the matching
  // Stop. Each Start needs a Stop before the next one, because assigning to a std::thread that is
  // still joinable terminates the program.
  template <class F>
  void Start(F store) {
    // Cleared before the thread exists; a flag left set by the previous Stop would end the new
    // loop at once.
    stop_ = false;
    t_ = std::thread([this, store] {
      for (int64_t i = 1; !stop_.load(std::memory_order_relaxed); ++i) {
        store(NewRec(i));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  // Once this returns no store is running, since it waits for the thread, which may first have to
  // finish its sleep. The joinable test lets it be called without a Start.
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Runs in each reader thread. The writer is static, so the threads share one per candidate type,
// and thread 0 alone starts and stops it. The benchmark library holds the threads together at the
// start and end of the timed loop, so the writer is running for the whole of every reader's loop.
template <class Candidate>
void RunReads(benchmark::State& state, Candidate& c) {
  static Writer writer;
  const bool withWriter = state.range(0) != 0;
  if (withWriter && state.thread_index() == 0) writer.Start([&c](auto r) { c.Store(std::move(r)); });
  for (auto _ : state) {
    c.Read([](const Rec& r) { benchmark::DoNotOptimize(r.seq); });
  }
  if (withWriter && state.thread_index() == 0) writer.Stop();
}

#if defined(__cpp_lib_atomic_shared_ptr)
struct StdAtomicSharedPtr {
  std::atomic<std::shared_ptr<const Rec>> p{NewRec(0)};
  template <class F>
  void Read(F f) {
    // The copy holds its own reference, so a Store during f cannot free the record. Taking and
    // dropping it changes a reference count that all readers share.
    std::shared_ptr<const Rec> r = p.load();
    f(*r);
  }
  void Store(std::shared_ptr<const Rec> r) { p.store(std::move(r)); }
};
void BM_Read_StdAtomicSharedPtr(benchmark::State& state) {
  // Static because each reader thread enters this function and they must all read the same object.
  // It also keeps its last record from one run to the next.
  static StdAtomicSharedPtr c;
  RunReads(state, c);
}
BENCHMARK(BM_Read_StdAtomicSharedPtr)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct StdAtomicLoad {  // the free functions: what a libc++ 15 build would have
  std::shared_ptr<const Rec> p = NewRec(0);
  template <class F>
  void Read(F f) {
    // While Store may run, p must be reached only through the atomic free functions; a plain copy
    // here would be a data race.
    std::shared_ptr<const Rec> r = std::atomic_load(&p);
    f(*r);
  }
  void Store(std::shared_ptr<const Rec> r) { std::atomic_store(&p, std::move(r)); }
};
#pragma GCC diagnostic pop
void BM_Read_StdAtomicLoad(benchmark::State& state) {
  static StdAtomicLoad c;
  RunReads(state, c);
}
BENCHMARK(BM_Read_StdAtomicLoad)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The lock covers only the copy of the pointer. The reader then uses the record through its own
// reference, so a slow f does not hold up Store or other readers.
struct MutexCopy {
  Mutex mu;
  std::shared_ptr<const Rec> p HOLLIN_GUARDED_BY(mu) = NewRec(0);
  template <class F>
  void Read(F f) {
    std::shared_ptr<const Rec> r;
    {
      MutexLock l(mu);
      r = p;
    }
    f(*r);
  }
  void Store(std::shared_ptr<const Rec> r) {
    MutexLock l(mu);
    // The swap leaves the old record in the parameter, which outlives the lock, so if this was the
    // last reference the record is freed after the unlock.
    p.swap(r);
  }
};
void BM_Read_MutexCopy(benchmark::State& state) {
  static MutexCopy c;
  RunReads(state, c);
}
// Arguments 0 (no writer) and 1 (with writer), each with 1 and 8 threads, make four runs.
// Wall-clock time also counts the time a thread spends blocked on the lock.
BENCHMARK(BM_Read_MutexCopy)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// Readers can hold this lock together, yet each one still updates the record's shared reference
// count.
struct RWMutexCopy {
  RWMutex mu;
  std::shared_ptr<const Rec> p HOLLIN_GUARDED_BY(mu) = NewRec(0);
  template <class F>
  void Read(F f) {
    std::shared_ptr<const Rec> r;
    {
      ReaderLock l(mu);
      r = p;
    }
    f(*r);
  }
  void Store(std::shared_ptr<const Rec> r) {
    WriterLock l(mu);
    p.swap(r);
  }
};
void BM_Read_RWMutexCopy(benchmark::State& state) {
  static RWMutexCopy c;
  RunReads(state, c);
}
BENCHMARK(BM_Read_RWMutexCopy)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

struct CellLoad {
  AtomicCell<Rec> cell{NewRec(0)};
  template <class F>
  void Read(F f) {
    std::shared_ptr<const Rec> r = cell.Load();
    f(*r);
  }
  void Store(std::shared_ptr<const Rec> r) { cell.Store(std::move(r)); }
};
void BM_Read_AtomicCellLoad(benchmark::State& state) {
  static CellLoad c;
  RunReads(state, c);
}
BENCHMARK(BM_Read_AtomicCellLoad)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// Same cell as CellLoad, but read through Read(). The result stays in a named local so that it
// lives until f has returned.
struct CellSnapshot {
  AtomicCell<Rec> cell{NewRec(0)};
  template <class F>
  void Read(F f) {
    auto snap = cell.Read();
    f(*snap);
  }
  void Store(std::shared_ptr<const Rec> r) { cell.Store(std::move(r)); }
};
void BM_Read_AtomicCellSnapshot(benchmark::State& state) {
  static CellSnapshot c;
  RunReads(state, c);
}
BENCHMARK(BM_Read_AtomicCellSnapshot)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// ---- locks ----

void BM_MutexLockUnlock(benchmark::State& state) {
  // Static, so that with 8 threads they all contend for one lock and one counter.
  static Mutex mu;
  static int64_t n HOLLIN_GUARDED_BY(mu) = 0;
  for (auto _ : state) {
    MutexLock l(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdMutexLockUnlock(benchmark::State& state) {
  // The same loop over the standard mutex, as the baseline for BM_MutexLockUnlock.
  static std::mutex mu;
  static int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> l(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_OnceDoneDo(benchmark::State& state) {
  // The state left by the first Do carries over to later iterations, threads and runs, so the loop
  // times calls on a Once that has already been used.
  static Once once;
  static int n = 0;
  for (auto _ : state) {
    once.Do([] { ++n; });
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_OnceDoneDo)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
