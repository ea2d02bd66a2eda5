#include "feature/feature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "envknob/envknob.h"

extern char** environ;

namespace hollin::feature {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the disabled test `filter` of this program in a child whose environment adds `env`; returns
// the child's exit status.
int RunChild(const std::string& filter, const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string f = "--gtest_filter=" + filter;
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), f.data(), also.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FeatureTest, DisableKnobParse) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" ACME ,cv_omit_C2N,,", {"acme", "c2n"}},
      {"use_proxy", {"use-proxy"}},
      {"cv_omit_", {}},
      {"CV_OMIT_NetLog, netlog", {"netlog"}},
      {"portmapper;acme", {"portmapper;acme"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(ParseDisabled(tc.value), tc.want);
  }
}

TEST(FeatureTest, RegistrationOfADisabledFeatureInstallsNothing) {
  Hook<int()> h;
  Hooks<int()> hs;
  Registration off("acme", false);
  off.Set(h, [] { return 1; });
  off.Set(h, std::function<int()>());  // an empty function from a disabled feature: no abort
  off.Add(hs, std::function<int()>());
  EXPECT_FALSE(h.IsSet());
  EXPECT_EQ(hs.size(), 0u);
  auto [f, ok] = h.GetOk();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(f);
  EXPECT_FALSE(h.GetOrNil());

  Registration on("netlog", true);
  on.Set(h, [] { return 2; });
  on.Add(hs, [] { return 3; });
  hs.Add([] { return 4; });  // non-feature code
  ASSERT_TRUE(h.IsSet());
  EXPECT_EQ(h.GetOrNil()(), 2);
  off.Set(h, [] { return 5; });  // already set, but disabled: ignored, no abort
  std::vector<int> got;
  for (const auto& fn : hs) got.push_back(fn());
  EXPECT_THAT(got, ElementsAre(3, 4));
}

TEST(FeatureTest, RegistryIsCaseSensitiveAndDefaultsHold) {
  EXPECT_TRUE(static_cast<bool>(Register("netlog")));
  EXPECT_TRUE(IsRegistered("netlog"));
  EXPECT_FALSE(IsRegistered("NETLOG"));
  EXPECT_FALSE(IsRegistered("ACME"));
  EXPECT_FALSE(IsRegistered("remoteconfig"));
  EXPECT_EQ(Registered().count("netlog"), 1u);
  SystemdStatus("state %s", "Running");  // no hook: nothing happens
}

TEST(FeatureDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"duplicate",
       [] {
         Register("x");
         Register("x");
       },
       "duplicate feature registration for x"},
      {"set twice",
       [] {
         Hook<void()> h;
         h.Set([] {});
         h.Set([] {});
       },
       "Set on already-set feature hook"},
      {"set empty", [] { Hook<void()>().Set(nullptr); }, "Set with zero value"},
      {"add empty", [] { Hooks<void()>().Add(nullptr); }, "Add with zero value"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_DEATH(tc.fn(), tc.msg);
  }
}

// Runs in a child with CV_DISABLE_FEATURE=" ACME ,cv_omit_C2N,,".
TEST(FeatureChild, DISABLED_KnobSwitchesFeaturesOff) {
  Init();
  EXPECT_THAT(EnvDisabled(), ElementsAre("acme", "c2n"));
  EXPECT_TRUE(Disabled("ACME"));
  EXPECT_FALSE(Disabled("useproxy"));
  EXPECT_FALSE(static_cast<bool>(Register("acme")));
  EXPECT_FALSE(static_cast<bool>(Register("acme")));  // twice, no abort
  EXPECT_FALSE(static_cast<bool>(Register("c2n")));
  for (const char* name : {"netlog", "oauthkey", "portmapper", "useproxy"}) {
    EXPECT_TRUE(static_cast<bool>(Register(name))) << name;
  }
  EXPECT_FALSE(IsRegistered("acme"));
  EXPECT_TRUE(IsRegistered("useproxy"));
  // Non-feature code installs regardless.
  Hook<int()> h;
  h.Set([] { return 7; });
  EXPECT_EQ(h.GetOrNil()(), 7);
}

TEST(FeatureTest, DisableKnobEndToEnd) {
  EXPECT_EQ(RunChild("FeatureChild.DISABLED_KnobSwitchesFeaturesOff",
                     {"CV_DISABLE_FEATURE= ACME ,cv_omit_C2N,,"}),
            0);
}

// Runs in a child; HOLLIN_TEST_WANT says what CanAutoUpdate must answer.
TEST(FeatureChild, DISABLED_CanAutoUpdate) {
  EXPECT_EQ(CanAutoUpdate(), envknob::Getenv("HOLLIN_TEST_WANT") == "1");
}

TEST(FeatureTest, CanAutoUpdateOnlyForExactlyOne) {
  struct Case {
    const char* env;
    bool want;
  };
  const std::vector<Case> cases = {
      {"CV_TEST_ALLOW_AUTO_UPDATE=1", true},
      {"CV_TEST_ALLOW_AUTO_UPDATE=true", false},
      {"CV_TEST_ALLOW_AUTO_UPDATE= 1", false},
      {"HOLLIN_TEST_UNSET=1", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env);
    EXPECT_EQ(RunChild("FeatureChild.DISABLED_CanAutoUpdate",
                       {tc.env, std::string("HOLLIN_TEST_WANT=") + (tc.want ? "1" : "0")}),
              0);
  }
}

}  // namespace
}  // namespace hollin::feature
