// Acknowledgments of segments handed in as one batch: one ACK per connection at the batch's end,
// while the duplicate ACKs that fast retransmit counts still leave one per out-of-order segment.
// The client side is hand-made packets, so every ACK the stack sends can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io/io.h"
#include "net/ustack/stack.h"
#include "net/ustack/stream_check.h"
#include "net/ustack/tcp_conn.h"
#include "wgengine/netstack/packets.h"

namespace hollin::ustack {
namespace {

using namespace std::chrono_literals;
using netstack::testing::Build;
using netstack::testing::Pkt;

constexpr uint8_t kAck = 0x10, kFin = 0x01, kRst = 0x04, kSyn = 0x02;
constexpr uint32_t kClientIss = 1000;
constexpr size_t kSeg = 100;  // payload bytes per data segment

uint32_t Be32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// A TCP segment the stack sent (IPv4).
struct Sent {
  uint16_t dport = 0;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  size_t payload = 0;
  bool echoReply = false;
};

Sent Parse(std::span<const uint8_t> p) {
  Sent s;
  const size_t ihl = size_t(p[0] & 0xf) * 4;
  if ((p[0] >> 4) != 4 || p.size() < ihl + 8) return s;
  if (p[9] == 1) s.echoReply = p[ihl] == 0;
  if (p[9] != 6 || p.size() < ihl + 20) return s;
  const uint8_t* t = p.data() + ihl;
  s.dport = uint16_t(t[2] << 8 | t[3]);
  s.seq = Be32(t + 4);
  s.ack = Be32(t + 8);
  s.flags = t[13];
  s.payload = p.size() - ihl - size_t(t[12] >> 4) * 4;
  return s;
}

// One data segment (or a bare reset) of a client connection: the idx-th kSeg bytes.
struct Seg {
  int conn;
  int idx;
  uint8_t flags = kAck;
};
// A step hands its segments in as one batch, or (lone) each through the one-packet call.
struct Step {
  std::vector<Seg> segs;
  bool lone = false;
};
// An ACK the stack should send: the client and the segments it covers (plus a FIN).
struct Want {
  int conn;
  int acked;
  bool fin = false;
};
struct Case {
  const char* name;
  int conns;
  bool closeFirst;  // the server half-closes before the steps: the peer's FIN ends in TIME-WAIT
  std::vector<Step> steps;
  std::vector<std::vector<Want>> want;  // per step
};

using Acks = std::vector<std::pair<uint16_t, uint32_t>>;  // client port, acknowledged sequence

class BatchAckTest : public ::testing::Test {
 protected:
  const netip::AddrPort self_ = netip::MustParseAddrPort("100.64.0.2:80");

  void SetUp() override {
    Options o;
    o.output = [this](std::span<const uint8_t> p) {
      Sent s = Parse(p);
      std::lock_guard<std::mutex> l(mu_);
      if (s.echoReply) {
        echoes_++;
        cv_.notify_all();
      } else {
        sent_.push_back(s);
      }
    };
    auto st = Stack::Open(std::move(o));
    ASSERT_TRUE(st.ok()) << st.err().Message();
    stack_ = std::move(*st);
    ASSERT_FALSE(stack_->AddAddress(netip::PrefixFrom(self_.Addr(), 32)));
    stack_->SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
    auto ln = stack_->ListenTcp(self_);
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    ln_ = *ln;
  }

  void TearDown() override {
    for (auto& c : conns_) (void)c.conn->Close();
    if (ln_) (void)ln_->Close();
    if (stack_) stack_->Close();
  }

  struct Client {
    netip::AddrPort addr;
    uint32_t serverNext = 0;  // the server's next sequence number: what the client acknowledges
    std::shared_ptr<TcpConn> conn;
  };

  // What the stack sent since the last call. Whichever thread releases the stack's lock first
  // (the timer's may) sends what is queued, possibly after InjectInbound returned: an echo
  // reply queued behind it marks the end.
  std::vector<Sent> Take() {
    Pkt ping(netip::MustParseAddrPort("100.64.0.1:0"), self_, netstack::testing::kICMP4, 0, 8);
    stack_->InjectInbound(Build(ping));
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, 10s, [&] { return echoes_ > 0; })) << "no echo reply";
    echoes_ = 0;
    return std::exchange(sent_, {});
  }

