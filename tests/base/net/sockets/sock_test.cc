/*
 * Runs the socket, descriptor and resolver code against real kernel sockets, mostly over loopback.
 * Calls that block run on a second thread while the test thread closes, cancels, sets a deadline
 * or advances a clock, and results are read after a join or through a channel. Loopback and
 * Connect set up TCP pairs, while FakeDNS and FixedServer give the resolver tests a server whose
 * answers are known. Tests with a fake clock either install it as the default before making
 * sockets or hand it to WithTimeout.
 */
#include "base/net/sock.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/eventually.h"
#include "base/moving_clock.h"
#include "base/net/netfd.h"
#include "base/net/resolver.h"

namespace hollin::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port, so tests can run side by side; callers read the real
// one from Addr().
std::shared_ptr<TCPListener> Loopback() {
  auto ln = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.ok()) << ln.err().Message();
  return *ln;
}

// The two ends of one connection: client dialled, server was accepted.
struct Pair {
  ConnPtr client, server;
};

// Accept blocks, so it runs on its own thread while this one dials. The join comes before the
// return because that thread writes p.server.
Pair Connect(const std::shared_ptr<TCPListener>& ln) {
  Pair p;
  std::thread acc([&] { p.server = *ln->Accept(); });
  auto c = Dial("tcp", ln->Addr()->String());
  acc.join();
  EXPECT_TRUE(c.ok()) << c.err().Message();
  p.client = *c;
  return p;
}

// TCP keeps no message boundaries and one Read may return less than was written, so ReadFull loops
// until exactly n bytes are in. It blocks until they arrive.
std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  Error e = ReadFull(c, AsMutableBytes(s));
  EXPECT_FALSE(e) << e.Message();
  return s;
}

TEST(TCP, EchoAndAddresses) {
  auto ln = Loopback();
  Pair p = Connect(ln);
  EXPECT_EQ(p.client->RemoteAddr()->String(), ln->Addr()->String());
  EXPECT_EQ(p.client->LocalAddr()->String(), p.server->RemoteAddr()->String());
  EXPECT_EQ(p.client->LocalAddr()->Network(), "tcp");
  ASSERT_TRUE(p.client->LocalAddr()->IPPort());
  ASSERT_FALSE(WriteString(*p.client, "ping"));
  EXPECT_EQ(ReadN(*p.server, 4), "ping");
  std::string big(4 << 20, 'q');
  // 4 MiB may not fit in the socket buffers, so the write can block until the client reads. Doing
  // both on one thread could then wait forever.
  std::thread w([&] { EXPECT_FALSE(WriteString(*p.server, big)); });
  EXPECT_EQ(ReadN(*p.client, big.size()), big);
  w.join();
}

TEST(TCP, BlockedCallsEndOn) {
  // act runs while a read is pending and want judges the error the read ends with. A null act
  // means that the server end is closed instead.
  struct Case {
    const char* name;
    std::function<void(Conn&)> act;
    std::function<bool(const Error&)> want;
  };
  std::vector<Case> cases = {
      {"close", [](Conn& c) { (void)c.Close(); }, [](const Error& e) { return Is(e, ErrClosed()); }},
      {"deadline set while blocked", [](Conn& c) { EXPECT_FALSE(c.SetReadDeadline(Now().Add(30ms))); },
       [](const Error& e) { return IsTimeout(e) && Is(e, ErrDeadlineExceeded()); }},
      {"deadline moved into the past", [](Conn& c) {
         // The first deadline is an hour ahead, so the read has to notice the second one, already
         // a second old, and not stay with the wait it began.
         EXPECT_FALSE(c.SetReadDeadline(Now().Add(1h)));
         EXPECT_FALSE(c.SetReadDeadline(Now().Add(-1s)));
       },
       [](const Error& e) { return IsTimeout(e); }},
      {"peer close", nullptr, [](const Error& e) { return e == ErrEOF(); }},
  };
  auto ln = Loopback();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect(ln);
    Error got;
    // Nothing waits for the read to block. If act runs first, the read starts on a closed or
    // expired connection and must end with the same error.
    std::thread reader([&] {
      uint8_t b[8];
      auto r = p.client->Read(b);
      got = r.ok() ? Error() : r.err();
    });
    if (c.act) {
      c.act(*p.client);
    } else {
      (void)p.server->Close();
    }
    // got is written on the reader thread, so it may be looked at only after the join.
    reader.join();
    EXPECT_TRUE(c.want(got)) << got.Message();
  }
}

