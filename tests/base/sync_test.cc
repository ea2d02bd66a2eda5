#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

namespace hollin {
namespace {

// Starts n threads running fn(i) and joins them.
template <class F>
void RunThreads(int n, F fn) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&fn, i] { fn(i); });
  for (auto& t : ts) t.join();
}

TEST(MutexTest, MutexLockUnlockRelock) {
  Mutex mu;
  MutexLock l(mu);
  bool gotIt = false;
  std::thread([&] {
    if (mu.TryLock()) {
      gotIt = true;
      mu.Unlock();
    }
  }).join();
  EXPECT_FALSE(gotIt);
  l.Unlock();
  std::thread([&] {
    if (mu.TryLock()) {
      gotIt = true;
      mu.Unlock();
    }
  }).join();
  EXPECT_TRUE(gotIt);
  l.Lock();
  mu.AssertHeld();
}

TEST(MutexDeathTest, AssertHeldCatchesMissingLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "does not hold");
  // Held by another thread is not held by this one.
  EXPECT_DEATH(
      {
        mu.Lock();
        std::thread([&] { mu.AssertHeld(); }).join();
        mu.Unlock();
      },
      "does not hold");
}

TEST(CondVarTest, HandsOverAndKeepsOwnership) {
  Mutex mu;
  CondVar cv;
  int stage = 0;
  std::thread waiter([&] {
    MutexLock l(mu);
    while (stage == 0) cv.Wait(l);
    // The wait gave the lock back to this thread, and AssertHeld must know it.
    mu.AssertHeld();
    stage = 2;
    cv.Broadcast();
  });
  {
    MutexLock l(mu);
    stage = 1;
    cv.Signal();
    while (stage != 2) cv.Wait(l);
    mu.AssertHeld();
  }
  waiter.join();
  EXPECT_EQ(stage, 2);
}

TEST(CondVarTest, WaitForTimesOut) {
  Mutex mu;
  CondVar cv;
  MutexLock l(mu);
  EXPECT_FALSE(cv.WaitFor(l, milliseconds(5)));
  EXPECT_FALSE(cv.WaitUntil(l, std::chrono::steady_clock::now() - seconds(1)));
  mu.AssertHeld();
}

TEST(RWMutexTest, ReadersShareWritersExclude) {
  RWMutex mu;
  {
    ReaderLock r(mu);
    bool reader = false, writer = false;
    std::thread([&] {
      if (mu.TryRLock()) {
        reader = true;
        mu.RUnlock();
      }
      if (mu.TryLock()) {
        writer = true;
        mu.Unlock();
      }
    }).join();
    EXPECT_TRUE(reader);
    EXPECT_FALSE(writer);
  }
  {
    WriterLock w(mu);
    bool reader = false;
    std::thread([&] {
      if (mu.TryRLock()) {
        reader = true;
        mu.RUnlock();
      }
    }).join();
    EXPECT_FALSE(reader);
  }
  bool free = false;
  if (mu.TryLock()) {
    free = true;
    mu.Unlock();
  }
  EXPECT_TRUE(free);
}

