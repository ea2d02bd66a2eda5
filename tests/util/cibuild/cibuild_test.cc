#include "util/cibuild/cibuild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace hollin::cibuild {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OnTest, Table) {
  struct Case {
    std::optional<std::string> gh, ci;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "1", false},   {std::nullopt, "true", true},
      {std::nullopt, "TRUE", false},       {"", std::nullopt, false},     {"true", std::nullopt, true},
      {"anything", "false", true},         {"", "true", true},
  };
  for (const Case& c : cases) {
    ScopedEnv gh("GITHUB_ACTIONS", c.gh);
    ScopedEnv ci("CI", c.ci);
    EXPECT_EQ(On(), c.want) << c.gh.value_or("<unset>") << " " << c.ci.value_or("<unset>");
  }
}

}  // namespace
}  // namespace hollin::cibuild
