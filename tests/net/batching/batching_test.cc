#include "net/batching/batching.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/net/sock.h"
#include "net/neterror/neterror.h"
#include "net/sockopts/sockopts.h"
#include "support/emulation.h"
#include "support/netns_tun.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::batching {
namespace {

constexpr size_t kOffset = 8;

class BatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
  }
  nettype::PacketConnPtr Listen() {
    auto u = net::ListenUDP("udp4", netip::MustParseAddrPort("127.0.0.1:0"));
    EXPECT_TRUE(u.ok());
    return sockopts::FromUDPConn(*u);
  }
  std::shared_ptr<linuxBatchingConn> Upgrade(controlknobs::Knobs* knobs = nullptr) {
    auto c = std::dynamic_pointer_cast<linuxBatchingConn>(
        TryUpgradeToConn(Listen(), "udp4", "magicsock_udp_rxq_overflows", knobs));
    EXPECT_NE(c, nullptr);
    return c;
  }
  // A plain socket on 127.0.0.1 that reads one datagram at a time.
  struct Plain {
    int fd = -1;
    uint16_t port = 0;
    Plain() {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t l = sizeof a;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(a.sin_port);
      int big = 8 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    ~Plain() { ::close(fd); }
    netip::AddrPort Addr() const { return netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port); }
    std::vector<std::vector<uint8_t>> Drain() {
      std::vector<std::vector<uint8_t>> out;
      std::vector<uint8_t> buf(70000);
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        out.emplace_back(buf.begin(), buf.begin() + n);
      }
      return out;
    }
  };
  // Buffers of the given sizes with headroom, each filled with its index.
  static std::vector<std::vector<uint8_t>> Buffers(const std::vector<size_t>& sizes) {
    std::vector<std::vector<uint8_t>> b;
    for (size_t i = 0; i < sizes.size(); ++i) {
      b.emplace_back(kOffset + sizes[i], uint8_t(i + 1));
    }
    return b;
  }
  static std::vector<std::span<uint8_t>> Spans(std::vector<std::vector<uint8_t>>& b) {
    std::vector<std::span<uint8_t>> s;
    for (auto& v : b) s.emplace_back(v);
    return s;
  }
};

std::vector<size_t> Repeat(size_t n, size_t size) { return std::vector<size_t>(n, size); }

TEST_F(BatchingTest, CoalescedSendsArriveAsTheKernelCutThem) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool never;
    size_t wantMsgs;
    size_t wantPads;
  } cases[] = {
      {"five equal", Repeat(5, 1200), false, 1, 0},
      {"five equal, never-equal-tail", Repeat(5, 1200), true, 5, 0},
      {"ten equal, never-equal-tail", Repeat(10, 1200), true, 1, 1},
      {"short one ends the run", {1200, 1200, 800, 1200}, false, 2, 0},
      {"longer cannot join", {1000, 1200}, false, 2, 0},
      {"65 equal", Repeat(65, 1000), false, 2, 0},
      {"46 x 1400 to IPv4", Repeat(47, 1400), false, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlknobs::Knobs knobs;
    knobs.NeverGSOEqualTail.store(c.never);
    auto conn = Upgrade(&knobs);
    ASSERT_TRUE(conn->txOffload());
    Plain rx;
    auto bufs = Buffers(c.sizes);
    auto spans = Spans(bufs);

    std::vector<std::span<uint8_t>> ds;
    for (auto& s : spans) ds.push_back(s.subspan(kOffset));
    if (!c.never || c.sizes.size() >= 8) {  // fewer under never-equal-tail go out plain
      auto batch = std::make_unique<msgsBatch>();
      EXPECT_EQ(linuxBatchingConn::coalesceMessages(*batch, sizeof(sockaddr_in), ds, true,
                                                    c.never),
                c.wantMsgs);
    }

    ASSERT_FALSE(conn->WriteBatchTo(spans, rx.Addr(), packet::GeneveHeader{}, kOffset));
    auto got = rx.Drain();
    ASSERT_EQ(got.size(), c.sizes.size() + c.wantPads);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_EQ(got[i].size(), c.sizes[i]) << i;
      EXPECT_EQ(got[i][0], uint8_t(i + 1)) << i;
    }
    if (c.wantPads) {
      EXPECT_EQ(got.back(), std::vector<uint8_t>{0x07});
    }
  }
}

