// The glue with the kernel as the peer on the far side of a fake WireGuard (see fixture.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <latch>

#include "base/io/io.h"
#include "base/net/errors.h"
#include "base/net/sock.h"
#include "envknob/envknob.h"
#include "fixture.h"

namespace hollin::netstack::testing {
namespace {

using namespace std::chrono_literals;

int ErrnoOf(const Error& e) {
  const auto* en = As<ErrnoError>(e);
  return en ? en->code() : 0;
}

std::string AP(netip::Addr a, uint16_t port) { return netip::AddrPortFrom(a, port).String(); }

// Reads exactly n bytes.
std::string ReadN(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = io::ReadAtLeast(c, std::span(reinterpret_cast<uint8_t*>(s.data()), n), n);
  if (!r.ok()) return "read error: " + r.err().Message();
  return s;
}

Error WriteAll(net::Conn& c, std::string_view s) {
  auto r = c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return r.ok() ? Error() : r.err();
}

void Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(16 << 10);
  for (;;) {
    auto n = c->Read(buf);
    if (!n.ok()) break;
    if (!c->Write(std::span(buf.data(), *n)).ok()) break;
  }
  (void)c->CloseWrite();
}

// A DNS query for name's A record.
std::vector<uint8_t> DNSQuery(uint16_t id, std::string_view name) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Whether a DNS answer with id holds the IPv4 address a.
bool AnswersWith(std::span<const uint8_t> m, uint16_t id, netip::Addr a) {
  if (m.size() < 12 || m[0] != uint8_t(id >> 8) || m[1] != uint8_t(id)) return false;
  auto b = a.As4();
  for (size_t i = 12; i + 4 <= m.size(); i++) {
    if (std::memcmp(m.data() + i, b.data(), 4) == 0) return true;
  }
  return false;
}

class NetstackKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    std::string err = SetUpKernelPeer();
    ASSERT_EQ(err, "");
    k_ = std::make_unique<KernelGlue>();
  }
  void TearDown() override {
    if (!k_) return;
    Impl& ns = *k_->glue.ns;
    EXPECT_TRUE(Eventually([&] { return ns.inFlightClientsForTest() == 0; }));
    k_.reset();
  }
  Impl& ns() { return *k_->glue.ns; }
  Glue& glue() { return k_->glue; }

  // Claims every TCP flow: port 7000 echoes, every other port is refused.
  void ClaimAll() {
    ns().GetTCPHandlerForFlow = [](netip::AddrPort, netip::AddrPort dst) {
      if (dst.Port() == 7000) return std::make_pair(ConnHandler(Echo), true);
      return std::make_pair(ConnHandler(), true);
    };
    ns().GetUDPHandlerForFlow = [](netip::AddrPort, netip::AddrPort dst) {
      if (dst.Port() != 7001) return std::make_pair(PacketConnHandler(), true);
      return std::make_pair(PacketConnHandler([](std::shared_ptr<net::PacketConn> c) {
                              uint8_t buf[2048];
                              (void)c->SetReadDeadline(Now().Add(std::chrono::seconds(10)));
                              for (;;) {
                                auto p = c->ReadFrom(buf);
                                if (!p.ok()) return;
                                if (!c->WriteTo(std::span(buf, p->n), *p->addr).ok()) return;
                              }
                            }),
                            true);
    };
  }

  std::unique_ptr<KernelGlue> k_;
};

TEST_F(NetstackKernel, TCPFromTheKernelReachesTheClaimingHandlerOrIsRefused) {
  ClaimAll();
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  for (netip::Addr node : {kNode4, kNode6}) {
    SCOPED_TRACE(node.String());
    auto c = net::Dial("tcp", AP(node, 7000));
    ASSERT_TRUE(c.ok()) << c.err().Message();
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    std::thread w([&] { EXPECT_FALSE(WriteAll(**c, big)); });
    EXPECT_EQ(ReadN(**c, big.size()), big);
    w.join();
    (void)(*c)->Close();

    auto r = net::Dial("tcp", AP(node, 7099));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrnoOf(r.err()), ECONNREFUSED) << r.err().Message();
  }
}

