/*
 * Exercises in-memory connections, the listener that hands them out, and the pipe underneath.
 * NewConn gives two joined ends, and what one writes the other reads through a buffer of bounded
 * size, so a full buffer blocks the writer and an empty one the reader. The tests end such waits
 * by data, close, deadline or cancelled context and check which error results. Where a call has to
 * block, it runs on its own thread, and its result is read only after that thread is joined.
 */
#include "net/memnet/memnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "net/memnet/pipe.h"

namespace hollin::memnet {
namespace {

using namespace std::chrono_literals;

// As 7 and 26 share no factor, the text (a, h, o, v, c and so on) runs through all 26 letters
// before it repeats. A piece that is lost, doubled or shifted by fewer than 26 bytes therefore
// shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7) % 26);
  return s;
}

Result<size_t> WriteStr(net::Conn& c, std::string_view s) { return c.Write(AsBytes(s)); }

// Blocks until exactly n bytes have arrived. On an error it records a failure and still returns n
// bytes, with zeros where nothing was read.
std::string ReadN(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  Error e = net::ReadFull(c, net::AsMutableBytes(s));
  EXPECT_FALSE(e) << e.Message();
  return s;
}

TEST(Memnet, WriterBlocksAtTheBound) {
  auto [a, b] = NewConn("bound", kBufferSize);
  std::string data = Pattern(300000);
  // The deadline only ends the blocked write so the test can look at how much was queued.
  ASSERT_FALSE(a->SetWriteDeadline(Now().Add(100ms)));
  auto w = a->Write(AsBytes(data));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.err(), net::ErrDeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(w.err()));
  // A timed-out write is not all or nothing: the error carries the number of bytes already queued,
  // and those stay readable by the peer.
  EXPECT_EQ(net::Written(w.err()), kBufferSize);
  EXPECT_EQ(ReadN(*b, kBufferSize), data.substr(0, kBufferSize));

  // The zero Time removes the deadline, which has already passed and would fail the next write as
  // well.
  ASSERT_FALSE(a->SetWriteDeadline(Time()));
  // Nobody reads during this write, so it can complete only if the remainder fits the drained
  // buffer. The data must be longer than kBufferSize but at most twice as long.
  auto rest = a->Write(AsBytes(std::string_view(data).substr(kBufferSize)));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(ReadN(*b, data.size() - kBufferSize), data.substr(kBufferSize));
}

TEST(Memnet, LargeWriteCompletesAsReaderDrains) {
  auto [a, b] = NewConn("drain", kBufferSize);
  std::string data = Pattern(300000);
  Result<size_t> w = size_t(0);
  // The thread gets its own copy of the connection pointer, while w is shared by reference and is
  // not looked at until the join.
  std::thread writer([&, a = a] { w = a->Write(AsBytes(data)); });
  std::string got;
  uint8_t buf[10000];
  while (got.size() < data.size()) {
    auto n = b->Read(buf);
    ASSERT_TRUE(n.ok());
    // A read may return fewer bytes than buf can hold, so only the first *n are appended.
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, data.size());
  EXPECT_EQ(got, data);
}

TEST(Memnet, BlockedReadEndsOn) {
  // act receives the reading end first and the writing end second; check then judges what the
  // blocked read returned.
  struct Case {
    const char* name;
    std::function<void(net::Conn& reader, net::Conn& writer)> act;
    std::function<void(const Result<size_t>&)> check;
  };
  std::vector<Case> cases = {
      {"a write",
       [](net::Conn&, net::Conn& w) { ASSERT_TRUE(WriteStr(w, "x").ok()); },
       [](const Result<size_t>& r) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(*r, 1u);
       }},
      {"the writer's close",
       [](net::Conn&, net::Conn& w) { (void)w.Close(); },
       [](const Result<size_t>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.err(), net::ErrEOF());
       }},
      {"its own close",
       [](net::Conn& rd, net::Conn&) { (void)rd.Close(); },
       [](const Result<size_t>& r) {
         ASSERT_FALSE(r.ok());
         // A read after the reader's own close reports EOF, the same as a close by the peer,
         // whereas a write after its own close reports ErrClosed.
         EXPECT_EQ(r.err(), net::ErrEOF());
       }},
      {"a deadline set while blocked",
       [](net::Conn& rd, net::Conn&) { EXPECT_FALSE(rd.SetReadDeadline(Now().Add(20ms))); },
       [](const Result<size_t>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.err(), net::ErrDeadlineExceeded());
       }},
      {"a deadline moved into the past",
       [](net::Conn& rd, net::Conn&) {
         // The first deadline is an hour off, so the read can end in time only if the second call
         // reaches a reader that is already waiting.
         EXPECT_FALSE(rd.SetReadDeadline(Now().Add(1h)));
         EXPECT_FALSE(rd.SetReadDeadline(Now().Add(-1s)));
       },
       [](const Result<size_t>& r) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.err(), net::ErrDeadlineExceeded());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = NewConn("blocked", 1024);
    Result<size_t> got = size_t(0);
    std::thread reader([&, b = b] {
      uint8_t buf[16];
      got = b->Read(buf);
    });
    // Nothing ensures that the reader is blocked by now. Each action leads to the same result if
    // it comes before the read, so the test needs no sleep.
    c.act(*b, *a);
    reader.join();
    c.check(got);
  }
}

