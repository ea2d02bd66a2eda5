#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "wireguard/device/device_fixture.h"

namespace hollin::device {
namespace {

TEST(WaitPoolTest, GrowsInStepsAndReusesWhatItMade) {
  struct Rec {
    int v = 0;
    std::vector<int> room;
  };
  WaitPool<Rec> p(0, WaitPool<Rec>::InBlocks{}, [](Rec& r) { r.room.reserve(4); });
  std::vector<Rec*> out;
  for (int i = 0; i < 100; i++) out.push_back(p.Get());
  EXPECT_EQ(std::set<Rec*>(out.begin(), out.end()).size(), 100u);
  EXPECT_EQ(out[0]->room.capacity(), 4u);
  const size_t made = p.Made();
  EXPECT_GE(made, 100u);
  EXPECT_LE(made, 125u);  // a quarter more at most
  for (Rec* r : out) p.Put(r);
  for (int round = 0; round < 3; round++) {
    for (auto& r : out) r = p.Get();
    for (Rec* r : out) p.Put(r);
  }
  EXPECT_EQ(p.Made(), made);
}

TEST(WaitPoolTest, BoundHoldsGetUntilPut) {
  WaitPool<int> p(2, [] { return std::make_unique<int>(0); });
  int* a = p.Get();
  int* b = p.Get();
  std::atomic<bool> got{false};
  std::thread t([&] {
    int* c = p.Get();
    got = true;
    p.Put(c);
  });
  EXPECT_FALSE(got.load());
  p.Put(a);
  t.join();
  EXPECT_TRUE(got.load());
  p.Put(b);
  EXPECT_EQ(p.Made(), 2u);
}


// Both kinds of slab storage: from the heap, and mapped from the system (a mapped slab that was
// unmapped while lent, or handed out twice, shows here as a crash or a changed byte).
TEST(WaitPoolTest, ShrinkFreesWhatIsAllBackAndKeepsWhatIsLent) {
  struct Buf {
    std::span<uint8_t> slab;
  };
  for (size_t bytes : {size_t(4096), SlabStorage::kMapFrom + 1}) {
    SCOPED_TRACE(bytes);
    WaitPool<Buf> p(0, WaitPool<Buf>::InBlocks{}, bytes,
                    [](Buf& b, std::span<uint8_t> mem) { b.slab = mem; });
    std::vector<Buf*> out;
    for (int i = 0; i < 200; i++) out.push_back(p.Get());
    const size_t spare = p.Made() - 200;
    EXPECT_EQ(p.Shrink(), spare) << "only what is not lent goes";
    const size_t made = p.Made();
    EXPECT_EQ(made, 200u);
    Buf* held = out[150];
    auto all = [&](uint8_t want) {
      return std::all_of(held->slab.begin(), held->slab.end(),
                         [&](uint8_t v) { return v == want; });
    };
    EXPECT_TRUE(all(0));
    std::fill(held->slab.begin(), held->slab.end(), uint8_t(7));
    for (Buf* b : out) {
      if (b != held) p.Put(b);
    }
    const size_t freed = p.Shrink();
    EXPECT_EQ(freed, 199u) << "every slab but the lent one";
    EXPECT_EQ(p.Made(), 1u);
    EXPECT_EQ(p.Shrink(), 0u);
    EXPECT_TRUE(all(7)) << "a lent object keeps its storage";
    // What is left and what is made anew are all usable and distinct.
    std::set<Buf*> again{held};
    for (int i = 0; i < 199; i++) {
      Buf* b = p.Get();
      std::fill(b->slab.begin(), b->slab.end(), uint8_t(i));
      again.insert(b);
    }
    EXPECT_EQ(again.size(), 200u);
    EXPECT_TRUE(all(7));
    for (Buf* b : again) p.Put(b);
    EXPECT_GT(p.Shrink(), 0u);
  }
}

// A work queue with workers as the device runs them: each receives until Recv says to end, then
// reports its id free. A worker may be held at a gate before it records an item.
class Workers {
 public:
  explicit Workers(int max, Signal gate = Open()) : gate_(gate) {
    for (int i = 0; i < kItems; i++) values_[size_t(i)] = i;
    q.SetWorkers(max, clock, seconds(5), [this](int id) {
      started.fetch_add(1);
      tasks_.Go("test.worker", [this, id] {
        while (std::optional<int*> v = q.c.Recv()) {
          gate_.Wait();
          MutexLock l(mu_);
          got_.push_back(**v);
        }
        q.Ended(id);
        ended.fetch_add(1);
      });
    });
  }
  ~Workers() {
    q.StopRetiring();
    q.Done();
    tasks_.Wait();
  }
  void Send(int from, int to) {
    for (int i = from; i < to; i++) q.c.Send(&values_[size_t(i)]);
  }
  std::vector<int> Got() {
    MutexLock l(mu_);
    return got_;
  }
  size_t GotCount() { return Got().size(); }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; i++) v.push_back(i);
    return v;
  }

