#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/net/errors.h"
#include "fixture.h"
#include "net/sockopts/sockopts.h"
#include "support/python_cases.h"

namespace hollin::magicsock::testing {
namespace {

TEST(Holders, RelayOnlyPlaceholders) {
  Fixture f;
  ASSERT_TRUE(f.conn) << f.err.Message();
  for (RebindingUDPConn* h : {&f.conn->pconn4, &f.conn->pconn6}) {
    EXPECT_EQ(h->Port(), 0);
    EXPECT_FALSE(h->LocalAddr().IsValid());
    EXPECT_EQ(h->LocalAddr().Port(), 0);
    std::vector<uint8_t> b(1234, 1);
    auto r = h->WriteToUDPAddrPort(b, netip::MustParseAddrPort("192.0.2.1:9"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, b.size());
  }
  EXPECT_EQ(f.conn->LocalPort(), 0);
  EXPECT_EQ(f.logs.Count("disabled udp4 per CV_DEBUG_ALWAYS_USE_DERP"), 1);
  EXPECT_EQ(f.logs.Count("disabled udp6 per CV_DEBUG_ALWAYS_USE_DERP"), 1);
}

// A reader blocked in a placeholder follows a rebind into the new placeholder and ends with the
// holder's close.
TEST(Holders, ReadBatchFollowsRebindUntilClose) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  RebindingUDPConn& h = f.conn->pconn4;
  const auto first = h.currentConn();
  Signal done;
  Error readErr;
  Go("reader", [&] {
    std::vector<uint8_t> slab(2048);
    ReceivedMessage msgs[4];
    auto r = h.ReadBatch(slab, msgs);
    readErr = r.err();
    done.Close();
  });
  EXPECT_FALSE(done.Closed());
  f.conn->Rebind();
  const auto second = h.currentConn();
  EXPECT_NE(first, second);
  // The old placeholder is closed; the reader moved on and still waits.
  EXPECT_TRUE(Is(first->Close(), net::ErrClosed()));
  EXPECT_FALSE(done.Closed());
  ASSERT_FALSE(h.Close());
  done.Wait();
  EXPECT_TRUE(Is(readErr, net::ErrClosed())) << readErr.Message();
  EXPECT_TRUE(Is(h.Close(), net::ErrClosed()));
}

TEST(Holders, CloseErrors) {
  RebindingUDPConn never;
  EXPECT_EQ(never.Close().Message(), "nil pconn");
  auto p = newBlockForeverConn();
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(Is(p->Close(), net::ErrClosed()));
  EXPECT_EQ(p->SetReadDeadline({}).Message(), "unimplemented");
  EXPECT_EQ(sockopts::AsSystemConn(*p), nullptr);
}

TEST(Holders, CandidatePorts) {
  struct Case {
    uint16_t preferred;
    bool have;
    uint16_t current;
    currentPortFate fate;
    std::vector<uint16_t> want;
  };
  const Case cases[] = {
      {41641, true, 5000, currentPortFate::keep, {41641, 5000, 0}},
      {41641, true, 41641, currentPortFate::keep, {41641, 0}},
      {41641, true, 5000, currentPortFate::drop, {41641, 0}},
      {0, false, 0, currentPortFate::keep, {0}},
      {0, true, 0, currentPortFate::keep, {0}},  // a placeholder's port merges with the last 0
      {0, true, 5000, currentPortFate::keep, {5000, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bindCandidatePorts(c.preferred, c.have, c.current, c.fate), c.want)
        << c.preferred << "/" << c.current;
  }
}

// The real bind walks the same lists: the preferred port P taken by someone else, the current
// port C kept on a rebind, dropped when the preferred port changes.
TEST(Holders, BindWalksCandidates) {
  KnobScope debug("CV_DEBUG_MAGICSOCK_BIND_SOCKET", "true");
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f.conn) << f.err.Message();
  auto taken = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const uint16_t p = (*taken)->LocalAddrPort().Port();
  f.logs.Clear();
  f.conn->SetPreferredPort(p);  // drop: [P 0]; P is taken, so any port
  const uint16_t c = f.conn->LocalPort();
  ASSERT_NE(c, 0);
  ASSERT_NE(c, p);
  EXPECT_EQ(f.logs.Count(Sprintf("magicsock: bindSocket: candidate ports: [%d 0]", p)), 2);
  EXPECT_EQ(f.logs.Count(Sprintf("magicsock: unable to bind udp4 port %d: ", p)), 1);
  f.logs.Clear();
  f.conn->Rebind();  // keep: [P C 0], and C is taken back
  EXPECT_EQ(f.logs.Count(Sprintf("magicsock: bindSocket: candidate ports: [%d %d 0]", p, c)), 1);
  EXPECT_EQ(f.conn->LocalPort(), c);
  (void)(*taken)->Close();
}

TEST(Holders, Udp4BindFailureRaisesWarningUntilGoodBind) {
  auto bus = eventbus::New();
  auto tracker = health::NewTracker(bus);
  auto failing = std::make_shared<LoopbackListener>(std::vector<std::string>{"udp4"});
  {
    Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true, .listener = failing, .health = tracker});
    ASSERT_FALSE(f.conn);
    EXPECT_NE(f.err.Message().find("failed to bind any ports (tried [0])"), std::string::npos)
        << f.err.Message();
    EXPECT_TRUE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));
    EXPECT_EQ(f.logs.Count("magicsock: unable to bind udp4 port 0: test listener refuses udp4"), 1);
  }
  auto good = std::make_shared<LoopbackListener>();
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true, .listener = good, .health = tracker});
  ASSERT_TRUE(f.conn) << f.err.Message();
  EXPECT_FALSE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  EXPECT_NE(f.conn->LocalPort(), 0);
  // On a live socket: a failed rebind leaves a placeholder and the warning, the next good one
  // a system socket and no warning.
  good->SetFailing({"udp4"});
  f.logs.Clear();
  f.conn->Rebind();
  EXPECT_EQ(sockopts::AsSystemConn(*f.conn->pconn4.currentConn()), nullptr);
  EXPECT_EQ(f.conn->LocalPort(), 0);
  EXPECT_TRUE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  EXPECT_EQ(f.logs.Count("magicsock: Rebind IPv4 failed: failed to bind any ports (tried ["), 1);
  good->SetFailing({});
  f.conn->Rebind();
  EXPECT_NE(sockopts::AsSystemConn(*f.conn->pconn4.currentConn()), nullptr);
  EXPECT_FALSE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  // The preferred port, once stored, does not rebind again.
  const uint16_t port = f.conn->LocalPort();
  f.conn->SetPreferredPort(port);
  auto bound = f.conn->pconn4.currentConn();
  f.conn->SetPreferredPort(port);
  EXPECT_EQ(f.conn->pconn4.currentConn(), bound);
  EXPECT_EQ(f.conn->LocalPort(), port);
  bus.Close();
}

