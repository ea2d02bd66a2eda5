/*
 * Checks On() against a table of GITHUB_ACTIONS and CI values: a non-empty GITHUB_ACTIONS gives
 * true, while CI counts only as exactly "true", not "1" or "TRUE".
 */
#include "util/cibuild/cibuild.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/environ.h"

namespace hollin::cibuild {
namespace {

TEST(OnTest, Table) {
  struct Case {
    std::string gh, ci;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", false},        {"", "1", false},          {"", "true", true},
      {"", "TRUE", false},    {"true", "", true},        {"anything", "false", true},
  };
  // The environment is process-wide, so the old values are written back after the loop.
  const std::string oldGH = env::Get("GITHUB_ACTIONS"), oldCI = env::Get("CI");
  for (const Case& c : cases) {
    env::Set("GITHUB_ACTIONS", c.gh);
    env::Set("CI", c.ci);
    EXPECT_EQ(On(), c.want) << "GITHUB_ACTIONS=" << c.gh << " CI=" << c.ci;
  }
  env::Set("GITHUB_ACTIONS", oldGH);
  env::Set("CI", oldCI);
}

}  // namespace
}  // namespace hollin::cibuild
