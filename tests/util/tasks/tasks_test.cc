/*
 * Tests a tracker that counts tasks and starts callbacks whenever one ends, and the scrubbing of
 * addresses from task dumps. Callbacks run apart from the test, so they report through channels,
 * and signals hold tasks at a known point while counts are checked. Scrub replaces each address by
 * a pseudonym of equal length, and ScrubbedTaskDump output is searched for addresses that remain.
 */
#include "util/tasks/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/task.h"

namespace hollin::tasks {

// Reaches the tracker's inner state to count callbacks. It stands outside the unnamed namespace so
// that Tracker can name it. The lock is needed because other tasks may use the list at the same
// time.
struct TrackerTestAccess {
  static ptrdiff_t Callbacks(Tracker& t) {
    MutexLock l(t.s->mu);
    return t.s->onDone.Len();
  }
};

namespace {

TEST(TrackerTest, CountsAndCallbacks) {
  Tracker t;
  EXPECT_EQ(t.RunningTasks(), 0);
  auto ends = Chan<std::string>::Unbounded();
  auto removeA = t.AddDoneCallback([ends] { ends.Send("a"); });
  auto removeB = t.AddDoneCallback([ends] { ends.Send("b"); });

  // Keeps the task running until the counts have been checked.
  Signal release;
  t.Spawn("tracked", [release] { release.Wait(); });
  EXPECT_EQ(t.RunningTasks(), 1);
  EXPECT_EQ(t.StartedTasks(), 1);
  release.Close();
  // The two callbacks may finish in either order, hence the sort.
  std::vector<std::string> got = {*ends.Recv(), *ends.Recv()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));  // each once
  EXPECT_EQ(t.RunningTasks(), 0);  // dropped before the callbacks start

  // Callbacks stay registered until removed; a removed one is never started again.
  removeB();
  removeB();  // harmless
  EXPECT_EQ(TrackerTestAccess::Callbacks(t), 1);
  // Two tasks end and only "a" is still registered, so exactly two messages follow.
  t.Spawn([] {});
  t.Spawn([] {});
  EXPECT_EQ(*ends.Recv(), "a");
  EXPECT_EQ(*ends.Recv(), "a");
  EXPECT_EQ(t.StartedTasks(), 3);
  removeA();
  EXPECT_EQ(TrackerTestAccess::Callbacks(t), 0);
  t.Spawn([] {});  // nothing registered: nothing started
  t.AddDoneCallback([ends] { ends.Send("c"); });
  t.Spawn([] {});
  EXPECT_EQ(*ends.Recv(), "c");
}

TEST(TrackerTest, FailingTaskStillEnds) {
  Tracker t;
  auto ends = Chan<int>::Unbounded();
  t.AddDoneCallback([ends] { ends.Send(1); });
  auto reports = Chan<std::string>::Unbounded();
  TaskFailureHandler prev = SetTaskFailureHandler(
      [reports, &t](std::string_view task, std::string_view what, std::string_view) {
        // The count is down and the callbacks started before the failure goes on.
        reports.Send(std::string(task) + ": " + std::string(what) +
                     " running=" + std::to_string(t.RunningTasks()));
      });
  t.Spawn("backend.reconfig", [] { throw std::runtime_error("bad config"); });
  EXPECT_EQ(*ends.Recv(), 1);
  EXPECT_EQ(*reports.Recv(), "backend.reconfig: bad config running=0");
  // The handler refers to t, so the previous one must be back before t is destroyed.
  SetTaskFailureHandler(prev);
}

TEST(TrackerTest, TasksMayOutliveTheTracker) {
  Signal release, done;
  {
    // The tracker is destroyed while its task still waits. Its destructor must not wait for tasks,
    // or release.Close() would never be reached.
    Tracker t;
    t.Spawn([release, done]() mutable {
      release.Wait();
      done.Close();
    });
  }
  release.Close();
  done.Wait();
}

TEST(ScrubTest, Pseudonyms) {
  struct Case {
    std::string in, want;
  };
  // A pseudonym is "v", an ordinal, "%" and the value modulo 8, padded with "_" or cut to the old
  // length. 0x7f3a ends in a = 10, and 10 mod 8 = 2, which gives "v1%2__". 0x5 has room for only
  // "v3%". Equal addresses share an ordinal, 0x0 stays, and text without digits or beyond 64 bits
  // becomes "?" with padding.
  const std::vector<Case> cases = {
      {"nil 0x0 stays", "nil 0x0 stays"},
      {"bad 0xz", "bad ?_z"},
      {"end 0x", "end ?_"},
      {"pc=0x7f3a sp=0x7f3a", "pc=v1%2__ sp=v1%2__"},
      {"0x10 0x20 0x5 0x10", "v1%0 v2%0 v3% v1%0"},
      {"0x00 is not 0x0", "v1%0 is not 0x0"},
      {"0xABCdef", "v1%7____"},
      {"0x1ffffffffffffffff", "?__________________"},  // over 64 bits
      {"0xffffffffffffffff", "v1%7______________"},
      {"a0xbeef,0xbeef)", "av1%7__,v1%7__)"},
      {"no addresses", "no addresses"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    Scrub(s);
    EXPECT_EQ(s, c.want) << c.in;
    EXPECT_EQ(s.size(), c.in.size());
  }

  // Ordinals past nine, and each table is per dump.
  std::string many;
  // Makes eleven distinct addresses, 0x111111 to 0xbbbbbb. The last is the eleventh, and b = 11
  // gives 11 mod 8 = 3, so its eight characters become "v11%3___".
  for (int i = 1; i <= 11; ++i) many += "0x" + std::string(6, "0123456789ab"[i]) + " ";
  Scrub(many);
  EXPECT_EQ(many.substr(many.size() - 9), "v11%3___ ");
  std::string again = "0xbbbbbb";
  // Ordinals are kept for one call only, so the same address starts again at v1.
  Scrub(again);
  EXPECT_EQ(again, "v1%3____");
}

TEST(ScrubbedTaskDumpTest, CallingTaskAndAllTasks) {
  Signal release, parked;
  WaitGroup wg;
  wg.Go("dump-test-parked", [&] {
    parked.Close();
    release.Wait();
  });
  // The parked task must be running before the dump is taken, or the full dump might lack it.
  parked.Wait();
  Chan<std::pair<std::string, std::string>> out(1);
  // Dumps are taken inside a named task, so that the "current task" heading has a known name.
  Go("dump-test-self", [out] { out.Send({ScrubbedTaskDump(false), ScrubbedTaskDump(true)}); });
  auto [mine, all] = *out.Recv();
  release.Close();
  // The parked task uses locals by reference, so it has to end before they go out of scope.
  wg.Wait();

  EXPECT_NE(mine.find("current task dump-test-self:\n"), std::string::npos) << mine;
  EXPECT_EQ(mine.find("dump-test-parked"), std::string::npos);
  EXPECT_NE(all.find("running tasks"), std::string::npos) << all;
  EXPECT_NE(all.find("dump-test-parked"), std::string::npos) << all;
  const std::regex address("0x[0-9a-fA-F]");
  for (const std::string& d : {mine, all}) {
    // Only 0x0 may keep its digits.
    std::string rest = std::regex_replace(d, std::regex("0x0(?![0-9a-fA-F])"), "");
    // The lookahead removes 0x0 only where no hex digit follows, so something like 0x0f stays in
    // the text and is caught here.
    EXPECT_FALSE(std::regex_search(rest, address)) << d;
  }
}

}  // namespace
}  // namespace hollin::tasks