TEST_F(NetstackKernel, OwnAddressFlowsNoHandlerTakesAreResetNeverForwardedToLoopback) {
  // No flow callbacks: the glue decides alone.
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  auto ln = net::Listen("tcp", "127.0.0.1:18078");
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  auto r = net::Dial("tcp", AP(kNode4, 18078));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrnoOf(r.err()), ECONNREFUSED) << r.err().Message();
  ASSERT_FALSE((*ln)->SetDeadline(Now().Add(std::chrono::milliseconds(1))));
  auto a = (*ln)->Accept();
  EXPECT_FALSE(a.ok()) << "the host's loopback listener was reached";
  (void)(*ln)->Close();
}

TEST_F(NetstackKernel, DialsFromTheNodeReachKernelListeners) {
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  for (auto [local, peer] : {std::pair{kNode4, kPeer4}, std::pair{kNode6, kPeer6}}) {
    SCOPED_TRACE(peer.String());
    auto ln = net::Listen("tcp", AP(peer, 0));
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    std::thread srv([&, local = local] {
      auto c = (*ln)->Accept();
      ASSERT_TRUE(c.ok());
      auto ra = netip::ParseAddrPort((*c)->RemoteAddr()->String());
      ASSERT_TRUE(ra.ok());
      EXPECT_EQ(ra->Addr(), local);
      Echo(*c);
    });
    auto c = ns().DialContextTCPWithBind(Background(), local, (*ln)->AddrPort());
    ASSERT_TRUE(c.ok()) << c.err().Message();
    EXPECT_FALSE(WriteAll(**c, "ping through the tunnel"));
    EXPECT_EQ(ReadN(**c, 23), "ping through the tunnel");
    (void)(*c)->Close();
    srv.join();
    (void)(*ln)->Close();
  }
}

TEST_F(NetstackKernel, ServiceAddressDNSOverTCPFromTheNodesOwnDial) {
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  auto c = ns().DialContextTCPWithBind(Background(), kNode4,
                                       netip::AddrPortFrom(netip::MustParseAddr("100.100.100.100"), 53));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  auto q = DNSQuery(0x4242, "peer-name");
  std::string framed = {char(q.size() >> 8), char(q.size() & 0xff)};
  framed.append(q.begin(), q.end());
  ASSERT_FALSE(WriteAll(**c, framed));
  std::string len = ReadN(**c, 2);
  ASSERT_EQ(len.size(), 2u);
  size_t n = (uint8_t(len[0]) << 8) | uint8_t(len[1]);
  std::string ans = ReadN(**c, n);
  EXPECT_TRUE(AnswersWith(std::span(reinterpret_cast<const uint8_t*>(ans.data()), ans.size()), 0x4242, kPeer4));
  (void)(*c)->Close();
}

int KernelUDP(netip::Addr peer, bool noCheck) {
  int fd = socket(peer.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (noCheck) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one);
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool Connect(int fd, netip::AddrPort ap) {
  sockaddr_storage ss{};
  socklen_t sl;
  if (ap.Addr().Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.Port());
    auto b = ap.Addr().As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    sl = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(ap.Port());
    auto b = ap.Addr().As16();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    sl = sizeof *s;
  }
  return connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0;
}