// Close waits for every operation holding the descriptor before the number can be reused.
TEST(NetFD, CloseWaitsForOperationsHoldingTheNumber) {
  // The bare number is kept so that the kernel can be asked about it after NetFD has closed it.
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  auto fd = NetFD::Make(raw);
  ASSERT_TRUE(fd.ok());
  std::atomic<bool> closed{false};
  // Declared outside the block because it can be joined only after op, which dies at the closing
  // brace, has let go of the descriptor.
  std::thread closer;
  {
    // Holds the descriptor for as long as op lives, as a running read or write would.
    NetFD::Ref op(**fd);
    ASSERT_FALSE(op.err());
    closer = std::thread([&] {
      EXPECT_TRUE((*fd)->Close());
      closed = true;
    });
    // Closed() turns true when Close begins, not when it returns. Without this wait, late could be
    // taken before Close started and would succeed.
    ASSERT_TRUE(Eventually([&] { return (*fd)->Closed(); }));
    // Close has begun: new operations fail, the one in flight still owns a valid number.
    NetFD::Ref late(**fd);
    EXPECT_TRUE(Is(late.err(), ErrClosed()));
    // F_GETFD fails with -1 on a number that is not open, so any other result shows that the
    // descriptor still exists.
    EXPECT_NE(fcntl(op.fd(), F_GETFD), -1);
    // Close cannot have returned while op is alive.
    EXPECT_FALSE(closed);
  }
  closer.join();
  // Now the number must be gone. This holds as long as nothing else in the process opens a
  // descriptor in between, since the kernel hands out the lowest free number.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

TEST(TCP, OperationsAfterCloseFail) {
  auto ln = Loopback();
  Pair p = Connect(ln);
  // The cast gives access to the setters and Control of TCPConn.
  auto c = std::static_pointer_cast<TCPConn>(p.client);
  // The first Close succeeds; the second, in the table below, must report ErrClosed like the other
  // operations.
  ASSERT_FALSE(c->Close());
  struct Case {
    const char* name;
    std::function<Error()> op;
  };
  uint8_t b[4];
  std::vector<Case> cases = {
      {"CloseWrite", [&] { return c->CloseWrite(); }},
      {"CloseRead", [&] { return c->CloseRead(); }},
      {"SetNoDelay", [&] { return c->SetNoDelay(true); }},
      {"SetKeepAlive", [&] { return c->SetKeepAlive(std::chrono::seconds(5)); }},
      {"SetReadBuffer", [&] { return c->SetReadBuffer(4096); }},
      {"SetWriteBuffer", [&] { return c->SetWriteBuffer(4096); }},
      {"SetReadDeadline", [&] { return c->SetReadDeadline(Time()); }},
      {"Control", [&] { return c->Control([](int) { ADD_FAILURE() << "ran after close"; }); }},
      {"Read", [&] { return c->Read(b).err(); }},
      {"Write", [&] { return c->Write(b).err(); }},
      {"Close", [&] { return c->Close(); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error e = tc.op();
    // Is looks through wrapping, so an operation may add its own context to the error.
    EXPECT_TRUE(Is(e, ErrClosed())) << e.Message();
  }
}

// A deadline is a time on the clock the socket was made under: a FakeClock's Advance ends the wait.
TEST(TCP, DeadlineFollowsTheFakeClock) {
  // The clock is declared first so that it outlives the sockets, and it is installed before they
  // are made because they take the clock in force at that moment.
  FakeClock clock;
  ScopedDefaultClock use(clock);
  auto ln = Loopback();
  Pair p = Connect(ln);
  ASSERT_FALSE(p.client->SetReadDeadline(clock.Now().Add(10s)));
  // Room for one value lets the reader's Send finish even when nobody is receiving yet.
  Chan<Error> got(1);
  std::thread reader([&] {
    uint8_t b[8];
    auto r = p.client->Read(b);
    got.Send(r.ok() ? Error() : r.err());
  });
  // One pending timer means that the read is waiting on its deadline. Advancing before that would
  // not test a blocked read.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  // Stops 1ns short of the deadline, so the read must not have ended yet.
  clock.Advance(10s - 1ns);
  EXPECT_EQ(got.TryRecv(), std::nullopt);
  // Moving the deadline re-arms the wait on the same clock.
  ASSERT_FALSE(p.client->SetReadDeadline(clock.Now().Add(5s)));
  // The new deadline was counted from the advanced time, so another 5s lands exactly on it, and
  // reaching it is enough to expire.
  clock.Advance(5s);
  auto e = got.Recv();
  reader.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(Is(*e, ErrDeadlineExceeded())) << e->Message();
  // An expired deadline fails at once, without waiting for anything.
  uint8_t b[8];
  EXPECT_TRUE(IsTimeout(p.client->Read(b).err()));
}

TEST(TCP, DeadlineHoldsWhenTheClockMovesWhileTheWaitArmsIt) {
  MovesWhileArming clock;
  ScopedDefaultClock use(clock);
  auto ln = Loopback();
  Pair p = Connect(ln);
  // Taken before the step is set, so it is 10s after the clock's start.
  const Time deadline = clock.Now().Add(10s);
  // The next AfterFunc moves the clock 3s before it arms. A wait that had worked out 10s
  // beforehand would then fire at 13s, 3s late.
  clock.stepNs = Duration(3s).count();
  ASSERT_FALSE(p.client->SetReadDeadline(deadline));
  Chan<Error> got(1);
  std::thread reader([&] {
    uint8_t b[8];
    auto r = p.client->Read(b);
    got.Send(r.ok() ? Error() : r.err());
  });
  // stepNs back at 0 shows that the move has happened, and one pending timer shows that the wait
  // is armed after it.
  ASSERT_TRUE(Eventually([&] { return clock.stepNs == 0 && clock.fake.PendingTimers() == 1; }));
  // Goes exactly to the deadline: 10s - 3s = 7s. A timer left at 13s would stay silent here.
  clock.fake.Advance(deadline.Sub(clock.Now()));
  // The optional tells "nothing received" from an empty Error, which would mean that the read
  // succeeded.
  std::optional<Error> e;
  // A timer armed late never ends the read: close it so the test fails instead of hanging.
  if (!Eventually([&] { return (e = got.TryRecv()).has_value(); })) (void)p.client->Close();
  reader.join();
  ASSERT_TRUE(e.has_value()) << "the read outlived its deadline";
  EXPECT_TRUE(Is(*e, ErrDeadlineExceeded())) << e->Message();
}

TEST(TCP, DeadlinesAndRecovery) {
  auto ln = Loopback();
  Pair p = Connect(ln);
  ASSERT_FALSE(p.client->SetReadDeadline(Now().Add(-1s)));
  uint8_t b[8];
  auto r = p.client->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Message().find(": i/o timeout"), std::string::npos) << r.err().Message();
  // rfind with position 0 tests for a prefix; the ports after it change from run to run.
  EXPECT_EQ(r.err().Message().rfind("read tcp 127.0.0.1:", 0), 0u);
  // A zero Time removes the deadline. The timeout must not have harmed the connection, which the
  // read below shows.
  ASSERT_FALSE(p.client->SetReadDeadline(Time()));
  ASSERT_FALSE(WriteString(*p.server, "ok"));
  EXPECT_EQ(ReadN(*p.client, 2), "ok");

  // A peer that never reads: the write fills the buffers and then times out, telling how much went.
  ASSERT_FALSE(p.client->SetWriteDeadline(Now().Add(100ms)));
  // 64 MiB is meant to exceed what the kernel buffers on both ends, so the write stalls partway.
  std::string huge(64 << 20, 'w');
  auto w = p.client->Write(AsBytes(huge));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(IsTimeout(w.err()));
  // A Result holds either a value or an error, so the count of a partial write travels in the
  // error and Written gets it out.
  EXPECT_GT(Written(w.err()), 0u);
  EXPECT_LT(Written(w.err()), huge.size());
}

TEST(TCP, CloseWriteHalfCloses) {
  auto ln = Loopback();
  Pair p = Connect(ln);
  ASSERT_FALSE(WriteString(*p.client, "request"));
  // Ends the client's sending direction only. ReadAll on the server returns because it sees end of
  // stream, and the response can still travel back.
  ASSERT_FALSE(p.client->CloseWrite());
  auto all = ReadAll(*p.server);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "request");
  ASSERT_FALSE(WriteString(*p.server, "response"));
  (void)p.server->Close();
  EXPECT_EQ(*ReadAll(*p.client), "response");
}

TEST(TCP, DialErrors) {
  auto ln = Loopback();
  // The address is saved while the listener is open; after Close nothing listens on that port, so
  // the kernel refuses the connection.
  std::string addr = ln->Addr()->String();
  (void)ln->Close();
  auto refused = Dial("tcp", addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.err(), ErrConnRefused()));
  EXPECT_EQ(refused.err().Message(), "dial tcp " + addr + ": connect: connection refused");
  ASSERT_NE(As<OpError>(refused.err()), nullptr);

  struct Case {
    const char* network;
    const char* addr;
    const char* want;
  };
  // These fail before there is an address to connect to, so the text goes from the network
  // straight to the cause, unlike the refused dial above.
  std::vector<Case> cases = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"sctp", "127.0.0.1:1", "dial sctp: unknown network sctp"},
      {"tcp6", "127.0.0.1:1", "dial tcp6: address 127.0.0.1: no suitable address found"},
      {"tcp", "127.0.0.1:http-nope", "dial tcp: address tcp/http-nope: unknown port"},
  };
  for (auto& c : cases) {
    auto r = Dial(c.network, c.addr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), c.want);
  }
}