  // A handshaken connection from client port `port`, accepted by the server.
  Client& Connect(uint16_t port) {
    Client c;
    c.addr = netip::AddrPortFrom(netip::MustParseAddr("100.64.0.1"), port);
    Pkt syn(c.addr, self_, 6, kSyn);
    syn.seq = kClientIss;
    stack_->InjectInbound(Build(syn));
    for (const Sent& s : Take()) {
      if (s.dport == port && s.flags == (kSyn | kAck)) c.serverNext = s.seq + 1;
    }
    EXPECT_NE(c.serverNext, 0u) << "no SYN-ACK";
    stack_->InjectInbound(Build(Packet(c, Seg{0, 0, kAck}, false)));
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto a = ln_->AcceptTcp(ctx);
    cancel();
    EXPECT_TRUE(a.ok()) << a.err().Message();
    if (a.ok()) c.conn = *a;
    Take();
    conns_.push_back(std::move(c));
    return conns_.back();
  }

  // The client's segment: data unless it is a bare reset or (payload false) a pure ACK.
  Pkt Packet(const Client& c, Seg s, bool payload = true) const {
    Pkt p(c.addr, self_, 6, s.flags);
    p.seq = kClientIss + 1 + uint32_t(s.idx) * kSeg;
    p.ack = c.serverNext;
    if (payload && !(s.flags & kRst)) p.payload.assign(kSeg, uint8_t('a' + s.idx % 26));
    return p;
  }

  std::unique_ptr<Stack> stack_;
  std::shared_ptr<TcpListener> ln_;
  std::deque<Client> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  size_t echoes_ = 0;
};

TEST_F(BatchAckTest, OneAckPerBatchAndEveryDuplicateAck) {
  const Case cases[] = {
      // lwIP alone would ACK after the 2nd, 4th, 6th and 8th.
      {"in order", 1, false, {{{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}}},
       {{{0, 8}}}},
      // The odd last segment is covered too, rather than left to the delayed-ACK timer.
      {"odd count", 1, false, {{{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}}}, {{{0, 5}}}},
      // Segment 1 lost: each later one brings a duplicate ACK for it, three for fast retransmit.
      {"hole", 1, false, {{{{0, 0}, {0, 2}, {0, 3}, {0, 4}}}}, {{{0, 1}, {0, 1}, {0, 1}}}},
      // The first duplicate ACK also covers the in-order part before the hole; nothing waits.
      {"in order then hole", 1, false, {{{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 5}, {0, 6}}}},
       {{{0, 4}, {0, 4}}}},
      // The retransmission fills the hole in the next batch, which is then ACKed once.
      {"hole filled", 1, false, {{{{0, 0}, {0, 2}, {0, 3}}}, {{{0, 1}, {0, 4}}}},
       {{{0, 1}, {0, 1}}, {{0, 5}}}},
      // Lone segments keep lwIP's rule: every second one is ACKed at once.
      {"lone", 1, false, {{{{0, 0}}, true}, {{{0, 1}}, true}, {{{0, 2}}, true}, {{{0, 3}}, true}},
       {{}, {{0, 2}}, {}, {{0, 4}}}},
      // A batch of one packet is a lone packet.
      {"batches of one", 1, false, {{{{0, 0}}}, {{{0, 1}}}}, {{}, {{0, 2}}}},
      {"two connections", 2, false,
       {{{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}}},
       {{{0, 4}, {1, 4}}}},
      // The peer's FIN is in the same ACK as its data.
      {"fin", 1, false, {{{{0, 0}, {0, 1}, {0, 2, kAck | kFin}}}}, {{{0, 3, true}}}},
      // The connection moves to TIME-WAIT inside the batch; its ACK still goes out.
      {"fin to time-wait", 1, true, {{{{0, 0}, {0, 1}, {0, 2, kAck | kFin}}}}, {{{0, 3, true}}}},
      // A reset frees the connection whose ACK was waiting: nothing is sent for it.
      {"reset", 1, false, {{{{0, 0}, {0, 1}, {0, 2, kRst}}}}, {{}}},
  };
  uint16_t port = 4000;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Acks> got, want;
    // lwIP's delayed-ACK timer may fire between two lone segments and send the ACK lwIP would
    // otherwise send with the second. A round that differs is run again on new connections; a
    // fault of the stack differs in every round.
    for (int round = 0; round < 5; round++) {
      std::vector<Client*> cs;
      for (int i = 0; i < tc.conns; i++) cs.push_back(&Connect(port++));
      if (tc.closeFirst) {
        for (Client* c : cs) {
          ASSERT_FALSE(c->conn->CloseWrite());
          c->serverNext++;  // the segments acknowledge the server's FIN
        }
        Take();
      }
      got.clear();
      want.clear();
      for (size_t i = 0; i < tc.steps.size(); i++) {
        const Step& st = tc.steps[i];
        std::vector<std::vector<uint8_t>> pkts;
        for (const Seg& sg : st.segs) pkts.push_back(Build(Packet(*cs[sg.conn], sg)));
        if (st.lone) {
          for (auto& p : pkts) stack_->InjectInbound(p);
        } else {
          std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
          stack_->InjectInbound(spans);
        }
        Acks& g = got.emplace_back();
        for (const Sent& sn : Take()) {
          EXPECT_EQ(sn.payload, 0u);
          EXPECT_EQ(sn.flags & (kSyn | kRst), 0);
          g.emplace_back(sn.dport, sn.ack);
        }
        Acks& w = want.emplace_back();
        for (const Want& wa : tc.want[i]) {
          w.emplace_back(cs[wa.conn]->addr.Port(),
                         kClientIss + 1 + uint32_t(wa.acked) * kSeg + (wa.fin ? 1 : 0));
        }
        // Connections are ACKed in lwIP's order of its PCBs, which the cases do not fix.
        std::sort(g.begin(), g.end());
        std::sort(w.begin(), w.end());
      }
      if (got == want) break;
    }
    EXPECT_EQ(got, want);
  }
}

