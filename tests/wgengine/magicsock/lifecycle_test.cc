/*
 * Checks the socket from construction to destruction: which options NewConn insists on, how key,
 * network and silent-disco changes apply once, what Close and a failed start leave behind, and how
 * traffic counters outlive a socket. Most tests build a Fixture, act through its Conn, and read
 * internal fields under conn->mu or ep->mu. Refreshes and exits that happen in tasks are awaited
 * with Eventually, not taken as done when a call returns.
 */
#include "fixture.h"

namespace hollin::magicsock::testing {
namespace {

TEST(Lifecycle, OptionChecks) {
  auto bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  struct Case {
    const char* name;
    bool netMon, bus;
    std::string want;
  };
  // With both options missing the monitor is the one reported, so the first row also pins the
  // order of the two checks.
  const Case cases[] = {
      {"neither", false, false, "magicsock.Options.NetMon must be non-nil"},
      {"no monitor", false, true, "magicsock.Options.NetMon must be non-nil"},
      {"no bus", true, false, "magicsock.Options.EventBus must be non-nil"},
  };
  for (const auto& c : cases) {
    Options o;
    // Set in every row, because a missing logf ends the process instead of returning an error.
    o.logf = Discard();
    if (c.netMon) o.NetMon = mon->Get();
    if (c.bus) o.EventBus = bus;
    auto r = Conn::NewConn(std::move(o));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err().Message(), c.want) << c.name;
  }
  mon.reset();
  bus.Close();
}

TEST(LifecycleDeathTest, MissingLogf) {
  // The "threadsafe" style runs the test binary again for the child instead of going on from a
  // plain fork, which matters once other threads exist. The bus and monitor are built inside the
  // statement, so they exist only in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto bus = eventbus::New();
        auto mon = netmontest::Monitor::New(bus);
        Options o;
        o.EventBus = bus;
        o.NetMon = mon->Get();
        (void)Conn::NewConn(std::move(o));
      },
      "must provide magicsock.Options.logf");
}

TEST(Lifecycle, DefaultKnobsEndWithDiscoKey) {
  Fixture f;
  ASSERT_TRUE(f.conn) << f.err.Message();
  const auto lines = f.logs.Lines();
  ASSERT_FALSE(lines.empty());
  // Compares the last line, so a start that logs anything after the disco key fails here.
  EXPECT_EQ(lines.back(), "magicsock: disco key = " + f.conn->DiscoPublicKey().ShortString());
  EXPECT_EQ(f.logs.Count("raw"), 0);
  EXPECT_TRUE(f.conn->networkUp());
}

// A socket that lives long keeps only the most recent reasons, however many refreshes it saw.
TEST(Lifecycle, ReSTUNReasonsStayBounded) {
  Fixture f;
  ASSERT_TRUE(f.conn) << f.err.Message();
  for (int i = 0; i < 5000; i++) f.conn->ReSTUN("why-" + std::to_string(i));
  MutexLock l(f.conn->mu);
  // The names run from why-0 to why-4999, so the newest kReasonsKept of them begin at 5000 -
  // kReasonsKept. A limit of 10, say, would leave why-4990 to why-4999.
  ASSERT_EQ(f.conn->reSTUNReasons.size(), Conn::kReasonsKept);
  EXPECT_EQ(f.conn->reSTUNReasons.back(), "why-4999");
  EXPECT_EQ(f.conn->reSTUNReasons.front(), "why-" + std::to_string(5000 - Conn::kReasonsKept));
}