TEST_F(BatchingTest, ReadBatchSplitsReceiveOffloadMessages) {
  auto rx = Upgrade();
  ASSERT_TRUE(rx->rxOffload());
  auto tx = Upgrade();
  const auto to = net::AddrPortOf(rx->LocalAddr());
  auto bufs = Buffers({1200, 1200, 600});
  auto spans = Spans(bufs);
  ASSERT_FALSE(tx->WriteBatchTo(spans, to, packet::GeneveHeader{}, kOffset));
  std::vector<uint8_t> slab(ReadSlabMultiple * 2);
  std::vector<ReceivedPacket> pkts(MinimumReadBatchSize * 2);
  size_t total = 0;
  std::vector<ReceivedPacket> seen;
  while (total < 3) {
    auto n = rx->ReadBatch(slab, pkts);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    for (size_t i = 0; i < *n; ++i) seen.push_back(pkts[i]);
    total += *n;
  }
  ASSERT_EQ(seen.size(), 3u);
  const size_t sizes[] = {1200, 1200, 600};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].Size, sizes[i]);
    EXPECT_EQ(slab[seen[i].Offset], uint8_t(i + 1));
    EXPECT_EQ(seen[i].Source, net::AddrPortOf(tx->LocalAddr()));
  }
  // One coalesced message: consecutive offsets within one slab share.
  EXPECT_EQ(seen[1].Offset, seen[0].Offset + 1200);
  EXPECT_EQ(seen[2].Offset, seen[0].Offset + 2400);
}

class failOnSegment final : public xpc {
 public:
  std::unique_ptr<xpc> real = systemXPC();
  int segmentedSends = 0;
  Result<int> SendMsgs(int fd, std::span<mmsghdr> msgs) override {
    for (const auto& m : msgs) {
      if (m.msg_hdr.msg_controllen != 0) {
        segmentedSends++;
        return ErrnoErr(EIO, "sendmmsg");
      }
    }
    return real->SendMsgs(fd, msgs);
  }
  Result<int> RecvMsgs(int fd, std::span<mmsghdr> msgs) override {
    return real->RecvMsgs(fd, msgs);
  }
};

TEST_F(BatchingTest, DeviceErrorFallsBackForGood) {
  auto conn = Upgrade();
  auto x = std::make_unique<failOnSegment>();
  auto* fx = x.get();
  conn->setXPCForTest(std::move(x));
  Plain rx;
  auto bufs = Buffers(Repeat(4, 1200));
  auto spans = Spans(bufs);
  Error err = conn->WriteBatchTo(spans, rx.Addr(), packet::GeneveHeader{}, kOffset);
  const auto* g = As<neterror::ErrUDPGSODisabled>(err);
  ASSERT_NE(g, nullptr) << err.Message();
  EXPECT_EQ(g->OnLaddr, conn->LocalAddr()->String());
  EXPECT_FALSE(g->RetryErr);
  EXPECT_FALSE(conn->txOffload());
  EXPECT_EQ(rx.Drain().size(), 4u);
  ASSERT_FALSE(conn->WriteBatchTo(spans, rx.Addr(), packet::GeneveHeader{}, kOffset));
  EXPECT_EQ(fx->segmentedSends, 1);
  EXPECT_EQ(rx.Drain().size(), 4u);
}

// The drops column of /proc/net/udp for the IPv4 socket bound to port; -1 when none is listed.
int64_t ProcDrops(uint16_t port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (f == nullptr) return -1;
  char line[512];
  int64_t drops = -1;
  (void)std::fgets(line, sizeof line, f);  // the column names
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::vector<std::string> cols;
    for (char* t = std::strtok(line, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) cols.emplace_back(t);
    if (cols.size() < 13) continue;
    const size_t colon = cols[1].find(':');
    if (colon == std::string::npos || std::stoul(cols[1].substr(colon + 1), nullptr, 16) != port) continue;
    drops = std::stoll(cols.back());
  }
  std::fclose(f);
  return drops;
}

