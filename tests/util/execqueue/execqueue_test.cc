#include "util/execqueue/execqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/task.h"

namespace hollin::execqueue {

struct ExecQueueTestAccess {
  static bool InFlight(ExecQueue& q) {
    MutexLock l(q.s->mu);
    return q.s->inFlight;
  }
  static size_t Queued(ExecQueue& q) {
    MutexLock l(q.s->mu);
    return q.s->queue.size();
  }
  static bool Closed(ExecQueue& q) {
    MutexLock l(q.s->mu);
    return q.s->closed;
  }
  static bool HasCtx(ExecQueue& q) {
    MutexLock l(q.s->mu);
    return q.s->ctx.has_value();
  }
};

namespace {

using Peek = ExecQueueTestAccess;

// Records what ran, in order, and catches two functions running at once.
class Log {
 public:
  std::function<void()> Step(int id, std::function<void()> body = {}) {
    return [this, id, body] {
      if (active.fetch_add(1) != 0) overlap.store(true);
      if (body) body();
      {
        MutexLock l(mu);
        ran.push_back(id);
        threads.push_back(std::this_thread::get_id());
      }
      active.fetch_sub(1);
    };
  }
  std::vector<int> Ran() {
    MutexLock l(mu);
    return ran;
  }
  std::vector<std::thread::id> Threads() {
    MutexLock l(mu);
    return threads;
  }
  std::atomic<bool> overlap{false};