TEST(Lifecycle, PrivateKeyTransitions) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  f.conn->UpsertPeer(Node(1, 1, 1));
  f.conn->UpsertPeer(Node(2, 2, 2));
  endpoint* e1 = f.EndpointFor(1);
  endpoint* e2 = f.EndpointFor(2);
  ASSERT_TRUE(e1 && e2);

  const auto a = key::NodePrivateFromRaw32(std::vector<uint8_t>(32, 7));
  const auto b = key::NodePrivateFromRaw32(std::vector<uint8_t>(32, 9));
  struct Step {
    key::NodePrivate k;
    const char* wantLine;  // null: nothing logged
    int64_t wantResets;    // stopAndReset calls per endpoint afterwards
  };
  // The rows are one sequence, each judged against the key the row before it left. Setting the
  // same key again logs nothing, going from a to b logs but resets no endpoint, zeroing resets
  // each endpoint once, and a key set after that counts as init again. The reset counts are
  // running totals, so the last two rows still expect 1.
  const Step steps[] = {
      {a, "magicsock: SetPrivateKey called (init)", 0},
      {a, nullptr, 0},
      {b, "magicsock: SetPrivateKey called (changed)", 0},
      {key::NodePrivate(), "magicsock: SetPrivateKey called (zeroed)", 1},
      {key::NodePrivate(), nullptr, 1},
      {b, "magicsock: SetPrivateKey called (init)", 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    f.logs.Clear();
    // The call returns an error that tests true on failure, so ASSERT_FALSE means it succeeded.
    ASSERT_FALSE(f.conn->SetPrivateKey(steps[i].k));
    std::vector<std::string> lines;
    for (auto& l : f.logs.Lines()) {
      // Refreshes asked for by earlier steps run in tasks and may log at any step.
      if (l.rfind("[v1] ", 0) != 0 && l.rfind("magicsock: ReSTUN(", 0) != 0) lines.push_back(l);
    }
    if (steps[i].wantLine == nullptr) {
      EXPECT_TRUE(lines.empty()) << i;
    } else {
      ASSERT_EQ(lines.size(), 1u) << i;
      EXPECT_EQ(lines[0], steps[i].wantLine) << i;
    }
    EXPECT_EQ(e1->numStopAndReset(), steps[i].wantResets) << i;
    EXPECT_EQ(e2->numStopAndReset(), steps[i].wantResets) << i;
  }
  EXPECT_EQ(f.conn->PublicKey(), b.Public());
  // Each first key asked for an endpoint refresh.
  EXPECT_TRUE(Eventually([&] { return f.conn->reSTUNCalls.load() == 2; }));
  MutexLock l(f.conn->mu);
  EXPECT_EQ(f.conn->reSTUNReasons, (std::vector<std::string>{"set-private-key", "set-private-key"}));
  // No relay connection was open, so none was closed.
  EXPECT_TRUE(f.conn->derpCloseReasons.empty());
}

TEST(Lifecycle, NetworkUpAndSilentDiscoApplyOnce) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  f.logs.Clear();
  f.conn->SetNetworkUp(false);
  f.conn->SetNetworkUp(false);
  // Matching the whole list shows that the repeated call logs nothing.
  EXPECT_EQ(f.logs.Lines(), (std::vector<std::string>{"magicsock: SetNetworkUp(false)"}));
  EXPECT_FALSE(f.conn->networkUp());
  f.conn->SetNetworkUp(true);
  EXPECT_TRUE(f.conn->networkUp());

  f.conn->UpsertPeer(Node(1, 1, 1));
  endpoint* ep = f.EndpointFor(1);
  ASSERT_TRUE(ep);
  f.conn->SetSilentDisco(true);
  {
    MutexLock l(ep->mu);
    EXPECT_TRUE(ep->heartbeatDisabled);
    ep->heartbeatDisabled = false;  // a second call must not reach the endpoint
  }
  f.conn->SetSilentDisco(true);
  MutexLock l(ep->mu);
  EXPECT_FALSE(ep->heartbeatDisabled);
}

TEST(Lifecycle, CloseTwiceAndTasksReturn) {
  // Taken before the fixture exists, so tasks already alive in the process do not count against
  // this test. The inner scope destroys the fixture before the counts are compared.
  const size_t baseline = LiveTaskCount();
  {
    Fixture f;
    ASSERT_TRUE(f.conn);
    f.conn->UpsertPeer(Node(1, 1, 1));
    endpoint* ep = f.EndpointFor(1);
    ASSERT_FALSE(f.conn->SetPrivateKey(key::NodePrivateFromRaw32(std::vector<uint8_t>(32, 3))));
    ASSERT_FALSE(f.conn->Close());
    EXPECT_EQ(ep->numStopAndReset(), 1);
    ASSERT_FALSE(f.conn->Close());
    // Still 1: the second Close succeeds without resetting the endpoint again.
    EXPECT_EQ(ep->numStopAndReset(), 1);
    MutexLock l(f.conn->mu);
    EXPECT_TRUE(f.conn->derpCloseReasons.empty());
  }
  // Tasks older than the baseline may end in the meantime, so the count may also fall below it.
  EXPECT_TRUE(Eventually([&] { return LiveTaskCount() <= baseline; }))
      << LiveTaskCount() << " > " << baseline;
}

