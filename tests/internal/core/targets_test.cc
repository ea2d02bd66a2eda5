#include "internal/core/targets.h"

#include <gtest/gtest.h>

namespace hollin::core {
namespace {

TEST(SplitTargets, KeepsPositions) {
  EXPECT_EQ(SplitTargets(""), std::vector<std::string>{});
  EXPECT_EQ(SplitTargets("a:1"), (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(SplitTargets(" a:1 ,,b:2"), (std::vector<std::string>{"a:1", "", "b:2"}));
}

}  // namespace
}  // namespace hollin::core