TEST_F(NetstackKernel, UDPFromTheKernelEchoesOrIsDroppedWithoutICMP) {
  ClaimAll();
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  struct Case {
    netip::Addr node;
    bool noCheck;
  };
  for (auto c : {Case{kNode4, false}, Case{kNode4, true}, Case{kNode6, false}}) {
    SCOPED_TRACE(c.node.String() + (c.noCheck ? " checksum 0" : ""));
    int dropped = KernelUDP(c.node, false);
    ASSERT_TRUE(Connect(dropped, netip::AddrPortFrom(c.node, 7002)));
    ASSERT_EQ(send(dropped, "lost", 4, 0), 4);
    int echo = KernelUDP(c.node, c.noCheck);
    ASSERT_TRUE(Connect(echo, netip::AddrPortFrom(c.node, 7001)));
    ASSERT_EQ(send(echo, "hello", 5, 0), 5);
    char buf[64];
    ASSERT_EQ(recv(echo, buf, sizeof buf, 0), 5) << strerror(errno);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // An ICMP port-unreachable answer would have come before the echo.
    errno = 0;
    EXPECT_EQ(recv(dropped, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << strerror(errno);
    close(dropped);
    close(echo);
  }
}

TEST_F(NetstackKernel, PeerQueriesToTheServiceAddressAreAnsweredTowardTheHost) {
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  std::atomic<int> towardHost{0};
  glue().wrapper->InstallCaptureHook([&](uint8_t path, Time, std::span<const uint8_t> pkt, const packet::CaptureMeta&) {
    if (path != cvtun::CaptureSynthesizedToLocal || pkt.size() < 28 || pkt[9] != 17) return;
    if (pkt[12] == 100 && pkt[13] == 100 && pkt[14] == 100 && pkt[15] == 100) towardHost++;
  });
  int fd = KernelUDP(kNode4, false);
  ASSERT_TRUE(Connect(fd, netip::AddrPortFrom(netip::MustParseAddr("100.100.100.100"), 53)));
  auto q = DNSQuery(7, "peer-name");
  ASSERT_EQ(send(fd, q.data(), q.size(), 0), ssize_t(q.size()));
  EXPECT_TRUE(Eventually([&] { return towardHost.load() == 1; }));
  close(fd);
}

TEST_F(NetstackKernel, AConnectionOutlivesItsAddressLeavingTheMap) {
  ClaimAll();
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  auto c = net::Dial("tcp", AP(kNode4, 7000));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_FALSE(WriteAll(**c, "one"));
  EXPECT_EQ(ReadN(**c, 3), "one");
  ns().UpdateNetstackIPs(SelfMap({}));
  EXPECT_FALSE(ns().stack().HasAddress(kNode4));
  EXPECT_FALSE(WriteAll(**c, "two"));
  EXPECT_EQ(ReadN(**c, 3), "two");
  (void)(*c)->Close();
}

TEST_F(NetstackKernel, CloseWithFlowsInFlight) {
  ClaimAll();
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 4; i++) {
    auto c = net::Dial("tcp", AP(i % 2 ? kNode6 : kNode4, 7000));
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(WriteAll(**c, "x"));
    EXPECT_EQ(ReadN(**c, 1), "x");
    conns.push_back(*c);
  }
  int fd = KernelUDP(kNode4, false);
  ASSERT_TRUE(Connect(fd, netip::AddrPortFrom(kNode4, 7001)));
  ASSERT_EQ(send(fd, "u", 1, 0), 1);
  char b[8];
  ASSERT_EQ(recv(fd, b, sizeof b, 0), 1);
  k_->wg->StopIn();
  // Buffers the wrapper holds go back when it closes.
  (void)glue().wrapper->Close();
  ns().Close();
  EXPECT_EQ(ns().outstandingPacketBuffers(), 0);
  EXPECT_EQ(ns().inFlightClientsForTest(), 0u);
  close(fd);
  for (auto& c : conns) (void)c->Close();
}

}  // namespace
}  // namespace hollin::netstack::testing