TEST(TCP, DialTimesOutAndCancels) {
  // A listener whose queue is full drops further connection attempts, so a dial hangs on
  // loopback without sending anything off the machine.
  ListenConfig lc;
  auto ln = Loopback();
  int fd = -1;
  // Copies the raw number out of Control; it stays valid because ln is open until the test ends.
  ASSERT_FALSE(ln->Control([&](int f) { fd = f; }));
  // Calling listen again on a listening socket changes its backlog, here to the smallest. Nobody
  // accepts, so the queue fills after a few dials.
  ASSERT_EQ(::listen(fd, 0), 0);
  // Keeps the successful connections open while the queue is being filled.
  std::vector<ConnPtr> fill;
  // How many dials fit depends on the kernel, so up to 8 are tried. The first to time out shows
  // that the queue is full, and the cancel test runs then.
  for (int i = 0; i < 8; i++) {
    auto c = DialTimeout("tcp", ln->Addr()->String(), 200ms);
    if (!c.ok()) {
      EXPECT_TRUE(IsTimeout(c.err())) << c.err().Message();
      EXPECT_TRUE(Is(c.err(), hollin::ErrDeadlineExceeded()));
      EXPECT_NE(c.err().Message().find(": i/o timeout"), std::string::npos);
      auto [ctx, cancel] = WithCancel(Background());
      std::thread canceller([cancel = cancel] {
        Sleep(50ms);
        cancel();
      });
      // This dial has no timeout of its own, so the cancel after 50ms is what should end it.
      auto r = Dialer{}.DialContext(ctx, "tcp", ln->Addr()->String());
      canceller.join();
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.err(), ErrCanceled())) << r.err().Message();
      EXPECT_NE(r.err().Message().find("operation was canceled"), std::string::npos);
      return;
    }
    fill.push_back(*c);
  }
  // Without a full queue neither case can be shown, so the test is skipped, not failed.
  GTEST_SKIP() << "the kernel kept accepting connections";
}

