#include "wireguard/conn/stdnetbind.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/net/errors.h"

namespace hollin::conn {
namespace {

bool LoopbackV6Works() {
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

// The receive function of the family of host.
const ReceiveFunc& FnFor(const OpenResult& o, std::string_view host) {
  const std::string want = host.find(':') != std::string_view::npos ? "v6" : "v4";
  for (const ReceiveFunc& f : o.fns) {
    if (PrettyName(f) == want) return f;
  }
  ADD_FAILURE() << "no receive function for " << host;
  return o.fns[0];
}

struct Got {
  size_t size;
  uint8_t tag;
  std::shared_ptr<Endpoint> from;
};

std::vector<Got> ReceiveN(const ReceiveFunc& fn, size_t want) {
  std::vector<uint8_t> slab(131070);
  std::vector<ReceivedPacket> pkts(IdealBatchSize);
  std::vector<Got> got;
  while (got.size() < want) {
    ReceiveResult r = fn(slab, pkts);
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      break;
    }
    for (int i = 0; i < r.n; i++) {
      const ReceivedPacket& p = pkts[size_t(i)];
      got.push_back({size_t(p.Size), slab[size_t(p.Offset)], p.Endpoint});
    }
  }
  return got;
}

std::string HostPort(std::string_view host, uint16_t port) {
  return host.find(':') != std::string_view::npos
             ? "[" + std::string(host) + "]:" + std::to_string(port)
             : std::string(host) + ":" + std::to_string(port);
}

class StdNetBindTest : public testing::Test {
 protected:
  void SetUp() override {
    auto ra = a.Open(0);
    auto rb = b.Open(0);
    ASSERT_TRUE(ra.ok() && rb.ok());
    oa = *ra;
    ob = *rb;
  }
  std::shared_ptr<Endpoint> To(StdNetBind& from, std::string_view host, uint16_t port) {
    auto ep = from.ParseEndpoint(HostPort(host, port));
    EXPECT_TRUE(ep.ok());
    return ep.ok() ? *ep : nullptr;
  }
  StdNetBind a, b;
  OpenResult oa, ob;
};

// Over each family on the one port: runs of equal datagrams (segmented where the kernel can) come
// back one by one, in order, with their own sizes, including the short one that ends a run; the
// sender's endpoint carries the local address and interface the datagrams arrived on.
TEST_F(StdNetBindTest, BatchesArriveWholeWithTheirArrivalAddress) {
  ASSERT_EQ(oa.fns.size(), LoopbackV6Works() ? 2u : 1u);
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (std::string_view(host) == "::1" && !LoopbackV6Works()) continue;
    SCOPED_TRACE(host);
    constexpr int kHeadroom = 8;
    const std::vector<size_t> sizes = {1300, 1300, 1300, 1300, 1300, 100, 40, 40, 1300, 32};
    std::vector<std::vector<uint8_t>> bufs;
    for (size_t i = 0; i < sizes.size(); i++) bufs.emplace_back(kHeadroom + sizes[i], uint8_t(i));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    ASSERT_FALSE(a.Send(spans, To(a, host, ob.port), kHeadroom));

    const std::vector<Got> got = ReceiveN(FnFor(ob, host), sizes.size());
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
      EXPECT_EQ(got[i].size, sizes[i]) << i;
      EXPECT_EQ(got[i].tag, uint8_t(i)) << i;
    }
    auto* from = dynamic_cast<StdNetEndpoint*>(got[0].from.get());
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->DstToString(), HostPort(host, oa.port));
    EXPECT_EQ(from->SrcIP(), netip::MustParseAddr(host));
    EXPECT_EQ(from->SrcIfidx(), int32_t(if_nametoindex("lo")));
  }
}

