// The control channel reaches the tracker through its own small interfaces.
#include <gtest/gtest.h>

#include "control/controlhttp/controlhttp.h"
#include "health/fixture.h"
#include "net/tlsdial/tlsdial.h"

namespace hollin::health {
namespace {

using namespace std::chrono_literals;

// The calls go through the HealthTracker reference rather than through the tracker, so the test
// covers what the control channel sees. Each step reads the result back from f.t.
TEST(AdapterTest, ControlDialerReportsToTheTracker) {
  testing::Fixture f;
  controlhttp::TrackerHealth h(f.t);
  controlhttp::HealthTracker& iface = h;

  iface.SetMITMDetected("Fortinet");
  EXPECT_TRUE(f.t.IsUnhealthy(tlsdial::MITMWarnable()));
  EXPECT_EQ(f.t.Strings(), std::vector<std::string>{
                               "Network equipment from \"Fortinet\" may be blocking Corvane traffic "
                               "on this network. Connect to another network, or contact your "
                               "network administrator for assistance."});
  EXPECT_EQ(f.t.CurrentState().Warnings.at("blockblame-mitm-detected").Severity, "medium");
  // An absent value withdraws the warning that the vendor name raised.
  iface.SetMITMDetected(std::nullopt);
  EXPECT_FALSE(f.t.IsUnhealthy(tlsdial::MITMWarnable()));

  // Reported before Healthy() on purpose: a connection error is only a stored fact until a state
  // report makes the tracker evaluate it, and Healthy() ends with that report.
  iface.SetTLSConnectionError("ctl.test", NewError("bad cert"));
  f.Healthy();
  EXPECT_TRUE(f.t.IsUnhealthy(TLSConnectionFailedWarnable()));

  // Asking also records a dial. The first call finds no earlier one and answers false; the second,
  // 1 s later, finds the first.
  EXPECT_FALSE(iface.LastNoiseDialWasRecent());
  f.clock.Advance(1s);
  EXPECT_TRUE(iface.LastNoiseDialWasRecent());

  const Warnable* st = controlhttp::ScreenTimeWarnable();
  EXPECT_EQ(st->Code, "macos-screen-time");
  EXPECT_EQ(st->Severity, "high");
  EXPECT_TRUE(st->ImpactsConnectivity);
}

TEST(AdapterTest, AbsentTrackerIsHarmless) {
  tlsdial::TrackerReporter r{Tracker()};
  r.SetMITMDetected("x");
  r.SetTLSConnectionError("a", NewError("b"));
}

}  // namespace
}  // namespace hollin::health