TEST(TCP, ControlHookAndLocalAddr) {
  auto ln = Loopback();
  Dialer d;
  std::string seenNet, seenAddr;
  // The hook gets the raw descriptor before the connection is made, and an error it returns stops
  // the dial.
  d.Control = [&](std::string_view network, std::string_view address, int fd) -> Error {
    seenNet = network;
    seenAddr = address;
    int size = 65536;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return ErrnoErr(errno, "setsockopt");
    return {};
  };
  d.LocalAddr = netip::MustParseAddrPort("127.0.0.2:0");
  std::thread acc([&] { (void)ln->Accept(); });
  auto c = d.Dial("tcp", ln->Addr()->String());
  acc.join();
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // "tcp" was asked for, but the hook sees the network narrowed to the family of the address being
  // tried.
  EXPECT_EQ(seenNet, "tcp4");
  EXPECT_EQ(seenAddr, ln->Addr()->String());
  EXPECT_EQ((*c)->LocalAddr()->String().rfind("127.0.0.2:", 0), 0u);
  int got = 0;
  socklen_t len = sizeof got;
  EXPECT_FALSE(std::static_pointer_cast<TCPConn>(*c)->Control(
      [&](int fd) { getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len); }));
  // Linux doubles the requested buffer size for its own bookkeeping and reports the doubled value,
  // so equality would be wrong here.
  EXPECT_GE(got, 65536);

  d.Control = [](std::string_view, std::string_view, int) { return NewError("refused by policy"); };
  auto r = d.Dial("tcp", ln->Addr()->String());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Message().find("refused by policy"), std::string::npos);
}