  static Signal Open() {
    Signal s;
    s.Close();
    return s;
  }

  static constexpr int kItems = 20000;
  FakeClock clock;
  WorkQueue<int*> q{64};
  std::atomic<int> started{0}, ended{0};

 private:
  Signal gate_;
  std::vector<int> values_ = std::vector<int>(kItems);
  Mutex mu_;
  std::vector<int> got_ HOLLIN_GUARDED_BY(mu_);
  WaitGroup tasks_;
};

TEST(WorkQueueTest, AWorkerStartsOnDemandRetiresWhenIdleAndComesBackInOrder) {
  Workers w(1);
  EXPECT_EQ(w.q.LiveWorkers(), 0) << "nothing runs before the first item";
  EXPECT_FALSE(w.clock.NextTimer().has_value());
  w.Send(0, 100);
  ASSERT_TRUE(Eventually([&] { return w.GotCount() == 100; }));
  EXPECT_EQ(w.q.LiveWorkers(), 1);
  // The spell the items came in keeps the worker; a spell without any retires it.
  w.clock.Advance(seconds(5));
  EXPECT_EQ(w.q.LiveWorkers(), 1);
  w.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return w.ended.load() == 1; }));
  EXPECT_EQ(w.q.LiveWorkers(), 0);
  w.clock.Advance(seconds(5));
  EXPECT_FALSE(w.clock.NextTimer().has_value()) << "a queue without workers arms no timer";
  w.Send(100, 200);
  ASSERT_TRUE(Eventually([&] { return w.GotCount() == 200; }));
  EXPECT_EQ(w.started.load(), 2);
  EXPECT_EQ(w.Got(), Workers::Range(0, 200));
}

TEST(WorkQueueTest, ABacklogStartsWorkersUpToTheBoundAndIdleOnesGo) {
  Signal gate;
  Workers w(4, gate);
  w.Send(0, 40);
  // Each of the four holds one item at the gate; no fifth is started.
  ASSERT_TRUE(Eventually([&] { return w.q.LiveWorkers() == 4 && w.q.c.Len() == 36u; }));
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return w.GotCount() == 40; }));
  EXPECT_EQ(w.started.load(), 4);
  std::vector<int> got = w.Got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, Workers::Range(0, 40));
  for (int i = 0; i < 2; i++) w.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return w.ended.load() == 4; }));
  EXPECT_EQ(w.q.LiveWorkers(), 0);
  EXPECT_EQ(w.q.c.Len(), 0u) << "no retirement marker counts as an item";
}

// Retirement racing a steady trickle of items: none may be left queued without a worker, and one
// worker at a time keeps the queue's order.
TEST(WorkQueueTest, RetiringWhileItemsArriveLosesAndReordersNothing) {
  Workers w(1);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < Workers::kItems; i++) {
      // Now and then the worker runs dry, so retirement markers meet the next items.
      if (i % 64 == 0) (void)Eventually([&] { return w.GotCount() == size_t(i); });
      w.Send(i, i + 1);
    }
    done.store(true);
  });
  while (!done.load()) w.clock.Advance(seconds(5));
  sender.join();
  ASSERT_TRUE(Eventually([&] { return w.GotCount() == size_t(Workers::kItems); }))
      << w.GotCount() << " of " << Workers::kItems;
  EXPECT_EQ(w.Got(), Workers::Range(0, Workers::kItems));
  RecordProperty("restarts", w.started.load() - 1);
}

}  // namespace
}  // namespace hollin::device
