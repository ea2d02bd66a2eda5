#include "wgengine/magicsock/lifetime.h"

#include "fixture.h"

namespace hollin::magicsock::testing {
namespace {

int64_t Count(std::string_view base) { return newUDPLifetimeCounter(base)->Value(); }

TEST(UDPLifetime, ConfigValidityAndCounterNames) {
  using std::chrono::seconds;
  const ProbeUDPLifetimeConfig cases[] = {
      {{}, seconds(1)},
      {{seconds(4)}, seconds(1)},             // a cliff must exceed 4 s
      {{seconds(10), seconds(10)}, seconds(1)},  // and increase
      {{seconds(30), seconds(10)}, seconds(1)},
      {{seconds(10)}, seconds(0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.Valid()) << c.Cliffs.size();
  EXPECT_TRUE(defaultProbeUDPLifetimeConfig().Valid());
  EXPECT_EQ(newUDPLifetimeCounter("magicsock_udp_lifetime_cliffs_scheduled"),
            CatalogueCounter("magicsock_udp_lifetime_cliffs_scheduled_10s30s60s_86400s"));
  EXPECT_NE(CatalogueCounter("magicsock_udp_lifetime_cliffs_scheduled_10s30s60s_86400s"), nullptr);
}

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.conn) << f.err.Message();
    f.conn->SetDebugLoggingEnabled(true);
    ASSERT_TRUE(rx.ok());
    rxAP = (*rx)->LocalAddrPort();
    // Peers keyed 0x01... and 0xff... then sort below and above this node.
    while (f.conn->DiscoPublicKey().Raw32()[0] < 2 || f.conn->DiscoPublicKey().Raw32()[0] > 0xfe) {
      f.conn->RotateDiscoKey();
    }
  }
  void TearDown() override {
    if (rx.ok()) (void)(*rx)->Close();
  }
  mono::Time Now() { return f.conn->monoNow(); }

  // A peer at rx with probing on and a trusted best path, whose session goes idle at the
  // heartbeat 3 s from now, the path itself last used now.
  void StartIdleSession(uint8_t peerDisco = 0xff, Duration pathIdle = 0s) {
    f.conn->UpsertPeer(Node(1, 1, peerDisco, {rxAP}, 3));
    ep = f.EndpointFor(1);
    ASSERT_NE(ep, nullptr);
    f.conn->SetProbeUDPLifetime(true);
    SetBest(rxAP);
    int runs = 0;
    {
      MutexLock l(ep->mu);
      runs = ep->heartbeatRuns;
    }
    std::vector<uint8_t> b(8 + 32, 0x55);
    std::span<uint8_t> s(b);
    ASSERT_FALSE(ep->send(std::span(&s, 1), 8));
    {
      MutexLock l(ep->mu);
      ep->lastSendExt = Now().Add(-43s);
      ep->lastSendAny = Now().Add(-pathIdle);
      ASSERT_TRUE(ep->heartbeatRunning());
    }
    f.clock.Advance(endpoint::heartbeatInterval);
    ASSERT_TRUE(Eventually([&] {
      MutexLock l(ep->mu);
      return ep->heartbeatRuns == runs + 1;
    }));
  }
  void SetBest(const netip::AddrPort& ap) {
    MutexLock l(ep->mu);
    ep->setBestAddrLocked(addrQuality{epAddr{ap, {}}, {}, 1ms, 1360});
    ep->trustBestAddrUntil = Now().Add(1h);
  }
  bool Pending() {
    MutexLock l(ep->mu);
    return ep->probeUDPLifetime_ && ep->probeUDPLifetime_->timer.has_value();
  }
  // Waits for the probe timer's run to end (it holds the lock throughout).
  void WaitFired() { ASSERT_TRUE(Eventually([&] { return !Pending(); })); }
  // The outstanding probe ping, once the probe ran.
  std::optional<disco::TxID> ProbePing() {
    MutexLock l(ep->mu);
    for (const auto& [tx, sp] : ep->sentPings) {
      if (sp.purpose == discoPingPurpose::HeartbeatForUDPLifetime) return tx;
    }
    return std::nullopt;
  }
  void Pong(const disco::TxID& tx) {
    MutexLock l(ep->mu);
    ep->removeSentDiscoPingLocked(tx, discoPingResult::pongReceived);
  }
  // Moves to the pending probe and returns its ping; it must go out on the best path.
  disco::TxID FireProbe(Duration after) {
    f.clock.Advance(after - 1ms);
    EXPECT_TRUE(Pending());
    f.clock.Advance(1ms);
    std::optional<disco::TxID> tx;
    EXPECT_TRUE(Eventually([&] { return (tx = ProbePing()).has_value(); }));
    return tx.value_or(disco::TxID{});
  }

