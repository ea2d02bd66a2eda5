/*
 * Checks how metric names are built, that reporting publishes nothing on this platform, and that a
 * function-backed metric forwards its calls. The reporting test needs ShouldReport() to be false
 * and stops at once if it is not.
 */
#include "util/syspolicy/internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include "util/clientmetric/clientmetric.h"

namespace hollin::syspolicy::metrics {
namespace {

using setting::Definition;
using setting::Scope;
using setting::Type;

TEST(Metrics, Names) {
  const struct {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"", "any"}, "android_syspolicy_any"},
      {{"user", "errors"}, "android_syspolicy_user_errors"},
      {{"AlwaysOn.Enabled", "profile", "error"}, "android_syspolicy_AlwaysOn_Enabled_profile_error"},
      {{"a/b.c", ""}, "android_syspolicy_a_b_c"},
  };
  // Empty parts vanish without leaving a double underscore, and dots and slashes become
  // underscores: {"a/b.c", ""} gives "android_syspolicy_a_b_c".
  for (const auto& c : cases) EXPECT_EQ(MetricName("android", c.parts), c.want);
  EXPECT_EQ(ScopePart(Scope::Device), "");
}

TEST(Metrics, NoOpsOnLinux) {
  ASSERT_FALSE(ShouldReport());
  setting::Origin dev(setting::PolicyScope::Device(), "s");
  setting::Origin user(setting::PolicyScope::User("u"), "s");
  Definition d("dev.k", Scope::Device, Type::Boolean), u("user.k", Scope::User, Type::String);
  Reset(dev);
  ReportConfigured(dev, d, setting::RawValue::Of(true));
  ReportError(user, u, NewError("boom"));
  ReportNotConfigured(user, u);
  EXPECT_FALSE(clientmetric::HasPublished("linux_syspolicy_any"));
  EXPECT_FALSE(clientmetric::HasPublished("linux_syspolicy_user_errors"));
  EXPECT_FALSE(clientmetric::HasPublished("linux_syspolicy_dev_k"));
  // Metrics are still counted per setting although none is published: one for the device-scoped
  // setting and three for the user-scoped one.
  EXPECT_EQ(SettingMetricCount(d), 1u);
  EXPECT_EQ(SettingMetricCount(u), 3u);
}

TEST(Metrics, FuncMetricCallsItsFunctions) {
  std::vector<std::string> seen;
  funcMetric m("n", MetricType::Gauge, [&](std::string_view n, MetricType, int64_t v) {
    seen.push_back("add " + std::string(n) + " " + std::to_string(v));
  }, nullptr);
  // Only the first function is supplied, so Add(2) is recorded and Set(5), whose function is null,
  // does nothing.
  m.Add(2);
  m.Set(5);
  EXPECT_EQ(seen, std::vector<std::string>{"add n 2"});
}

}  // namespace
}  // namespace hollin::syspolicy::metrics