TEST(TCP, ListenerCloseWakesAccept) {
  auto ln = Loopback();
  Error got;
  std::thread acc([&] { got = ln->Accept().err(); });
  // Gives Accept time to block. If it has not, Accept meets a closed listener and must return the
  // same error.
  Sleep(10ms);
  (void)ln->Close();
  acc.join();
  EXPECT_TRUE(Is(got, ErrClosed())) << got.Message();
  // Addr() still answers after Close, and the same port must be free to bind at once.
  auto again = Listen("tcp", ln->Addr()->String());
  EXPECT_TRUE(again.ok()) << "the port is free again";
  // again still holds the port, so this bind has to fail.
  auto busy = Listen("tcp", (*again)->Addr()->String());
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.err().Message().find("bind: address already in use"), std::string::npos);
}

TEST(TCP, DualStackListenerShowsIPv4Peers) {
  // Without a host the listener takes every local address, over IPv4 and IPv6 where the machine
  // has both.
  auto ln = Listen("tcp", ":0");
  ASSERT_TRUE(ln.ok());
  uint16_t port = (*ln)->AddrPort().Port();
  ConnPtr server;
  std::thread acc([&] { server = *(*ln)->Accept(); });
  auto c = Dial("tcp4", "127.0.0.1:" + std::to_string(port));
  acc.join();
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ(server->RemoteAddr()->String().rfind("127.0.0.1:", 0), 0u) << server->RemoteAddr()->String();
}

TEST(UDP, PacketsBothWays) {
  auto srv = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.err().Message();
  auto c = Dial("udp", (*srv)->LocalAddr()->String());
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ((*c)->LocalAddr()->String().rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE((*c)->Write(AsBytes(std::string_view("hello"))).ok());
  uint8_t buf[64];
  auto got = (*srv)->ReadFromUDPAddrPort(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsText(std::span<const uint8_t>(buf, got->n)), "hello");
  // The sender seen by the server is the address the kernel gave the client when it connected.
  EXPECT_EQ(got->from.String(), (*c)->LocalAddr()->String());
  // The server's socket is not connected, so the reply has to name its destination. The client's
  // is, so it can use plain Read and Write.
  ASSERT_TRUE((*srv)->WriteTo(AsBytes(std::string_view("back")), *UDPAddr(got->from)).ok());
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsText(std::span<const uint8_t>(buf, *n)), "back");
  // No packet is left, so the next read would block without this deadline.
  EXPECT_FALSE((*srv)->SetReadDeadline(Now().Add(20ms)));
  auto none = (*srv)->ReadFrom(buf);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsTimeout(none.err()));
}

TEST(UDP, ConnectedSocketShowsTheLocalAddress) {
  // Connecting a UDP socket sends nothing; its local address is the route's source.
  auto c = Dial("udp4", "127.0.0.1:9");
  ASSERT_TRUE(c.ok());
  auto ap = AddrPortOf((*c)->LocalAddr());
  EXPECT_TRUE(ap.Addr().Is4());
  EXPECT_TRUE(ap.Addr().IsLoopback());
  // The kernel assigns the local port when the socket connects, though nothing has been sent.
  EXPECT_NE(ap.Port(), 0);
}

