/*
 * Checks the route listener against hand-built netlink messages, then the query format against the
 * real kernel. In the first test a socket pair stands in for netlink: the test writes route
 * messages at one end and reads the listener's queries from the other side's traffic. Sequence
 * numbers tie an answer to the peer it was asked for, and an answer with a different interface
 * marks that peer's source for clearing. The second test sends a query from a child process in its
 * own network namespace and reports through the exit code.
 */
#include "wireguard/device/routelistener.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "wireguard/device/device_fixture.h"

namespace hollin::device {
namespace {

// The packet-information message a datagram arrived with: ifindex, then local address.
std::vector<uint8_t> PktInfo(int32_t ifidx, std::array<uint8_t, 4> local) {
  std::vector<uint8_t> b(32);
  // The length covers the 16-byte header and 12 bytes of data; the last 4 of the 32 bytes are
  // alignment padding.
  const uint64_t len = 28;
  std::memcpy(&b[0], &len, 8);
  const int32_t level = 0 /* IPPROTO_IP */, type = 8 /* IP_PKTINFO */;
  std::memcpy(&b[8], &level, 4);
  std::memcpy(&b[12], &type, 4);
  std::memcpy(&b[16], &ifidx, 4);
  std::copy(local.begin(), local.end(), b.begin() + 20);
  std::copy(local.begin(), local.end(), b.begin() + 24);
  return b;
}

std::vector<uint8_t> RouteMsg(uint16_t type, uint32_t seq, std::optional<int32_t> oif) {
  // 16 bytes of netlink header and 12 of route header make 28; an output interface adds one 8-byte
  // attribute, 36 in all. Without it the message serves here as a bare change notice.
  std::vector<uint8_t> m(28 + (oif ? 8 : 0));
  const uint32_t len = uint32_t(m.size());
  std::memcpy(&m[0], &len, 4);
  std::memcpy(&m[4], &type, 2);
  std::memcpy(&m[8], &seq, 4);
  m[16] = AF_INET;
  if (oif) {
    const uint16_t alen = 8, atype = RTA_OIF;
    std::memcpy(&m[28], &alen, 2);
    std::memcpy(&m[30], &atype, 2);
    std::memcpy(&m[32], &*oif, 4);
  }
  return m;
}

uint32_t SeqOfQuery(const std::vector<uint8_t>& q) {
  uint32_t s;
  std::memcpy(&s, &q[8], 4);
  return s;
}

class RouteListenerTest : public TwoDevices {
 protected:
  std::vector<uint8_t> ReadQuery() {
    std::vector<uint8_t> b(256);
    // Blocks until the listener writes, and takes one datagram per call; an error yields an empty
    // vector.
    const ssize_t n = read(kernel, b.data(), b.size());
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  void Send(const std::vector<uint8_t>& m) { ASSERT_EQ(write(kernel, m.data(), m.size()), ssize_t(m.size())); }

  int kernel = -1;
};

TEST_F(RouteListenerTest, QueriesPeersAfterARouteChangeAndMarksChangedInterfaces) {
  // Two peers of the standard binding: one without a remembered interface, which is skipped
  // without ending the pass, and one on interface 3.
  auto p1 = *a.dev->NewPeer(b.pub);
  p1->SetEndpoint(std::make_shared<conn::StdNetEndpoint>(netip::MustParseAddrPort("192.0.2.7:41641"),
                                                         PktInfo(3, {192, 0, 2, 1})));
  Node c("c", 3);
  auto p2 = *a.dev->NewPeer(c.pub);
  p2->SetEndpoint(std::make_shared<conn::StdNetEndpoint>(netip::MustParseAddrPort("192.0.2.8:41641")));
  int sv[2];
  // Datagram sockets keep message boundaries, as netlink does, so one write arrives as one batch.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  kernel = sv[1];
  ASSERT_FALSE(a.dev->StartRouteListener(sv[0]));

  Send(RouteMsg(RTM_NEWROUTE, 0, std::nullopt));
  std::vector<uint8_t> q = ReadQuery();
  ASSERT_EQ(q.size(), RouteQuerySize);
  EXPECT_EQ(q, [] {
    auto want = RouteQuery(1, {192, 0, 2, 7}, {192, 0, 2, 1}, 0);
    return std::vector<uint8_t>(want.begin(), want.end());
  }());
  // The same interface: nothing. A non-route message and a malformed tail are skipped.
  std::vector<uint8_t> batch = RouteMsg(RTM_NEWLINK, 1, 9);
  std::vector<uint8_t> same = RouteMsg(RTM_NEWROUTE, 1, 3);
  batch.insert(batch.end(), same.begin(), same.end());
  // Four bytes are too few for a 16-byte netlink header, so parsing must stop here without losing
  // the listener.
  batch.insert(batch.end(), {0xff, 0xff, 0, 0});
  Send(batch);
  // Another change: numbering runs on, so the late answer for 1 finds nothing.
  Send(RouteMsg(RTM_DELROUTE, 70000, std::nullopt));
  q = ReadQuery();
  ASSERT_EQ(q.size(), RouteQuerySize);
  EXPECT_EQ(SeqOfQuery(q), 2u);
  // Interface 5 differs from the remembered 3, so this would mark the peer if number 1 still
  // counted.
  Send(RouteMsg(RTM_NEWROUTE, 1, 5));
  Send(RouteMsg(RTM_NEWROUTE, 2, 3));
  // Order the checks: one more pass, answered with a different interface.
  Send(RouteMsg(RTM_NEWROUTE, 0, std::nullopt));
  q = ReadQuery();
  // Messages are handled in order, so seeing query 3 proves the earlier answers were processed.
  // Without this the negative check below could pass merely by being early.
  EXPECT_EQ(SeqOfQuery(q), 3u);
  EXPECT_FALSE(p1->EndpointSrcMarkedForClearing());
  Send(RouteMsg(RTM_NEWROUTE, 3, 5));
  EXPECT_TRUE(Eventually([&] { return p1->EndpointSrcMarkedForClearing(); }));
  EXPECT_FALSE(p2->EndpointSrcMarkedForClearing());
  EXPECT_FALSE(a.dev->BindClose());  // cancels the listener
  close(kernel);
}

// The query as the kernel reads it, in a network namespace of our own.
TEST(RouteQueryKernel, TheKernelAnswersWithTheOutputInterface) {
  // Forked so that the new namespace and its loopback changes stay out of the test process. The
  // child leaves through _exit with a distinct code per step.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(11);
    // Loopback starts down in a new namespace, and the query needs a working route to 127.0.0.1.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(12);
    // Opened after unshare, because a socket belongs to the namespace it was created in.
    Result<int> fd = RouteListener::OpenNetlink();
    if (!fd.ok()) _exit(13);
    auto q = RouteQuery(7, {127, 0, 0, 1}, {127, 0, 0, 1}, 0);
    sockaddr_nl k{};
    k.nl_family = AF_NETLINK;
    if (sendto(*fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&k), sizeof k) != ssize_t(q.size())) _exit(14);
    std::vector<uint8_t> b(65536);
    const ssize_t n = recv(*fd, b.data(), b.size(), 0);
    if (n < 28) _exit(15);
    uint16_t type;
    uint32_t seq;
    std::memcpy(&type, &b[4], 2);
    std::memcpy(&seq, &b[8], 4);
    if (type != RTM_NEWROUTE || seq != 7) _exit(16);
    const int32_t lo = int32_t(if_nametoindex("lo"));
    for (size_t off = 28; off + 4 <= size_t(n);) {
      uint16_t alen, atype;
      std::memcpy(&alen, &b[off], 2);
      std::memcpy(&atype, &b[off + 2], 2);
      // A length below the 4-byte attribute header is malformed, and 0 would keep the loop at the
      // same offset forever.
      if (alen < 4) break;
      if (atype == RTA_OIF) {
        int32_t oif;
        std::memcpy(&oif, &b[off + 4], 4);
        _exit(oif == lo ? 0 : 17);
      }
      // Attributes are padded to 4 bytes: a length of 5 advances by 8, and 8 stays 8.
      off += (alen + 3u) & ~3u;
    }
    _exit(18);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: needs root for a network namespace";
}

}  // namespace
}  // namespace hollin::device
