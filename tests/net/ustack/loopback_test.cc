// Packets the stack sends to its own addresses, fed back by the output function itself (the
// stack glue delivers loopback inline): the nested injection must not deadlock or lose packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io/io.h"
#include "base/sanitizer.h"
#include "base/signal.h"
#include "net/ustack/stack.h"
#include "net/ustack/stream_check.h"
#include "wgengine/netstack/packets.h"

namespace hollin::ustack {
namespace {

// A stack holding self and a route to everywhere that takes its own output back as input,
// each packet that deliver lets through.
std::unique_ptr<Stack> OpenLinked(netip::Addr self,
                                  std::function<bool(std::span<const uint8_t>)> deliver) {
  auto sp = std::make_shared<std::atomic<Stack*>>(nullptr);
  Options o;
  o.output = [sp, deliver = std::move(deliver)](std::span<const uint8_t> p) {
    if (deliver(p)) sp->load()->InjectInbound(p);
  };
  auto st = Stack::Open(std::move(o));
  if (!st.ok()) {
    ADD_FAILURE() << st.err().Message();
    return nullptr;
  }
  std::unique_ptr<Stack> s = std::move(*st);
  *sp = s.get();
  EXPECT_FALSE(s->AddAddress(netip::PrefixFrom(self, 32)));
  s->SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
  return s;
}

std::unique_ptr<Stack> OpenLooped(netip::Addr self) {
  return OpenLinked(self, [](std::span<const uint8_t>) { return true; });
}

// The fields of an IPv4 TCP segment that the link filters look at.
struct tcpSegment {
  uint16_t srcPort, dstPort;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t window;  // as sent, unscaled
  size_t payload;
};

// A probe of a closed window carries one byte that the next segment carries again.
bool windowProbe(const tcpSegment& s) { return s.payload == 1 && !(s.flags & 0x01); }

std::optional<tcpSegment> parseTcp4(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const size_t ihl = size_t(p[0] & 0xf) * 4;
  if (p.size() < ihl + 20) return std::nullopt;
  const uint8_t* t = p.data() + ihl;
  auto be16 = [](const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); };
  auto be32 = [](const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  };
  return tcpSegment{be16(t),   be16(t + 2), be32(t + 4), be32(t + 8),
                    t[13],     be16(t + 14), p.size() - ihl - size_t(t[12] >> 4) * 4};
}

// The stack's trims tick on its own steady timer (lwIP's timers take no Clock), so this polls,
// for at most 30 s.
void PollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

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

// What streamFromSelf moved.
struct streamed {
  size_t sent = 0, got = 0;
  bool same = true;  // every byte that arrived is the one sent there
};

// Sends total bytes of a pattern, in writes of chunk bytes, from a listener on self:7000 to a
// connection the stack dials from self, and reads them all.
streamed streamFromSelf(Stack& s, netip::Addr self, size_t total, size_t chunk) {
  streamed r;
  auto pattern = [chunk](size_t at) { return uint8_t((at % chunk) * 13 + 3); };
  auto ln = s.ListenTcp(netip::AddrPortFrom(self, 7000));
  if (!ln.ok()) {
    ADD_FAILURE() << ln.err().Message();
    return r;
  }
  std::thread srv([&] {
    auto c = (*ln)->AcceptTcp();
    if (!c.ok()) return;
    std::vector<uint8_t> data(chunk);
    for (size_t i = 0; i < chunk; i++) data[i] = pattern(i);
    while (r.sent < total && (*c)->Write(data).ok()) r.sent += chunk;
    (void)(*c)->CloseWrite();
  });
  auto c = s.DialTcp(Background(), self, netip::AddrPortFrom(self, 7000));
  if (c.ok()) {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n.ok() || *n == 0) break;
      for (size_t i = 0; i < *n; i++) r.same = r.same && buf[i] == pattern(r.got + i);
      r.got += *n;
    }
    (void)(*c)->Close();
  } else {
    ADD_FAILURE() << c.err().Message();
  }
  (void)(*ln)->Close();
  srv.join();
  EXPECT_EQ(r.sent, total);
  return r;
}

