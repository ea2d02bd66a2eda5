/*
 * Checks the gates for the SSH server and for exit nodes by comparing the message of the returned
 * error with an expected text, where an empty message means permission. The first two tests pass
 * the distribution in; the last lets the functions look up the host. The knobs are process-wide,
 * so the fixture blanks them after each test.
 */
#include "envknob/featureknob/featureknob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envknob/envknob.h"

namespace hollin::featureknob {
namespace {

class FeatureknobTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a knob left set by one test cannot change the next.
  void TearDown() override {
    envknob::Setenv("CORVANE_USE_WIP_CODE", "");
    envknob::Setenv("CV_DISABLE_SSH_SERVER", "");
  }
};

TEST_F(FeatureknobTest, SSHServer) {
  struct Case {
    distro::Distro d;
    std::string wip, disabled;
    std::string want;  // empty: allowed
  };
  const std::string synology = "The Corvane SSH server does not run on Synology.";
  const std::string qnap = "The Corvane SSH server does not run on QNAP.";
  const std::string off = "The Corvane SSH server has been administratively disabled.";
  std::vector<Case> cases = {
      {distro::Debian, "", "", ""},
      {"", "", "", ""},
      {distro::Synology, "", "", synology},
      {distro::Synology, "true", "", ""},
      {distro::QNAP, "", "", qnap},
      {distro::QNAP, "1", "", ""},
      {distro::QNAP, "true", "true", off},
      {distro::Synology, "", "true", synology},  // the distribution is checked first
      {distro::Debian, "", "1", off},
      {distro::Debian, "", "0", ""},
      {distro::Alpine, "", "maybe", ""},  // malformed: as if unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.d) + " wip=" + c.wip + " disabled=" + c.disabled);
    envknob::Setenv("CORVANE_USE_WIP_CODE", c.wip);
    envknob::Setenv("CV_DISABLE_SSH_SERVER", c.disabled);
    Error err = CanRunCorvaneSSH(c.d);
    // One comparison covers both outcomes: Synology with wip "true" must give "", while QNAP with
    // both knobs "true" gets past the distribution check and gives the disabled text.
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(FeatureknobTest, ExitNodes) {
  EXPECT_EQ(CanUseExitNode(distro::Synology).Message(),
            "Corvane exit nodes cannot be used on synology");
  EXPECT_EQ(CanUseExitNode(distro::QNAP).Message(), "Corvane exit nodes cannot be used on qnap");
  EXPECT_TRUE(CanUseExitNode(distro::Debian).ok());
  EXPECT_TRUE(CanUseExitNode("").ok());
}

TEST_F(FeatureknobTest, ThisHost) {
  // A Debian host may run both.
  if (distro::Get() != distro::Debian) GTEST_SKIP() << "not a Debian host";
  EXPECT_TRUE(CanRunCorvaneSSH().ok());
  EXPECT_TRUE(CanUseExitNode().ok());
  // The same call succeeded just above, so the knob must take effect without a restart.
  envknob::Setenv("CV_DISABLE_SSH_SERVER", "true");
  EXPECT_FALSE(CanRunCorvaneSSH().ok());
}

}  // namespace
}  // namespace hollin::featureknob