 private:
  std::atomic<int> active{0};
  Mutex mu;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
};

// A function that blocks until Release, and reports when it has started.
struct Gate {
  Signal started, release;
  std::function<void()> Body() {
    return [this] {
      started.Close();
      release.Wait();
    };
  }
};

// Until another task has shut q down: the point after which a release must not let queued work
// run.
void WaitClosed(ExecQueue& q) {
  while (!Peek::Closed(q)) std::this_thread::yield();
}

TEST(ExecQueueTest, ZeroValue) {
  ExecQueue q;
  EXPECT_FALSE(q.Wait(Background()));
  ExecQueue q2;
  EXPECT_FALSE(q2.ShutdownAndWait(Background()));
  EXPECT_FALSE(Peek::HasCtx(q2));  // ShutdownAndWait makes no context
  EXPECT_EQ(q2.Wait(Background()), ErrExecQueueShutdown());
  EXPECT_EQ(ErrExecQueueShutdown().Message(), "execqueue shut down");
}

TEST(ExecQueueTest, RunsInOrderOneAtATimeOnOneWorker) {
  ExecQueue q;
  Log log;
  Gate g;
  q.Add(log.Step(1, g.Body()));
  g.started.Wait();
  q.Add(log.Step(2));
  q.Add(log.Step(3));
  EXPECT_TRUE(Peek::InFlight(q));
  EXPECT_EQ(Peek::Queued(q), 2u);  // behind the running one, not on workers of their own
  g.release.Close();
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_EQ(log.Ran(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(log.overlap.load());
  std::vector<std::thread::id> th = log.Threads();
  EXPECT_EQ(th[0], th[1]);
  EXPECT_EQ(th[1], th[2]);
  // Drained: no worker is left.
  EXPECT_FALSE(Peek::InFlight(q));

  // Idle again: the next Add starts a fresh worker.
  q.Add(log.Step(4));
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_EQ(log.Ran().back(), 4);
}

TEST(ExecQueueTest, AddFromInsideRunsAfterWhatWasQueued) {
  ExecQueue q;
  Log log;
  Gate g;
  q.Add(log.Step(1, [&] {
    g.Body()();
    q.Add(log.Step(10));
  }));
  g.started.Wait();
  q.Add(log.Step(2));
  g.release.Close();
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_EQ(log.Ran(), (std::vector<int>{1, 2, 10}));
}

TEST(ExecQueueTest, WaitReturnsOnlyWhenDrained) {
  ExecQueue q;
  Log log;
  Gate g;
  q.Add(log.Step(1, g.Body()));
  g.started.Wait();
  q.Add(log.Step(2));
  // Work added while Wait is waiting counts as well.
  q.Add(log.Step(3, [&] { q.Add(log.Step(4)); }));
  Chan<std::pair<Error, size_t>> done(1);
  Go("waiter", [&] {
    Error err = q.Wait(Background());
    done.Send({err, log.Ran().size()});
  });
  EXPECT_FALSE(done.TryRecv().has_value());
  g.release.Close();
  auto [err, ranWhenWaitReturned] = *done.Recv();
  EXPECT_FALSE(err);
  EXPECT_EQ(ranWhenWaitReturned, 4u);
}

TEST(ExecQueueTest, WaitGivesUpWithItsContext) {
  ExecQueue q;
  Gate g;
  q.Add(g.Body());
  g.started.Wait();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(q.Wait(ctx), ErrCanceled());
  g.release.Close();
  EXPECT_FALSE(q.Wait(Background()));
}

TEST(ExecQueueTest, WaitAfterShutdownFailsAtOnce) {
  ExecQueue q;
  Gate g;
  q.Add(g.Body());
  g.started.Wait();
  q.Shutdown();
  // Even while the function still runs.
  EXPECT_EQ(q.Wait(Background()), ErrExecQueueShutdown());
  g.release.Close();
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
}

TEST(ExecQueueTest, ShutdownWakesAWaiter) {
  ExecQueue q;
  Gate g;
  q.Add(g.Body());
  g.started.Wait();
  Chan<Error> done(1);
  Go("waiter", [&] { done.Send(q.Wait(Background())); });
  // Whether the waiter is already blocked or not yet in Wait, it must see the shutdown.
  q.Shutdown();
  EXPECT_EQ(*done.Recv(), ErrExecQueueShutdown());
  g.release.Close();
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
}

TEST(ExecQueueTest, ShutdownAndWaitDiscardsTheQueue) {
  ExecQueue q;
  Log log;
  Gate g;
  auto captured = std::make_shared<int>(0);
  q.Add(log.Step(1, g.Body()));
  g.started.Wait();
  q.Add(log.Step(2, [captured] {}));
  q.Add(log.Step(3));
  Chan<Error> done(1);
  Go("closer", [&] { done.Send(q.ShutdownAndWait(Background())); });
  WaitClosed(q);
  EXPECT_FALSE(done.TryRecv().has_value());
  g.release.Close();
  EXPECT_FALSE(*done.Recv());
  EXPECT_EQ(log.Ran(), (std::vector<int>{1}));
  EXPECT_FALSE(Peek::InFlight(q));
  EXPECT_EQ(Peek::Queued(q), 0u);
  EXPECT_EQ(captured.use_count(), 1);  // the discarded functions are gone, not kept
}

TEST(ExecQueueTest, ShutdownAndWaitGivesUpWithItsContext) {
  ExecQueue q;
  Log log;
  Gate g;
  q.Add(log.Step(1, g.Body()));
  g.started.Wait();
  q.Add(log.Step(2));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(q.ShutdownAndWait(ctx), ErrCanceled());
  g.release.Close();
  // The running function completes and the rest is still discarded.
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
  EXPECT_EQ(log.Ran(), (std::vector<int>{1}));
}

TEST(ExecQueueTest, AddAfterShutdownIsDropped) {
  ExecQueue q;
  q.Shutdown();
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  q.Add([captured, &ran] { ran = true; });
  EXPECT_FALSE(Peek::InFlight(q));
  EXPECT_EQ(Peek::Queued(q), 0u);
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
  EXPECT_FALSE(ran);
}

TEST(ExecQueueTest, ShutdownFromInsideAQueuedFunction) {
  ExecQueue q;
  Log log;
  Gate g;
  q.Add(log.Step(1, [&] {
    g.Body()();
    q.Shutdown();  // returns at once
  }));
  g.started.Wait();
  q.Add(log.Step(2));
  g.release.Close();
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
  EXPECT_EQ(log.Ran(), (std::vector<int>{1}));
}

TEST(ExecQueueTest, ConcurrentAddsKeepEachCallersOrder) {
  ExecQueue q;
  constexpr int kTasks = 8, kEach = 200;
  Mutex mu;
  std::vector<std::vector<int>> seen(kTasks);
  std::atomic<int> active{0};
  std::atomic<bool> overlap{false};
  WaitGroup wg;
  for (int t = 0; t < kTasks; ++t) {
    wg.Go("adder", [&, t] {
      for (int i = 0; i < kEach; ++i) {
        q.Add([&, t, i] {
          if (active.fetch_add(1) != 0) overlap.store(true);
          {
            MutexLock l(mu);
            seen[t].push_back(i);
          }
          active.fetch_sub(1);
        });
      }
    });
  }
  wg.Wait();
  ASSERT_FALSE(q.Wait(Background()));
  EXPECT_FALSE(overlap.load());
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// A failure inside one function must not wedge the queue: it is reported as the failure of the
// worker task, and the work behind it still runs, in order.
TEST(ExecQueueTest, FailingFunctionDoesNotStopTheQueue) {
  auto reported = Chan<std::string>::Unbounded();
  TaskFailureHandler prev =
      SetTaskFailureHandler([reported](std::string_view task, std::string_view what,
                                       std::string_view) {
        reported.Send(std::string(task) + ": " + std::string(what));
      });
  {
    ExecQueue q;
    Log log;
    Gate g;
    q.Add([&] {
      g.Body()();
      throw std::runtime_error("boom");
    });
    g.started.Wait();
    q.Add(log.Step(2));
    q.Add(log.Step(3));
    g.release.Close();
    ASSERT_FALSE(q.Wait(Background()));
    EXPECT_EQ(log.Ran(), (std::vector<int>{2, 3}));
    EXPECT_FALSE(Peek::InFlight(q));
    EXPECT_EQ(*reported.Recv(), "execqueue: boom");

    // A failure with nothing behind it leaves the queue idle and waitable.
    q.Add([] { throw std::runtime_error("alone"); });
    EXPECT_FALSE(q.Wait(Background()));
    EXPECT_FALSE(Peek::InFlight(q));
    // Reported by the failed task after it let the queue go.
    EXPECT_EQ(*reported.Recv(), "execqueue: alone");
  }
  SetTaskFailureHandler(prev);
}

TEST(ExecQueueTest, DestroyingWaitsForTheRunningFunction) {
  Log log;
  Gate g;
  auto q = std::make_unique<ExecQueue>();
  ExecQueue* raw = q.get();
  q->Add(log.Step(1, g.Body()));
  g.started.Wait();
  q->Add(log.Step(2));
  Chan<bool> gone(1);
  Go("owner", [&] {
    q.reset();
    gone.Send(true);
  });
  WaitClosed(*raw);  // the destructor has begun: it shuts down, then waits
  EXPECT_FALSE(gone.TryRecv().has_value());
  g.release.Close();
  gone.Recv();
  EXPECT_EQ(log.Ran(), (std::vector<int>{1}));
}

TEST(ExecQueueTest, DestroyedFromInsideItsOwnFunction) {
  // The owner's last reference dies inside the queue's own work: no self-wait, no crash.
  struct Owner {
    ExecQueue q;
  };
  auto owner = std::make_shared<Owner>();
  Owner* raw = owner.get();
  Signal done;
  raw->q.Add([o = std::move(owner), done]() mutable {
    o.reset();
    done.Close();
  });
  done.Wait();
}

}  // namespace
}  // namespace hollin::execqueue