// A DNS server on loopback: answers A and AAAA from a table, NXDOMAIN for the rest, truncates UDP
// answers for names starting with "big", never answers names starting with "slow".
class FakeDNS {
 public:
  FakeDNS() {
    // UDP and TCP share one port; another program may hold the TCP side of the first free UDP one.
    for (int tries = 0; !tcp_; tries++) {
      // Each try takes a new UDP port from the kernel and then asks for the same number on TCP.
      udp_ = *ListenPacket("udp", "127.0.0.1:0");
      port_ = udp_->LocalAddrPort().Port();
      auto tcp = Listen("tcp", "127.0.0.1:" + std::to_string(port_));
      if (tcp.ok()) {
        tcp_ = *tcp;
      } else {
        // Gives up at the 21st failure, since tries counts from 0.
        if (tries == 20) Fatal("fake DNS: " + tcp.err().Message());
        (void)udp_->Close();
      }
    }
    // The threads start last because they use both sockets as soon as they run.
    threads_.emplace_back([this] { ServeUDP(); });
    threads_.emplace_back([this] { ServeTCP(); });
  }
  // Closing the sockets makes the blocked read and accept fail, which ends both loops. Joining
  // first would wait forever.
  ~FakeDNS() {
    (void)udp_->Close();
    (void)tcp_->Close();
    for (auto& t : threads_) t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Raised on the server threads and read by the tests, hence atomic.
  std::atomic<int> udpQueries{0}, tcpQueries{0};

 private:
  // Builds the reply in wire form, or returns an empty string when the query does not parse or its
  // name starts with "slow". For "big.test." over UDP the reply has just the truncation flag; over
  // TCP it has the record.
  std::string Answer(std::string_view query, bool overUDP) {
    ldns_pkt* q = nullptr;
    if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) return {};
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
    // ldns returns an allocated string that the caller must free. The name is absolute, with its
    // final dot, which is why the comparisons below use "svc.test." and not "svc.test".
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    std::string name = owner;
    free(owner);
    ldns_rr_type type = ldns_rr_get_type(question);
    if (name.rfind("slow", 0) == 0) {
      ldns_pkt_free(q);
      return {};
    }
    ldns_pkt* r = ldns_pkt_new();
    // The reply must carry the query's id, by which a client matches the two.
    ldns_pkt_set_id(r, ldns_pkt_id(q));
    ldns_pkt_set_qr(r, true);
    ldns_pkt_set_rd(r, true);
    // The packet takes ownership of the record, so it gets a copy; q still owns the original, and
    // both packets are freed below.
    ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    bool known = name == "svc.test." || name == "big.test.";
    if (!known) {
      ldns_pkt_set_rcode(r, LDNS_RCODE_NXDOMAIN);
    } else if (overUDP && name.rfind("big", 0) == 0) {
      // The truncation flag without an answer tells the client to ask again over TCP.
      ldns_pkt_set_tc(r, true);
    } else {
      const char* data = type == LDNS_RR_TYPE_A ? "192.0.2.10" : "2001:db8::10";
      ldns_rr* rr = nullptr;
      std::string text = name + " 60 IN " + (type == LDNS_RR_TYPE_A ? "A " : "AAAA ") + data;
      ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
      // From here the record belongs to r and is freed with it.
      ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, r, &size);
    // The bytes are copied because wire was allocated by ldns and is freed next.
    std::string out(reinterpret_cast<char*>(wire), size);
    free(wire);
    ldns_pkt_free(r);
    ldns_pkt_free(q);
    return out;
  }
  void ServeUDP() {
    uint8_t buf[1500];
    for (;;) {
      auto p = udp_->ReadFromUDPAddrPort(buf);
      if (!p.ok()) return;
      // Counted before the answer is built, so queries that get no answer count too. The fake
      // clock test waits for exactly that.
      udpQueries++;
      std::string a = Answer(AsText(std::span<const uint8_t>(buf, p->n)), true);
      if (!a.empty()) (void)udp_->WriteToUDPAddrPort(AsBytes(a), p->from);
    }
  }
  void ServeTCP() {
    for (;;) {
      auto c = tcp_->Accept();
      if (!c.ok()) return;
      uint8_t len[2];
      if (ReadFull(**c, len)) continue;
      // DNS over TCP puts a two-byte length, high byte first, before each message: bytes 1 and 44
      // mean 1 * 256 + 44 = 300.
      std::string q(size_t(len[0]) << 8 | len[1], '\0');
      // A connection that ends early is dropped, and the loop goes on to the next one.
      if (ReadFull(**c, AsMutableBytes(q))) continue;
      tcpQueries++;
      std::string a = Answer(q, false);
      std::string framed{char(a.size() >> 8), char(a.size() & 0xff)};
      (void)WriteString(**c, framed + a);
    }
  }
  std::shared_ptr<UDPConn> udp_;
  std::shared_ptr<TCPListener> tcp_;
  uint16_t port_;
  std::vector<std::thread> threads_;
};