// With a batch output every packet goes through it, a burst in one call and each flow's
// segments in order, and a stream over it arrives whole.
TEST(UstackLoopback, BatchOutputCarriesBurstsInOrder) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  std::atomic<Stack*> sp{nullptr};
  std::atomic<int> singles{0}, bursts{0}, disorder{0};
  Options o;
  o.output = [&](std::span<const uint8_t>) { singles++; };
  o.outputBatch = [&](std::span<const std::span<const uint8_t>> pkts) {
    if (pkts.size() > 1) bursts++;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> next;
    for (auto p : pkts) {
      auto seg = parseTcp4(p);
      if (!seg || seg->payload == 0) continue;
      auto [it, fresh] = next.try_emplace({seg->srcPort, seg->dstPort}, seg->seq);
      if (!fresh && int32_t(seg->seq - it->second) < 0) disorder++;
      it->second = seg->seq + uint32_t(seg->payload);
    }
    for (auto p : pkts) sp.load()->InjectInbound(p);
  };
  auto st = Stack::Open(std::move(o));
  ASSERT_TRUE(st.ok()) << st.err().Message();
  Stack& s = **st;
  sp = &s;
  ASSERT_FALSE(s.AddAddress(netip::PrefixFrom(self, 32)));
  s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
  const streamed r = streamFromSelf(s, self, 4u << 20, 256 << 10);
  EXPECT_EQ(r.got, r.sent);
  EXPECT_TRUE(r.same);
  EXPECT_EQ(singles.load(), 0);
  EXPECT_GT(bursts.load(), 0);
  EXPECT_EQ(disorder.load(), 0);
  s.Close();
}

// The link gets lwIP's own buffer of a segment, not a copy: a segment still on its way out when
// the retransmission timer fires must keep the bytes it had, and the stream still arrives whole.
TEST(UstackLoopback, ASegmentHeldByTheLinkPastTheRetransmissionTimerKeepsItsBytes) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  std::atomic<int> data{0};
  std::atomic<bool> held{false}, changed{false};
  auto s = OpenLinked(self, [&](std::span<const uint8_t> p) {
    auto seg = parseTcp4(p);
    if (!seg || seg->payload == 0 || ++data != 2000) return true;
    const std::vector<uint8_t> first(p.begin(), p.end());
    // Held well past the retransmission timeout of a connection on a link this fast. lwIP's
    // timers run on the steady clock and skip a held segment without a trace, so the hold is a
    // span of real time, not a wait for a signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    changed = !std::equal(first.begin(), first.end(), p.begin(), p.end());
    held = true;
    return true;
  });
  ASSERT_NE(s, nullptr);
  const streamed r = streamFromSelf(*s, self, 8u << 20, 64 << 10);
  EXPECT_TRUE(held.load());
  EXPECT_FALSE(changed.load());
  EXPECT_EQ(r.got, r.sent);
  EXPECT_TRUE(r.same);
  s->Close();
}

// A data segment whose bytes changed on the way is dropped, whatever the family, and the
// stream arrives whole once it is sent again; the intact segments around it pass.
TEST(UstackLoopback, SegmentsWithABadChecksumAreDropped) {
  for (const char* a : {"100.64.0.2", "fd7a:115c:a1e0::2"}) {
    SCOPED_TRACE(a);
    const auto self = netip::MustParseAddr(a);
    std::atomic<Stack*> sp{nullptr};
    std::atomic<int> data{0}, corrupted{0};
    Options o;
    o.output = [&](std::span<const uint8_t> p) {
      const size_t hl = (p[0] >> 4) == 4 ? size_t(p[0] & 0xf) * 4 : 40;
      const size_t payload = p.size() > hl + 20 ? p.size() - hl - size_t(p[hl + 12] >> 4) * 4 : 0;
      if (payload > 100 && data++ % 40 == 7) {
        std::vector<uint8_t> bad(p.begin(), p.end());
        bad[bad.size() - 50] ^= 0x5a;
        corrupted++;
        sp.load()->InjectInbound(bad);
        return;
      }
      sp.load()->InjectInbound(p);
    };
    auto st = Stack::Open(std::move(o));
    ASSERT_TRUE(st.ok()) << st.err().Message();
    Stack& s = **st;
    sp = &s;
    ASSERT_FALSE(s.AddAddress(netip::PrefixFrom(self, self.Is4() ? 32 : 128)));
    s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")});
    const streamed r = streamFromSelf(s, self, 1u << 20, 64 << 10);
    EXPECT_EQ(r.got, r.sent);
    EXPECT_TRUE(r.same);
    EXPECT_GT(corrupted.load(), 5);
    s.Close();
  }
}

