/*
 * Tests the ICMP Pinger, mostly over an in-memory socket that stands in for the network. Each
 * request the Pinger writes lands in a channel the test receives from, and the test builds a reply
 * from those bytes and queues it for the Pinger to read. Sends block until they are answered,
 * cancelled or closed, so they run in tasks whose results are read after a signal or after the
 * wait group. Taking a request from the channel before the next step is what fixes the order of
 * events. The last test uses real sockets on loopback.
 */
#include "net/ping/ping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/net/errors.h"
#include "base/task.h"

namespace hollin::ping {
namespace {

// A socket whose writes the test reads and whose reads the test feeds.
class FakeConn final : public nettype::PacketConn {
 public:
  // Bytes sent to in are what the Pinger reads; out collects what it writes. Both are unbounded,
  // so neither the test nor a Send stalls when nobody is receiving.
  Chan<Bytes> in = Chan<Bytes>::Unbounded();
  Chan<Bytes> out = Chan<Bytes>::Unbounded();
  // -1 until the first write, a value no 16-bit sequence number can take.
  std::atomic<int> lastSeq{-1};
  // Set to false when a test sends many requests that nobody will take from out.
  bool keepWrites = true;

  Error Close() override {
    // The exchange lets a second Close pass without closing the channel twice. Closing it makes a
    // blocked read return ErrClosed.
    if (!closed_.exchange(true)) in.Close();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> buf) override {
    std::optional<Bytes> b = in.Recv();
    if (!b) return net::ErrClosed();
    size_t n = std::min(buf.size(), b->size());
    std::copy_n(b->begin(), n, buf.begin());
    // The source is the same whatever address was pinged, so in these tests a reply has to match
    // by its contents.
    return nettype::UDPPacket{n, netip::MustParseAddrPort("127.0.0.1:0")};
  }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort) override {
    // Bytes 6 and 7 of an echo header hold the sequence number, high byte first: 0x01 0x02 gives
    // 258. A write must therefore be at least 8 bytes long.
    lastSeq = b[6] << 8 | b[7];
    if (keepWrites) out.Send(Bytes(b.begin(), b.end()));
    return b.size();
  }