TEST(Memnet, FakeClockDrivesDeadlines) {
  FakeClock clock;
  // Deadlines now follow the fake clock, so five seconds pass without any real waiting.
  ScopedDefaultClock scoped(clock);
  auto [a, b] = NewConn("fake", 4);
  // A second pair keeps the two waits apart: on a single one, the writer's bytes could end the
  // read.
  auto [c, d] = NewConn("fake2", 4);
  ASSERT_FALSE(b->SetReadDeadline(clock.Now().Add(5s)));
  ASSERT_FALSE(c->SetWriteDeadline(clock.Now().Add(5s)));
  Result<size_t> r = size_t(0), w = size_t(0);
  std::thread reader([&, b = b] {
    uint8_t buf[16];
    r = b->Read(buf);  // nothing is ever written: only the deadline ends it
  });
  std::thread writer([&, c = c] {
    w = c->Write(AsBytes(std::string_view("0123456789")));  // room for 4 bytes only
  });
  clock.Advance(5s);
  reader.join();
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), net::ErrDeadlineExceeded());
  ASSERT_FALSE(w.ok());
  // Reads return the bare deadline error, but a write wraps it to carry the byte count, so it is
  // matched with Is and not by equality.
  EXPECT_TRUE(Is(w.err(), net::ErrDeadlineExceeded()));
  // The deadline may have passed before the writer queued anything, never after more than 4.
  EXPECT_LE(net::Written(w.err()), 4u);
}

TEST(Memnet, ClosedWriterDrainsThenEOF) {
  auto [a, b] = NewConn("drain", 1024);
  ASSERT_TRUE(WriteStr(*a, "hello").ok());
  // Close stops further writes but keeps what is queued: the peer first reads all five bytes and
  // only then gets EOF.
  ASSERT_FALSE(a->Close());
  EXPECT_EQ(ReadN(*b, 5), "hello");
  uint8_t buf[8];
  auto r = b->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), net::ErrEOF());
  // The peer's writes into the closed connection fail.
  auto w = WriteStr(*b, "x");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.err(), net::ErrClosed()));
}

TEST(Memnet, WriteAfterOwnCloseFails) {
  auto [a, b] = NewConn("own", 1024);
  ASSERT_FALSE(a->Close());
  auto w = WriteStr(*a, "late");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.err(), net::ErrClosed());
  EXPECT_EQ(w.err().Message(), "use of closed network connection");
}

TEST(Memnet, PastDeadlineFailsAtOnceAndZeroClears) {
  auto [a, b] = NewConn("past", 1024);
  ASSERT_TRUE(WriteStr(*a, "queued").ok());
  ASSERT_FALSE(b->SetReadDeadline(Now().Add(-1s)));
  uint8_t buf[16];
  // The passed deadline wins even though data is waiting. The data is not lost, and the same six
  // bytes are read once the deadline is cleared.
  auto r = b->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), net::ErrDeadlineExceeded());
  EXPECT_EQ(r.err().Message(), "i/o timeout");
  ASSERT_FALSE(b->SetReadDeadline(Time()));
  EXPECT_EQ(ReadN(*b, 6), "queued");
  // SetDeadline covers both directions.
  ASSERT_FALSE(a->SetDeadline(Now().Add(-1s)));
  auto w = WriteStr(*a, "x");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(IsTimeout(w.err()));
}

