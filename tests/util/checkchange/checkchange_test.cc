/*
 * Exercises Update(), which replaces a stored value only when the new one differs and reports
 * whether it did. The tests cover three kinds of value: a type with its own Equal and Clone, a
 * shared_ptr compared by what it points to, and a plain string compared with ==. Each test calls
 * Update repeatedly on one stored value, so later expectations depend on what earlier calls left
 * behind.
 */
#include "util/checkchange/checkchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hollin::checkchange {
namespace {

// A configuration with its own Equal and Clone, counting clones.
struct RouterConfig {
  std::vector<std::string> routes;
  int* clones = nullptr;
  // Ignores the counter, so configurations with equal routes are equal whichever counter they
  // carry.
  bool Equal(const RouterConfig& o) const { return routes == o.routes; }
  RouterConfig Clone() const {
    if (clones) ++*clones;
    return *this;
  }
};

TEST(UpdateTest, EqualValueKeepsTheOldOne) {
  int clones = 0;
  RouterConfig stored{{"10.0.0.0/8"}, &clones};
  RouterConfig same{{"10.0.0.0/8"}, &clones};
  EXPECT_FALSE(Update(&stored, same));
  EXPECT_EQ(clones, 0);

  RouterConfig changed{{"10.0.0.0/8", "fd7a::/48"}, &clones};
  EXPECT_TRUE(Update(&stored, changed));
  EXPECT_EQ(clones, 1);
  EXPECT_EQ(stored.routes, changed.routes);
  EXPECT_FALSE(Update(&stored, changed));
}

TEST(UpdateTest, StoredCopyIsNotAffectedByLaterChanges) {
  auto cfg = std::make_shared<RouterConfig>();
  cfg->routes = {"a"};
  std::shared_ptr<RouterConfig> stored;
  EXPECT_TRUE(Update(&stored, cfg));
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored.get(), cfg.get());
  cfg->routes.push_back("b");
  EXPECT_EQ(stored->routes, std::vector<std::string>{"a"});
  // Compared by content, not by pointer.
  auto again = std::make_shared<RouterConfig>(RouterConfig{{"a"}});
  EXPECT_FALSE(Update(&stored, again));
  // Null differs from a stored object, so it clears stored; null against null is then no change.
  EXPECT_TRUE(Update(&stored, std::shared_ptr<RouterConfig>()));
  EXPECT_EQ(stored, nullptr);
  EXPECT_FALSE(Update(&stored, std::shared_ptr<RouterConfig>()));
}

TEST(UpdateTest, PlainValuesUseEquality) {
  std::string s = "x";
  EXPECT_FALSE(Update(&s, std::string("x")));
  EXPECT_TRUE(Update(&s, std::string("y")));
  EXPECT_EQ(s, "y");
}

}  // namespace
}  // namespace hollin::checkchange