// ProcDrops once it stopped changing: loopback delivery may finish in a deferred softirq.
int64_t SettledDrops(uint16_t port) {
  int64_t last = ProcDrops(port);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t now = ProcDrops(port);
    if (now == last) return now;
    last = now;
  }
  return last;
}

int64_t RxqOverflows() {
  for (auto* m : clientmetric::Metrics()) {
    if (m->Name() == "magicsock_udp_rxq_overflows") return m->Value();
  }
  return -1;
}

// A flood into a tiny receive buffer: the kernel stamps each queued datagram with the socket's
// drop count when it queues it, so the datagram queued after the drops carries them, and one
// ReadBatch adds exactly what the kernel counted; a second flood adds only its own drops.
TEST_F(BatchingTest, ReceiveQueueDropsAreCounted) {
  // qemu-user does not translate SO_RXQ_OVFL, so the upgrade cannot ask for the drop count;
  // the native runs check it.
  if (testsupport::UnderUserEmulation()) return;
  auto rx = Upgrade();
  int fd = -1;
  ASSERT_FALSE(rx->Control([&fd](int d) { fd = d; }));
  int tiny = 1;  // the kernel raises it to its minimum, a few datagrams' worth
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  const uint16_t port = net::AddrPortOf(rx->LocalAddr()).Port();
  Plain tx;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::vector<uint8_t> datagram(1000, 0x42);
  const std::vector<uint8_t> marker = {'m'};
  std::vector<uint8_t> slab(ReadSlabMultiple * 2), drain(2000);
  std::vector<ReceivedPacket> pkts(MinimumReadBatchSize * 2);
  ASSERT_GE(RxqOverflows(), 0) << "the counter is published by the upgrade";
  const int64_t counted0 = RxqOverflows();
  int64_t dropsBefore = ProcDrops(port);
  ASSERT_EQ(dropsBefore, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(::sendto(tx.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(datagram.size()));
    }
    const int64_t drops = SettledDrops(port);
    ASSERT_GT(drops, dropsBefore);
    // What the flood left queued was stamped before the drops; take it past the batching reader.
    while (::recv(fd, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(::sendto(tx.fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    auto n = rx->ReadBatch(slab, pkts);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(pkts[0].Size, 1u);
    EXPECT_EQ(ProcDrops(port), drops);
    EXPECT_EQ(RxqOverflows() - counted0, drops);
    dropsBefore = drops;
  }
}

TEST_F(BatchingTest, ReadBatchRefusesShortSlabsAndRecordLists) {
  auto conn = Upgrade();
  std::vector<uint8_t> slab(ReadSlabMultiple);
  std::vector<ReceivedPacket> pkts(MinimumReadBatchSize);
  auto r = conn->ReadBatch(std::span<uint8_t>(slab).first(65534), pkts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "len(slab): 65534 < ReadSlabMultiple(65535)");
  r = conn->ReadBatch(slab, std::span<ReceivedPacket>(pkts).first(63));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "len(packets): 63 < MinimumReadBatchSize(64)");
}

TEST_F(BatchingTest, UpgradeLeavesOthersUnchanged) {
  auto pc = Listen();
  EXPECT_EQ(tryUpgradeToConnOS(pc, "udp4", "", nullptr, "2.6.32"), pc);
  EXPECT_EQ(TryUpgradeToConn(pc, "udp", "", nullptr), pc);
  auto placeholder = magicsock::newBlockForeverConn();
  EXPECT_EQ(TryUpgradeToConn(placeholder, "udp4", "", nullptr), placeholder);
  EXPECT_NE(tryUpgradeToConnOS(pc, "udp4", "", nullptr, "6.1.0"), pc);
}

}  // namespace
}  // namespace hollin::batching
