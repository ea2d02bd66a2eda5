/*
 * Checks the client that Get() returns when none has been installed: each getter succeeds and
 * hands back the caller's default, or a fixed neutral answer where there is none to give. The
 * dynamic_cast comes first, since the rest holds only for that client.
 */
#include "util/syspolicy/policyclient/policyclient.h"

#include <gtest/gtest.h>

#include <chrono>

namespace hollin::policyclient {
namespace {

using namespace std::chrono_literals;

TEST(PolicyClientTest, NoPolicyClientAnswersWithTheDefault) {
  Client& c = Get();
  ASSERT_NE(dynamic_cast<NoPolicyClient*>(&c), nullptr);
  auto s = c.GetString(pkey::Hostname, "HostnameDefaultValue");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "HostnameDefaultValue");
  EXPECT_TRUE(*c.GetBoolean(pkey::AllowCorvanedRestart, true));
  // Asking with both true and false shows that the default is passed through, not a constant.
  EXPECT_FALSE(*c.GetBoolean(pkey::AllowCorvanedRestart, false));
  EXPECT_EQ(*c.GetDuration(pkey::ReconnectAfter, 3s), 3s);
  EXPECT_EQ(*c.GetPreferenceOption(pkey::CheckUpdates, ptype::AlwaysByPolicy),
            ptype::AlwaysByPolicy);
  EXPECT_EQ(*c.GetStringArray(pkey::AllowedSuggestedExitNodes, {"a", "b"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*c.GetUint64("Anything", 42), 42u);
  EXPECT_EQ(*c.GetVisibility("Anything"), ptype::VisibleByPolicy);
  EXPECT_FALSE(*c.HasAnyOf({}));
  EXPECT_FALSE(*c.HasAnyOf({pkey::ExitNodeID, pkey::ExitNodeIP}));
  auto snap = c.GetPolicySnapshot("");
  ASSERT_TRUE(snap.ok());
  // The result is a success holding a null pointer, so callers must check the pointer as well as
  // ok().
  EXPECT_EQ(*snap, nullptr);
  EXPECT_EQ(*c.GetPolicySnapshot("user"), nullptr);

  bool called = false;
  auto unregister = c.RegisterChangeCallback("", [&](const PolicyChange&) { called = true; });
  ASSERT_TRUE(unregister.ok());
  (*unregister)();
  (*unregister)();
  c.SetDebugLoggingEnabled(true);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace hollin::policyclient
