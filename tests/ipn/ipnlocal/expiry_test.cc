// Peer key expiry on the coordination server's clock.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "fixture.h"

namespace hollin::ipnlocal {
namespace {

// The manager takes the log sink, the bus and the clock, so em is declared last: it is then built
// after them and destroyed before them. The destructor also closes it before the bus.
class ExpiryTest : public ::testing::Test {
 protected:
  ExpiryTest() : clock(Time::Unix(1767225600, 0)), em(logs.logf(), bus, &clock) {}
  ~ExpiryTest() override {
    em.close();
    bus.Close();
  }
  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  ipnlocaltest::LogSink logs;
  expiryManager em;
};

TEST_F(ExpiryTest, ClockDelta) {
  // Skew of up to a minute counts as none, in both directions. The cases share one manager, so the
  // last one also shows that a small skew resets an earlier delta of -61 to 0.
  struct {
    int skew;
    int want;
  } cases[] = {{59, 0}, {61, 61}, {-61, -61}, {-60, 0}};
  for (auto c : cases) {
    em.onControlTime(clock.Now().Add(std::chrono::seconds(c.skew)));
    EXPECT_EQ(em.clockDelta(), Duration(std::chrono::seconds(c.want))) << c.skew;
  }
}

TEST_F(ExpiryTest, FlagsExpiredPeerOnce) {
  em.onControlTime(clock.Now().Add(std::chrono::hours(1)));  // the server is an hour ahead
  auto peer = testing::Node(2, "p.", {"100.64.0.2"});
  // Server time is 60 minutes ahead, so an expiry 59 minutes from now is already one minute past.
  peer.KeyExpiry = clock.Now().Add(std::chrono::minutes(59));  // past by the server's clock
  peer.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("1.2.3.4:5")};
  peer.HomeDERP = vellcfg::DERPRegionID(3);
  auto serverMarked = testing::Node(3, "q.", {"100.64.0.3"});
  serverMarked.KeyExpiry = clock.Now().Add(-std::chrono::hours(5));
  serverMarked.Expired = true;
  auto fresh = testing::Node(4, "r.", {"100.64.0.4"});
  // Each round builds a new map from the unmarked peer, so it must be flagged again, yet the log
  // line appears once over both rounds.
  for (int i = 0; i < 2; i++) {
    auto nm = testing::Map({peer, serverMarked, fresh});
    // The pointer is kept so that the later comparison tests identity, not equal contents.
    auto marked = nm->Peers[1];
    em.flagExpiredPeers(*nm, clock.Now());
    EXPECT_TRUE(nm->Peers[0]->Expired);
    EXPECT_FALSE(nm->Peers[0]->Endpoints.has_value());
    EXPECT_TRUE(nm->Peers[0]->HomeDERP.IsZero());
    EXPECT_EQ(nm->Peers[0]->Key, key::NodePublicWithBadOldPrefix(peer.Key));
    EXPECT_EQ(nm->Peers[1], marked);  // not copied
    EXPECT_FALSE(nm->Peers[2]->Expired);
  }
  EXPECT_EQ(logs.Count("clearing expired peer"), 1);
}

TEST_F(ExpiryTest, NextExpiry) {
  auto nm = testing::Map({testing::Node(2, "p.", {"100.64.0.2"})});
  // No peer has an expiry, so there is no next one and the zero time comes back.
  EXPECT_TRUE(em.nextPeerExpiry(nm.get(), clock.Now()).IsZero());

  // The server's clock is 2 h behind; a peer expires in 1 h of server time, already past here.
  em.onControlTime(clock.Now().Add(-std::chrono::hours(2)));
  auto peer = testing::Node(2, "p.", {"100.64.0.2"});
  peer.KeyExpiry = clock.Now().Add(-std::chrono::hours(1));
  nm = testing::Map({peer});
  // The stored expiry lies an hour before the local time, so the result is moved to 30 seconds
  // after it.
  EXPECT_EQ(em.nextPeerExpiry(nm.get(), clock.Now()), clock.Now().Add(std::chrono::seconds(30)));
  EXPECT_TRUE(logs.Has("due to clock skew"));
}

TEST_F(ExpiryTest, BrokenClockChangesNothing) {
  // This puts server time at 1600000000, later than the peer's expiry of 1500000000. The peer
  // would count as expired, but a time before the built-in epoch is not acted on.
  em.onControlTime(Time::Unix(1600000000, 0));
  auto peer = testing::Node(2, "p.", {"100.64.0.2"});
  peer.KeyExpiry = Time::Unix(1500000000, 0);
  auto nm = testing::Map({peer});
  em.flagExpiredPeers(*nm, clock.Now());
  EXPECT_FALSE(nm->Peers[0]->Expired);
  EXPECT_TRUE(logs.Has("before hardcoded epoch"));
}

}  // namespace
}  // namespace hollin::ipnlocal