// More threads than stripes, so some readers share one; plain fields, so a reader let in beside a
// writer sees a torn pair (and the thread sanitizer a race).
TEST(StripedRWMutexTest, WritersExcludeReaders) {
  StripedRWMutex mu;
  int a = 0, b = 0;
  std::atomic<int> writersLeft{2};
  std::atomic<int> torn{0};
  RunThreads(20, [&](int i) {
    if (i < 2) {
      for (int n = 1; n <= 2000; n++) {
        WriterLock w(mu);
        EXPECT_TRUE(mu.Held());
        a = b = a + 1;
      }
      writersLeft--;
      return;
    }
    while (writersLeft.load() > 0) {
      ReaderLock r(mu);
      if (a != b) torn++;
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 4000);
  EXPECT_FALSE(mu.Held());
  {
    ReaderLock r(mu);
    EXPECT_TRUE(mu.Held());
  }
  EXPECT_FALSE(mu.Held());
}

TEST(OnceTest, RunsOnceForConcurrentCallers) {
  Once once;
  std::atomic<int> runs{0};
  int value = 0;  // plain: callers must see it through Do's ordering
  std::vector<int> seen(16);
  RunThreads(16, [&](int i) {
    once.Do([&] {
      ++runs;
      std::this_thread::sleep_for(milliseconds(20));  // keep the others waiting inside Do
      value = 42;
    });
    seen[i] = value;
  });
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
  EXPECT_TRUE(once.Done());
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceTest, ThrowingFunctionDoesNotCount) {
  Once once;
  EXPECT_THROW(once.Do([] { throw 1; }), int);
  EXPECT_FALSE(once.Done());
  int runs = 0;
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceValueTest, EveryCallerGetsTheOneValue) {
  std::atomic<int> runs{0};
  OnceValue<std::vector<int>> v([&] {
    ++runs;
    std::this_thread::sleep_for(milliseconds(10));
    return std::vector<int>{1, 2, 3};
  });
  EXPECT_FALSE(v.Done());
  std::vector<const std::vector<int>*> got(8);
  RunThreads(8, [&](int i) { got[i] = &v.Get(); });
  EXPECT_EQ(runs.load(), 1);
  for (auto* p : got) {
    EXPECT_EQ(p, got[0]);
    EXPECT_EQ(*p, (std::vector<int>{1, 2, 3}));
  }

  // The call-site form: the first function wins, later ones never run.
  OnceValue<int> w;
  EXPECT_EQ(w.Get([] { return 7; }), 7);
  EXPECT_EQ(w.Get([]() -> int { ADD_FAILURE() << "ran twice"; return 8; }), 7);
}

TEST(OnceResultTest, FailureStaysFailed) {
  const Error boom = NewError("start: boom");
  int runs = 0;
  OnceResult<int> r([&]() -> Result<int> {
    ++runs;
    return boom;
  });
  for (int i = 0; i < 3; ++i) {
    const Result<int>& got = r.Get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err(), boom);
  }
  EXPECT_EQ(runs, 1);

  OnceResult<int> ok;
  EXPECT_EQ(*ok.Get([]() -> Result<int> { return 5; }), 5);

  OnceResult<void> start;
  std::vector<Error> errs(8);
  std::atomic<int> starts{0};
  RunThreads(8, [&](int i) {
    errs[i] = start.Get([&] {
      ++starts;
      return boom;
    });
  });
  EXPECT_EQ(starts.load(), 1);
  for (const Error& e : errs) EXPECT_EQ(e, boom);
}

TEST(SemaphoreTest, TryAndTimeout) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.AcquireFor(milliseconds(1)));
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_FALSE(sem.AcquireFor(milliseconds(5)));
  EXPECT_FALSE(sem.AcquireUntil(std::chrono::steady_clock::now() - seconds(1)));
  EXPECT_EQ(sem.Available(), 0);
  sem.Release();
  EXPECT_EQ(sem.Available(), 1);
  EXPECT_TRUE(sem.TryAcquire());
  sem.Release();
  sem.Release();
  EXPECT_EQ(sem.Available(), 2);
}

TEST(SemaphoreTest, ReleaseWakesBlockedAcquirers) {
  Semaphore sem(1);
  sem.Acquire();
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      sem.Acquire();
      ++done;
      sem.Release();
    });
  }
  sem.Release();
  // A waiter with no deadline to speak of still gets its unit.
  EXPECT_TRUE(sem.AcquireFor(Duration::max()));
  sem.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(sem.Available(), 1);
}

TEST(SemaphoreDeathTest, ReleaseWithoutAcquire) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Semaphore sem(1);
  EXPECT_DEATH(sem.Release(), "without a matching Acquire");
}

TEST(AtomicValueTest, Operations) {
  AtomicValue<int64_t> v;
  EXPECT_EQ(v.Load(), 0);
  EXPECT_EQ(v.Add(5), 5);
  EXPECT_EQ(v.Add(-2), 3);
  EXPECT_EQ(v.Swap(10), 3);
  EXPECT_FALSE(v.CompareAndSwap(3, 4));
  EXPECT_TRUE(v.CompareAndSwap(10, 11));
  EXPECT_EQ(v.Load(), 11);
  RunThreads(8, [&](int) {
    for (int i = 0; i < 1000; ++i) v.Add(1);
  });
  EXPECT_EQ(v.Load(), 8011);

  struct Pair {
    int32_t a, b;
  };
  AtomicValue<Pair> p(Pair{1, 2});
  p.Store(Pair{3, 4});
  EXPECT_EQ(p.Load().b, 4);
}

struct Record {
  explicit Record(int64_t s) : seq(s), twice(2 * s) {}
  ~Record() { magic = 0; }
  int64_t seq;
  int64_t twice;
  uint32_t magic = 0xC0FFEE;
};

TEST(AtomicCellTest, StoreSwapCompareAndSwap) {
  AtomicCell<Record> cell;
  EXPECT_EQ(cell.Load(), nullptr);
  EXPECT_FALSE(cell.Read());

  auto r1 = std::make_shared<const Record>(1);
  cell.Store(r1);
  EXPECT_EQ(cell.Load(), r1);
  EXPECT_EQ(cell.Read().get(), r1.get());

  auto r2 = std::make_shared<const Record>(2);
  EXPECT_EQ(cell.Swap(r2), r1);
  EXPECT_EQ(cell.Load(), r2);

  auto r3 = std::make_shared<const Record>(3);
  EXPECT_FALSE(cell.CompareAndSwap(r1, r3));
  EXPECT_EQ(cell.Load(), r2);
  EXPECT_TRUE(cell.CompareAndSwap(r2, r3));
  EXPECT_EQ(cell.Load()->seq, 3);

  AtomicCell<Record> seeded(std::make_shared<const Record>(9));
  EXPECT_EQ(seeded.Read()->seq, 9);
}