namespace hollin::netstack::testing {
namespace {

TEST_F(NetstackKernel, RoutedSubnetFlowsAreForwardedWhenNoCallbackTakesThem) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string backend = (*ln)->Addr()->String();
  std::atomic<int> dials{0};
  std::string dialed;
  ns().forwardDialFunc = [&](const Context& ctx, std::string_view network, std::string_view addr) {
    dials++;
    dialed = std::string(addr);
    return net::Dialer{}.DialContext(ctx, network, backend);
  };
  ASSERT_FALSE(ns().Start(std::shared_ptr<Backend>()));
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    if (c.ok()) Echo(*c);
  });
  auto c = net::Dial("tcp", "198.51.100.7:8080");
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_FALSE(WriteAll(**c, "to the subnet"));
  EXPECT_EQ(ReadN(**c, 13), "to the subnet");
  (void)(*c)->CloseWrite();
  (void)(*c)->Close();
  srv.join();
  (void)(*ln)->Close();
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(dialed, "198.51.100.7:8080");
}

TEST(NetstackKernelLoopbackPort, TheServiceAddressDebugPortReachesLoopbackWithItsIdentity) {
  HOLLIN_REQUIRE_NETNS();
  ASSERT_EQ(SetUpKernelPeer(), "");
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const uint16_t port = netip::MustParseAddrPort((*ln)->Addr()->String()).Port();
  envknob::Setenv("CV_DEBUG_NETSTACK_LOOPBACK_PORT", std::to_string(port));
  KernelGlue k;
  envknob::Setenv("CV_DEBUG_NETSTACK_LOOPBACK_PORT", "");
  ASSERT_FALSE(k.glue.ns->Start(std::shared_ptr<Backend>()));
  std::pair<netip::Addr, bool> who;
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    who = k.glue.pm.WhoIsIPPort("tcp", netip::MustParseAddrPort((*c)->RemoteAddr()->String()));
    Echo(*c);
  });
  // Answers from the service address go toward the host, so only the node's own dials get them.
  auto c = k.glue.ns->DialContextTCPWithBind(Background(), kNode4,
                                             netip::AddrPortFrom(netip::MustParseAddr("100.100.100.100"), port));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_FALSE(WriteAll(**c, "debug"));
  EXPECT_EQ(ReadN(**c, 5), "debug");
  (void)(*c)->Close();
  srv.join();
  (void)(*ln)->Close();
  EXPECT_TRUE(who.second);
  EXPECT_EQ(who.first, kNode4);
}

TEST(NetstackKernelLoopbackPort, UDPToTheDebugPortIsForwardedBothWays) {
  HOLLIN_REQUIRE_NETNS();
  ASSERT_EQ(SetUpKernelPeer(), "");
  auto srv = net::ListenUDP("udp", netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(srv.ok());
  const uint16_t port = (*srv)->LocalAddrPort().Port();
  envknob::Setenv("CV_DEBUG_NETSTACK_LOOPBACK_PORT", std::to_string(port));
  KernelGlue k;
  envknob::Setenv("CV_DEBUG_NETSTACK_LOOPBACK_PORT", "");
  ASSERT_FALSE(k.glue.ns->Start(std::shared_ptr<Backend>()));
  std::pair<netip::Addr, bool> who;
  std::thread echo([&] {
    uint8_t b[64];
    auto r = (*srv)->ReadFromUDPAddrPort(b);
    if (!r.ok()) return;
    who = k.glue.pm.WhoIsIPPort("udp", r->from);
    (void)(*srv)->WriteToUDPAddrPort(std::span(b, r->n), r->from);
  });
  auto c = k.glue.ns->DialContextUDPWithBind(Background(), kNode4,
                                             netip::AddrPortFrom(netip::MustParseAddr("100.100.100.100"), port));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  ASSERT_FALSE((*c)->SetReadDeadline(Now().Add(std::chrono::seconds(10))));
  const uint8_t msg[] = {'d', 'b', 'g'};
  ASSERT_TRUE((*c)->Write(msg).ok());
  uint8_t b[64];
  auto n = (*c)->Read(b);
  ASSERT_TRUE(n.ok()) << n.err().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "dbg");
  echo.join();
  EXPECT_TRUE(who.second);
  EXPECT_EQ(who.first, kNode4);
  (void)(*srv)->Close();
}

}  // namespace
}  // namespace hollin::netstack::testing