// A burst sent while the output is busy comes back as many kept buffers; once nothing uses them
// they are freed down to a few, so a quiet stack does not hold its busiest moment's memory.
TEST(UstackLoopback, KeptPacketBuffersAreFreedOnceUnused) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  Signal inOutput, release;
  std::atomic<bool> first{true};
  Options o;
  o.output = [&](std::span<const uint8_t>) {
    if (first.exchange(false)) {
      inOutput.Close();
      release.Wait();
    }
  };
  auto st = Stack::Open(std::move(o));
  ASSERT_TRUE(st.ok()) << st.err().Message();
  Stack& s = **st;
  ASSERT_FALSE(s.AddAddress(netip::PrefixFrom(self, 32)));
  s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
  auto u = s.DialUdp(self, netip::MustParseAddrPort("198.51.100.1:9"));
  ASSERT_TRUE(u.ok()) << u.err().Message();
  const uint8_t msg[64] = {};
  std::thread holder([&] { ASSERT_TRUE((*u)->Write(msg).ok()); });
  inOutput.Wait();
  // Queued behind the flush that the first datagram's output holds.
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; i++) ASSERT_TRUE((*u)->Write(msg).ok());
  release.Close();
  holder.join();
  ASSERT_GE(s.GetStats().outputBuffersKept, uint64_t(kBurst));
  PollUntil([&] { return s.GetStats().outputBuffersKept <= 64; });
  EXPECT_LE(s.GetStats().outputBuffersKept, 64u);
  EXPECT_EQ(s.GetStats().droppedOutputQueue, 0u);
  (void)(*u)->Close();
  s.Close();
}

// A stream's pbufs, held in a receive queue, come back to lwIP's heap as kept blocks when read;
// once the stack is quiet they are freed down to a few hundred.
TEST(UstackLoopback, KeptHeapBlocksAreFreedOnceUnused) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  auto looped = OpenLooped(self);
  ASSERT_NE(looped, nullptr);
  Stack& s = *looped;
  // Two connections with a whole window each in their receive queues: about 1,700 segments'
  // pbufs held at once.
  testing::TcpPair pairs[] = {testing::ConnectPair(s, self, 7100),
                              testing::ConnectPair(s, self, 7101)};
  constexpr size_t kTotal = kTcpWindow;
  std::vector<uint8_t> chunk(64 << 10, 'k');
  for (auto& p : pairs) {
    ASSERT_TRUE(p);
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      ASSERT_TRUE(p.client->Write(chunk).ok());
    }
    ASSERT_FALSE(p.client->CloseWrite());
  }
  for (auto& p : pairs) {
    size_t got = 0;
    for (;;) {
      auto n = p.server->Read(chunk);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    ASSERT_EQ(got, kTotal);
  }
  if (kSanitized) {
    // Under the sanitizers every block goes back at once, so that they see each free.
    EXPECT_EQ(s.GetStats().heapBlocksKept, 0u);
  } else {
    EXPECT_GE(s.GetStats().heapBlocksKept, 1000u);
    PollUntil([&] { return s.GetStats().heapBlocksKept <= 768; });
    EXPECT_LE(s.GetStats().heapBlocksKept, 768u);
  }
  for (auto& p : pairs) {
    (void)p.server->Close();
    (void)p.client->Close();
    (void)p.ln->Close();
  }
  s.Close();
}

