/*
 * Pins down how contexts form a tree and how an end travels through it. Cancelling or passing a
 * deadline ends a context and its descendants, leaves parents and siblings alone, and keeps the
 * first error and cause. Value layers take part without an end of their own: lookups, deadlines
 * and cancellation pass through them. Deadlines run on a FakeClock, so their order is exact, while
 * AfterFunc callbacks run in other tasks and are awaited with a Signal, a WaitGroup or a counter.
 * Registration counts show that ended children and stopped callbacks leave their parent.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/task.h"

namespace hollin {
namespace {

using namespace std::chrono_literals;

// A value is found by the key object it was stored under, so the code that stores and the code
// that reads must use the same one. The type parameter fixes the type that Value points to.
constexpr ContextKey<std::string> kUser{"user"};
constexpr ContextKey<std::string> kOtherUser{"user"};  // same name, different key
constexpr ContextKey<int> kAttempt{"attempt"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_TRUE(bg.Done().IsNever());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kUser), nullptr);
  // OnDone on a context that cannot end is not ready, so Select falls to Default at index 1
  // instead of blocking.
  EXPECT_EQ(Select({OnDone(bg), Default()}), 1);
}

TEST(ContextTest, CancelEndsContextWithCause) {
  const Error cause = NewError("peer went away");
  struct Case {
    std::string name;
    Error cause;
    // An empty cause is replaced by ErrCanceled, so an ended context has a cause in both cases.
    Error wantCause;
  };
  const std::vector<Case> cases = {
      {"no cause", {}, ErrCanceled()},
      {"with cause", cause, cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext cc = WithCancel(Background());
    EXPECT_FALSE(cc.ctx.Err());
    EXPECT_FALSE(cc.ctx.Done().Closed());
    cc.cancel(c.cause);
    // Err stays ErrCanceled even when a cause was given. Callers test Err for the kind of end and
    // read Cause for the reason.
    EXPECT_EQ(cc.ctx.Err(), ErrCanceled());
    EXPECT_TRUE(Is(cc.ctx.Err(), ErrCanceled()));
    EXPECT_FALSE(IsTimeout(cc.ctx.Err()));
    EXPECT_EQ(cc.ctx.Cause(), c.wantCause);
    EXPECT_TRUE(cc.ctx.Done().Closed());
    cc.cancel(NewError("later"));  // the first cancel wins
    EXPECT_EQ(cc.ctx.Cause(), c.wantCause);
  }
  EXPECT_EQ(ErrCanceled().Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Message(), "context deadline exceeded");
  EXPECT_TRUE(IsTimeout(ErrDeadlineExceeded()));
}

TEST(ContextTest, CancellationFlowsDownNotUp) {
  // The tree is root over a and sibling, a over b (through av) and c. Cancelling a must therefore
  // reach b and c but not root or sibling.
  CancelContext root = WithCancel(Background());
  CancelContext a = WithCancel(root.ctx);
  Context av = WithValue(a.ctx, kAttempt, 1);  // a value layer between a and b
  CancelContext b = WithCancel(av);
  CancelContext c = WithCancel(a.ctx);
  CancelContext sibling = WithCancel(root.ctx);

  const Error cause = NewError("shutdown");
  // c ends before its parent does, so the later a.cancel meets a child that is already over and
  // must not replace its cause.
  c.cancel();
  EXPECT_FALSE(a.ctx.Err()) << "a child's cancel leaves its parent alone";
  a.cancel(cause);
  for (const Context* ctx : {&a.ctx, &av, &b.ctx, &c.ctx}) {
    EXPECT_EQ(ctx->Err(), ErrCanceled());
    EXPECT_TRUE(ctx->Done().Closed());
  }
  EXPECT_EQ(b.ctx.Cause(), cause) << "descendants report the ancestor's cause";
  EXPECT_EQ(c.ctx.Cause(), ErrCanceled()) << "c was cancelled first, on its own";
  EXPECT_FALSE(root.ctx.Err());
  EXPECT_FALSE(sibling.ctx.Err());

  // A child of an ended context is born ended, with the parent's cause.
  CancelContext late = WithCancel(b.ctx);
  EXPECT_EQ(late.ctx.Err(), ErrCanceled());
  EXPECT_EQ(late.ctx.Cause(), cause);
  root.cancel();
  EXPECT_TRUE(sibling.ctx.Done().Closed());
}

TEST(ContextTest, ChildRegistrationsAreReleased) {
  FakeClock clock;
  CancelContext parent = WithCancel(Background());
  Context valued = WithValue(parent.ctx, kAttempt, 3);
  CancelContext c1 = WithCancel(parent.ctx);
  CancelContext c2 = WithCancel(valued);  // registers with parent through the value layer
  CancelContext c3 = WithTimeout(parent.ctx, 1s, &clock);
  auto stop = AfterFunc(parent.ctx, [] {});
  // c1, c2 and c3 count as children. The value layer does not: c2 registers with parent itself,
  // and AfterFunc is counted apart.
  EXPECT_EQ(detail::Registrations(parent.ctx).children, 3u);
  EXPECT_EQ(detail::Registrations(parent.ctx).afterFuncs, 1u);

  c1.cancel();
  EXPECT_EQ(detail::Registrations(parent.ctx).children, 2u);
  // An end by deadline has to remove the registration just as cancel does. The count goes 3, 2
  // after c1, 1 here, and 0 after c2.
  clock.Advance(1s);  // c3's deadline removes it
  EXPECT_EQ(c3.ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(detail::Registrations(parent.ctx).children, 1u);
  EXPECT_TRUE(stop());
  EXPECT_EQ(detail::Registrations(parent.ctx).afterFuncs, 0u);
  c2.cancel();
  EXPECT_EQ(detail::Registrations(parent.ctx).children, 0u);

  // Thousands of short-lived children leave nothing behind.
  for (int i = 0; i < 5000; ++i) {
    // A long-lived parent would grow with each short-lived child if cancel did not remove it, and
    // the clock would hold an unused one-hour timer for each.
    CancelContext t = WithTimeout(parent.ctx, 1h, &clock);
    t.cancel();
  }
  EXPECT_EQ(detail::Registrations(parent.ctx).children, 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "cancel stops the deadline timer";
}

TEST(ContextTest, ValuesAreTypedAndScoped) {
  Context c1 = WithValue(Background(), kUser, std::string("alice"));
  Context c2 = WithValue(c1, kAttempt, 2);
  CancelContext c3 = WithCancel(c2);
  Context c4 = WithValue(c3.ctx, kUser, std::string("bob"));

  // Value returns a pointer that is null when the key is not set, so this is asserted before the
  // pointer is followed. The lookup passes from c3 through c2 to c1.
  ASSERT_NE(c3.ctx.Value(kUser), nullptr);
  EXPECT_EQ(*c3.ctx.Value(kUser), "alice");
  EXPECT_EQ(*c3.ctx.Value(kAttempt), 2);
  EXPECT_EQ(*c4.Value(kUser), "bob") << "an inner value shadows an outer one";
  EXPECT_EQ(*c1.Value(kUser), "alice") << "a parent does not see its child's values";
  EXPECT_EQ(c1.Value(kAttempt), nullptr);
  EXPECT_EQ(c4.Value(kOtherUser), nullptr) << "keys compare by identity, not name";

  // Keeps the values of c4 but cuts its tie to c3. The cancel below ends c4, while detached goes
  // on and still finds "bob".
  Context detached = WithoutCancel(c4);
  c3.cancel();
  EXPECT_TRUE(c4.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_TRUE(detached.Done().IsNever());
  EXPECT_EQ(*detached.Value(kUser), "bob");
}

TEST(ContextTest, DeadlinesOnAFakeClock) {
  FakeClock clock;
  const Time start = clock.Now();
  CancelContext outer = WithTimeout(Background(), 5s, &clock);
  ASSERT_TRUE(outer.ctx.Deadline());
  EXPECT_TRUE(outer.ctx.Deadline()->Equal(start.Add(5s)));

  struct Case {
    std::string name;
    Duration timeout;
    Duration wantDeadline;  // from start
  };
  const std::vector<Case> cases = {
      {"later than the parent's keeps the parent's", 10s, 5s},
      {"earlier than the parent's", 2s, 2s},
  };
  // The children outlive the loop because their ends are checked further down: index 0 asked for
  // 10 s and index 1 for 2 s.
  std::vector<CancelContext> children;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    children.push_back(WithTimeout(outer.ctx, c.timeout, &clock));
    ASSERT_TRUE(children.back().ctx.Deadline());
    EXPECT_TRUE(children.back().ctx.Deadline()->Equal(start.Add(c.wantDeadline)));
  }
  CancelContext valueChild = WithCancel(WithValue(outer.ctx, kAttempt, 1));
  EXPECT_TRUE(valueChild.ctx.Deadline()->Equal(start.Add(5s))) << "deadlines are inherited";

  clock.Advance(2s - 1ns);
  EXPECT_FALSE(children[1].ctx.Err());
  clock.Advance(1ns);
  EXPECT_EQ(children[1].ctx.Err(), ErrDeadlineExceeded());
  EXPECT_TRUE(IsTimeout(children[1].ctx.Err()));
  EXPECT_FALSE(outer.ctx.Err());
  // Brings the clock to 5 s. children[0] asked for 10 s but ends now with its parent, and the
  // value child, which set no deadline, ends with the same error.
  clock.Advance(3s);
  for (const Context* ctx : {&outer.ctx, &children[0].ctx, &valueChild.ctx}) {
    EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
    EXPECT_TRUE(ctx->Done().Closed());
  }

  // A deadline already passed ends the context at once; cancelling first wins over the deadline.
  CancelContext past = WithDeadline(Background(), clock.Now().Add(-1s), &clock);
  EXPECT_EQ(past.ctx.Err(), ErrDeadlineExceeded());
  CancelContext early = WithTimeout(Background(), 1s, &clock);
  early.cancel();
  clock.Advance(1s);
  EXPECT_EQ(early.ctx.Err(), ErrCanceled());

  // The default clock is used when none is given.
  ScopedDefaultClock use(clock);
  CancelContext dflt = WithTimeout(Background(), 1s);
  clock.Advance(1s);
  EXPECT_EQ(dflt.ctx.Err(), ErrDeadlineExceeded());
}

TEST(ContextTest, AfterFuncRunsOnCancelUnlessStopped) {
  CancelContext cc = WithCancel(Background());
  Signal ran;
  // Atomic because the callback, if it ran, would write from another task.
  std::atomic<bool> stoppedRan{false};
  auto stopRun = AfterFunc(cc.ctx, [&] {
    EXPECT_EQ(CurrentTaskName(), "context.AfterFunc") << "runs in a task of its own";
    ran.Close();
  });
  auto stopEarly = AfterFunc(cc.ctx, [&] { stoppedRan = true; });
  EXPECT_TRUE(stopEarly());
  EXPECT_FALSE(stopEarly()) << "only the first stop prevents anything";
  cc.cancel();
  // Waits until the callback has run, so the stop below is certainly too late and must return
  // false.
  ran.Wait();
  EXPECT_FALSE(stopRun()) << "too late: it ran";
  EXPECT_FALSE(stoppedRan.load());

  // Registered after the end: runs at once.
  Signal late;
  AfterFunc(cc.ctx, [&] { late.Close(); });
  late.Wait();

  // A context that cannot end never runs it; stop reports the prevention.
  auto stopBg = AfterFunc(Background(), [] { ADD_FAILURE() << "Background ended"; });
  EXPECT_TRUE(stopBg());
}

// The use AfterFunc exists for: waking a wait that knows nothing about contexts.
TEST(ContextTest, AfterFuncInterruptsABlockingWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
  CancelContext cc = WithCancel(Background());
  auto stop = AfterFunc(cc.ctx, [&] {
    // The flag is set under the mutex. Otherwise the callback could notify after the waiter had
    // tested the flag but before it slept, and the wakeup would be lost.
    std::lock_guard<std::mutex> l(mu);
    interrupted = true;
    cv.notify_all();
  });
  WaitGroup wg;
  wg.Go("blocked", [&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return interrupted; });
  });
  // This may happen before the task reaches cv.wait. The flag is then already set or still to
  // come, and the wait ends either way.
  cc.cancel();
  wg.Wait();
  EXPECT_FALSE(stop());
}

TEST(ContextTest, ConcurrentCancelOfATree) {
  for (int round = 0; round < 20; ++round) {
    CancelContext root = WithCancel(Background());
    // Sized up front so that each task writes its own slot and the vector does not move its
    // elements under them.
    std::vector<CancelContext> kids(64);
    // Counts callbacks that run in tasks wg does not wait for. The loop at the end of the round
    // waits for all 64, because the callbacks hold a reference to this counter.
    std::atomic<int> ended{0};
    WaitGroup wg;
    for (int i = 0; i < 64; ++i) {
      wg.Go("child", [&, i] {
        kids[i] = WithCancel(root.ctx);
        // Every third child also cancels itself, so its removal from root can race with root's own
        // cancel. A child made after that cancel is born ended.
        if (i % 3 == 0) kids[i].cancel();
        AfterFunc(kids[i].ctx, [&] { ++ended; });
      });
    }
    wg.Go("canceller", [&] { root.cancel(); });
    wg.Wait();
    // The canceller task has already done this; a second cancel must change nothing.
    root.cancel();
    for (auto& k : kids) {
      EXPECT_TRUE(k.ctx.Done().Closed());
      EXPECT_EQ(k.ctx.Err(), ErrCanceled());
    }
    EXPECT_EQ(detail::Registrations(root.ctx).children, 0u);
    while (ended.load() < 64) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace hollin