TEST(Holders, RebindOnSendErrors) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  f.logs.Clear();
  struct Step {
    Duration at;
    Error err;
    bool wantRebind;
    const char* wantLine;
  };
  const Step steps[] = {
      {0s, ErrnoErr(EPERM), true, "magicsock: performing rebind due to \"operation-not-permitted\""},
      {1s, ErrnoErr(EPIPE), false, "magicsock: not performing \"broken-pipe\" rebind due to throttle"},
      {6s, ErrnoErr(EPIPE), true, "magicsock: performing rebind due to \"broken-pipe\""},
      {7s, ErrnoErr(EHOSTUNREACH), false, nullptr},
  };
  Duration now{0};
  int rebinds = 0;
  for (const auto& s : steps) {
    f.clock.Advance(s.at - now);
    now = s.at;
    const auto before = f.conn->pconn4.currentConn();
    f.logs.Clear();
    f.conn->maybeRebindOnError(s.err);
    const bool rebound = f.conn->pconn4.currentConn() != before;
    EXPECT_EQ(rebound, s.wantRebind) << s.err.Message();
    rebinds += rebound;
    if (s.wantLine) {
      EXPECT_EQ(f.logs.Count(s.wantLine), 1) << s.wantLine;
    } else {
      EXPECT_TRUE(f.logs.Lines().empty());
    }
  }
  EXPECT_TRUE(Eventually([&] { return f.conn->reSTUNCalls.load() == rebinds; }));
}

// A send that fails because the binding was closed reopens nothing: the closed binding's receive
// functions end instead of waiting on fresh sockets (a device's Close waits for them).
TEST(Holders, SendAfterBindingCloseDoesNotRebind) {
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f.conn) << f.err.Message();
  auto bind = f.conn->Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok());
  Signal done;
  WaitGroup wg;
  wg.Go("receiveIPv4", [fn = opened->fns[0], done]() mutable {
    std::vector<uint8_t> slab(2 * 65536);
    std::vector<conn::ReceivedPacket> pkts(128);
    while (!fn(slab, pkts).err) {
    }
    done.Close();
  });
  const int64_t rebinds = Metrics().rebindCalls->Value();
  const auto before = f.conn->pconn4.currentConn();
  ASSERT_FALSE(bind->Close());
  std::vector<uint8_t> b(32, 1);
  auto [sent, err] = f.conn->sendUDP(netip::MustParseAddrPort("127.0.0.1:9"), b, false, false);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(Is(err, net::ErrClosed())) << err.Message();
  EXPECT_EQ(f.conn->pconn4.currentConn(), before);
  EXPECT_EQ(Metrics().rebindCalls->Value(), rebinds);
  EXPECT_EQ(f.logs.Count("performing rebind"), 0);
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(30)));
  // A receive function left waiting on reopened sockets ends once the socket closes them.
  if (!done.Closed()) (void)f.conn->Close();
  wg.Wait();
}