// NotifyReadable calls back once a read would not wait, whatever made it so.
TEST(UstackLoopback, NotifyReadableFiresOnceAReadWouldNotWait) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  auto looped = OpenLooped(self);
  ASSERT_NE(looped, nullptr);
  Stack& s = *looped;
  const uint8_t msg[] = {7};
  struct Case {
    const char* name;
    bool queuedFirst;                   // a datagram waits before the call
    std::function<void(UdpConn& rx, UdpConn& tx)> after;  // what makes it readable after the call
    bool fires;
  };
  const Case cases[] = {
      {"a datagram arrives", false, [&](UdpConn&, UdpConn& tx) { ASSERT_TRUE(tx.Write(msg).ok()); }, true},
      {"one is queued already", true, [](UdpConn&, UdpConn&) {}, true},
      {"the endpoint closes", false, [](UdpConn& rx, UdpConn&) { (void)rx.Close(); }, true},
      {"nothing happens", false, [](UdpConn&, UdpConn&) {}, false},
  };
  uint16_t port = 6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port++;
    auto rx = s.ListenUdp(netip::AddrPortFrom(self, port));
    ASSERT_TRUE(rx.ok());
    auto tx = s.DialUdp(self, netip::AddrPortFrom(self, port));
    ASSERT_TRUE(tx.ok());
    if (c.queuedFirst) {
      ASSERT_TRUE((*tx)->Write(msg).ok());
    }
    std::atomic<int> calls{0};
    Signal fired;
    (*rx)->NotifyReadable([&] {
      calls++;
      fired.Close();
    });
    c.after(**rx, **tx);
    if (c.fires) fired.Wait();
    EXPECT_EQ(calls.load(), c.fires ? 1 : 0);
    (void)(*tx)->Close();
    (void)(*rx)->Close();
    // Closing fires a call still pending, so nothing outlives the endpoint.
    fired.Wait();
    EXPECT_EQ(calls.load(), 1);
  }
  // A call pending when the stack closes runs before Close returns.
  auto rx = s.ListenUdp(netip::AddrPortFrom(self, 6100));
  ASSERT_TRUE(rx.ok());
  std::atomic<int> calls{0};
  (*rx)->NotifyReadable([&] { calls++; });
  s.Close();
  EXPECT_EQ(calls.load(), 1);
  std::atomic<int> late{0};
  (*rx)->NotifyReadable([&] { late++; });
  EXPECT_EQ(late.load(), 1);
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

// Several segments lost from one window: each hole after the first is resent on the partial
// acknowledgment that exposes it, instead of waiting for the retransmission timeout, which
// resends everything outstanding.
TEST(UstackLoopback, EveryHoleOfAWindowIsResentOnce) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  constexpr uint16_t kPort = 7001;
  struct Link {
    std::mutex mu;
    std::set<uint32_t> seen;  // first-time data segments to the listener, by sequence number
    size_t fresh = 0, dropped = 0, resent = 0;
  };
  auto link = std::make_shared<Link>();
  // The 40th, 43rd, 46th and 49th data segments of the transfer never arrive the first time.
  const std::set<size_t> lose = {40, 43, 46, 49};
  auto st = OpenLinked(self, [link, lose](std::span<const uint8_t> p) {
    auto seg = parseTcp4(p);
    if (!seg || seg->dstPort != kPort || seg->payload == 0) return true;
    std::lock_guard<std::mutex> l(link->mu);
    if (!link->seen.insert(seg->seq).second) {
      link->resent++;
    } else if (lose.count(++link->fresh)) {
      link->dropped++;
      return false;
    }
    return true;
  });
  ASSERT_NE(st, nullptr);
  Stack& s = *st;
  testing::StreamPatternThrough(s, self, kPort, 2u << 20);
  {
    std::lock_guard<std::mutex> l(link->mu);
    EXPECT_EQ(link->dropped, lose.size());
    EXPECT_EQ(link->resent, lose.size());
  }
  // The first hole is lwIP's fast retransmit; the other three are the partial acknowledgments'.
  EXPECT_EQ(s.GetStats().tcpRecoveryRetransmits, lose.size() - 1);
  s.Close();
}