  Fixture f{Fixture::Config{.relayOnly = false, .fakeClock = true,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}}};
  decltype(net::ListenPacket("", "")) rx = net::ListenPacket("udp4", "127.0.0.1:0");
  netip::AddrPort rxAP;
  endpoint* ep = nullptr;
};

struct CycleCase {
  std::vector<bool> pongs;  // per cliff: a pong, or the ping's time-out
  const char* counted;
  const char* logged;
};

class LifetimeCycleTest : public LifetimeTest, public ::testing::WithParamInterface<CycleCase> {};

// A cycle walks the cliffs while pongs come back and ends at the first miss or after the last.
TEST_P(LifetimeCycleTest, EndsAtTheLongestPassedCliff) {
  const CycleCase& c = GetParam();
  const int64_t sched = Count("magicsock_udp_lifetime_cliffs_scheduled"),
                done = Count("magicsock_udp_lifetime_cliffs_completed"),
                cycles = Count("magicsock_udp_lifetime_cycles_completed"), counted = Count(c.counted);
  ASSERT_NO_FATAL_FAILURE(StartIdleSession());
  ASSERT_TRUE(Pending());  // idle for 3 s: the 10 s cliff's probe goes at 8 s, 5 s away
  EXPECT_EQ(f.logs.Count("scheduling UDP lifetime probe for cliff=10s via=session-inactive"), 1);
  const Duration next[] = {5s, 28s, 58s};
  for (size_t i = 0; i < c.pongs.size(); ++i) {
    const disco::TxID tx = FireProbe(next[i]);
    std::vector<uint8_t> b(2048);
    ASSERT_FALSE((*rx)->SetReadDeadline(DefaultClock().Now().Add(5s)));
    ASSERT_TRUE((*rx)->ReadFromUDPAddrPort(b).ok()) << "probe " << i << " not on the path";
    if (c.pongs[i]) {
      Pong(tx);
    } else {
      f.clock.Advance(pingTimeoutDuration);
      ASSERT_TRUE(Eventually([&] { return !ProbePing().has_value(); }));
    }
  }
  EXPECT_FALSE(Pending());
  EXPECT_EQ(Count("magicsock_udp_lifetime_cliffs_scheduled") - sched, int64_t(c.pongs.size()));
  EXPECT_EQ(Count("magicsock_udp_lifetime_cliffs_completed") - done, int64_t(c.pongs.size()));
  EXPECT_EQ(Count("magicsock_udp_lifetime_cycles_completed") - cycles, 1);
  EXPECT_EQ(Count(c.counted) - counted, 1);
  EXPECT_EQ(f.logs.Count(c.logged), 1);

  // The next idle session within 24 hours of this cycle's start starts none.
  ASSERT_NO_FATAL_FAILURE(StartIdleSession());
  EXPECT_FALSE(Pending());
}

INSTANTIATE_TEST_SUITE_P(
    Cliffs, LifetimeCycleTest,
    ::testing::Values(
        CycleCase{{true, true, true}, "magicsock_udp_lifetime_cycle_complete_at_60s_cliff",
                  "cycle completed max cliff=1m0s"},
        CycleCase{{true, true, false}, "magicsock_udp_lifetime_cycle_complete_at_30s_cliff",
                  "cycle completed max cliff=30s"},
        CycleCase{{true, false}, "magicsock_udp_lifetime_cycle_complete_at_10s_cliff",
                  "cycle completed max cliff=10s"},
        CycleCase{{false}, "magicsock_udp_lifetime_cycle_complete_no_cliff_reached",
                  "cycle completed max cliff=0s"}));