// The resolver every query of which goes to one fixed server, whatever server is configured.
Resolver FixedServer(const std::string& server, std::atomic<int>* dials) {
  // Works on a copy, so the default resolver keeps its own settings.
  Resolver r = *DefaultResolver();
  r.PreferGo = true;
  // The address the resolver asks for is ignored in favour of server, which is copied into the
  // function. dials is a plain pointer: it may be null, and otherwise has to outlive the resolver.
  r.Dial = [server, dials](const Context& ctx, std::string_view network, std::string_view) -> Result<ConnPtr> {
    if (dials) (*dials)++;
    Dialer d;
    d.Timeout = 3s;
    return d.DialContext(ctx, network, server);
  };
  return r;
}

TEST(Resolver, StubClientWithFixedServer) {
  FakeDNS dns;
  std::atomic<int> dials{0};
  Resolver r = FixedServer(dns.Addr(), &dials);
  struct Case {
    const char* network;
    const char* host;
    std::vector<std::string> want;
    const char* err;
  };
  std::vector<Case> cases = {
      {"ip", "svc.test", {"192.0.2.10", "2001:db8::10"}, nullptr},
      {"ip4", "svc.test", {"192.0.2.10"}, nullptr},
      {"ip6", "svc.test.", {"2001:db8::10"}, nullptr},
      {"ip4", "big.test", {"192.0.2.10"}, nullptr},
      {"ip", "missing.test", {}, "lookup missing.test: no such host"},
      {"ip", "10.1.2.3", {"10.1.2.3"}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = r.LookupNetIP(Background(), c.network, c.host);
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.err);
      ASSERT_NE(As<DNSError>(got.err()), nullptr);
      EXPECT_TRUE(As<DNSError>(got.err())->IsNotFound());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    std::vector<std::string> texts;
    for (auto a : *got) texts.push_back(a.String());
    // Order counts: for "ip" the IPv4 address has to come before the IPv6 one.
    EXPECT_EQ(texts, c.want);
  }
  EXPECT_GT(dials.load(), 0);
  EXPECT_GT(dns.tcpQueries.load(), 0);  // the truncated answer went again over TCP

  // Installed as the default, later lookups use it.
  auto prev = SetDefaultResolver(std::make_shared<Resolver>(r));
  auto lookup = DefaultResolver()->LookupHost(Background(), "svc.test");
  // The old resolver is put back before the first ASSERT, which could return early and leave a
  // default that points at the local dials counter.
  SetDefaultResolver(prev);
  ASSERT_TRUE(lookup.ok());
  EXPECT_EQ(lookup->front(), "192.0.2.10");
}

