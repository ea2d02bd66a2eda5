// Two devices speaking WireGuard over loopback UDP through the standard binding, and the route
// listener following the kernel's routes for that binding's sticky sources, in a network
// namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "wireguard/conn/stdnetbind.h"
#include "wireguard/device/device_fixture.h"
#include "wireguard/device/routelistener.h"

namespace hollin::device {
namespace {

bool StdBindV6Loopback() {
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

std::string StdBindHostPort(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

// The packet information a datagram arrives with on IPv4: interface, local address.
std::vector<uint8_t> StdBindPktInfo(int32_t ifidx, std::array<uint8_t, 4> local) {
  std::vector<uint8_t> b(32);
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  h.cmsg_level = IPPROTO_IP;
  h.cmsg_type = IP_PKTINFO;
  std::memcpy(b.data(), &h, sizeof h);
  in_pktinfo pi{};
  pi.ipi_ifindex = ifidx;
  std::memcpy(&pi.ipi_spec_dst, local.data(), 4);
  std::memcpy(&pi.ipi_addr, local.data(), 4);
  std::memcpy(b.data() + CMSG_LEN(0), &pi, sizeof pi);
  return b;
}

// Nodes a and b, each a device over its own standard binding, reaching the other at host.
class StdBindDevices : public testing::Test {
 protected:
  void TearDown() override {
    for (Node* n : {&a, &b}) {
      if (n->dev) n->dev->Close();
    }
  }

  void Build(const std::string& host) {
    for (Node* n : {&a, &b}) {
      Node* other = n == &a ? &b : &a;
      std::shared_ptr<conn::StdNetBind>& bind = n == &a ? aBind : bBind;
      bind = std::make_shared<conn::StdNetBind>();
      n->dev.reset();
      n->tun = std::make_shared<tuntest::FakeTUN>();
      n->dev = Device::NewDevice(n->tun, bind, n->MakeLogger(), {WithClock(clock), WithWorkers(2)});
      ASSERT_FALSE(n->dev->SetPrivateKey(n->key));
      n->dev->SetPeerLookupFunc([n, other, bind, host](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
        if (!(k == other->pub)) return std::nullopt;
        NewPeerConfig c;
        c.AllowedIPs = {netip::PrefixFrom(other->addr, 32)};
        c.Endpoint = *bind->ParseEndpoint(StdBindHostPort(host, other->dev->Port()));
        return c;
      });
      n->dev->SetPeerByIPPacketFunc([other](const netip::Addr&, const netip::Addr& dst,
                                            std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
        if (dst == other->addr) return other->pub;
        return std::nullopt;
      });
    }
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
  }

  // count packets from → to; true when all reached to's TUN in order.
  bool Flow(Node& from, Node& to, uint32_t first, int count, size_t size = 200) {
    const size_t before = to.tun->WaitWritten(0, Duration(0)).size();
    for (int i = 0; i < count; i++) {
      from.tun->Inject(IPv4Packet(from.addr, to.addr, first + uint32_t(i), size));
    }
    std::vector<tuntest::Written> got = to.tun->WaitWritten(before + size_t(count));
    if (got.size() != before + size_t(count)) return false;
    for (int i = 0; i < count; i++) {
      if (SeqOf(got[before + size_t(i)].packet) != first + uint32_t(i)) return false;
    }
    return true;
  }

  FakeClock clock;
  Node a{"a", 1}, b{"b", 2};
  std::shared_ptr<conn::StdNetBind> aBind, bBind;
};

// A handshake and data both ways over each family, batches included; the port each device
// reports is the one its peer reaches.
TEST_F(StdBindDevices, TalkOverLoopbackUDPOnEachFamily) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    if (host == "::1" && !StdBindV6Loopback()) continue;
    SCOPED_TRACE(host);
    TearDown();
    Build(host);
    EXPECT_NE(a.dev->Port(), 0);
    EXPECT_TRUE(Flow(a, b, 1, 1));
    EXPECT_EQ(a.dev->LookupActivePeer(b.pub)->SessionState(), PeerSessionStateEstablished);
    EXPECT_TRUE(Flow(b, a, 1, 40, 1300));
    EXPECT_TRUE(Flow(a, b, 2, 40, 1300));
  }
}

// Leaves the calling thread in a network namespace of its own with loopback up, and puts it
// back where it was when done.
class OwnNetNamespace {
 public:
  OwnNetNamespace() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ok_ = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ok_ = ok_ && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
  }
  ~OwnNetNamespace() {
    if (saved_ >= 0) {
      (void)::setns(saved_, CLONE_NEWNET);
      ::close(saved_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Adds 10.77.0.0/24 on loopback, as a request whose notification carries sequence 0.
bool AddLoopbackRoute() {
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return false;
  struct {
    nlmsghdr n;
    rtmsg r;
    uint8_t attrs[16];
  } req{};
  req.n.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + 16;
  req.n.nlmsg_type = RTM_NEWROUTE;
  req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  req.r.rtm_family = AF_INET;
  req.r.rtm_dst_len = 24;
  req.r.rtm_table = RT_TABLE_MAIN;
  req.r.rtm_protocol = RTPROT_STATIC;
  req.r.rtm_scope = RT_SCOPE_LINK;
  req.r.rtm_type = RTN_UNICAST;
  auto put = [](uint8_t* at, uint16_t type, uint32_t v) {
    const uint16_t len = 8;
    std::memcpy(at, &len, 2);
    std::memcpy(at + 2, &type, 2);
    std::memcpy(at + 4, &v, 4);
  };
  const uint8_t dst[4] = {10, 77, 0, 0};
  uint32_t dst32;
  std::memcpy(&dst32, dst, 4);
  put(req.attrs, RTA_DST, dst32);
  put(req.attrs + 8, RTA_OIF, if_nametoindex("lo"));
  sockaddr_nl k{};
  k.nl_family = AF_NETLINK;
  bool ok = ::sendto(s, &req, req.n.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&k), sizeof k) ==
            ssize_t(req.n.nlmsg_len);
  uint8_t ack[512];
  const ssize_t n = ok ? ::recv(s, ack, sizeof ack, 0) : -1;
  ok = n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)));
  if (ok) {
    nlmsgerr e;
    std::memcpy(&e, ack + NLMSG_HDRLEN, sizeof e);
    ok = e.error == 0;
  }
  ::close(s);
  return ok;
}

// Over the standard binding the device runs the route listener on the kernel's route socket:
// after a route change it asks the kernel about every peer, clears the sticky source of a peer
// whose interface no longer leads there, and keeps the one that does; traffic then flows without
// the stale one.
TEST_F(StdBindDevices, RouteListenerClearsStaleSourcesAfterARouteChange) {
  OwnNetNamespace ns;
  ASSERT_TRUE(ns.ok()) << "needs root for a network namespace";
  Build("127.0.0.1");
  ASSERT_TRUE(Flow(a, b, 1, 1));
  ASSERT_TRUE(Flow(b, a, 1, 1));

  // Other bindings get no listener.
  conntest::MemNetwork mem;
  std::shared_ptr<conntest::MemBind> membind = mem.NewBind("x");
  Result<std::unique_ptr<RouteListener>> none = RouteListener::ForBind(*a.dev, *membind, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  const int32_t lo = int32_t(if_nametoindex("lo"));
  const std::shared_ptr<Peer> toB = a.dev->LookupActivePeer(b.pub);
  ASSERT_NE(toB, nullptr);
  auto stale = std::make_shared<conn::StdNetEndpoint>(
      netip::MustParseAddrPort("127.0.0.1:" + std::to_string(b.dev->Port())),
      StdBindPktInfo(lo + 40, {127, 0, 0, 1}));
  toB->SetEndpoint(stale);
  Node c("c", 3);
  Result<std::shared_ptr<Peer>> toC = a.dev->NewPeer(c.pub);
  ASSERT_TRUE(toC.ok());
  (*toC)->SetEndpoint(std::make_shared<conn::StdNetEndpoint>(
      netip::MustParseAddrPort("127.0.0.1:9"), StdBindPktInfo(lo, {127, 0, 0, 1})));

  // The device started its own listener when it opened the binding.
  ASSERT_TRUE(AddLoopbackRoute());
  EXPECT_TRUE(Eventually([&] { return toB->EndpointSrcMarkedForClearing(); }));
  EXPECT_FALSE((*toC)->EndpointSrcMarkedForClearing());

  EXPECT_TRUE(Flow(a, b, 2, 3));
  EXPECT_EQ(stale->SrcIfidx(), 0);
  EXPECT_FALSE(stale->SrcIP().IsValid());
}

}  // namespace
}  // namespace hollin::device
