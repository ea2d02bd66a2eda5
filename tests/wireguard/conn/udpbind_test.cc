#include <gtest/gtest.h>

#include <thread>

#include "base/net/errors.h"
#include "wireguard/conn/conntest/conntest.h"

namespace hollin::conntest {
namespace {

// Runs of equal datagrams leave as one segmented send; the receiver gets each one back, in order,
// with its own size, including the short one that ends a run.
TEST(UDPBindTest, BatchesArriveWhole) {
  UDPBind a, b;
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa.ok() && ob.ok());
  auto to = a.ParseEndpoint("127.0.0.1:" + std::to_string(ob->port));
  ASSERT_TRUE(to.ok());

  constexpr int kHeadroom = 8;
  const std::vector<size_t> sizes = {1300, 1300, 1300, 1300, 1300, 100, 40, 40, 1300, 32};
  std::vector<std::vector<uint8_t>> bufs;
  for (size_t i = 0; i < sizes.size(); i++) {
    bufs.emplace_back(kHeadroom + sizes[i], uint8_t(i));
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  ASSERT_FALSE(a.Send(spans, *to, kHeadroom));

  std::vector<uint8_t> slab(131070);
  std::vector<conn::ReceivedPacket> pkts(128);
  std::vector<std::pair<size_t, uint8_t>> got;
  while (got.size() < sizes.size()) {
    conn::ReceiveResult r = ob->fns[0].fn(slab, pkts);
    ASSERT_FALSE(r.err);
    for (int i = 0; i < r.n; i++) {
      const auto& p = pkts[size_t(i)];
      EXPECT_EQ(p.Endpoint->DstToString(), "127.0.0.1:" + std::to_string(oa->port));
      got.emplace_back(size_t(p.Size), slab[size_t(p.Offset)]);
    }
  }
  for (size_t i = 0; i < sizes.size(); i++) {
    EXPECT_EQ(got[i], std::make_pair(sizes[i], uint8_t(i))) << i;
  }
  EXPECT_FALSE(a.Close());
  EXPECT_FALSE(b.Close());
}

TEST(UDPBindTest, CloseEndsAWaitingReceive) {
  UDPBind b;
  auto ob = b.Open(0);
  ASSERT_TRUE(ob.ok());
  Error err;
  std::thread t([&] {
    std::vector<uint8_t> slab(131070);
    std::vector<conn::ReceivedPacket> pkts(128);
    err = ob->fns[0].fn(slab, pkts).err;
  });
  EXPECT_FALSE(b.Close());
  t.join();
  EXPECT_TRUE(Is(err, net::ErrClosed())) << err.Message();
  // A new Open works after Close.
  EXPECT_TRUE(b.Open(0).ok());
  EXPECT_FALSE(b.Close());
}

}  // namespace
}  // namespace hollin::conntest