// A reader that lets the window fill and then takes it back in small reads: the writer resumes
// each time a quarter of the window is free, not after every few reads, and the stream completes.
TEST(UstackLoopback, SmallReadsAfterAFullWindowOpenItInQuarters) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  constexpr uint16_t kPort = 7002;
  constexpr size_t kTotal = 16u << 20, kWnd = kTcpWindow;
  struct Link {
    std::mutex mu;
    uint32_t lastAck = 0;
    size_t updates = 0;  // the reader's ACK-only segments that acknowledge nothing new
    Signal full;         // the reader announced a closed window
  };
  auto link = std::make_shared<Link>();
  auto st = OpenLinked(self, [link](std::span<const uint8_t> p) {
    auto seg = parseTcp4(p);
    if (!seg || seg->srcPort != kPort || seg->payload != 0 || !(seg->flags & 0x10)) return true;
    if (seg->window == 0) link->full.Close();
    std::lock_guard<std::mutex> l(link->mu);
    if (seg->ack == link->lastAck) link->updates++;
    link->lastAck = seg->ack;
    return true;
  });
  ASSERT_NE(st, nullptr);
  Stack& s = *st;
  testing::TcpPair p = testing::ConnectPair(s, self, kPort);
  ASSERT_TRUE(p);
  std::thread wr([c = p.client] { testing::WritePattern(*c, kTotal); });
  // Nothing is read until the window is full.
  EXPECT_TRUE(link->full.WaitFor(std::chrono::seconds(30)));
  testing::ExpectPattern(*p.server, kTotal, 4 << 10);
  wr.join();
  {
    std::lock_guard<std::mutex> l(link->mu);
    // A quarter of the window at a time: about four updates per MiB read, against hundreds
    // when every few reads announce theirs.
    EXPECT_GE(link->updates, 1u);
    EXPECT_LE(link->updates, 4 * kTotal / kWnd + 8);
  }
  (void)p.client->Close();
  (void)p.server->Close();
  (void)p.ln->Close();
  s.Close();
}

// Every connection a client closes first stays in TIME-WAIT for a minute, and every dial walks
// them: without a bound, a client that opens connections quickly holds tens of thousands.
TEST(UstackLoopback, TimeWaitConnectionsAreBounded) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  auto st = OpenLooped(self);
  ASSERT_NE(st, nullptr);
  Stack& s = *st;
  auto ln = s.ListenTcp(netip::AddrPortFrom(self, 7003));
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  constexpr size_t kConns = 600, kBound = 256;
  for (size_t i = 0; i < kConns; i++) {
    auto c = s.DialTcp(Background(), self, netip::AddrPortFrom(self, 7003));
    ASSERT_TRUE(c.ok()) << i << ": " << c.err().Message();
    auto srv = (*ln)->AcceptTcp();
    ASSERT_TRUE(srv.ok()) << srv.err().Message();
    ASSERT_FALSE((*c)->Close());  // the client's FIN first: the client's side waits
    uint8_t b;
    EXPECT_TRUE(Is((*srv)->Read({&b, 1}).err(), io::ErrEOF()));
    ASSERT_FALSE((*srv)->Close());
  }
  // The dials' own connections and a timer tick's worth of new ones may sit above the bound.
  PollUntil([&] { return s.GetStats().tcpPcbs <= kBound + 2; });
  EXPECT_LE(s.GetStats().tcpPcbs, kBound + 2);
  // Still dials.
  auto c = s.DialTcp(Background(), self, netip::AddrPortFrom(self, 7003));
  EXPECT_TRUE(c.ok());
  (void)(*ln)->Close();
  s.Close();
}

