/*
 * Captures the lines that stdlog writes and checks their stamps and line ends against a fixed
 * clock. The output function and the flags belong to the whole process, so the fixture replaces
 * them before each test and puts them back afterwards.
 */
#include "types/logger/stdlog/stdlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"

namespace hollin::stdlog {
namespace {

class StdlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldFlags_ = Flags();
    SetOutput([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetFlags(oldFlags_);
  }
  // Returns a copy and clears nothing, so lines pile up within a test and Stamps looks at the last
  // one.
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }

  // 2023-11-14T22:13:20.123456789Z
  FakeClock clock_{Time::Unix(1700000000, 123456789)};
  // Declared after clock_, so it is built after the clock it refers to and destroyed before it.
  ScopedDefaultClock scoped_{clock_};
  int oldFlags_ = 0;
  Mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(StdlogTest, Stamps) {
  struct Case {
    int flags;
    std::string want;
  };
  // Microseconds alone also brings the time of day. The fraction is cut, not rounded: 123456789 ns
  // prints as .123456. The UTC flag keeps the results independent of the machine's time zone.
  std::vector<Case> cases = {
      {StdFlags | UTC, "2023/11/14 22:13:20 x=1\n"},
      {Time | Microseconds | UTC, "22:13:20.123456 x=1\n"},
      {Microseconds | UTC, "22:13:20.123456 x=1\n"},
      {Date | UTC, "2023/11/14 x=1\n"},
      {0, "x=1\n"},
  };
  for (const Case& c : cases) {
    SetFlags(c.flags);
    Printf("x=%d", 1);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), c.want) << c.flags;
  }
}

TEST_F(StdlogTest, OneLineEndAndLogf) {
  SetFlags(0);
  Printf("already ended\n");
  Logf logf = WithPrefix(Std(), "syspolicy: ");
  logf("loaded %q", "a");
  // A missing line end is added, and one already there is not doubled.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"already ended\n", "syspolicy: loaded \"a\"\n"}));
}

}  // namespace
}  // namespace hollin::stdlog
