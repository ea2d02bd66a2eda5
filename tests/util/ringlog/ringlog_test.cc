/*
 * Checks a fixed-capacity log through its public calls: a table of adds shows which entries
 * survive, and further tests cover a default-constructed log, copies and several writers at once.
 * Copies are handles on one shared log, which is what lets the writer tasks each hold their own.
 */
#include "util/ringlog/ringlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task.h"

namespace hollin::ringlog {
namespace {

TEST(RingLogTest, KeepsTheLastEntriesOldestFirst) {
  struct Case {
    ptrdiff_t max;
    std::vector<std::string> added, want;
  };
  const std::vector<Case> cases = {
      {3, {}, {}},
      {3, {"a", "b"}, {"a", "b"}},
      {3, {"a", "b", "c"}, {"a", "b", "c"}},
      {3, {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {3, {"a", "b", "c", "d", "e", "f", "g"}, {"e", "f", "g"}},
      {1, {"a", "b"}, {"b"}},
  };
  for (const Case& c : cases) {
    RingLog<std::string> r = New<std::string>(c.max);
    for (const std::string& e : c.added) r.Add(e);
    EXPECT_EQ(r.GetAll(), c.want);
    EXPECT_EQ(r.Len(), static_cast<ptrdiff_t>(c.want.size()));
  }
}

TEST(RingLogTest, AbsentLog) {
  RingLog<int> r;
  EXPECT_TRUE(r.IsNil());
  r.Add(1);
  EXPECT_TRUE(r.GetAll().empty());
  EXPECT_EQ(r.Len(), 0);
}

TEST(RingLogTest, CopiesShareOneLogAndGetAllIsACopy) {
  RingLog<int> r = New<int>(2);
  RingLog<int> alias = r;
  alias.Add(1);
  std::vector<int> snap = r.GetAll();
  r.Add(2);
  r.Add(3);
  EXPECT_EQ(snap, (std::vector<int>{1}));
  EXPECT_EQ(alias.GetAll(), (std::vector<int>{2, 3}));
}

TEST(RingLogTest, ConcurrentWriters) {
  RingLog<int> r = New<int>(16);
  WaitGroup wg;
  for (int w = 0; w < 4; ++w) {
    // Add is called on the captured copy, so the lambda must be mutable. The copy refers to the
    // same log, so the entries still land in r.
    wg.Go("writer", [r, w]() mutable {
      for (int i = 0; i < 500; ++i) r.Add(w * 1000 + i);
    });
  }
  for (int i = 0; i < 100; ++i) EXPECT_LE(r.GetAll().size(), 16u);
  wg.Wait();
  // The writers add 4 * 500 = 2000 entries, far more than 16, so the log must end exactly full.
  EXPECT_EQ(r.Len(), 16);
}

TEST(RingLogDeathTest, CapacityMustBePositive) {
  EXPECT_DEATH(New<int>(0), "capacity must be positive");
}

}  // namespace
}  // namespace hollin::ringlog
