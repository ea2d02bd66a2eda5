/*
 * Checks that a SyncValue is filled once and then serves the stored result, and that a
 * DeferredInit runs its list of functions once and keeps the outcome. The concurrent tests go
 * through RunTogether, which holds its threads at a gate so that their calls overlap. Counters
 * inside the fills and deferred functions show how often they really ran. The remaining tests
 * cover what is stored after an error and after an exception, which the two types treat
 * differently.
 */
#include "types/lazy/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"

namespace hollin::lazy {
namespace {

// Starts n threads that each call fn once, all released together.
template <class F>
void RunTogether(int n, F fn) {
  // The gate has two halves: threads report in ready, then spin until go is set, which happens
  // only once all n have reported. The threads use these locals by reference, so they must be
  // joined before the function returns.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // The index is captured by value, since the loop changes i while the threads are starting.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
}

TEST(SyncValueTest, ConcurrentFirstCallersShareOneFill) {
  constexpr int kThreads = 16;
  SyncValue<std::string> v;
  std::atomic<int> fills{0};
  std::atomic<int> entered{0};
  std::vector<std::string> got(kThreads);
  RunTogether(kThreads, [&](int i) {
    entered.fetch_add(1);
    // Each thread writes its own element and the vector was sized beforehand, so got needs no
    // lock.
    got[i] = v.Get([&] {
      fills.fetch_add(1);
      // Hold the fill until every caller has reached Get, so the others wait on it.
      while (entered.load() < kThreads) std::this_thread::yield();
      return std::string("debian");
    });
  });
  EXPECT_EQ(fills.load(), 1);
  for (const auto& s : got) EXPECT_EQ(s, "debian");
  EXPECT_TRUE(v.Done());
  EXPECT_EQ(v.Get([] { return std::string("other"); }), "debian");
}

TEST(SyncValueTest, GetErrKeepsTheFirstValueAndErrorForEveryCaller) {
  struct Case {
    const char* name;
    bool asResult;
  };
  for (const Case& c : {Case{"pair", false}, Case{"result", true}}) {
    SCOPED_TRACE(c.name);
    SyncValue<int> v;
    int calls = 0;
    const Error failure = NewError("probe failed");
    auto fillPair = [&] {
      ++calls;
      return std::pair<int, Error>(7, failure);
    };
    // This fill returns an error without a value, so GetErr hands out a default 0, where the pair
    // form keeps its 7.
    auto fillResult = [&]() -> Result<int> {
      ++calls;
      return failure;
    };
    for (int i = 0; i < 3; ++i) {
      auto [val, err] = c.asResult ? v.GetErr(fillResult) : v.GetErr(fillPair);
      EXPECT_EQ(err, failure);  // the same error, not a copy of its text
      EXPECT_EQ(val, c.asResult ? 0 : 7);
    }
    EXPECT_EQ(calls, 1);
  }
}

TEST(SyncValueTest, AFillThatThrowsIsRunAgainByTheNextCaller) {
  SyncValue<int> v;
  int calls = 0;
  auto fill = [&] {
    if (++calls == 1) throw std::runtime_error("boom");
    return 42;
  };
  EXPECT_THROW(v.Get(fill), std::runtime_error);
  EXPECT_FALSE(v.Done());
  EXPECT_EQ(v.Get(fill), 42);
  EXPECT_EQ(v.Get(fill), 42);
  // One call threw and one succeeded; the last Get used the stored 42.
  EXPECT_EQ(calls, 2);
}

TEST(DeferredInitTest, EmptyListSucceedsEveryTime) {
  DeferredInit d;
  EXPECT_FALSE(d.Do());
  EXPECT_FALSE(d.Do());
  // Defer returns false once Do has run, even if the list was empty.
  EXPECT_FALSE(d.Defer([] { return Error(); }));
}

TEST(DeferredInitTest, StopsAtTheFirstErrorAndKeepsIt) {
  DeferredInit d;
  std::vector<int> called;
  const Error second = NewError("second failed");
  ASSERT_TRUE(d.Defer([&] { called.push_back(1); return Error(); }));
  ASSERT_TRUE(d.Defer([&] { called.push_back(2); return second; }));
  ASSERT_TRUE(d.Defer([&] { called.push_back(3); return Error(); }));
  EXPECT_EQ(d.Do(), second);
  EXPECT_EQ(called, (std::vector<int>{1, 2}));
  EXPECT_EQ(d.Do(), second);
  EXPECT_EQ(called, (std::vector<int>{1, 2}));
  EXPECT_FALSE(d.Defer([&] { called.push_back(4); return Error(); }));
  EXPECT_EQ(d.Do(), second);
  EXPECT_EQ(called, (std::vector<int>{1, 2}));
}

TEST(DeferredInitTest, ConcurrentCallersRunTheListOnce) {
  DeferredInit d;
  std::atomic<int> runs{0};
  ASSERT_TRUE(d.Defer([&] { runs.fetch_add(1); return Error(); }));
  std::atomic<int> failures{0};
  RunTogether(16, [&](int) {
    if (d.Do()) failures.fetch_add(1);
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(failures.load(), 0);
}

TEST(DeferredInitTest, AFunctionThatThrowsLeavesAStoredFailure) {
  DeferredInit d;
  bool thirdCalled = false;
  ASSERT_TRUE(d.Defer([] { return Error(); }));
  ASSERT_TRUE(d.Defer([]() -> Error { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(d.Defer([&] { thirdCalled = true; return Error(); }));
  // The exception reaches the first caller of Do. Unlike a SyncValue fill, the list is not tried
  // again.
  EXPECT_THROW((void)d.Do(), std::runtime_error);
  // Later callers learn that the initialisation did not complete.
  EXPECT_EQ(d.Do(), ErrInitAborted());
  EXPECT_EQ(d.Do().Message(), "lazy: deferred initialisation aborted");
  EXPECT_FALSE(thirdCalled);
}

}  // namespace
}  // namespace hollin::lazy
