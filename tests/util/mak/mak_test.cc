/*
 * Checks that Set creates the map inside an empty optional or a null unique_ptr on the first
 * write, replaces the value of an existing key, and accepts a plain map as well.
 */
#include "util/mak/mak.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace hollin::mak {
namespace {

TEST(SetTest, CreatesTheMapOnFirstWrite) {
  std::optional<std::map<std::string, int>> m;
  Set(&m, "a", 1);
  ASSERT_TRUE(m.has_value());
  Set(&m, "a", 2);
  Set(&m, "b", 3);
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));

  std::unique_ptr<std::unordered_map<int, std::string>> u;
  Set(&u, 1, "one");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->at(1), "one");

  std::map<int, int> plain;
  Set(&plain, 1, 1);
  Set(&plain, 1, 5);
  EXPECT_EQ(plain, (std::map<int, int>{{1, 5}}));
}

}  // namespace
}  // namespace hollin::mak