// Two loopback sockets: the holder's and a receiver.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(s.ok());
    sender = sockopts::FromUDPConn(*s);
    auto r = net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(r.ok());
    rx = *r;
    MutexLock l(h.mu);
    h.setConnLocked(sender, "udp4", nullptr);
  }
  void TearDown() override {
    (void)h.Close();
    (void)rx->Close();
  }
  std::vector<uint8_t> Recv() {
    std::vector<uint8_t> b(2048);
    EXPECT_FALSE(rx->SetReadDeadline(DefaultClock().Now().Add(5s)));
    auto r = rx->ReadFromUDPAddrPort(b);
    EXPECT_TRUE(r.ok());
    b.resize(r.ok() ? r->n : 0);
    return b;
  }
  bool NothingPending() {
    std::vector<uint8_t> b(2048);
    EXPECT_FALSE(rx->SetReadDeadline(DefaultClock().Now().Add(50ms)));
    return !rx->ReadFromUDPAddrPort(b).ok();
  }
  RebindingUDPConn h;
  nettype::PacketConnPtr sender;
  std::shared_ptr<net::UDPConn> rx;
};

TEST_F(LoopbackPair, WireGuardBatchWithoutVNI) {
  std::vector<std::vector<uint8_t>> msgs;
  std::vector<std::span<uint8_t>> bufs;
  for (int i = 0; i < 3; ++i) {
    msgs.emplace_back(8 + 20 + i, uint8_t(0xA0 + i));
    std::fill(msgs.back().begin(), msgs.back().begin() + 8, 0xEE);
  }
  for (auto& m : msgs) bufs.emplace_back(m);
  const epAddr to{rx->LocalAddrPort(), {}};
  ASSERT_FALSE(h.WriteWireGuardBatchTo(bufs, to, 8));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Recv(), std::vector<uint8_t>(msgs[i].begin() + 8, msgs[i].end())) << i;
  }

  Error err = h.WriteWireGuardBatchTo(bufs, to, 16);
  EXPECT_EQ(err.Message(),
            "RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (16) != Geneve header "
            "length (8)");
  EXPECT_TRUE(NothingPending());
}

TEST_F(LoopbackPair, WireGuardBatchWithVNIReadByScapy) {
  std::vector<std::vector<uint8_t>> msgs;
  std::vector<std::span<uint8_t>> bufs;
  for (int i = 0; i < 3; ++i) msgs.emplace_back(8 + 16, uint8_t(i + 1));
  for (auto& m : msgs) bufs.emplace_back(m);
  epAddr to{rx->LocalAddrPort(), {}};
  to.vni.Set(0xABCDE);
  ASSERT_FALSE(h.WriteWireGuardBatchTo(bufs, to, 8));
  namespace fs = std::filesystem;
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  const fs::path dir = (t ? fs::path(t) : fs::temp_directory_path()) / ("geneve-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "dgrams.txt");
    for (int i = 0; i < 3; ++i) out << Sprintf("%x", Recv()) << "\n";
  }
  bool ok = false;
  auto lines = testsupport::PythonLines(
      "tests/wgengine/magicsock/geneve_read.py " + (dir / "dgrams.txt").string(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i], Sprintf("vni=%d proto=7a12 oam=0 payload=%x", 0xABCDE,
                                std::vector<uint8_t>(16, uint8_t(i + 1))));
  }
}

TEST(Holders, BufferSizesAsRoot) {
  ASSERT_EQ(geteuid(), 0u) << "forced buffer sizes need root (CI runs as root)";
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f.conn) << f.err.Message();
  auto pc = f.conn->pconn4.currentConn();
  auto* sc = sockopts::AsSystemConn(*pc);
  ASSERT_NE(sc, nullptr);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_FALSE(sc->Control([&](int fd) { getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len); }));
  EXPECT_GE(v, 14 << 20);
  EXPECT_EQ(f.logs.Count("failed to force-set"), 0);
}

// Run by WarningWithoutNetAdmin in a child without the privilege.
TEST(Holders, DISABLED_ChildWithoutNetAdmin) {
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f.conn) << f.err.Message();
  EXPECT_GE(f.logs.Count("magicsock: [warning] failed to force-set UDP read buffer size to 7340032: "), 1);
  EXPECT_GE(f.logs.Count("magicsock: [warning] failed to force-set UDP write buffer size to 7340032: "), 1);
  EXPECT_EQ(f.logs.Count("magicsock: failed to set UDP"), 0);
}

TEST(Holders, WarningWithoutNetAdmin) {
  ASSERT_EQ(geteuid(), 0u) << "dropping the privilege needs root (CI runs as root)";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "/usr/bin/setpriv --inh-caps=-net_admin --bounding-set=-net_admin " + self +
                          " --gtest_also_run_disabled_tests"
                          " --gtest_filter=Holders.DISABLED_ChildWithoutNetAdmin >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace hollin::magicsock::testing