// A link that is backed up: the segments it is not given wait in their connection rather than
// being lost, so none is sent twice and the stream completes once it has room. A link backed up
// for good is passed over, and ignored until it next has room.
TEST(UstackLoopback, SegmentsWaitUnsentWhileTheLinkIsBusy) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  constexpr uint16_t kPort = 7004;
  struct Link {
    std::mutex mu;
    std::set<std::pair<uint16_t, uint32_t>> seen;  // data segments, by source port and sequence
    size_t segments = 0, resent = 0;
  };
  auto link = std::make_shared<Link>();
  auto st = OpenLinked(self, [link](std::span<const uint8_t> p) {
    auto seg = parseTcp4(p);
    if (!seg || seg->payload == 0 || seg->dstPort < kPort || seg->dstPort > kPort + 3) return true;
    if (windowProbe(*seg)) return true;
    std::lock_guard<std::mutex> l(link->mu);
    if (!link->seen.insert({seg->srcPort, seg->seq}).second) link->resent++;
    link->segments++;
    return true;
  });
  ASSERT_NE(st, nullptr);
  Stack& s = *st;
  auto segments = [&] {
    std::lock_guard<std::mutex> l(link->mu);
    return link->segments;
  };
  auto held = [&] { return s.GetStats().tcpHeldBack; };

  {
    SCOPED_TRACE("busy, then not");
    testing::TcpPair p = testing::ConnectPair(s, self, kPort);
    ASSERT_TRUE(p);
    constexpr size_t kTotal = 1u << 20;
    s.SetOutputBusy(true);
    std::thread wr([c = p.client] { testing::WritePattern(*c, kTotal); });
    PollUntil([&] { return held() > 0; });
    EXPECT_EQ(segments(), 0u);
    ASSERT_EQ(s.GetStats().outputBusyIgnored, 0u);
    s.SetOutputBusy(false);
    testing::ExpectPattern(*p.server, kTotal, 64 << 10);
    wr.join();
    (void)p.client->Close();
    (void)p.server->Close();
    (void)p.ln->Close();
  }
  {
    SCOPED_TRACE("busy for good");
    s.SetOutputBusy(true);
    testing::StreamPatternThrough(s, self, kPort + 1, 256 << 10);
    EXPECT_EQ(s.GetStats().outputBusyIgnored, 1u);
    const uint64_t before = held();
    s.SetOutputBusy(true);
    testing::StreamPatternThrough(s, self, kPort + 2, 256 << 10);
    EXPECT_EQ(held(), before);
    // Once it has room it is believed again.
    s.SetOutputBusy(false);
    s.SetOutputBusy(true);
    testing::TcpPair p = testing::ConnectPair(s, self, kPort + 3);
    ASSERT_TRUE(p);
    std::thread wr([c = p.client] { testing::WritePattern(*c, 256 << 10); });
    PollUntil([&] { return held() > before; });
    EXPECT_GT(held(), before);
    s.SetOutputBusy(false);
    testing::ExpectPattern(*p.server, 256 << 10, 64 << 10);
    wr.join();
    (void)p.client->Close();
    (void)p.server->Close();
    (void)p.ln->Close();
  }
  std::lock_guard<std::mutex> l(link->mu);
  EXPECT_EQ(link->resent, 0u);
  s.Close();
}

// A stream whose data fills the reader's window to its edge ends with the FIN its writer sent
// then, whether the FIN rides on the last segment or comes alone once the window has closed:
// the reader must not trim or drop it and leave the end to the writer's retransmission timeout.
TEST(UstackLoopback, AFinJustPastAFullWindowIsKept) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  constexpr uint16_t kPort = 7012;
  constexpr size_t kWindow = kTcpWindow;
  struct Link {
    std::mutex mu;
    std::set<uint32_t> seen;  // sequence numbers of data and FIN segments to the reader
    size_t resent = 0;
    bool fin = false;
  };
  struct Case {
    const char* name;
    bool finOnLastSegment;  // else the writer closes once the window is full
  };
  for (const Case& tc : {Case{"FIN on the last segment", true}, Case{"bare FIN", false}}) {
    SCOPED_TRACE(tc.name);
    auto link = std::make_shared<Link>();
    auto st = OpenLinked(self, [link](std::span<const uint8_t> p) {
      auto seg = parseTcp4(p);
      if (!seg || seg->dstPort != kPort || windowProbe(*seg)) return true;
      const bool fin = seg->flags & 0x01;
      if (seg->payload == 0 && !fin) return true;
      std::lock_guard<std::mutex> l(link->mu);
      if (!link->seen.insert(seg->seq).second) link->resent++;
      link->fin = link->fin || fin;
      return true;
    });
    ASSERT_NE(st, nullptr);
    Stack& s = *st;
    testing::TcpPair p = testing::ConnectPair(s, self, kPort);
    ASSERT_TRUE(p);
    std::vector<uint8_t> chunk(64 << 10);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = testing::PatternByte(i);
    // Held while it is written, the whole stream is queued as full segments first, so that it
    // fills the window to the byte.
    s.SetOutputBusy(true);
    for (size_t sent = 0; sent < kWindow; sent += chunk.size()) {
      ASSERT_TRUE(p.client->Write(chunk).ok());
    }
    if (tc.finOnLastSegment) {
      ASSERT_FALSE(p.client->CloseWrite());
    }
    s.SetOutputBusy(false);
    PollUntil([&] { return p.server->Buffered() == kWindow; });
    ASSERT_EQ(p.server->Buffered(), kWindow);
    if (!tc.finOnLastSegment) {
      ASSERT_FALSE(p.client->CloseWrite());
    }
    PollUntil([&] {
      std::lock_guard<std::mutex> l(link->mu);
      return link->fin;
    });
    testing::ExpectPattern(*p.server, kWindow, 64 << 10);
    {
      std::lock_guard<std::mutex> l(link->mu);
      EXPECT_EQ(link->resent, 0u);
    }
    (void)p.client->Close();
    (void)p.server->Close();
    (void)p.ln->Close();
    s.Close();
  }
}

