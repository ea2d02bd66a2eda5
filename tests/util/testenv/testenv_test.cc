#include "util/testenv/testenv.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "base/task.h"

namespace hollin::testenv {
namespace {

TEST(TestEnvTest, InTestInsideTheHarness) {
  EXPECT_TRUE(InTest());
  EXPECT_TRUE(InTest());
  AssertInTest();  // does not stop the process
}

TEST(TestEnvTest, ProductionProgramAnswersFalseAndAssertAborts) {
  FILE* p = popen(TESTENV_PROBE " 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = pclose(p);
  EXPECT_NE(out.find("InTest=0 InSimulatedTimeTest=0"), std::string::npos) << out;
  EXPECT_NE(out.find("func called outside of test binary"), std::string::npos) << out;
  EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TestEnvTest, InSimulatedTimeTestFollowsTheTaskMarker) {
  EXPECT_FALSE(InSimulatedTimeTest());  // the test's own thread is no such task
  bool marked = false, plain = true;
  WaitGroup wg;
  wg.Go(std::string(SimulatedTimeMarker) + " clock test", [&] { marked = InSimulatedTimeTest(); });
  wg.Go("ordinary task", [&] { plain = InSimulatedTimeTest(); });
  // A marker beyond the first 128 bytes of the trace does not count.
  bool late = true;
  wg.Go(std::string(200, 'x') + std::string(SimulatedTimeMarker), [&] { late = InSimulatedTimeTest(); });
  wg.Wait();
  EXPECT_TRUE(marked);
  EXPECT_FALSE(plain);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace hollin::testenv