TEST(Lifecycle, SendAfterCloseFails) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  f.conn->UpsertPeer(Node(1, 1, 1, {}, 3));
  // Shared ownership keeps the endpoint alive after the socket is dropped below, which a raw
  // pointer would not.
  std::shared_ptr<endpoint> ep = f.EndpointFor(1)->shared_from_this();
  ASSERT_FALSE(f.conn->Close());
  std::vector<uint8_t> b(40);
  std::span<uint8_t> bufs[] = {b};
  EXPECT_EQ(ep->send(bufs, 8).Message(), "Conn closed");
  // The device may outlive the socket.
  f.conn.reset();
  EXPECT_EQ(ep->send(bufs, 8).Message(), "Conn closed");
}

TEST(Lifecycle, BindingSharesOwnership) {
  std::shared_ptr<connBind> b;
  std::weak_ptr<Conn> weak;
  {
    Fixture f;
    ASSERT_TRUE(f.conn);
    b = f.conn->Bind();
    weak = f.conn;
    EXPECT_EQ(b->conn(), f.conn.get());
    EXPECT_TRUE(b->isClosed());
  }
  // The fixture closed and dropped its socket; the binding still holds it.
  EXPECT_FALSE(weak.expired());
  b.reset();
  // The binding was the last owner. If a task or an endpoint still held a shared pointer to the
  // socket after Close, weak would not expire here.
  EXPECT_TRUE(weak.expired());
}

TEST(Lifecycle, PretendEndpoints) {
  Logs logs;
  const std::string text = "1.2.3.4:5,bogus,[::1]:7,5.6.7.8:9,9.9.9.9:1";
  auto got = ParsePretendEndpoints(text, logs.logf());
  EXPECT_EQ(got, (std::vector<netip::AddrPort>{netip::MustParseAddrPort("1.2.3.4:5"),
                                               netip::MustParseAddrPort("[::1]:7"),
                                               netip::MustParseAddrPort("5.6.7.8:9")}));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // parser's own message after the colon is left open.
  EXPECT_EQ(lines[0].rfind("ignoring invalid AddrPort \"bogus\" in CV_DEBUG_PRETENDPOINT \"" + text + "\": ", 0), 0u)
      << lines[0];
}