TEST(AtomicCellTest, SnapshotOutlivesStore) {
  AtomicCell<Record> cell(std::make_shared<const Record>(1));
  std::weak_ptr<const Record> first = cell.Load();
  {
    auto snap = cell.Read();
    cell.Store(std::make_shared<const Record>(2));
    // The borrowed value stays alive and unchanged while the snapshot lives...
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(snap->seq, 1);
    EXPECT_EQ(snap->magic, 0xC0FFEEu);
    // ...and reads meanwhile on this thread see the new value, not the pinned one.
    EXPECT_EQ(cell.Read()->seq, 2);
    EXPECT_EQ(cell.Load()->seq, 2);
    // Share gives an owning pointer to the borrowed value.
    std::shared_ptr<const Record> kept = snap.Share();
    EXPECT_EQ(kept.get(), snap.get());
    auto moved = std::move(snap);
    EXPECT_EQ(moved->seq, 1);
  }
  EXPECT_EQ(cell.Read()->seq, 2);
  // Once this thread has read the new value, nothing holds the old one.
  EXPECT_TRUE(first.expired());
}

TEST(AtomicCellTest, CachesDoNotKeepValuesOfDeadCells) {
  std::weak_ptr<const Record> firstValue;
  {
    AtomicCell<Record> cell(std::make_shared<const Record>(0));
    firstValue = cell.Load();
    EXPECT_EQ(cell.Read()->seq, 0);  // now cached by this thread
  }
  // Reading many other cells makes the cache sweep out what only it still holds.
  for (int i = 0; i < 1000 && !firstValue.expired(); ++i) {
    AtomicCell<Record> other(std::make_shared<const Record>(i));
    EXPECT_EQ(other.Read()->seq, i);
  }
  EXPECT_TRUE(firstValue.expired());

  // A dead cell's value that two living threads both cached: neither cache holds the sole
  // reference, so each must learn from the cell itself that it is gone, and at its next read of
  // another cell, not only once its table has grown.
  auto five = std::make_shared<const Record>(5);
  std::weak_ptr<const Record> shared = five;  // not read here: this thread's cache stays out
  auto cellOfTwo = std::make_unique<AtomicCell<Record>>(std::move(five));
  std::barrier step(3);
  auto reader = [&] {
    EXPECT_EQ(cellOfTwo->Read()->seq, 5);
    step.arrive_and_wait();  // both have it cached
    step.arrive_and_wait();  // the cell is gone
    AtomicCell<Record> other(std::make_shared<const Record>(1));
    EXPECT_EQ(other.Read()->seq, 1);
    step.arrive_and_wait();  // both have swept
    step.arrive_and_wait();  // checked
  };
  std::thread a(reader), b(reader);
  step.arrive_and_wait();
  cellOfTwo.reset();
  step.arrive_and_wait();
  step.arrive_and_wait();
  EXPECT_TRUE(shared.expired());
  step.arrive_and_wait();
  a.join();
  b.join();

  // A thread's cache is freed with the thread.
  auto value = std::make_shared<const Record>(7);
  std::weak_ptr<const Record> seven = value;
  AtomicCell<Record> cell(std::move(value));
  std::thread([&] { EXPECT_EQ(cell.Read()->seq, 7); }).join();
  cell.Store(std::make_shared<const Record>(8));
  EXPECT_TRUE(seven.expired());
}

TEST(AtomicCellTest, PublishUnderConcurrentReaders) {
  AtomicCell<Record> cell(std::make_shared<const Record>(0));
  constexpr int64_t kLast = 3000;
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      int64_t last = 0;
      while (last < kLast) {
        int64_t seq;
        if (r % 2 == 0) {
          auto snap = cell.Read();
          if (snap->twice != 2 * snap->seq || snap->magic != 0xC0FFEE) bad = true;
          seq = snap->seq;
        } else {
          auto p = cell.Load();
          if (p->twice != 2 * p->seq || p->magic != 0xC0FFEE) bad = true;
          seq = p->seq;
        }
        if (seq < last) bad = true;  // published values never go back
        last = seq;
      }
    });
  }
  std::thread writer([&] {
    for (int64_t i = 1; i <= kLast; ++i) {
      if (i % 3 == 0) {
        auto cur = cell.Load();
        while (!cell.CompareAndSwap(cur, std::make_shared<const Record>(i))) cur = cell.Load();
      } else {
        cell.Store(std::make_shared<const Record>(i));
      }
    }
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(cell.Load()->seq, kLast);
}

}  // namespace
}  // namespace hollin
