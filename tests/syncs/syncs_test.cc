/*
 * Checks the cells, maps, counters and locks of hollin::syncs, first from one task and then under
 * contention. The concurrent tests either go through RunTogether, which holds tasks at a shared
 * gate so that they collide, or start their own tasks in a WaitGroup and join them before reading
 * results. Tasks report through atomics, separate vector slots or the primitive under test, and
 * the expectations on totals run after the join. Calls that must stop the process are wrapped in
 * EXPECT_DEATH, which runs them in a child process and leaves the parent's objects as they were.
 */
#include "syncs/syncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/task.h"

namespace hollin::syncs {
namespace {

// Runs fn(i) on n tasks released together, and waits for them.
void RunTogether(int n, const std::function<void(int)>& fn) {
  Signal start;
  WaitGroup wg;
  for (int i = 0; i < n; ++i) {
    // start and fn are captured by reference, so this function must not return before wg.Wait().
    // The index is copied because the loop goes on changing i.
    wg.Go("syncs_test", [&, i] {
      start.Wait();
      fn(i);
    });
  }
  // Must come before wg.Wait(): until the gate opens no task can finish, and the join would never
  // end.
  start.Close();
  wg.Wait();
}

TEST(AtomicValueTest, EmptyCellAndZeroValues) {
  AtomicValue<std::string> s;
  EXPECT_EQ(s.Load(), "");
  EXPECT_FALSE(s.LoadOk().second);

  // Storing the absent error is a real store, unlike never storing.
  AtomicValue<Error> e;
  EXPECT_FALSE(e.LoadOk().second);
  e.Store(Error());
  auto [err, ok] = e.LoadOk();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);

