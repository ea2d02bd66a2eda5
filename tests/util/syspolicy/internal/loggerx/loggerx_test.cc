/*
 * Captures the standard logger's output to check the prefixes of error and verbose lines, with
 * debug logging off and then on.
 */
#include "util/syspolicy/internal/loggerx/loggerx.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "types/logger/stdlog/stdlog.h"

namespace hollin::loggerx {
namespace {

TEST(Loggerx, Prefixes) {
  std::mutex mu;
  std::vector<std::string> lines;
  stdlog::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  Errorf("bad %q", "k");
  Verbosef("v %d", 2);
  // DebugLogging() gives a reference to a process-wide switch, so it is turned off again for later
  // tests.
  DebugLogging() = true;
  Verbosef("loud");
  DebugLogging() = false;
  // The sink refers to local variables, so it is removed before an assertion can leave the test.
  stdlog::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("syspolicy: bad \"k\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("syspolicy: [v2] v 2"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("syspolicy: loud"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("[v2]"), std::string::npos);
}

}  // namespace
}  // namespace hollin::loggerx