// What keeps a probe from going out, or moves it.
TEST_F(LifetimeTest, ProbesThatDoNotGoOut) {
  enum Kind { higherKey, idleTooLong, newTraffic, pathChanged, missed, udpReceipt };
  struct Case {
    const char* name;
    Kind kind;
    const char* counter;  // moved by one, or null
    bool ping;
  } cases[] = {
      {"own key higher", higherKey, nullptr, false},
      {"idle past the first probe", idleTooLong, nullptr, false},
      {"traffic before the probe", newTraffic, nullptr, false},
      {"best path changed", pathChanged, nullptr, false},
      {"probe ran late", missed, "magicsock_udp_lifetime_cliffs_missed", false},
      {"a UDP receipt pushed it back", udpReceipt, "magicsock_udp_lifetime_cliffs_rescheduled",
       true},
  };
  const netip::AddrPort other = netip::MustParseAddrPort("127.0.0.1:9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = c.counter ? Count(c.counter) : 0;
    const int64_t done = Count("magicsock_udp_lifetime_cliffs_completed");
    f.conn->RemovePeer(vellcfg::NodeID(1));
    switch (c.kind) {
      case higherKey: ASSERT_NO_FATAL_FAILURE(StartIdleSession(0x01)); break;
      case idleTooLong: ASSERT_NO_FATAL_FAILURE(StartIdleSession(0xff, 6s)); break;
      default: ASSERT_NO_FATAL_FAILURE(StartIdleSession()); break;
    }
    if (c.kind == higherKey || c.kind == idleTooLong) {
      EXPECT_FALSE(Pending());
      continue;
    }
    ASSERT_TRUE(Pending());
    if (c.kind == newTraffic) {
      std::vector<uint8_t> b(8 + 32, 0x55);
      std::span<uint8_t> s(b);
      ASSERT_FALSE(ep->send(std::span(&s, 1), 8));
      f.clock.Advance(endpoint::heartbeatInterval);  // the heartbeat drops the probe
      ASSERT_TRUE(Eventually([&] { return !Pending(); }));
      f.clock.Advance(5s);
    } else {
      {
        MutexLock l(ep->mu);
        if (c.kind == pathChanged) ep->bestAddr.ep.ap = other;
        if (c.kind == missed) ep->lastSendAny = ep->lastSendAny.Add(-1s);
        if (c.kind == udpReceipt) ep->lastRecvUDPAny.store(Now().Add(2s).Nanos());
      }
      f.clock.Advance(5s);
      if (c.kind == udpReceipt) {
        // Idle 3 s at the probe: it comes back 5 s later and goes out then.
        ASSERT_TRUE(Eventually([&] { return Count(c.counter) == before + 1; }));
        EXPECT_TRUE(Pending());
        EXPECT_FALSE(ProbePing().has_value());
        FireProbe(5s);
      } else {
        WaitFired();
      }
    }
    EXPECT_EQ(ProbePing().has_value(), c.ping);
    if (c.counter) {
      EXPECT_EQ(Count(c.counter) - before, 1);
    }
    EXPECT_EQ(Count("magicsock_udp_lifetime_cliffs_completed"), done);
  }
}

TEST_F(LifetimeTest, InvalidConfigKeepsTheSetting) {
  ASSERT_NO_FATAL_FAILURE(StartIdleSession());
  ASSERT_TRUE(Pending());
  const ProbeUDPLifetimeConfig bad{{4s}, 24h};
  MutexLock l(ep->mu);
  ep->setProbeUDPLifetimeConfigLocked(&bad);
  ASSERT_NE(ep->probeUDPLifetime_, nullptr);
  EXPECT_TRUE(ep->probeUDPLifetime_->config.Equals(defaultProbeUDPLifetimeConfig()));
  EXPECT_TRUE(ep->probeUDPLifetime_->timer.has_value());  // and the pending probe stays
  ep->setProbeUDPLifetimeConfigLocked(nullptr);
  EXPECT_EQ(ep->probeUDPLifetime_, nullptr);
}

}  // namespace
}  // namespace hollin::magicsock::testing