  AtomicValue<std::string> sw;
  EXPECT_EQ(sw.Swap("a"), "");
  // A Swap counts as a store, so the cell now reports that it holds a value.
  EXPECT_EQ(sw.LoadOk(), (std::pair<std::string, bool>("a", true)));
  EXPECT_EQ(sw.Swap("b"), "a");
  EXPECT_EQ(sw.Load(), "b");
}

TEST(AtomicValueTest, CompareAndSwap) {
  struct Case {
    std::string name;
    bool stored;
    std::string held;
    std::string old;
    bool want;
    std::string after;
  };
  // Every row tries to swap in "x", and after is what the cell must hold then. With y held and old
  // z the swap is refused and y stays; with old y it succeeds and leaves x.
  const std::vector<Case> cases = {
      {"empty cell holds the zero value", false, "", "", true, "x"},
      {"empty cell is not y", false, "", "y", false, ""},
      {"stored zero value", true, "", "", true, "x"},
      {"holds y, old zero", true, "y", "", false, "y"},
      {"holds y, old y", true, "y", "y", true, "x"},
      {"holds y, old z", true, "y", "z", false, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicValue<std::string> v;
    if (c.stored) v.Store(c.held);
    EXPECT_EQ(v.CompareAndSwap(c.old, "x"), c.want);
    EXPECT_EQ(v.Load(), c.after);
  }

  // References compare by identity, not by what they point to.
  auto p1 = std::make_shared<int>(1);
  // Both pointers lead to a 1, so a comparison of the pointed-to values would let the first swap
  // below through.
  auto p2 = std::make_shared<int>(1);
  AtomicValue<std::shared_ptr<int>> ref;
  ref.Store(p1);
  EXPECT_FALSE(ref.CompareAndSwap(p2, nullptr));
  EXPECT_TRUE(ref.CompareAndSwap(p1, p2));
  EXPECT_EQ(ref.Load(), p2);
}

TEST(AtomicValueTest, ConcurrentCompareAndSwapLosesNoUpdate) {
  // Every task increments by CAS until it wins; equal values stored by others in between must
  // not make a CAS of an up-to-date value fail for good or succeed on a stale one.
  AtomicValue<int64_t> n;
  constexpr int kTasks = 8, kEach = 500;
  RunTogether(kTasks, [&](int) {
    for (int i = 0; i < kEach; ++i) {
      for (;;) {
        // The load belongs inside the retry loop: after a refused swap cur may be stale, and
        // trying again with it could fail forever.
        int64_t cur = n.Load();
        if (n.CompareAndSwap(cur, cur + 1)) break;
      }
    }
  });
  // 8 tasks of 500 increments make 4000; an update lost to a race would leave less.
  EXPECT_EQ(n.Load(), kTasks * kEach);
}

TEST(AtomicValueTest, CallbacksAndReadersWhileStoring) {
  AtomicValue<std::function<int()>> hook;
  EXPECT_FALSE(hook.Load());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  WaitGroup wg;
  for (int r = 0; r < 4; ++r) {
    wg.Go("reader", [&] {
      while (!stop.load()) {
        // The reader calls its own copy, so a store that lands between the test of f and the call
        // cannot change what runs.
        std::function<int()> f = hook.Load();
        if (f) {
          const int v = f();
          if (v < 1 || v > 2000) bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) hook.Store([i] { return i; });
  // Readers loop until they see this flag, so it has to be set before the join.
  stop.store(true);
  wg.Wait();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(hook.Load()(), 2000);
}

TEST(MapTest, LoadStoreSwapDelete) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), (std::pair<int, bool>(0, false)));
  EXPECT_EQ(m.Swap("a", 1), 0);  // absent: zero value, and the key is added
  EXPECT_EQ(m.Load("a"), (std::pair<int, bool>(1, true)));
  EXPECT_EQ(m.Swap("a", 2), 1);
  m.Store("b", 3);
  m.Store("b", 4);
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Load("b").first, 4);
  m.Delete("b");
  m.Delete("nope");
  EXPECT_EQ(m.Len(), 1);
  // The key is present, so the value 2 comes back and the 99 of the initializer is not used.
  EXPECT_EQ(m.LoadOrInit("a", [] { return 99; }), (std::pair<int, bool>(2, true)));
}

TEST(MapTest, ConcurrentLoadOrInitRunsInitOnce) {
  Map<std::string, std::shared_ptr<int>> m;
  std::atomic<int> inits{0}, fresh{0};
  // Sized before the tasks start, and each task writes only its own slot, so the vector needs no
  // lock.
  std::vector<std::shared_ptr<int>> got(16);
  RunTogether(16, [&](int i) {
    auto [v, loaded] = m.LoadOrInit("mtu-1280", [&] {
      inits.fetch_add(1);
      return std::make_shared<int>(1280);
    });
    if (!loaded) fresh.fetch_add(1);
    got[i] = v;
  });
  EXPECT_EQ(inits.load(), 1);
  // One of the 16 callers is told that the value is new; the other 15 must receive the same
  // pointer.
  EXPECT_EQ(fresh.load(), 1);
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
}

TEST(MapTest, KeysStopsWhenDeclined) {
  Map<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i);
  int calls = 0;
  // The callback returns true on calls 1 and 2 and false on call 3, which ends the walk with seven
  // keys unvisited.
  m.Keys([&](const int&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  std::vector<int> all;
  // A callback that returns nothing visits every key. The result is sorted because the test does
  // not rely on the order of the walk.
  m.Keys([&](const int& k) { all.push_back(k); });
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WaitGroupChanTest, FiresWhenTheCountReachesZero) {
  std::shared_ptr<WaitGroupChan> wg = NewWaitGroupChan();
  EXPECT_FALSE(wg->DoneChan().Closed());  // never raised: never fires
  wg->Add(2);
  wg->Decr();
  EXPECT_FALSE(wg->DoneChan().Closed());
  Go("decr", [wg] { wg->Decr(); });
  // Select gives the index of the case that fired: 0 is the done signal, 1 would be the timeout.
  int i = Select({OnSignal(wg->DoneChan()), OnTimeout(std::chrono::hours(1))});
  EXPECT_EQ(i, 0);
  wg->Wait();  // at once
}

TEST(WaitGroupChanDeathTest, MisuseStops) {
  EXPECT_DEATH(
      {
        WaitGroupChan wg;
        wg.Add(1);
        wg.Decr();
        wg.Add(1);
        wg.Decr();
      },
      "reached zero twice");
  EXPECT_DEATH(
      {
        WaitGroupChan wg;
        wg.Decr();
      },
      "negative");
}

TEST(SemaphoreTest, TwentySlots) {
  Semaphore sem = NewSemaphore(20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sem.TryAcquire()) << i;
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
}

TEST(ShardedIntTest, SumOfAllWriters) {
  ShardedInt n = NewShardedInt();
  RunTogether(8, [&](int i) {
    for (int k = 0; k < 1000; ++k) n.Add(1);
    if (i == 0) n.Add(-500);
  });
  // 8 tasks add 1000 each and task 0 takes 500 back: 8000 - 500 = 7500.
  EXPECT_EQ(n.Value(), 7500);
  EXPECT_EQ(n.String(), "7500");
}

TEST(AssertLockedTest, HeldMutexPasses) {
  Mutex mu;
  mu.Lock();
  AssertLocked(mu);
  mu.Unlock();

  // Held by another task counts too.
  RWMutex rw;
  Signal locked, release;
  WaitGroup wg;
  wg.Go("holder", [&] {
    rw.RLock();
    locked.Close();
    release.Wait();
    rw.RUnlock();
  });
  // Waiting here makes sure that the holder has its read lock before the assertion looks; release
  // keeps it held until afterwards.
  locked.Wait();
  AssertLocked(rw);
  release.Close();
  wg.Wait();
  if (rw.TryLock()) {  // AssertLocked left nothing held
    rw.Unlock();
  } else {
    ADD_FAILURE() << "rwmutex still held";
  }
}

TEST(AssertLockedDeathTest, FreeMutexStops) {
  Mutex mu;
  EXPECT_DEATH(AssertLocked(mu), "mutex is not locked");
  RWMutex rw;
  EXPECT_DEATH(AssertLocked(rw), "mutex is not locked");
  if (mu.TryLock()) {  // still free here
    mu.Unlock();
  } else {
    ADD_FAILURE() << "mutex held";
  }
}

TEST(ClosedChanTest, AlreadyFired) {
  EXPECT_TRUE(ClosedChan().Closed());
  // The fired signal is case 0; Default would give 1 if the signal were not ready.
  EXPECT_EQ(Select({OnSignal(ClosedChan()), Default()}), 0);
  EXPECT_TRUE(ClosedChan() == ClosedChan());
}

}  // namespace
}  // namespace hollin::syncs
