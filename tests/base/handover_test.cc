#include "base/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"
#include "base/sync.h"

namespace hollin {
namespace {

using IntFn = std::function<void(int)>;

// A call is made only with a function set, the slot open and nothing pending.
TEST(HandOver, CallsOnlyWhenSetOpenAndNothingPending) {
  struct Case {
    const char* name;
    bool set, closed;
    int64_t pending;
    bool want;
  } cases[] = {
      {"idle", true, false, 0, true},
      {"no function", false, false, 0, false},
      {"closed", true, true, 0, false},
      {"one pending", true, false, 1, false},
      {"several pending", true, false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver<IntFn> h;
    int got = -1;
    if (c.set) h.Set([&](int v) { got = v; });
    if (c.closed) h.Close();
    h.Queued(c.pending);
    EXPECT_EQ(h.TryCall(7), c.want);
    EXPECT_EQ(got, c.want ? 7 : -1);
  }
}

// The count follows the queue, a cleared function is not called, and Open undoes Close.
TEST(HandOver, PendingClearAndReopen) {
  HandOver<IntFn> h;
  int calls = 0;
  h.Set([&](int) { calls++; });
  h.Queued(2);
  EXPECT_EQ(h.Pending(), 2);
  h.Done();
  EXPECT_FALSE(h.TryCall(1));
  h.Done();
  EXPECT_TRUE(h.TryCall(1));
  h.Close();
  EXPECT_FALSE(h.TryCall(1));
  h.Open();
  EXPECT_TRUE(h.TryCall(1));
  h.Set(nullptr);
  EXPECT_FALSE(h.TryCall(1));
  EXPECT_EQ(calls, 2);
}

// A function returning bool may decline: TryCall passes its answer on, and the slot is idle
// again either way.
TEST(HandOver, AFunctionMayDecline) {
  HandOver<std::function<bool(int)>> h;
  int calls = 0;
  h.Set([&](int v) {
    calls++;
    return v > 0;
  });
  EXPECT_TRUE(h.TryCall(1));
  EXPECT_FALSE(h.TryCall(-1));
  h.Set(nullptr);  // would wait forever had the declined call been left counted busy
  EXPECT_FALSE(h.TryCall(1));
  EXPECT_EQ(calls, 2);
}

// A producer that hands over when it can and queues otherwise, with a consumer counting items off
// once handled: the consumer's and the hand-overs' items come out in the producer's order.
TEST(HandOver, KeepsTheProducersOrder) {
  constexpr int kItems = 20000;
  HandOver<IntFn> h;
  Mutex mu;
  std::vector<int> out;
  auto handle = [&](int v) {
    MutexLock l(mu);
    out.push_back(v);
  };
  h.Set(handle);
  Chan<int> q(8);
  std::thread consumer([&] {
    while (auto v = q.Recv()) {
      if (*v % 7 == 0) std::this_thread::yield();
      handle(*v);
      h.Done();
    }
  });
  int inlined = 0;
  for (int i = 0; i < kItems; i++) {
    if (h.TryCall(i)) {
      inlined++;
      continue;
    }
    h.Queued();
    q.Send(i);
  }
  q.Close();
  consumer.join();
  ASSERT_EQ(out.size(), size_t(kItems));
  for (int i = 0; i < kItems; i++) ASSERT_EQ(out[size_t(i)], i) << "at " << i;
  EXPECT_GT(inlined, 0);
  EXPECT_EQ(h.Pending(), 0);
}

// Clearing the function waits for a call in progress, so its owner may end once Set returns;
// setting a new one does not wait.
TEST(HandOver, ClearingWaitsForACallInProgress) {
  HandOver<IntFn> h;
  Signal entered, release;
  std::atomic<bool> callDone{false};
  h.Set([&](int) {
    entered.Close();
    release.Wait();
    callDone = true;
  });
  std::thread caller([&] { EXPECT_TRUE(h.TryCall(1)); });
  entered.Wait();
  h.Set([](int) {});  // a replacement returns at once, the call still in progress
  EXPECT_FALSE(callDone.load());
  std::atomic<bool> clearing{false}, cleared{false};
  std::thread clearer([&] {
    clearing = true;
    h.Set(nullptr);
    cleared = true;
    EXPECT_TRUE(callDone.load());
  });
  while (!clearing.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  EXPECT_FALSE(cleared.load());
  release.Close();
  clearer.join();
  caller.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_FALSE(h.TryCall(2));
}

}  // namespace
}  // namespace hollin