// A bulk stream through a link that hands packets back in batches (as a node's relay reader
// does) and loses some data segments, retransmissions included: it completes, in order.
TEST(UstackBatchAckStream, LossyBatchedStreamCompletes) {
  const auto self = netip::MustParseAddr("100.64.0.2");
  constexpr uint16_t kPort = 7002;
  struct Link {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    bool stop = false;
    size_t data = 0, dropped = 0;
  };
  auto link = std::make_shared<Link>();
  Options o;
  o.output = [link](std::span<const uint8_t> p) {
    Sent s = Parse(p);
    std::lock_guard<std::mutex> l(link->mu);
    if (s.dport == kPort && s.payload > 0 && ++link->data % 61 == 0) {
      link->dropped++;
      return;
    }
    link->q.emplace_back(p.begin(), p.end());
    link->cv.notify_one();
  };
  auto st = Stack::Open(std::move(o));
  ASSERT_TRUE(st.ok()) << st.err().Message();
  Stack& s = **st;
  ASSERT_FALSE(s.AddAddress(netip::PrefixFrom(self, 32)));
  s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
  std::thread wire([link, &s] {
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::span<const uint8_t>> spans;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(link->mu);
        link->cv.wait(l, [&] { return link->stop || !link->q.empty(); });
        if (link->stop) return;
        batch.clear();
        while (!link->q.empty() && batch.size() < 64) {
          batch.push_back(std::move(link->q.front()));
          link->q.pop_front();
        }
      }
      spans.assign(batch.begin(), batch.end());
      s.InjectInbound(spans);
    }
  });
  testing::StreamPatternThrough(s, self, kPort, 8u << 20);
  {
    std::lock_guard<std::mutex> l(link->mu);
    EXPECT_GT(link->dropped, 0u);
  }
  {
    std::lock_guard<std::mutex> l(link->mu);
    link->stop = true;
  }
  link->cv.notify_one();
  wire.join();
  s.Close();
}

}  // namespace
}  // namespace hollin::ustack