// While the output function is busy with one connection's burst, what another's wide-open
// window lets follow waits in its connection beyond a bound instead of piling up in the output
// queue; it follows once the burst is out, with no segment lost or sent twice.
TEST(UstackLoopback, ABurstBehindASlowOutputWaitsInItsConnection) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  constexpr uint16_t kPort = 7008;
  struct Link {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, open = false;  // once armed, the output waits until opened
    bool waiting = false;
    std::set<std::pair<uint16_t, uint32_t>> seen;
    size_t resent = 0;
  };
  auto link = std::make_shared<Link>();
  auto st = OpenLinked(self, [link](std::span<const uint8_t> p) {
    auto seg = parseTcp4(p);
    if (!seg || seg->payload == 0 || seg->dstPort < kPort || seg->dstPort > kPort + 1) return true;
    if (windowProbe(*seg)) return true;
    std::unique_lock<std::mutex> l(link->mu);
    if (!link->seen.insert({seg->dstPort, seg->seq}).second) link->resent++;
    if (link->armed && !link->open) {
      link->waiting = true;
      link->cv.notify_all();
      link->cv.wait(l, [&] { return link->open; });
    }
    return true;
  });
  ASSERT_NE(st, nullptr);
  Stack& s = *st;
  testing::TcpPair a = testing::ConnectPair(s, self, kPort);
  testing::TcpPair b = testing::ConnectPair(s, self, kPort + 1);
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> chunk(64 << 10, 0x5a);
  auto pump = [&](TcpConn& from, TcpConn& to, size_t total) {
    std::thread wr([&] {
      for (size_t n = 0; n < total; n += chunk.size()) ASSERT_TRUE(from.Write(chunk).ok());
    });
    std::vector<uint8_t> buf(total);
    EXPECT_FALSE(io::ReadFull(to, buf));
    wr.join();
  };
  // Long streams first, so that both windows are wide open.
  constexpr size_t kWarm = 8u << 20, kTotal = 4u << 20;
  pump(*a.client, *a.server, kWarm);
  pump(*b.client, *b.server, kWarm);
  const Stats before = s.GetStats();
  {
    std::lock_guard<std::mutex> l(link->mu);
    link->armed = true;
  }
  // a's writer flushes its first segment and waits in the output; b's writes queue behind it.
  std::thread wa([&] { ASSERT_TRUE(a.client->Write(chunk).ok()); });
  {
    std::unique_lock<std::mutex> l(link->mu);
    link->cv.wait(l, [&] { return link->waiting; });
  }
  std::thread wb([&] {
    for (size_t n = 0; n < kTotal; n += chunk.size()) ASSERT_TRUE(b.client->Write(chunk).ok());
  });
  PollUntil([&] { return s.GetStats().tcpHeldBack > before.tcpHeldBack; });
  const Stats mid = s.GetStats();
  EXPECT_GT(mid.tcpHeldBack, before.tcpHeldBack);
  // a's burst and the bound behind it; without the bound, b's whole window.
  EXPECT_LT(mid.bytesOut - before.bytesOut, 768u << 10);
  EXPECT_EQ(mid.droppedOutputQueue, 0u);
  {
    std::lock_guard<std::mutex> l(link->mu);
    link->open = true;
  }
  link->cv.notify_all();
  std::vector<uint8_t> buf(kTotal);
  EXPECT_FALSE(io::ReadFull(*a.server, std::span(buf).first(chunk.size())));
  EXPECT_FALSE(io::ReadFull(*b.server, buf));
  wa.join();
  wb.join();
  {
    std::lock_guard<std::mutex> l(link->mu);
    EXPECT_EQ(link->resent, 0u);
  }
  for (auto* p : {&a, &b}) {
    (void)p->client->Close();
    (void)p->server->Close();
    (void)p->ln->Close();
  }
  s.Close();
}
}  // namespace
}  // namespace hollin::ustack
