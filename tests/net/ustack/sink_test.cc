// A connection whose arrivals go straight to a system socket while its copier waits: the bytes
// must reach the socket whole and in order whether the sink takes them all, stalls part way or
// the connection closes under a delivery.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io/io.h"
#include "base/net/sock.h"
#include "base/signal.h"
#include "net/ustack/stack.h"
#include "net/ustack/stream_check.h"

namespace hollin::ustack {
namespace {

// What the copier itself wrote, counted as it starts each write (which may wait).
struct countingWriter : io::Writer {
  net::Conn& to;
  std::atomic<size_t> n{0};
  explicit countingWriter(net::Conn& c) : to(c) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    n += p.size();
    return to.Write(p);
  }
};

// A stream over the stack, a copier from its server end to a system socket with that socket as
// the sink, and the socket's peer. The socket's buffers are small, so a slow peer stalls the
// sink.
struct sinkRig {
  static constexpr uint16_t kPort = 7100;
  const netip::Addr self = netip::MustParseAddr("100.64.0.2");
  std::unique_ptr<Stack> stack = testing::OpenLooped(self);
  std::shared_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client, server;
  net::ConnPtr sink, peer;
  std::unique_ptr<countingWriter> copied;
  std::thread copier;
  Signal copyDone;

  void Start() {
    ASSERT_NE(stack, nullptr);
    auto l = stack->ListenTcp(netip::AddrPortFrom(self, kPort));
    ASSERT_TRUE(l.ok()) << l.err().Message();
    ln = *l;
    auto c = stack->DialTcp(Background(), self, netip::AddrPortFrom(self, kPort));
    ASSERT_TRUE(c.ok()) << c.err().Message();
    client = *c;
    auto s = ln->AcceptTcp();
    ASSERT_TRUE(s.ok()) << s.err().Message();
    server = *s;

    // A stream socket pair stands in for the app's socket: the same calls, no network.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto wrap = [](int fd) {
      auto nfd = net::NetFD::Make(fd);
      EXPECT_TRUE(nfd.ok());
      return std::make_shared<net::TCPConn>(std::move(*nfd), netip::AddrPort{}, netip::AddrPort{});
    };
    auto s0 = wrap(fds[0]), s1 = wrap(fds[1]);
    ASSERT_FALSE(s0->SetWriteBuffer(16 << 10));
    ASSERT_FALSE(s1->SetReadBuffer(16 << 10));
    sink = s0;
    peer = s1;

    ASSERT_TRUE(net::SinkReads(*server, sink));
    copied = std::make_unique<countingWriter>(*sink);
    copier = std::thread([this] {
      (void)io::Copy(*copied, *server);
      (void)sink->CloseWrite();
      copyDone.Close();
    });
  }

  ~sinkRig() {
    for (auto* c : {client.get(), server.get()}) {
      if (c) (void)c->Close();
    }
    if (copier.joinable()) copier.join();
    if (sink) (void)sink->Close();
    if (peer) (void)peer->Close();
    if (ln) (void)ln->Close();
    if (stack) stack->Close();
  }
};

// Reads the peer to its end: exactly total bytes of the pattern, in order.
void ExpectPatternFrom(net::Conn& c, size_t total) {
  EXPECT_FALSE(c.SetReadDeadline(Now().Add(std::chrono::seconds(120))));
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  bool same = true;
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) {
      if (!Is(n.err(), io::ErrEOF())) ADD_FAILURE() << n.err().Message() << " after " << got;
      break;
    }
    for (size_t i = 0; i < *n; i++) same = same && buf[i] == testing::PatternByte(got + i);
    got += *n;
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(same);
}

TEST(UstackSink, ArrivalsReachTheSinkWholeAndInOrder) {
  constexpr size_t kTotal = 16u << 20;
  struct Case {
    const char* name;
    bool slowPeer;  // the peer reads only once the copier had to write
  };
  for (const Case& tc : {Case{"peer keeps up", false}, Case{"sink stalls", true}}) {
    SCOPED_TRACE(tc.name);
    sinkRig r;
    r.Start();
    if (HasFatalFailure()) return;
    std::thread wr([c = r.client] { testing::WritePattern(*c, kTotal); });
    if (tc.slowPeer) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (r.copied->n == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_GT(r.copied->n.load(), 0u) << "a full sink must leave the rest to the copier";
    }
    ExpectPatternFrom(*r.peer, kTotal);
    wr.join();
    EXPECT_TRUE(r.copyDone.WaitFor(std::chrono::seconds(30)));
    // The sink, not the copier, carried most of a stream the peer kept up with.
    if (!tc.slowPeer) {
      EXPECT_LT(r.copied->n.load(), kTotal / 2);
    }
  }
}

TEST(UstackSink, ClosingUnderADeliveryEndsTheCopyCleanly) {
  sinkRig r;
  r.Start();
  if (HasFatalFailure()) return;
  std::atomic<bool> stop{false};
  std::thread wr([c = r.client] { testing::WritePattern(*c, 1u << 30); });
  // The peer drains in the background, so deliveries keep running until the close.
  std::thread rd([p = r.peer, &stop] {
    std::vector<uint8_t> buf(64 << 10);
    while (!stop && p->Read(buf).ok()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)r.server->Close();
  EXPECT_TRUE(r.copyDone.WaitFor(std::chrono::seconds(30)));
  (void)r.client->Close();
  wr.join();
  stop = true;
  (void)r.peer->Close();
  rd.join();
}

}  // namespace
}  // namespace hollin::ustack
