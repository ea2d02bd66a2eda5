/*
 * Tests that callers using one key at the same time share a single run of a function, through the
 * blocking Do and the channel-based DoChanContext. Most tests follow one pattern: the function
 * signals that it has started and then blocks, more callers join, and the gate opens so that all
 * receive the outcome. Each step waits for a signal or a counter instead of sleeping, so the
 * interleaving is fixed. The context tests add callers that give up, and check when this cancels
 * the shared call.
 */
#include "util/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/task.h"

namespace hollin::singleflight {

// Reads the group's internal state under its own mutex, so it can run while calls are in flight.
// It returns -1 when no call is running for the key, which keeps that apart from a running call
// that nobody has joined (0).
struct GroupTestAccess {
  template <class G, class K>
  static int64_t Dups(G& g, const K& key) {
    MutexLock l(g.s->mu);
    auto it = g.s->m.find(key);
    return it == g.s->m.end() ? -1 : it->second->dups;
  }
};

namespace {

// Yields until exactly n callers have joined the call. Opening the gate earlier could let the call
// finish first, and a late caller would then start a run of its own. It has no timeout, so n must
// be a count that is really reached.
template <class G, class K>
void WaitForDups(G& g, const K& key, int64_t n) {
  while (GroupTestAccess::Dups(g, key) != n) std::this_thread::yield();
}

// The function closes started once it is running and then waits for release, which the test
// closes.
struct Gate {
  Signal started, release;
};

TEST(DoTest, ConcurrentCallersShareOneCall) {
  Group<std::string, int> g;
  std::atomic<int> calls{0};
  Gate gate;
  auto fn = [&] {
    calls.fetch_add(1);
    gate.started.Close();
    gate.release.Wait();
    return std::pair<int, Error>(42, Error());
  };
  constexpr int kCallers = 10;
  // Each task writes only its own slot, and the slots are read after wg.Wait(), so no lock is
  // needed.
  std::vector<Result<int>> got(kCallers);
  WaitGroup wg;
  wg.Go("first", [&] { got[0] = g.Do("k", fn); });
  gate.started.Wait();
  for (int i = 1; i < kCallers; ++i) wg.Go("joiner", [&, i] { got[i] = g.Do("k", fn); });
  // The caller that runs fn is not counted as a duplicate: with 10 callers the count to wait for
  // is 9.
  WaitForDups(g, std::string("k"), kCallers - 1);
  gate.release.Close();
  wg.Wait();
  EXPECT_EQ(calls.load(), 1);
  for (const Result<int>& r : got) {
    EXPECT_EQ(r.Val, 42);
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(r.Shared);  // the first caller too: others joined it
  }

  // Finished calls are forgotten: the next caller runs fn again, alone.
  Result<int> lone = g.Do("k", [&] {
    calls.fetch_add(1);
    return std::pair<int, Error>(7, Error());
  });
  EXPECT_EQ(lone.Val, 7);
  EXPECT_FALSE(lone.Shared);
  EXPECT_EQ(calls.load(), 2);
}

// The call for key 1 stays blocked until after the call for key 2 has returned. If one key held up
// another, the second Do would never finish and the gate would never open.
TEST(DoTest, KeysAreIndependent) {
  Group<int, std::string> g;
  Gate gate;
  Chan<Result<std::string>> slow(1);
  Go("slow", [&] {
    slow.Send(g.Do(1, [&] {
      gate.started.Close();
      gate.release.Wait();
      return std::pair<std::string, Error>("one", Error());
    }));
  });
  gate.started.Wait();
  EXPECT_EQ(g.Do(2, [] { return std::pair<std::string, Error>("two", Error()); }).Val, "two");
  gate.release.Close();
  EXPECT_EQ(slow.Recv()->Val, "one");
}

TEST(DoTest, ValuesAndErrorsReachTheCaller) {
  Group<std::string, int> g;
  const Error refused = NewError("refused");
  // A value and an error together, as fn returned them.
  Result<int> both = g.Do("a", [&] { return std::pair<int, Error>(3, refused); });
  EXPECT_EQ(both.Val, 3);
  EXPECT_EQ(both.Err, refused);
  // A failed hollin::Result gives the zero value.
  Result<int> failed = g.Do("a", [&]() -> hollin::Result<int> { return refused; });
  EXPECT_EQ(failed.Val, 0);
  EXPECT_EQ(failed.Err, refused);
  Result<int> ok = g.Do("a", []() -> hollin::Result<int> { return 5; });
  EXPECT_EQ(ok.Val, 5);
  EXPECT_FALSE(ok.Err);
}

TEST(DoTest, FailureInsideFnIsRethrownInEveryCaller) {
  Group<std::string, int> g;
  Gate gate;
  auto fn = [&]() -> std::pair<int, Error> {
    gate.started.Close();
    gate.release.Wait();
    throw std::runtime_error("boom");
  };
  constexpr int kCallers = 4;
  std::vector<std::string> texts(kCallers);
  // Storing "returned" on the normal path makes a caller that saw no exception fail the text
  // checks below.
  auto call = [&](int i) {
    try {
      g.Do("k", fn);
      texts[i] = "returned";
    } catch (const PanicError& p) {
      texts[i] = p.what();
      EXPECT_EQ(p.Value(), "boom");
      // The text is the thrown message, a blank line and the stack. Comparing whole texts later
      // shows that the callers got one captured failure, stack included.
      EXPECT_EQ(std::string(p.what()), "boom\n\n" + p.Stack());
    }
  };
  WaitGroup wg;
  wg.Go("first", [&] { call(0); });
  gate.started.Wait();
  for (int i = 1; i < kCallers; ++i) wg.Go("joiner", [&, i] { call(i); });
  WaitForDups(g, std::string("k"), kCallers - 1);
  gate.release.Close();
  wg.Wait();
  for (const std::string& t : texts) {
    EXPECT_EQ(t.rfind("boom\n\n", 0), 0u) << t;
    EXPECT_EQ(t, texts[0]);  // the same failure for all
  }
  // The key is free again.
  EXPECT_EQ(g.Do("k", [] { return std::pair<int, Error>(1, Error()); }).Val, 1);
}

TEST(DoChanContextTest, LoneCaller) {
  Group<std::string, int> g;
  Chan<Result<int>> ch =
      g.DoChanContext(Background(), "h", [](const Context&) -> hollin::Result<int> { return 9; });
  Result<int> r = *ch.Recv();
  EXPECT_EQ(r.Val, 9);
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Shared);
}

TEST(DoChanContextTest, ACallerThatGivesUpDoesNotCancelTheOthers) {
  Group<std::string, int> g;
  Gate gate;
  std::atomic<int> calls{0};
  Chan<Error> callCtxErr(1);
  auto fn = [&](const Context& c) -> hollin::Result<int> {
    calls.fetch_add(1);
    gate.started.Close();
    gate.release.Wait();
    callCtxErr.Send(c.Err());
    return 80;
  };
  auto [ctx1, cancel1] = WithCancel(Background());
  Chan<Result<int>> ch1 = g.DoChanContext(ctx1, "example.com", fn);
  gate.started.Wait();
  // The second caller has to join before the first gives up. Otherwise the first would be the last
  // one left, and its leaving would cancel the call.
  Chan<Result<int>> ch2 = g.DoChanContext(Background(), "example.com", fn);
  cancel1();
  Result<int> r1 = *ch1.Recv();
  EXPECT_EQ(r1.Err, ErrCanceled());
  EXPECT_EQ(r1.Val, 0);
  // A caller that gives up gets its own context's error and the zero value, not a shared result,
  // although another caller had joined.
  EXPECT_FALSE(r1.Shared);

  // The gate opens only after the first caller has received its cancellation, so fn reads c.Err()
  // at a point where a wrongly passed-on cancel would show.
  gate.release.Close();
  EXPECT_FALSE(*callCtxErr.Recv());  // the query ran on uncancelled
  Result<int> r2 = *ch2.Recv();
  EXPECT_EQ(r2.Val, 80);
  EXPECT_FALSE(r2.Err);
  EXPECT_TRUE(r2.Shared);
  EXPECT_EQ(calls.load(), 1);
}

TEST(DoChanContextTest, AllCallersGivingUpCancelsTheCall) {
  Group<std::string, int> g;
  Gate gate;
  std::atomic<bool> returned{false};
  auto fn = [&](const Context& c) -> hollin::Result<int> {
    gate.started.Close();
    // Nothing but the call's own context can end this wait. Cancelling ctx1 leaves one caller
    // interested; cancelling ctx2 leaves none, and that must close Done.
    c.Done().Wait();
    returned.store(true);
    return c.Err();
  };
  auto [ctx1, cancel1] = WithCancel(Background());
  auto [ctx2, cancel2] = WithCancel(Background());
  Chan<Result<int>> ch1 = g.DoChanContext(ctx1, "k", fn);
  gate.started.Wait();
  Chan<Result<int>> ch2 = g.DoChanContext(ctx2, "k", fn);
  cancel1();
  EXPECT_EQ(ch1.Recv()->Err, ErrCanceled());
  cancel2();
  Result<int> r2 = *ch2.Recv();
  EXPECT_EQ(r2.Err, ErrCanceled());
  // The last to give up hears back only once the shared call has returned.
  EXPECT_TRUE(returned.load());
}

TEST(DoChanContextTest, FailureInsideFnReachesCallersAndIsReported) {
  auto reported = Chan<std::string>::Unbounded();
  // The handler runs on another task, so it reports through a channel, captured by value. Cutting
  // the text to five characters keeps "crash" and drops the stack that follows, which allows an
  // exact comparison.
  TaskFailureHandler prev = SetTaskFailureHandler(
      [reported](std::string_view task, std::string_view what, std::string_view) {
        reported.Send(std::string(task) + ": " + std::string(what).substr(0, 5));
      });
  {
    Group<std::string, int> g;
    Chan<Result<int>> ch = g.DoChanContext(Background(), "k", [](const Context&) -> hollin::Result<int> {
      throw std::runtime_error("crash");
    });
    Result<int> r = *ch.Recv();
    ASSERT_TRUE(r.Err);
    const PanicError* p = As<PanicError>(r.Err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Value(), "crash");
    EXPECT_EQ(r.Err.Message().rfind("crash\n\n", 0), 0u);
    // Besides checking the text, this waits until the handler has run, so the previous one is not
    // restored too early.
    EXPECT_EQ(*reported.Recv(), "singleflight.call: crash");
  }
  SetTaskFailureHandler(prev);
}

TEST(DoChanContextTest, GroupMayGoBeforeItsCall) {
  auto g = std::make_unique<Group<std::string, int>>();
  Gate gate;
  Chan<Result<int>> ch = g->DoChanContext(Background(), "k", [&gate](const Context&) -> hollin::Result<int> {
    gate.release.Wait();
    return 1;
  });
  // The group is destroyed while its call may still be running, so the call must keep alive
  // whatever state it needs to deliver the result. The gate is a local that outlives the call's
  // use of it, because Recv below waits for the result.
  g.reset();
  gate.release.Close();
  EXPECT_EQ(ch.Recv()->Val, 1);
}

}  // namespace
}  // namespace hollin::singleflight
