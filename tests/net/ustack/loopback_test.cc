// Packets the stack sends to its own addresses, fed back by the output function itself (the
// stack glue delivers loopback inline): the nested injection must not deadlock or lose packets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "net/ustack/stack.h"
#include "wgengine/netstack/packets.h"

namespace hollin::ustack {
namespace {

TEST(UstackLoopback, InjectInboundFromOutputCarriesTcpAndUdp) {
  const auto self4 = netip::MustParseAddr("100.64.0.2");
  const auto self6 = netip::MustParseAddr("fd7a:115c:a1e0::2");
  std::atomic<Stack*> sp{nullptr};
  std::atomic<int> nested{0};
  Options o;
  o.output = [&](std::span<const uint8_t> p) {
    // Every packet here is to the stack itself.
    nested++;
    sp.load()->InjectInbound(p);
  };
  auto st = Stack::Open(std::move(o));
  ASSERT_TRUE(st.ok()) << st.err().Message();
  Stack& s = **st;
  sp = &s;
  ASSERT_FALSE(s.AddAddress(netip::PrefixFrom(self4, 32)));
  ASSERT_FALSE(s.AddAddress(netip::PrefixFrom(self6, 128)));
  s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")});

  for (auto self : {self4, self6}) {
    SCOPED_TRACE(self.String());
    auto ln = s.ListenTcp(netip::AddrPortFrom(self, 7000));
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    // Enough data to fill windows and queues many times over.
    constexpr size_t kTotal = 8u << 20;
    std::thread srv([&] {
      auto c = (*ln)->AcceptTcp();
      ASSERT_TRUE(c.ok());
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n.ok() || *n == 0) break;
        ASSERT_TRUE((*c)->Write(std::span(buf.data(), *n)).ok());
      }
      (void)(*c)->CloseWrite();
    });
    auto c = s.DialTcp(Background(), self, netip::AddrPortFrom(self, 7000));
    ASSERT_TRUE(c.ok()) << c.err().Message();
    std::thread wr([&] {
      std::vector<uint8_t> chunk(64 << 10);
      for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i * 7);
      for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        ASSERT_TRUE((*c)->Write(chunk).ok());
      }
      (void)(*c)->CloseWrite();
    });
    size_t got = 0;
    bool same = true;
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n.ok() || *n == 0) break;
      for (size_t i = 0; i < *n; i++) same = same && buf[i] == uint8_t(((got + i) % (64 << 10)) * 7);
      got += *n;
    }
    wr.join();
    srv.join();
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(same);
    (void)(*c)->Close();
    (void)(*ln)->Close();

    auto u1 = s.ListenUdp(netip::AddrPortFrom(self, 5353));
    ASSERT_TRUE(u1.ok());
    auto u2 = s.DialUdp(self, netip::AddrPortFrom(self, 5353));
    ASSERT_TRUE(u2.ok());
    const uint8_t msg[] = {1, 2, 3};
    ASSERT_TRUE((*u2)->Write(msg).ok());
    uint8_t rb[16];
    auto r = (*u1)->ReadFromAddrPort(rb);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, 3u);
    EXPECT_EQ(r->second, (*u2)->LocalAddrPort());
  }
  EXPECT_GT(nested.load(), 0);
  EXPECT_EQ(s.GetStats().droppedOutputQueue, 0u);
  s.Close();
}

// A forwarded attempt learns that its client gave up before it was answered.
TEST(UstackLoopback, AnAttemptEndsWhenItsClientResets) {
  using netstack::testing::Build;
  using netstack::testing::Pkt;
  const auto self = netip::MustParseAddrPort("100.64.0.2:80");
  const auto client = netip::MustParseAddrPort("100.64.0.1:4000");
  Options o;
  o.output = [](std::span<const uint8_t>) {};
  auto st = Stack::Open(std::move(o));
  ASSERT_TRUE(st.ok());
  Stack& s = **st;
  s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
  Signal handling, ended;
  TcpForwarderOptions fo;
  fo.handler = [&](TcpFlowRequest& r) {
    handling.Close();
    r.Ended().Wait();
    ended.Close();
    EXPECT_FALSE(r.Accept().ok());
  };
  s.SetTcpForwarder(std::move(fo));
  s.InjectInbound(Build(Pkt(client, self)));
  handling.Wait();
  // A reset that does not fit the SYN's sequence is ignored.
  Pkt wrong(client, self, 6, 0x04);
  wrong.seq = 77;
  s.InjectInbound(Build(wrong));
  EXPECT_FALSE(ended.Closed());
  EXPECT_TRUE(s.HasEndpoint(Proto::kTcp, FlowId{self, client}));
  s.InjectInbound(Build(Pkt(client, self, 6, 0x04)));
  ended.Wait();
  EXPECT_FALSE(s.HasEndpoint(Proto::kTcp, FlowId{self, client}));
  s.Close();
}

}  // namespace
}  // namespace hollin::ustack
