#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "support/netns_tun.h"
#include "wgengine/magicsock/fixture.h"

namespace hollin::magicsock::testing {
namespace {

class PMTUDTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::InNetns()) {
      ASSERT_EQ(testsupport::Sh("ip link set lo mtu 1400 up"), 0);
    }
  }
  void SetUp() override { HOLLIN_REQUIRE_NETNS(); }

  static std::unique_ptr<Fixture> Direct(std::vector<std::string> failing = {}) {
    return std::make_unique<Fixture>(Fixture::Config{
        .relayOnly = false, .fakeClock = true,
        .listener = std::make_shared<LoopbackListener>(std::move(failing)), .health = {}});
  }
  static int RawOption(Conn& c, std::string_view network) {
    int v = -1;
    socklen_t n = sizeof v;
    const bool six = network == "udp6";
    EXPECT_FALSE(c.connControl(network, [&](int fd) {
      (void)getsockopt(fd, six ? IPPROTO_IPV6 : IPPROTO_IP, six ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER,
                       &v, &n);
    }));
    return v;
  }
  // Sends a datagram of payload bytes from the socket of the family to its own loopback.
  static Error Probe(Conn& c, bool six, size_t payload) {
    auto rx = net::ListenPacket(six ? "udp6" : "udp4", six ? "[::1]:0" : "127.0.0.1:0");
    if (!rx.ok()) return rx.err();
    std::vector<uint8_t> b(payload, 0x11);
    auto r = (six ? c.pconn6 : c.pconn4).WriteToUDPAddrPort(b, (*rx)->LocalAddrPort());
    (void)(*rx)->Close();
    return r.ok() ? Error() : r.err();
  }
};

TEST_F(PMTUDTest, KnobAgainstControl) {
  struct Case {
    const char* knob;  // CV_DEBUG_ENABLE_PMTUD, "" unset
    bool control;
    bool want;
  } cases[] = {
      {"", false, false}, {"", true, true},          {"false", true, false},
      {"true", false, true}, {"true", true, true}, {"false", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.knob) + (c.control ? " control" : ""));
    controlknobs::Knobs k;
    k.PeerMTUEnable.store(c.control);
    KnobScope knob("CV_DEBUG_ENABLE_PMTUD", c.knob);
    Fixture::Config cfg;
    cfg.knobs = &k;
    Fixture f(cfg);
    ASSERT_TRUE(f.conn) << f.err.Message();
    EXPECT_EQ(f.conn->ShouldPMTUD(), c.want);
  }
}

TEST_F(PMTUDTest, DontFragmentMakesOversizedProbesFail) {
  KnobScope on("CV_DEBUG_ENABLE_PMTUD", "true");
  auto f = Direct();
  ASSERT_TRUE(f->conn) << f->err.Message();
  Conn& c = *f->conn;
  // The constructor's bind already applied the wanted state.
  EXPECT_TRUE(c.peerMTUEnabled.load());
  EXPECT_EQ(f->logs.Count("magicsock: peermtu: peer MTU status updated to true"), 1);
  for (const char* net : {"udp4", "udp6"}) {
    SCOPED_TRACE(net);
    EXPECT_EQ(RawOption(c, net), IP_PMTUDISC_DO);
    auto [df, err] = c.getDontFragment(net);
    EXPECT_TRUE(df);
    EXPECT_FALSE(err);
  }
  struct Case {
    bool six;
    size_t payload;
    bool fits;
  } cases[] = {{false, 1372, true}, {false, 1472, false}, {true, 1352, true}, {true, 1452, false}};
  for (const auto& p : cases) {
    SCOPED_TRACE(p.payload);
    Error err = Probe(c, p.six, p.payload);
    if (p.fits) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(Is(err, ErrnoErr(EMSGSIZE))) << err.Message();
    }
  }

  // The same state again changes nothing and resets nothing.
  c.UpdatePMTUD();
  EXPECT_EQ(f->logs.Count("magicsock: peermtu: peer MTU status updated to true"), 1);
  EXPECT_EQ(f->logs.Count("[v1] magicsock: peermtu: peer MTU status is true"), 1);

  // A rebind's fresh sockets carry Don't-Fragment too.
  c.Rebind();
  EXPECT_EQ(RawOption(c, "udp4"), IP_PMTUDISC_DO);
  EXPECT_EQ(RawOption(c, "udp6"), IP_PMTUDISC_DO);
  EXPECT_TRUE(Is(Probe(c, false, 1472), ErrnoErr(EMSGSIZE)));

  // Turned off, the kernel fragments again.
  KnobScope off("CV_DEBUG_ENABLE_PMTUD", "false");
  c.UpdatePMTUD();
  EXPECT_FALSE(c.peerMTUEnabled.load());
  EXPECT_EQ(RawOption(c, "udp4"), IP_PMTUDISC_DONT);
  EXPECT_FALSE(Probe(c, false, 1472));
}

TEST_F(PMTUDTest, PlaceholderHolders) {
  KnobScope on("CV_DEBUG_ENABLE_PMTUD", "true");
  {
    // An IPv4 socket and an IPv6 placeholder: the change counts as made.
    auto f = Direct({"udp6"});
    ASSERT_TRUE(f->conn) << f->err.Message();
    EXPECT_TRUE(f->conn->peerMTUEnabled.load());
    EXPECT_EQ(RawOption(*f->conn, "udp4"), IP_PMTUDISC_DO);
    EXPECT_TRUE(Is(f->conn->setDontFragment("udp6", true), errUnsupportedConnType()));
  }
  // Two placeholders (relay only): the wish fails and discovery stays off.
  Fixture f;
  ASSERT_TRUE(f.conn) << f.err.Message();
  f.conn->UpdatePMTUD();
  EXPECT_FALSE(f.conn->peerMTUEnabled.load());
  EXPECT_GE(f.logs.Count("[unexpected] magicsock: peermtu: updating peer MTU status to true failed "
                         "(v4: unsupported connection type, v6: unsupported connection type), "
                         "disabling"),
            1);
}

TEST(PMTUD, ProbeSendErrorsAreQuiet) {
  disco::Ping padded, plain;
  padded.Padding = 1000;
  const Error tooBig = ErrnoErr(EMSGSIZE), other = ErrnoErr(EPERM);
  EXPECT_FALSE(pmtuShouldLogDiscoTxErr(disco::Message(padded), tooBig));
  EXPECT_TRUE(pmtuShouldLogDiscoTxErr(disco::Message(padded), other));
  EXPECT_TRUE(pmtuShouldLogDiscoTxErr(disco::Message(plain), tooBig));
  EXPECT_TRUE(pmtuShouldLogDiscoTxErr(disco::Message(disco::Pong{}), tooBig));
  KnobScope debug("CV_DEBUG_PMTUD", "true");
  EXPECT_TRUE(pmtuShouldLogDiscoTxErr(disco::Message(padded), tooBig));
}

}  // namespace
}  // namespace hollin::magicsock::testing