// A failed start releases all it made: no live bus client, no subscriber for a mapping, no
// task left behind.
TEST(Lifecycle, FailedNewConnReleasesEverything) {
  const size_t baseline = LiveTaskCount();
  auto bus = eventbus::New();
  {
    // The failure wanted here comes from binding a UDP socket, so always using the relay is
    // switched off for this scope.
    KnobScope relayOff("CV_DEBUG_ALWAYS_USE_DERP", "false");
    auto mon = netmontest::Monitor::New(bus);
    Logs logs;
    Options o;
    o.EventBus = bus;
    o.logf = logs.logf();
    o.NetMon = mon->Get();
    o.NoPortMapper = true;
    // Naming "udp4" here is what makes the IPv4 bind fail; port 0 is the only port tried, as the
    // [0] in the message shows.
    o.TestPacketListener = std::make_shared<LoopbackListener>(std::vector<std::string>{"udp4"});
    auto r = Conn::NewConn(std::move(o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message().rfind("magicsock: Rebind IPv4 failed: failed to bind any ports (tried [0])", 0), 0u)
        << r.err().Message();

    // The bus may still list the socket's client, so the test asks whether its Done channel is
    // closed, not whether the client is gone from the list.
    for (const auto& c : bus.Debugger().Clients()) {
      if (c.Name() == "magicsock.Conn") {
        EXPECT_TRUE(c.Done().Closed());
      }
    }
    auto pubClient = bus.Client("test-portmapper");
    auto pub = eventbus::Publish<portmappertype::Mapping>(pubClient);
    EXPECT_FALSE(pub.ShouldPublish());
    // Publishing with no subscriber left must still return.
    pub.Publish(portmappertype::Mapping{});
    pubClient.Close();
    mon.reset();
  }
  bus.Close();
  EXPECT_TRUE(Eventually([&] { return LiveTaskCount() <= baseline; }))
      << LiveTaskCount() << " > " << baseline;
}

// The traffic counters reach the aggregate client metrics and the node's user metrics. The
// aggregates are process-wide and never go back: a closed socket leaves what it counted in
// them, and closing one socket leaves the others' registrations alone.
TEST(Metrics, RegisteredWithAggregatesUntilClose) {
  const ClientMetrics& cm = Metrics();
  // The aggregates keep counts from earlier tests in the same process, so starting values are
  // saved and only differences are compared.
  const int64_t udp0 = cm.sendUDP->Value(), derp0 = cm.sendDerp->Value(),
                relay0 = cm.sendPeerRelay->Value(), d4 = cm.sendData5[0]->Value(),
                pr6 = cm.sendData5[4]->Value(), rb = cm.recvDataBytes[2]->Value(),
                rd = cm.recvData[2]->Value();
  // Declared before the fixture, so it is destroyed after the socket that registers with it.
  usermetric::Registry reg;
  Fixture::Config cfg;
  cfg.userMetrics = &reg;
  Fixture f(cfg);
  ASSERT_TRUE(f.conn) << f.err.Message();
  Fixture other;  // a second socket counts into the same aggregates
  ASSERT_TRUE(other.conn) << other.err.Message();
  auto& m = *f.conn->metricsRecord();
  m.outboundPacketsIPv4Total += 3;
  m.outboundPacketsIPv6Total += 4;
  m.outboundPacketsDERPTotal += 5;
  m.outboundPacketsPeerRelayIPv4Total += 6;
  m.outboundPacketsPeerRelayIPv6Total += 7;
  m.inboundBytesDERPTotal += 100;
  m.outboundPacketsDroppedErrors += 2;
  other.conn->metricsRecord()->outboundPacketsIPv4Total += 2;

  // Direct packets of both sockets: 3 IPv4 and 4 IPv6 from f plus 2 IPv4 from other make 9. Peer
  // relay packets, 6 + 7 = 13, go to their own aggregate and not into sendUDP. In sendData5, slot
  // 0 is direct IPv4 (3 + 2 = 5) and slot 4 is peer relay IPv6 (7).
  EXPECT_EQ(cm.sendUDP->Value() - udp0, 9);
  EXPECT_EQ(cm.sendDerp->Value() - derp0, 5);
  EXPECT_EQ(cm.sendPeerRelay->Value() - relay0, 13);
  EXPECT_EQ(cm.sendData5[0]->Value() - d4, 5);
  EXPECT_EQ(cm.sendData5[4]->Value() - pr6, 7);
  EXPECT_EQ(cm.recvDataBytes[2]->Value() - rb, 100);
  // Only bytes were added for DERP, so its count of received packets must not move.
  EXPECT_EQ(cm.recvData[2]->Value() - rd, 0);

  std::string prom;
  reg.WritePrometheus(prom);
  // The second socket was not given this registry, so direct IPv4 reads 3 here while the aggregate
  // reads 5. A path that counted nothing still prints, with 0.
  for (const char* want : {
           "# TYPE corvaned_inbound_packets_total counter\n"
           "# HELP corvaned_inbound_packets_total Counts the number of packets received from other "
           "peers\n",
           "corvaned_outbound_packets_total{path=\"direct_ipv4\"} 3\n",
           "corvaned_outbound_packets_total{path=\"peer_relay_ipv6\"} 7\n",
           "corvaned_inbound_bytes_total{path=\"derp\"} 100\n",
           "corvaned_outbound_bytes_total{path=\"direct_ipv6\"} 0\n",
           "corvaned_outbound_dropped_packets_total{reason=\"error\"} 2\n",
       }) {
    EXPECT_NE(prom.find(want), std::string::npos) << want << "\nin:\n" << prom;
  }

  // A counted 3 and B 2 on direct IPv4: closing B keeps 5, A still counts, closing A keeps 6.
  ASSERT_FALSE(other.conn->Close());
  EXPECT_EQ(cm.sendData5[0]->Value() - d4, 5);
  m.outboundPacketsIPv4Total += 1;
  EXPECT_EQ(cm.sendData5[0]->Value() - d4, 6);
  ASSERT_FALSE(f.conn->Close());
  EXPECT_EQ(cm.sendData5[0]->Value() - d4, 6);
  // The 9 from before plus the one packet counted after the other socket closed.
  EXPECT_EQ(cm.sendUDP->Value() - udp0, 10);
  // The node's registry keeps the record after Close.
  m.outboundPacketsIPv4Total += 1;
  prom.clear();
  reg.WritePrometheus(prom);
  // 3 at first, 1 before this socket's Close and 1 after it make 5.
  EXPECT_NE(prom.find("corvaned_outbound_packets_total{path=\"direct_ipv4\"} 5\n"),
            std::string::npos);
}

}  // namespace
}  // namespace hollin::magicsock::testing