// A reply to a received endpoint leaves from the address the datagram came to, not the one the
// kernel would pick; once the source is cleared, the kernel picks again.
TEST_F(StdNetBindTest, RepliesStickToTheArrivalAddress) {
  std::vector<uint8_t> d(8 + 40, 7);
  std::span<uint8_t> one(d);
  ASSERT_FALSE(a.Send(std::span(&one, 1), To(a, "127.0.0.2", ob.port), 8));
  std::vector<Got> got = ReceiveN(FnFor(ob, "127.0.0.1"), 1);
  ASSERT_EQ(got.size(), 1u);
  const std::shared_ptr<Endpoint> back = got[0].from;
  EXPECT_EQ(back->SrcToString(), "127.0.0.2");

  ASSERT_FALSE(b.Send(std::span(&one, 1), back, 8));
  got = ReceiveN(FnFor(oa, "127.0.0.1"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from->DstToString(), HostPort("127.0.0.2", ob.port));

  back->ClearSrc();
  EXPECT_FALSE(back->SrcIP().IsValid());
  ASSERT_FALSE(b.Send(std::span(&one, 1), back, 8));
  got = ReceiveN(FnFor(oa, "127.0.0.1"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from->DstToString(), HostPort("127.0.0.1", ob.port));
}

// Close wakes every waiting receive function with the closed-connection error and returns after
// they have left the socket; the binding opens again, on the same port when asked.
TEST_F(StdNetBindTest, CloseEndsWaitingReceivesAndOpensAgain) {
  EXPECT_TRUE(Is(b.Open(0).err(), ErrBindAlreadyOpen()));
  std::vector<uint8_t> d(8 + 40);
  std::span<uint8_t> one(d);
  std::vector<Error> errs(ob.fns.size());
  std::atomic<size_t> looping{0};
  std::vector<std::thread> ts;
  for (size_t i = 0; i < ob.fns.size(); i++) {
    ts.emplace_back([&, i] {
      std::vector<uint8_t> slab(131070);
      std::vector<ReceivedPacket> pkts(IdealBatchSize);
      // One datagram first, so the second call is the reader's next wait.
      if (ob.fns[i](slab, pkts).n == 1) looping.fetch_add(1);
      errs[i] = ob.fns[i](slab, pkts).err;
    });
  }
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (std::string_view(host) == "::1" && ob.fns.size() < 2) continue;
    ASSERT_FALSE(a.Send(std::span(&one, 1), To(a, host, ob.port), 8));
  }
  while (looping.load() < ob.fns.size()) std::this_thread::yield();
  EXPECT_FALSE(b.Close());
  for (std::thread& t : ts) t.join();
  for (const Error& e : errs) EXPECT_TRUE(Is(e, net::ErrClosed())) << e.Message();
  EXPECT_TRUE(Is(b.Send(std::span(&one, 1), To(b, "127.0.0.1", oa.port), 8), net::ErrClosed()));

  auto again = b.Open(ob.port);
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(again->port, ob.port);
  ASSERT_FALSE(a.Send(std::span(&one, 1), To(a, "127.0.0.1", ob.port), 8));
  EXPECT_EQ(ReceiveN(FnFor(*again, "127.0.0.1"), 1).size(), 1u);
}

// A device that cannot checksum segmented sends fails them with EIO: the binding turns
// segmentation off on that socket, resends the batch singly and says so in its error, whose
// retry outcome is the resend's; later sends are single and plain.
TEST_F(StdNetBindTest, SegmentedSendRefusedFallsBackToSingleSends) {
  if (!a.SegmentationOffload(false)) {
    // CI's kernel has it (loopback segments in software): there its absence is a failure.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "no UDP segmentation offload here";
    GTEST_SKIP() << "no UDP segmentation offload here";
  }
  std::atomic<int> segmented{0};
  a.SetSendMsgsForTest([&](int fd, std::span<mmsghdr> msgs) {
    for (const mmsghdr& m : msgs) {
      if (m.msg_hdr.msg_iovlen > 1) {
        segmented.fetch_add(1);
        errno = EIO;
        return -1;
      }
    }
    return ::sendmmsg(fd, msgs.data(), unsigned(msgs.size()), 0);
  });
  std::vector<std::vector<uint8_t>> bufs(5, std::vector<uint8_t>(8 + 200));
  for (size_t i = 0; i < bufs.size(); i++) bufs[i][8] = uint8_t(i);
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  const std::shared_ptr<Endpoint> to = To(a, "127.0.0.1", ob.port);
  Error err = a.Send(spans, to, 8);
  const auto* off = As<ErrUDPGSODisabled>(err);
  ASSERT_NE(off, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "disabled UDP GSO on 0.0.0.0:" + std::to_string(oa.port) +
                               ", NIC(s) may not support checksum offload");
  EXPECT_FALSE(off->RetryErr);
  EXPECT_FALSE(a.SegmentationOffload(false));
  std::vector<Got> got = ReceiveN(FnFor(ob, "127.0.0.1"), 5);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].tag, uint8_t(i));

  EXPECT_FALSE(a.Send(spans, to, 8));
  EXPECT_EQ(segmented.load(), 1);
  EXPECT_EQ(ReceiveN(FnFor(ob, "127.0.0.1"), 5).size(), 5u);
}