TEST(Memnet, EmptyReadReturnsAtOnce) {
  auto [a, b] = NewConn("empty", 16);
  // Nothing has been written, so a read with room for even one byte would block here.
  auto r = b->Read(std::span<uint8_t>());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

TEST(Memnet, ListenerDialAndAddresses) {
  auto ln = Listen("local-corvaned.sock:80");
  EXPECT_EQ(ln->Addr()->String(), "local-corvaned.sock:80");
  EXPECT_EQ(ln->Addr()->Network(), "mem");
  net::ConnPtr server;
  // Dial waits until its connection is accepted, so the two calls need separate threads.
  std::thread acceptor([&] {
    auto c = ln->Accept();
    ASSERT_TRUE(c.ok());
    server = *c;
  });
  auto client = ln->Dial(Background(), "tcp", "local-corvaned.sock:80");
  acceptor.join();
  ASSERT_TRUE(client.ok()) << client.err().Message();
  // The dialer holds end 0 and the accepting side end 1, and each one's remote address is the
  // other's local address.
  EXPECT_EQ((*client)->LocalAddr()->String(), "local-corvaned.sock:80|0");
  EXPECT_EQ((*client)->RemoteAddr()->String(), "local-corvaned.sock:80|1");
  EXPECT_EQ(server->LocalAddr()->String(), "local-corvaned.sock:80|1");
  EXPECT_EQ(server->RemoteAddr()->String(), "local-corvaned.sock:80|0");
  ASSERT_TRUE(WriteStr(**client, "ping").ok());
  EXPECT_EQ(ReadN(*server, 4), "ping");
  ASSERT_TRUE(WriteStr(*server, "pong").ok());
  EXPECT_EQ(ReadN(**client, 4), "pong");
}

TEST(Memnet, DialRejects) {
  auto ln = Listen("local-corvaned.sock:80");
  struct Case {
    const char* network;
    const char* addr;
    const char* want;
  };
  std::vector<Case> cases = {
      {"tcp4", "local-corvaned.sock:80", "unknown network tcp4"},
      {"udp", "local-corvaned.sock:80", "unknown network udp"},
      {"tcp", "local-corvaned.sock:81", "address local-corvaned.sock:81: invalid address"},
      {"tcp", "other:80", "address other:80: invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.addr);
    auto r = ln->Dial(Background(), c.network, c.addr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), c.want);
  }
  // Both arguments are wrong here, and the network is the one reported, so it is checked before
  // the address.
  EXPECT_NE(As<net::UnknownNetworkError>(ln->Dial(Background(), "udp", "x").err()), nullptr);
  EXPECT_NE(As<net::AddrError>(ln->Dial(Background(), "tcp", "x").err()), nullptr);
}

TEST(Memnet, CloseEndsDialAndAccept) {
  auto ln = Listen("local-corvaned.sock:80");
  int closes = 0;
  ln->SetOnClose([&] { closes++; });
  // Starts with an error other than the expected one, so a result that was never assigned can't
  // pass for ErrClosed.
  Result<net::ConnPtr> blockedDial = net::ErrEOF();
  std::thread dialer([&] { blockedDial = ln->Dial(Background(), "tcp", "local-corvaned.sock:80"); });
  ASSERT_FALSE(ln->Close());
  dialer.join();
  // The dial either lost to the close or was never taken: both end with the closed error.
  ASSERT_FALSE(blockedDial.ok());
  EXPECT_EQ(blockedDial.err(), net::ErrClosed());
  auto after = ln->Dial(Background(), "tcp", "local-corvaned.sock:80");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.err(), net::ErrClosed());
  auto acc = ln->Accept();
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.err(), net::ErrClosed());
  // Closing again succeeds but does not run the callback a second time, so the count stays at one.
  EXPECT_FALSE(ln->Close());
  EXPECT_EQ(closes, 1);
}

TEST(Memnet, DialEndsWithContext) {
  auto ln = Listen("local-corvaned.sock:80");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  // No one accepts, so only the cancellation can end this call, whether it comes before the dial
  // or during it.
  auto r = ln->Dial(ctx, "tcp", "local-corvaned.sock:80");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), ErrCanceled());
}

TEST(Memnet, FactoryMakesThePair) {
  auto ln = Listen("svc:1");
  std::string seenNetwork, seenAddr;
  size_t seenSize = 0;
  ln->SetNewConn([&](std::string_view network, std::string_view addr, size_t size) {
    seenNetwork = network;
    seenAddr = addr;
    seenSize = size;
    // The factory may ignore the name and size it is offered. The "custom|0" address checked below
    // shows that the dialer got the first end of this very pair.
    return NewConn("custom", 8);
  });
  std::thread acceptor([&] { (void)ln->Accept(); });
  auto c = ln->Dial(Background(), "tcp", "svc:1");
  acceptor.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(seenNetwork, "tcp");
  EXPECT_EQ(seenAddr, "svc:1");
  EXPECT_EQ(seenSize, kBufferSize);
  EXPECT_EQ((*c)->LocalAddr()->String(), "custom|0");
}

// Two readers and a writer of many times what the pipe holds: every wake-up must reach a waiter
// that can act on it, or the writer waits for room that a sleeping reader would have made.
TEST(Memnet, TwoReadersAndAWriterNeverLoseAWakeUp) {
  // A lost wake-up depends on thread timing, so one good run proves little.
  for (int trial = 0; trial < 20; trial++) {
    // The write needs at least 20000 / 16 = 1250 fillings of the pipe, and the 3-byte reads do not
    // divide 16 evenly, so both sides keep going to sleep and being woken.
    auto p = std::make_shared<Pipe>("two-readers", 16);
    constexpr size_t kTotal = 20000;
    auto reader = [&] {
      uint8_t b[3];
      while (p->Read(b).ok()) {
      }
    };
    std::thread r1(reader), r2(reader);
    std::string data = Pattern(kTotal);
    // Running the write through async gives a future that can be waited on with a time limit,
    // which a plain join does not offer.
    auto w = std::async(std::launch::async, [&] { return p->Write(AsBytes(data)); });
    // Bounded: a lost wake-up leaves the write waiting; closing then frees every thread.
    bool finished = w.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    (void)p->Close();
    // The readers loop until a read fails, so they end only because of the close above. Both are
    // joined before the asserts, as a failed assert returns early, and destroying a joinable
    // thread terminates the program.
    r1.join();
    r2.join();
    auto res = w.get();
    ASSERT_TRUE(finished) << "trial " << trial << ": the write hung";
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(*res, kTotal);
  }
}

}  // namespace
}  // namespace hollin::memnet