 private:
  std::atomic<bool> closed_{false};
};

class FakeListener final : public nettype::PacketListenerWithNetIP {
 public:
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::atomic<int> opened{0};
  // Hands out the same conn on every call; opened tells a test whether the Pinger asked more than
  // once.
  Result<nettype::PacketConnPtr> ListenPacket(const Context&, std::string_view, std::string_view) override {
    opened++;
    return nettype::PacketConnPtr(conn);
  }
};

// The reply to an echo request, its payload optionally replaced.
Bytes ReplyTo(const Bytes& req, std::optional<std::string> payload = std::nullopt) {
  Bytes r = req;
  // An ICMPv4 echo request has type 8 and its reply type 0; for ICMPv6 they are 128 and 129. The
  // identifier, sequence number and checksum bytes stay as they were in the request.
  r[0] = req[0] == 8 ? 0 : 129;
  if (payload) {
    // Cuts the packet back to the 8-byte header before adding the other payload.
    r.resize(8);
    r.insert(r.end(), payload->begin(), payload->end());
  }
  return r;
}

uint16_t SeqOf(const Bytes& b) { return uint16_t(b[6] << 8 | b[7]); }

// The result of one background Send. r is written before done closes, so read it only after
// done.Wait() or the wait group's Wait().
struct Sent {
  Signal done;
  Result<Duration> r = Duration(0);
};

// The task holds p by reference, so wg must be waited on before the Pinger goes away. The strings
// are captured by value and outlive the call that started the task.
std::shared_ptr<Sent> SendAsync(WaitGroup& wg, Pinger& p, Context ctx, std::string dst, std::string payload) {
  auto s = std::make_shared<Sent>();
  wg.Go("send", [s, &p, ctx, dst, payload] {
    s->r = p.Send(ctx, dst, AsBytes(payload));
    s->done.Close();
  });
  return s;
}

TEST(Pinger, RepliesMatchBySequenceAndPayload) {
  auto lp = std::make_shared<FakeListener>();
  auto p = Pinger::New(Background(), Discard(), lp);
  WaitGroup wg;
  auto a = SendAsync(wg, *p, Background(), "192.0.2.9", "aa");
  // Waiting for the first request before starting the second Send makes sure "aa" gets sequence 1
  // and "bb" gets 2.
  Bytes ra = *lp->conn->out.Recv();
  auto b = SendAsync(wg, *p, Background(), "192.0.2.9", "bb");
  Bytes rb = *lp->conn->out.Recv();
  EXPECT_EQ(SeqOf(ra), 1);
  EXPECT_EQ(SeqOf(rb), 2);
  EXPECT_EQ(ra[0], 8);
  EXPECT_EQ(uint16_t(ra[4] << 8 | ra[5]), p->ID());
  EXPECT_EQ(lp->opened.load(), 1);  // one socket per family

  // A wrong payload, a wrong identifier and an unknown sequence number are dropped.
  lp->conn->in.Send(ReplyTo(ra, "zz"));
  Bytes wrongID = ReplyTo(ra);
  // Flips the high byte of the identifier, leaving the sequence number and payload right, so only
  // the identifier can cause the drop.
  wrongID[4] ^= 0xff;
  lp->conn->in.Send(wrongID);
  Bytes unknown = ReplyTo(ra);
  unknown[7] = 77;
  lp->conn->in.Send(unknown);
  // Replies in the opposite order reach their own senders.
  lp->conn->in.Send(ReplyTo(rb));
  b->done.Wait();
  EXPECT_TRUE(b->r.ok()) << b->r.err().Message();
  // The three bad replies were queued ahead of b's, so once b is done they have been read too.
  // That a is still waiting shows none of them was taken for its reply.
  EXPECT_FALSE(a->done.Closed());
  lp->conn->in.Send(ReplyTo(ra));
  a->done.Wait();
  EXPECT_TRUE(a->r.ok());
  wg.Wait();
}

TEST(Pinger, IPv6EchoAndParseError) {
  auto lp = std::make_shared<FakeListener>();
  auto p = Pinger::New(Background(), Discard(), lp);
  WaitGroup wg;
  auto a = SendAsync(wg, *p, Background(), "2001:db8::1", "x");
  Bytes req = *lp->conn->out.Recv();
  EXPECT_EQ(req[0], 128);
  // The OR is 0 only when both checksum bytes are 0.
  EXPECT_EQ(req[2] | req[3], 0);  // the kernel computes the ICMPv6 checksum
  lp->conn->in.Send(ReplyTo(req));
  a->done.Wait();
  EXPECT_TRUE(a->r.ok());
  // Send takes an IP address literal; a host name comes back as an error.
  EXPECT_FALSE(p->Send(Background(), "example.com", {}).ok());
  wg.Wait();
}

TEST(Pinger, AnEndedSenderDoesNotEndTheSocket) {
  auto lp = std::make_shared<FakeListener>();
  auto p = Pinger::New(Background(), Discard(), lp);
  WaitGroup wg;
  auto [ctx1, cancel1] = WithCancel(Background());
  auto first = SendAsync(wg, *p, ctx1, "192.0.2.1", "one");
  (void)lp->conn->out.Recv();
  auto second = SendAsync(wg, *p, Background(), "192.0.2.1", "two");
  Bytes r2 = *lp->conn->out.Recv();
  // Both requests have been written by now, so the cancel reaches a Send that is waiting for its
  // reply, and the second one is already in flight.
  cancel1();
  first->done.Wait();
  EXPECT_TRUE(Is(first->r.err(), ErrCanceled()));
  // The second reply, held until now, still reaches its sender.
  lp->conn->in.Send(ReplyTo(r2));
  second->done.Wait();
  EXPECT_TRUE(second->r.ok());
  // Still one open, so the second reply came through the socket that was there before the cancel.
  EXPECT_EQ(lp->opened.load(), 1);
  wg.Wait();
}

TEST(Pinger, CloseWakesWaitersAndRefusesSends) {
  auto lp = std::make_shared<FakeListener>();
  auto p = Pinger::New(Background(), Discard(), lp);
  WaitGroup wg;
  auto a = SendAsync(wg, *p, Background(), "192.0.2.1", "x");
  (void)lp->conn->out.Recv();
  EXPECT_FALSE(p->Close());
  // No reply was ever queued, so only Close can have ended this wait.
  a->done.Wait();
  EXPECT_TRUE(Is(a->r.err(), net::ErrClosed()));
  EXPECT_TRUE(Is(p->Send(Background(), "192.0.2.1", {}).err(), net::ErrClosed()));
  wg.Wait();
}

TEST(Pinger, SequenceWraps) {
  auto lp = std::make_shared<FakeListener>();
  lp->conn->keepWrites = false;
  auto p = Pinger::New(Background(), Discard(), lp);
  auto [ctx, cancel] = WithCancel(Background());
  // With the context already cancelled, each Send still writes its request but does not wait for a
  // reply, which keeps 65536 sends quick.
  cancel();
  for (int i = 0; i < 65535; i++) (void)p->Send(ctx, "192.0.2.1", {});
  // Numbering starts at 1, so the 65535th request carries 65535. The next one wraps to 0 in the
  // 16-bit field.
  EXPECT_EQ(lp->conn->lastSeq.load(), 65535);
  (void)p->Send(ctx, "192.0.2.1", {});
  EXPECT_EQ(lp->conn->lastSeq.load(), 0);
}

// The kernel answers; needs raw sockets (root, as in CI).
TEST(Pinger, Loopback) {
  ASSERT_EQ(geteuid(), 0u) << "raw ICMP sockets need root";
  auto p = Pinger::New(Background(), Discard(), NewICMPListener({}));
  for (const char* dst : {"127.0.0.1", "::1"}) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    Result<Duration> r = p->Send(ctx, dst, AsBytes("hollin"));
    cancel();
    EXPECT_TRUE(r.ok()) << dst << ": " << r.err().Message();
    // Concurrent sends on the same socket each get their reply.
    WaitGroup wg;
    std::vector<std::shared_ptr<Sent>> s;
    // Each Send has its own payload, "p0" to "p3". These use Background(), so unlike the first
    // Send they have no time limit.
    for (int i = 0; i < 4; i++) s.push_back(SendAsync(wg, *p, Background(), dst, "p" + std::to_string(i)));
    // Every task has finished after this, so r can be read without waiting on each done.
    wg.Wait();
    for (auto& x : s) EXPECT_TRUE(x->r.ok()) << dst << ": " << x->r.err().Message();
  }
  EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace hollin::ping