// An IPv4-mapped IPv6 destination is an IPv4 peer: it leaves by the IPv4 socket.
TEST_F(StdNetBindTest, MappedDestinationsUseTheIPv4Socket) {
  std::vector<uint8_t> d(8 + 40, 3);
  std::span<uint8_t> one(d);
  ASSERT_FALSE(a.Send(std::span(&one, 1), To(a, "::ffff:127.0.0.1", ob.port), 8));
  const std::vector<Got> got = ReceiveN(FnFor(ob, "127.0.0.1"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from->DstToString(), HostPort("127.0.0.1", oa.port));
}

TEST_F(StdNetBindTest, SendRefusesForeignEndpoints) {
  class Other final : public Endpoint {
   public:
    void ClearSrc() override {}
    netip::Addr DstIP() const override { return netip::MustParseAddr("127.0.0.1"); }
    std::string DstToBytes() const override { return {}; }
    std::string DstToString() const override { return {}; }
    netip::Addr SrcIP() const override { return {}; }
    std::string SrcToString() const override { return {}; }
  };
  std::vector<uint8_t> d(48);
  std::span<uint8_t> one(d);
  EXPECT_EQ(a.Send(std::span(&one, 1), std::make_shared<Other>(), 8), ErrWrongEndpointType());
}

// Control messages as the kernel lays them out, and broken ones: only a well-formed packet
// information message is kept (rebuilt at its fixed size), and a segment size in either width.
TEST(ParseReceiveControl, KeepsPacketInformationAndSegmentSize) {
  auto msg = [](int level, int type, std::vector<uint8_t> data) {
    std::vector<uint8_t> m(CMSG_SPACE(data.size()));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(data.size());
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + CMSG_LEN(0), data.data(), data.size());
    return m;
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  in_pktinfo pi{};
  pi.ipi_ifindex = 3;
  pi.ipi_spec_dst.s_addr = htonl(0xC0000201);
  std::vector<uint8_t> v4(sizeof pi);
  std::memcpy(v4.data(), &pi, sizeof pi);
  in6_pktinfo pi6{};
  pi6.ipi6_ifindex = 5;
  pi6.ipi6_addr = in6addr_loopback;
  std::vector<uint8_t> v6(sizeof pi6);
  std::memcpy(v6.data(), &pi6, sizeof pi6);
  const int gro = 1280;
  std::vector<uint8_t> gro4(4), gro2 = {0x10, 0x02};
  std::memcpy(gro4.data(), &gro, 4);

  struct Case {
    const char* name;
    std::vector<uint8_t> control;
    const char* src;  // "" for none
    int32_t ifidx;
    size_t groSize;
  };
  const std::vector<uint8_t> whole4 = msg(IPPROTO_IP, IP_PKTINFO, v4);
  std::vector<uint8_t> longLen = whole4;
  const size_t tooLong = 4096;
  std::memcpy(longLen.data(), &tooLong, sizeof tooLong);
  const Case cases[] = {
      {"v4 and segments", cat({whole4, msg(SOL_UDP, UDP_GRO, gro4)}), "192.0.2.1", 3, 1280},
      {"v6, short segment size", cat({msg(SOL_UDP, UDP_GRO, gro2), msg(IPPROTO_IPV6, IPV6_PKTINFO, v6)}),
       "::1", 5, 0x0210},
      {"none", {}, "", 0, 0},
      {"cut short", std::vector<uint8_t>(whole4.begin(), whole4.begin() + 20), "", 0, 0},
      {"length past the end", longLen, "", 0, 0},
      {"pktinfo too small", msg(IPPROTO_IP, IP_PKTINFO, {1, 2, 3, 4}), "", 0, 0},
      {"other message first", cat({msg(SOL_SOCKET, SO_RXQ_OVFL, {0, 0, 0, 0}), whole4}), "192.0.2.1", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveControl rc = ParseReceiveControl(c.control);
    StdNetEndpoint ep(netip::MustParseAddrPort("192.0.2.9:1"), rc.pktinfo);
    EXPECT_EQ(ep.SrcToString(), c.src);
    EXPECT_EQ(ep.SrcIfidx(), c.ifidx);
    EXPECT_EQ(rc.groSize, c.groSize);
    if (!rc.pktinfo.empty()) {
      EXPECT_TRUE(rc.pktinfo.size() == 32 || rc.pktinfo.size() == 40);
    }
  }
}

}  // namespace
}  // namespace hollin::conn