// A deadline on a FakeClock is a time on that clock only: sockets on the real clock must not read
// it (the fake time is years behind, so it would look long past), and it still ends the work when
// the fake clock reaches it.
TEST(Resolver, DeadlineOnAFakeClockIsNotReadByRealSockets) {
  FakeDNS dns;
  Resolver r = FixedServer(dns.Addr(), nullptr);
  FakeClock clock;
  auto ln = Loopback();
  for (int i = 0; i < 20; i++) {
    // The fake clock stands still during this loop, so by its own clock the 1ms never runs out,
    // however long the real work takes.
    auto cc = WithTimeout(Background(), 1ms, &clock);
    // Let the real clock pass the fake deadline's reading.
    const Time t0 = RealClock::Get().Now();
    while (RealClock::Get().Since(t0) < 2ms) std::this_thread::yield();
    EXPECT_EQ(cc.ctx.DeadlineClock(), &clock);
    EXPECT_FALSE(cc.ctx.DeadlinePassed());
    auto c = Dialer{}.DialContext(cc.ctx, "tcp", ln->Addr()->String());
    ASSERT_TRUE(c.ok()) << c.err().Message();
    (void)(*c)->Close();
    auto got = r.LookupNetIP(cc.ctx, "ip4", "svc.test");
    ASSERT_TRUE(got.ok()) << got.err().Message();
  }
  auto cc = WithTimeout(Background(), 5s, &clock);
  // The lookups above have already raised the counter, so the wait below compares with this
  // reading and not with 0.
  const int before = dns.udpQueries.load();
  Chan<Error> done(1);
  std::thread t([&] {
    auto got = r.LookupNetIP(cc.ctx, "ip4", "slow.test");
    done.Send(got.ok() ? Error() : got.err());
  });
  // Once the server has the query, the lookup is under way with no answer to come. Advancing
  // earlier could end it before it reached the network.
  ASSERT_TRUE(Eventually([&] { return dns.udpQueries.load() > before; }));
  // Moves exactly the 5s of the timeout, so the deadline counts as passed once it is reached.
  clock.Advance(5s);
  auto e = done.Recv();
  t.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(cc.ctx.DeadlinePassed());
  EXPECT_EQ(e->Message(), "lookup slow.test: i/o timeout");
}

TEST(Resolver, LookupHonoursContext) {
  FakeDNS dns;
  Resolver r = FixedServer(dns.Addr(), nullptr);
  // Here the deadline is on the default clock. The server never answers this name, so the 100ms
  // are what ends the lookup.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto got = r.LookupNetIP(ctx, "ip4", "slow.test");
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsTimeout(got.err())) << got.err().Message();
  EXPECT_EQ(got.err().Message(), "lookup slow.test: i/o timeout");
}

TEST(Resolver, SystemResolverAnswersLocalhost) {
  auto got = DefaultResolver()->LookupNetIP(Background(), "ip4", "localhost");
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_TRUE(got->front().IsLoopback());
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so even a name that resolves locally must give ErrCanceled and no
  // addresses.
  cancel();
  auto none = DefaultResolver()->LookupNetIP(ctx, "ip", "localhost");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.err(), ErrCanceled()));
}

TEST(Resolver, ReadsResolvConf) {
  // The process id in the name keeps test runs that share a directory from overwriting each
  // other's file.
  std::string path = std::string(getenv("HOLLIN_TEST_TMP") ? getenv("HOLLIN_TEST_TMP") : "/tmp") + "/resolv_" +
                     std::to_string(getpid());
  std::system(("mkdir -p $(dirname " + path + ")").c_str());
  FILE* f = fopen(path.c_str(), "w");
  fputs("# comment\nnameserver 10.0.0.53\nnameserver fe80::1%lo\nsearch corp.example lab.example\n"
        "options ndots:2 timeout:1 attempts:3 rotate\n",
        f);
  fclose(f);
  DNSConfig cfg = ReadResolvConf(path);
  // The settings have been read into cfg, so the file can go before the checks, and a failing one
  // leaves nothing behind.
  std::remove(path.c_str());
  // Port 53 is added to each server, and the IPv6 address gets brackets while keeping its zone.
  EXPECT_EQ(cfg.servers, (std::vector<std::string>{"10.0.0.53:53", "[fe80::1%lo]:53"}));
  EXPECT_EQ(cfg.search, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(cfg.ndots, 2);
  EXPECT_EQ(cfg.timeout, 1s);
  EXPECT_EQ(cfg.attempts, 3);
  // A file that cannot be read gives a default list of two servers, not an empty one.
  EXPECT_EQ(ReadResolvConf("/nonexistent").servers.size(), 2u);
}

}  // namespace
}  // namespace hollin::net
