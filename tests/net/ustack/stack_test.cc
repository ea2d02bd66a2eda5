// The user-space stack against the kernel's TCP/IP stack over a TUN device in a private network
// namespace (see harness.h).
#define HOLLIN_USTACK_NETNS_MAIN
#include "net/ustack/stack.h"

#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <atomic>
#include <future>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually.h"
#include "base/net/errors.h"
#include "net/ustack/harness.h"

namespace hollin::ustack {
namespace {

using namespace std::chrono_literals;
using harness::Fd;
using harness::kForeign4;
using harness::kForeign6;
using harness::kKernel4;
using harness::kKernel6;
using harness::kStack4;
using harness::kStack6;
using harness::TunStack;

// Yields 0 both for an empty Error and for one that holds no ErrnoError, so a comparison with a
// nonzero errno fails in either case instead of dereferencing null.
int ErrnoOf(const Error& e) {
  const auto* en = As<ErrnoError>(e);
  return en ? en->code() : 0;
}

// Sets the handler alone and leaves the filter and the in-flight cap at their defaults. Tests that
// need those two build the options themselves.
TcpForwarderOptions TcpHandler(std::function<void(TcpFlowRequest&)> h) {
  TcpForwarderOptions o;
  o.handler = std::move(h);
  return o;
}

UdpForwarderOptions UdpHandler(std::function<void(UdpFlowRequest&)> h) {
  UdpForwarderOptions o;
  o.handler = std::move(h);
  return o;
}

// Gives a test its own stack on the TUN device. gtest builds a new fixture object per test, so
// ts_, and the stack with it, goes away between tests, and counters and connections start afresh.
class UstackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Without a device the test is skipped, and gtest then does not run its body. Once the device
    // exists, a stack that does not open is a real failure, hence the assertion further down.
    if (!harness::Tun::Get(&why)) {
      GTEST_SKIP() << "needs a private network namespace and /dev/net/tun: " << why;
    }
    ts_ = TunStack::Open(&why);
    ASSERT_TRUE(ts_) << why;
  }
  // Dereferences ts_, so it needs a SetUp that got to its end. ReopenAfterCloseInTheSameProcess
  // replaces ts_ on the way, so a Stack& obtained earlier must not be kept across that.
  Stack& stack() { return *ts_->stack; }
  std::unique_ptr<TunStack> ts_;
};

// One set of addresses per IP version, so a test body can run unchanged for both: the stack's own
// address, the kernel's, and one that belongs to neither.
struct Family {
  const char* name;
  netip::Addr stack, kernel, foreign;
};
const Family kFamilies[] = {{"ipv4", kStack4, kKernel4, kForeign4},
                            {"ipv6", kStack6, kKernel6, kForeign6}};

// Echoes everything it reads on c until EOF, then sends tail and half-closes.
void EchoUntilEof(TcpConn& c, const std::string& tail) {
  std::vector<uint8_t> b(70000);
  for (;;) {
    auto n = c.Read(b);
    // A read error of whatever kind ends the loop, not just EOF, and the tail is still attempted
    // then. A failed write returns at once, with neither tail nor half-close.
    if (!n.ok()) break;
    if (!c.Write(std::span<const uint8_t>(b.data(), *n)).ok()) return;
  }
  (void)c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
  (void)c.CloseWrite();
}

// Sends data on fd while reading what comes back until EOF.
std::vector<uint8_t> KernelExchange(int fd, const std::vector<uint8_t>& data) {
  // Reading has to run beside the sending. The peer echoes as it reads, so with nobody draining
  // the echo the buffers fill in both directions, and SendAll and the peer's Write would wait for
  // each other.
  auto got = std::async(std::launch::async, [fd] { return harness::RecvAll(fd); });
  EXPECT_TRUE(harness::SendAll(fd, data));
  // This half-close is the EOF on which EchoUntilEof leaves its loop. Without it the peer keeps
  // reading, does not close its side, and the RecvAll above does not end.
  shutdown(fd, SHUT_WR);
  return got.get();
}

TEST_F(UstackTest, KernelConnectsToServiceOnStack) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto ln = stack().ListenTcp(netip::AddrPortFrom(f.stack, 8080));
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    // Written by the server thread and read after server.join(), which orders the two accesses, so
    // no lock is needed.
    netip::AddrPort seenRemote, seenLocal;
    std::thread server([&] {
      // The timeout bounds the accept alone and is cancelled as soon as that returns; the echo
      // afterwards runs without it.
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      auto c = (*ln)->AcceptTcp(ctx);
      cancel();
      ASSERT_TRUE(c.ok()) << c.err().Message();
      seenRemote = (*c)->RemoteAddrPort();
      seenLocal = (*c)->LocalAddrPort();
      EchoUntilEof(**c, "bye");
      // The kernel closes after reading EOF; the stack then reads EOF as well.
      std::vector<uint8_t> b(16);
      // EchoUntilEof has already met EOF once. Reading again checks that the end of the stream is
      // reported repeatedly and does not turn into a reset or a closed error.
      EXPECT_TRUE(Is((*c)->Read(b).err(), net::ErrEOF()));
    });
    int err = 0;
    Fd fd = harness::KernelConnect(netip::AddrPortFrom(f.stack, 8080), &err);
    ASSERT_TRUE(fd.ok()) << strerror(err);
    // Several windows' worth, so window scaling and flow control both matter.
    auto data = harness::Pattern(6 << 20, 1);
    // 6 << 20 is 6291456 bytes. With the three bytes of "bye" that the server adds after EOF, the
    // client must get back 6291459.
    auto got = KernelExchange(fd.get(), data);
    auto want = data;
    want.insert(want.end(), {'b', 'y', 'e'});
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // Has to be asked before fd.reset(), since a closed descriptor has no local address left to
    // report.
    auto me = harness::LocalOf(fd.get());
    fd.reset();
    server.join();
    EXPECT_EQ(seenRemote, me);
    EXPECT_EQ(seenLocal, netip::AddrPortFrom(f.stack, 8080));
  }
}

TEST_F(UstackTest, ForwarderTakesFlowsToAnyDestination) {
  // Guards both vectors, which the forwarder's callbacks fill while the test body reads them.
  std::mutex mu;
  std::vector<FlowId> filtered, handled;
  TcpForwarderOptions o;
  o.filter = [&](const FlowId& id) {
    std::lock_guard<std::mutex> l(mu);
    filtered.push_back(id);
    return true;
  };
  o.handler = [&](TcpFlowRequest& req) {
    auto c = req.Accept();
    ASSERT_TRUE(c.ok()) << c.err().Message();
    // The accepted connection takes the dialed destination as its local address, even one the
    // stack does not own, so the client sees answers from the address it asked for.
    EXPECT_EQ((*c)->LocalAddrPort(), req.Id().local);
    EXPECT_EQ((*c)->RemoteAddrPort(), req.Id().remote);
    {
      std::lock_guard<std::mutex> l(mu);
      // Recorded before the echo starts, so an exchange that has completed implies that its entry
      // is already in the list.
      handled.push_back(req.Id());
    }
    EchoUntilEof(**c, "");
  };
  stack().SetTcpForwarder(o);
  // A routed address, an address of the stack without a listener, and both families.
  const netip::AddrPort targets[] = {
      netip::AddrPortFrom(kForeign4, 443), netip::AddrPortFrom(kForeign6, 443),
      netip::AddrPortFrom(kStack4, 7777), netip::AddrPortFrom(kStack6, 7777)};
  for (auto to : targets) {
    SCOPED_TRACE(to.String());
    int err = 0;
    Fd fd = harness::KernelConnect(to, &err);
    ASSERT_TRUE(fd.ok()) << strerror(err);
    auto data = harness::Pattern(300000, 2);
    EXPECT_TRUE(KernelExchange(fd.get(), data) == data);
    // A FlowId is written from the stack's point of view: local is the address that was dialed and
    // remote is the kernel socket's own address.
    FlowId want{to, harness::LocalOf(fd.get())};
    fd.reset();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return !handled.empty() && handled.back() == want;
    }));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(filtered.back(), want);
  }
  std::lock_guard<std::mutex> l(mu);
  // Four targets and four filter calls: the filter is asked once per connection, and the data
  // segments that follow the SYN do not go through it again.
  EXPECT_EQ(filtered.size(), std::size(targets));
}

TEST_F(UstackTest, SynsThatNobodyTakesAreReset) {
  struct Case {
    const char* name;
    std::function<void(Stack&)> setup;
  };
  // In each case the client must see ECONNREFUSED, which is how the kernel reports a reset in
  // answer to its SYN. A handler that returns without calling Accept or Reset has the same effect
  // as one that resets.
  const Case cases[] = {
      {"no forwarder", [](Stack&) {}},
      {"filter refuses",
       [](Stack& s) {
         TcpForwarderOptions o;
         o.filter = [](const FlowId&) { return false; };
         o.handler = [](TcpFlowRequest&) { ADD_FAILURE() << "handler called"; };
         s.SetTcpForwarder(o);
       }},
      {"handler returns", [](Stack& s) { s.SetTcpForwarder(TcpHandler([](TcpFlowRequest&) {})); }},
      {"handler resets",
       [](Stack& s) { s.SetTcpForwarder(TcpHandler([](TcpFlowRequest& r) { r.Reset(); })); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(stack());
    for (auto to : {netip::AddrPortFrom(kStack4, 9), netip::AddrPortFrom(kForeign6, 9)}) {
      int err = 0;
      Fd fd = harness::KernelConnect(to, &err);
      EXPECT_FALSE(fd.ok());
      EXPECT_EQ(err, ECONNREFUSED) << to.String() << ": " << strerror(err);
    }
    // Takes the case's forwarder away again, so that the next setup starts from none. The counters
    // are not reset by this and add up over the cases.
    stack().SetTcpForwarder({});
  }
  // A refused attempt leaves nothing behind.
  auto st = stack().GetStats();
  EXPECT_EQ(st.tcpForwardInFlight, 0u);
  EXPECT_EQ(st.tcpConns, 0u);
  EXPECT_EQ(st.tcpPcbs, 0u);
  // Four cases with two targets make eight refused connects. The two without a forwarder are reset
  // before there is one to count them, which leaves 3 * 2 = 6.
  EXPECT_EQ(st.tcpForwardRefused, 6u);
}

TEST_F(UstackTest, StackDialsKernelServer) {
  int port = 9100;
  for (const auto& f : kFamilies) {
    for (bool bind : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (bind ? " bound" : " unbound"));
      // The four combinations get ports 9100 to 9103, so no listener has to bind where the
      // previous connection may have left state behind.
      auto srvAddr = netip::AddrPortFrom(f.kernel, uint16_t(port++));
      Fd ln = harness::KernelListen(srvAddr);
      ASSERT_TRUE(ln.ok());
      auto data = harness::Pattern(3 << 20, 3);
      // Carries the address the kernel saw out of the accepting thread. It is compared at the end
      // with what the stack says its local address is.
      std::promise<netip::AddrPort> peer;
      std::thread kernel([&] {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        Fd c(accept(ln.get(), reinterpret_cast<sockaddr*>(&ss), &len));
        peer.set_value(harness::FromSockaddr(ss));
        // Bounds the socket calls on this connection to 10 seconds, so a stalled stream ends as a
        // failed comparison rather than a join that hangs.
        harness::SetTimeouts(c.get(), 10000);
        auto got = harness::RecvAll(c.get());
        EXPECT_TRUE(got == data);
        harness::SendAll(c.get(), std::vector<uint8_t>{'o', 'k'});
      });
      // The zero address leaves the choice of source to the stack, which must pick its own address
      // of the destination's family. Bound or unbound, the local address has to come out as
      // f.stack.
      auto c = stack().DialTcp(Background(), bind ? f.stack : netip::Addr(), srvAddr);
      ASSERT_TRUE(c.ok()) << c.err().Message();
      EXPECT_EQ((*c)->RemoteAddrPort(), srvAddr);
      EXPECT_EQ((*c)->LocalAddrPort().Addr(), f.stack);
      ASSERT_TRUE((*c)->Write(data).ok());
      // An Error tests true when it holds a failure, so ASSERT_FALSE here means success. The
      // half-close is needed for progress: the kernel side sends "ok" after it has read to EOF,
      // and the reads below show that the receiving direction stays open.
      ASSERT_FALSE((*c)->CloseWrite());
      std::vector<uint8_t> b(16);
      auto n = (*c)->Read(b);
      ASSERT_TRUE(n.ok()) << n.err().Message();
      EXPECT_EQ(std::string(b.begin(), b.begin() + *n), "ok");
      EXPECT_TRUE(Is((*c)->Read(b).err(), net::ErrEOF()));
      kernel.join();
      EXPECT_EQ(peer.get_future().get(), (*c)->LocalAddrPort());
    }
  }
}

TEST_F(UstackTest, DialFailures) {
  // Nobody in the kernel's namespace owns 198.51.100.0/24: the SYN is dropped there.
  EXPECT_FALSE(stack().AddRoute(netip::MustParsePrefix("198.51.100.0/24")));
  struct Case {
    const char* name;
    netip::Addr local;
    netip::AddrPort to;
    // For the last case this is the trigger: its 300ms must run out. For the others it is just a
    // ceiling, as their error comes from a reset or from the stack's own checks.
    Duration timeout;
    std::function<bool(const Error&)> ok;
  };
  // The "refused" cases need a reply from the kernel, where nothing listens on port 1. "no route"
  // and "not our address" are decided inside the stack: the first destination is covered by no
  // route, and the second asks for a source address the stack does not own.
  const Case cases[] = {
      {"refused", {}, netip::AddrPortFrom(kKernel4, 1), 10s,
       [](const Error& e) { return Is(e, net::ErrConnRefused()); }},
      {"refused v6", {}, netip::AddrPortFrom(kKernel6, 1), 10s,
       [](const Error& e) { return Is(e, net::ErrConnRefused()); }},
      {"no route", {}, netip::MustParseAddrPort("203.0.113.1:80"), 10s,
       [](const Error& e) { return ErrnoOf(e) == EHOSTUNREACH; }},
      {"not our address", kForeign4, netip::AddrPortFrom(kKernel4, 80), 10s,
       [](const Error& e) { return ErrnoOf(e) == EADDRNOTAVAIL; }},
      {"context ends", {}, netip::AddrPortFrom(kForeign4, 80), 300ms,
       [](const Error& e) { return Is(e, ErrDeadlineExceeded()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Background(), c.timeout);
    auto r = stack().DialTcp(ctx, c.local, c.to);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(c.ok(r.err())) << r.err().Message();
  }
  // Polled, since a failed dial may return to its caller before its control block has been
  // released.
  EXPECT_TRUE(Eventually([&] { return stack().GetStats().tcpPcbs == 0; }));
}

TEST_F(UstackTest, UdpRoundTrips) {
  int port = 6000;
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const std::string msg = "datagram";
    std::span<const uint8_t> m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    auto kernelSock = [&](netip::AddrPort at) {
      Fd s = harness::KernelListen(at, SOCK_DGRAM);
      EXPECT_TRUE(s.ok());
      return s;
    };
    auto sendTo = [&](int fd, netip::AddrPort to) {
      socklen_t len;
      auto ss = harness::ToSockaddr(to, &len);
      EXPECT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
                ssize_t(msg.size()));
    };
    // Returns an empty string on error or timeout. The messages compared with it are not empty, so
    // a lost datagram shows up as a mismatch.
    auto recvFrom = [&](int fd, netip::AddrPort* from) {
      char b[64];
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      *from = harness::FromSockaddr(ss);
      return n > 0 ? std::string(b, size_t(n)) : std::string();
    };

    // A service on the stack.
    auto svcAddr = netip::AddrPortFrom(f.stack, 5353);
    auto svc = stack().ListenUdp(svcAddr);
    ASSERT_TRUE(svc.ok()) << svc.err().Message();
    Fd k = kernelSock(netip::AddrPortFrom(f.kernel, uint16_t(port++)));
    sendTo(k.get(), svcAddr);
    std::vector<uint8_t> b(64);
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    // Set once as an absolute time, so the same 10 seconds cover this read and the large one
    // further down. A lost datagram then fails the test instead of blocking it.
    EXPECT_FALSE((*svc)->SetReadDeadline(Now().Add(10s)));
    auto got = (*svc)->ReadFromAddrPort(b);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(std::string(b.begin(), b.begin() + got->first), msg);
    // The source reported with a datagram is the address to reply to; the write that follows uses
    // it as it is.
    EXPECT_EQ(got->second, harness::LocalOf(k.get()));
    ASSERT_TRUE((*svc)->WriteToAddrPort(m, got->second).ok());
    netip::AddrPort from;
    EXPECT_EQ(recvFrom(k.get(), &from), msg);
    EXPECT_EQ(from, svcAddr);

    // Larger than the MTU both ways: fragmented by the kernel and by the stack.
    auto large = harness::Pattern(3000, 4);
    ASSERT_EQ(sendto(k.get(), large.data(), large.size(), 0,
                     [&] {
                       // Static because the pointer is returned from the lambda and used by sendto
                       // afterwards; an ordinary local would be gone by then.
                       static sockaddr_storage ss;
                       socklen_t len;
                       ss = harness::ToSockaddr(svcAddr, &len);
                       return reinterpret_cast<sockaddr*>(&ss);
                     }(),
                     svcAddr.Addr().Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              ssize_t(large.size()));
    // Larger than the 3000 bytes expected, so a datagram that arrives too long is noticed as well,
    // not cut to fit the buffer.
    std::vector<uint8_t> lb(4000);
    auto lg = (*svc)->ReadFromAddrPort(lb);
    ASSERT_TRUE(lg.ok()) << lg.err().Message();
    EXPECT_TRUE(std::vector<uint8_t>(lb.begin(), lb.begin() + lg->first) == large);
    ASSERT_TRUE((*svc)->WriteToAddrPort(large, lg->second).ok());
    ASSERT_EQ(recv(k.get(), lb.data(), lb.size(), 0), ssize_t(large.size()));
    EXPECT_TRUE(std::vector<uint8_t>(lb.begin(), lb.begin() + large.size()) == large);

    // A flow the forwarder takes: datagrams to an address nobody owns, the last one fragmented.
    std::mutex serversMu;
    // Holds one echo thread per accepted flow. The handler can thus return right after Accept
    // while the connection lives on in the thread's own copy of the pointer.
    std::vector<std::thread> servers;
    stack().SetUdpForwarder(UdpHandler([&](UdpFlowRequest& req) {
      auto c = req.Accept();
      ASSERT_TRUE(c.ok()) << c.err().Message();
      std::lock_guard<std::mutex> l(serversMu);
      servers.emplace_back([c = *c] {
        EXPECT_FALSE(c->SetReadDeadline(Now().Add(10s)));
        std::vector<uint8_t> buf(4000);
        // Matches the three datagrams in sent, so the thread ends by itself and can be joined. If
        // one is lost, the read deadline ends it instead.
        for (int i = 0; i < 3; i++) {
          auto n = c->Read(buf);
          if (!n.ok()) return;
          (void)c->Write(std::span<const uint8_t>(buf.data(), *n));
        }
      });
    }));
    auto fwdAddr = netip::AddrPortFrom(f.foreign, 53);
    socklen_t flen;
    auto fss = harness::ToSockaddr(fwdAddr, &flen);
    const std::vector<uint8_t> sent[] = {{m.begin(), m.end()}, {m.begin(), m.end()}, large};
    for (const auto& d : sent) {
      ASSERT_EQ(sendto(k.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&fss), flen),
                ssize_t(d.size()));
    }
    // A single thread echoes the flow, so the replies are compared in the order of sending. The
    // third is complete only if the stack put the fragments together and split its reply again.
    for (const auto& d : sent) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = recvfrom(k.get(), lb.data(), lb.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      ASSERT_EQ(n, ssize_t(d.size()));
      EXPECT_TRUE(std::vector<uint8_t>(lb.begin(), lb.begin() + n) == d);
      // The reply must name the foreign address as its source, as if that host had answered.
      EXPECT_EQ(harness::FromSockaddr(ss), fwdAddr);
    }
    {
      std::lock_guard<std::mutex> l(serversMu);
      // The echo threads do not take serversMu, so joining them while holding it cannot deadlock.
      for (auto& t : servers) t.join();
    }
    // The handler refers to serversMu and servers, which end with this loop iteration, so the
    // forwarder is taken out before they do.
    stack().SetUdpForwarder({});

    // The stack dials a kernel server.
    auto kAddr = netip::AddrPortFrom(f.kernel, uint16_t(port++));
    Fd ks = kernelSock(kAddr);
    auto d = stack().DialUdp({}, kAddr);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    ASSERT_TRUE((*d)->Write(m).ok());
    EXPECT_EQ(recvFrom(ks.get(), &from), msg);
    EXPECT_EQ(from, (*d)->LocalAddrPort());
    // Answers to the source address just received. The dialed socket must accept it, because it
    // comes from the address the socket is connected to.
    sendTo(ks.get(), from);
    EXPECT_FALSE((*d)->SetReadDeadline(Now().Add(10s)));
    auto n = (*d)->Read(b);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    EXPECT_EQ(std::string(b.begin(), b.begin() + *n), msg);
    cancel();
  }
}

TEST_F(UstackTest, UdpToUnboundPort) {
  // Without a forwarder the kernel hears "port unreachable"; a forwarder that takes nothing stays
  // silent.
  for (bool forwarder : {false, true}) {
    SCOPED_TRACE(forwarder ? "forwarder" : "none");
    std::atomic<int> offered{0};
    if (forwarder) stack().SetUdpForwarder(UdpHandler([&](UdpFlowRequest&) { offered++; }));
    int err = 0;
    socklen_t len;
    auto ss = harness::ToSockaddr(netip::AddrPortFrom(kStack4, 4444), &len);
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // With a forwarder the expected result is silence, so the receive has to run out and 300 ms
    // keeps that short. Without one an ICMP error must arrive, and 10 seconds leaves it ample
    // time.
    harness::SetTimeouts(s.get(), forwarder ? 300 : 10000);
    // Connecting matters even for UDP: Linux reports "port unreachable" as ECONNREFUSED on a
    // connected socket, while a plain unconnected one would not hear of it.
    ASSERT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(send(s.get(), "x", 1, 0), 1);
    char b[8];
    ssize_t n = recv(s.get(), b, sizeof b, 0);
    // Saved at once, before the gtest macros or other calls can overwrite errno.
    err = errno;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, forwarder ? EAGAIN : ECONNREFUSED) << strerror(err);
    if (forwarder) {
      EXPECT_EQ(offered.load(), 1);
      // A handler that returns without Accept leaves the datagram untaken, and that is counted as
      // dropped.
      EXPECT_TRUE(Eventually([&] { return stack().GetStats().udpForwardDropped == 1; }));
    }
    stack().SetUdpForwarder({});
  }
}

// The Internet checksum: the one's complement of the sum of big-endian 16-bit words, with carries
// folded back in. The checksum field itself must be zero when this runs. For KernelPing's first
// IPv4 request, with id 0x4242, the words add up to 0x12913; folding gives 0x2914, and the
// complement is 0xd6eb.
uint16_t InetChecksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// Sends one echo request from the kernel and reports whether the matching reply came back.
bool KernelPing(netip::Addr to, uint16_t id) {
  bool v6 = to.Is6();
  Fd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP)));
  if (!s.ok()) return false;
  // Applies to a single receive, so the loop below gives up after half a second without a packet.
  // That is how a ping nobody answers becomes false.
  harness::SetTimeouts(s.get(), 500);
  // Type, code and a two-byte checksum, then the id in network byte order, sequence number 1 and
  // eight bytes of payload.
  uint8_t req[16] = {uint8_t(v6 ? int(ICMP6_ECHO_REQUEST) : int(ICMP_ECHO)), 0, 0, 0, uint8_t(id >> 8),
                     uint8_t(id), 0, 1, 'p', 'i', 'n', 'g', 0, 0, 0, 0};
  // On an IPv4 raw socket the sender fills in the ICMP checksum. For ICMPv6 the kernel does it, as
  // the sum also covers the IP addresses.
  if (!v6) {
    uint16_t c = InetChecksum(req, sizeof req);
    req[2] = uint8_t(c >> 8);
    req[3] = uint8_t(c);
  }
  socklen_t len;
  auto ss = harness::ToSockaddr(netip::AddrPortFrom(to, 0), &len);
  if (sendto(s.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) return false;
  // A raw socket also receives ICMP messages that have nothing to do with this ping, so whatever
  // does not match is skipped and the loop reads on.
  for (;;) {
    uint8_t b[256];
    ssize_t n = recv(s.get(), b, sizeof b, 0);
    if (n <= 0) return false;
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 * 4
    // = 20 bytes.
    size_t off = v6 ? 0 : size_t(b[0] & 0xf) * 4;  // IPv4 raw sockets see the IP header
    // The echo header is 8 bytes. This check has to come before the type and id are read, or they
    // could be taken from bytes that this packet did not fill.
    if (size_t(n) < off + 8) continue;
    int wantType = v6 ? int(ICMP6_ECHO_REPLY) : int(ICMP_ECHOREPLY);
    if (b[off] == wantType && (uint16_t(b[off + 4] << 8 | b[off + 5])) == id) return true;
  }
}

TEST_F(UstackTest, EchoRepliesForOwnAddressesOnly) {
  struct Case {
    netip::Addr to;
    bool reply;
  } cases[] = {{kStack4, true}, {kStack6, true}, {kForeign4, false}, {kForeign6, false}};
  // Counts up per ping, so a late reply to an earlier one cannot pass for the reply to a later
  // one.
  uint16_t id = 0x4242;
  for (const auto& c : cases) {
    EXPECT_EQ(KernelPing(c.to, id++), c.reply) << c.to.String();
  }
  EXPECT_GE(stack().GetStats().droppedNotTaken, 2u);
}

// An IPv4 header of the given total length (checksum filled in) followed by zeros.
std::vector<uint8_t> Ip4(size_t total, uint8_t proto, netip::Addr src, netip::Addr dst) {
  // total includes the 20-byte header and must not be smaller, since the header fields are written
  // without a check.
  std::vector<uint8_t> p(total);
  // Version 4 with a header of 5 words, that is 20 bytes without options.
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = proto;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // Comes after the other header fields are set and while bytes 10 and 11 are still zero. A later
  // change to the header makes the sum wrong.
  uint16_t c = InetChecksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  return p;
}

// Here the length is the payload alone, without the 40 header bytes, whereas Ip4 takes the total.
// IPv6 has no header checksum, so none is filled in. A payload of 65535, the most the 16-bit field
// can hold, gives a packet of 65575 bytes.
std::vector<uint8_t> Ip6(size_t payload, uint8_t next, netip::Addr src, netip::Addr dst) {
  std::vector<uint8_t> p(40 + payload);
  p[0] = 0x60;
  p[4] = uint8_t(payload >> 8);
  p[5] = uint8_t(payload);
  p[6] = next;
  p[7] = 64;
  auto s = src.As16(), d = dst.As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

TEST_F(UstackTest, BadPacketsAreDroppedAndCounted) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    // A pointer to the Stats member that has to grow, so that one loop can check different
    // counters.
    uint64_t Stats::*counter;
  };
  auto good4 = Ip4(40, 6, kKernel4, kStack4);
  auto badSum = good4;
  // Inverts a whole byte of a correct checksum, so this packet differs from the good one in
  // nothing else.
  badSum[10] ^= 0xff;
  auto shortHl = good4;
  // A header length of 4 words claims 16 bytes, less than the smallest IPv4 header.
  shortHl[0] = 0x44;
  auto longTl = good4;
  longTl[2] = 0x10;  // claims 4136 bytes
  auto v6long = Ip6(20, 6, kKernel6, kStack6);
  v6long[4] = 0x05;  // claims 1300 bytes of payload
  auto ver = good4;
  ver[0] = 0x55;
  // The 70000 bytes of 0x45 also read as an IPv4 header with a wrong checksum, yet they must count
  // as oversized: size is judged before the header is. The last three have well-formed headers,
  // but destinations the stack does not take.
  const Case cases[] = {
      {"empty", {}, &Stats::droppedMalformed},
      {"version 5", ver, &Stats::droppedMalformed},
      {"truncated IPv4 header", std::vector<uint8_t>(good4.begin(), good4.begin() + 12),
       &Stats::droppedMalformed},
      {"header length below 20", shortHl, &Stats::droppedMalformed},
      {"total length past the end", longTl, &Stats::droppedMalformed},
      {"header checksum", badSum, &Stats::droppedMalformed},
      {"truncated IPv6 header", std::vector<uint8_t>(30, 0x60), &Stats::droppedMalformed},
      {"IPv6 payload past the end", v6long, &Stats::droppedMalformed},
      {"oversized", std::vector<uint8_t>(70000, 0x45), &Stats::droppedOversized},
      {"IPv6 of 65575 bytes", Ip6(65535, 17, kKernel6, kStack6), &Stats::droppedOversized},
      {"multicast destination", Ip4(28, 17, kKernel4, netip::MustParseAddr("224.0.0.1")),
       &Stats::droppedNotTaken},
      {"broadcast destination", Ip4(28, 17, kKernel4, netip::MustParseAddr("255.255.255.255")),
       &Stats::droppedNotTaken},
      {"loopback destination", Ip6(8, 17, kKernel6, netip::IPv6Loopback()),
       &Stats::droppedNotTaken},
  };
  for (const auto& c : cases) {
    // The counters run on over the cases, so each packet is judged by the difference it makes. The
    // value is read right after InjectInbound without polling, which requires the packet to be
    // dealt with before that call returns.
    auto before = stack().GetStats().*c.counter;
    stack().InjectInbound(c.pkt);
    EXPECT_EQ(stack().GetStats().*c.counter, before + 1) << c.name;
  }
  // Headers that pass the first checks but carry nonsense: truncated transport headers, bad
  // transport checksums, random bytes. None of it may crash the stack or leave state behind.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    // Bit 0 of i picks the IP version and bit 1 the destination, so four packets in a row cover
    // the combinations: i = 0 is IPv4 to the foreign address, 3 is IPv6 to the stack's own.
    bool v6 = i & 1;
    // TCP, UDP, ICMP, ICMPv6 and the IPv6 fragment header, by their protocol numbers.
    uint8_t proto = std::array<uint8_t, 5>{6, 17, 1, 58, 44}[rng() % 5];
    size_t len = rng() % 120;
    auto p = v6 ? Ip6(len, proto, kKernel6, (i & 2) ? kStack6 : kForeign6)
                : Ip4(20 + len, proto, kKernel4, (i & 2) ? kStack4 : kForeign4);
    size_t hl = v6 ? 40 : 20;
    // Starts behind the IP header, which stays intact, so the noise gets as far as the transport
    // parsers.
    for (size_t j = hl; j < p.size(); j++) p[j] = uint8_t(rng());
    if (!v6 && (rng() % 8) == 0) p[6] = 0x20;  // a fragment
    stack().InjectInbound(p);
  }
  stack().SetTcpForwarder(TcpHandler([](TcpFlowRequest&) {}));
  for (int i = 0; i < 2000; i++) {
    // SYNs with random checksums to the forwarder: dropped unless the checksum happens to hold.
    auto p = Ip4(40, 6, kKernel4, kForeign4);
    for (size_t j = 20; j < 40; j++) p[j] = uint8_t(rng());
    // The TCP header starts at byte 20, so bytes 32 and 33 are its data offset and flags. 0x50
    // means 5 words, 20 bytes without options, and 0x02 sets SYN alone.
    p[32] = 0x50;
    p[33] = 0x02;
    stack().InjectInbound(p);
  }
  stack().SetTcpForwarder({});
  // A random 16-bit checksum is right about once in 65536 tries, so nearly all of the 2000 SYNs
  // must be counted here.
  EXPECT_GT(stack().GetStats().droppedChecksum, 1900u);
  // Still serves.
  auto ln = stack().ListenTcp(netip::AddrPortFrom(kStack4, 8081));
  ASSERT_TRUE(ln.ok());
  std::thread server([&] {
    auto c = (*ln)->AcceptTcp();
    ASSERT_TRUE(c.ok());
    EchoUntilEof(**c, "");
  });
  int err = 0;
  Fd fd = harness::KernelConnect(netip::AddrPortFrom(kStack4, 8081), &err);
  ASSERT_TRUE(fd.ok()) << strerror(err);
  auto data = harness::Pattern(1000, 9);
  EXPECT_TRUE(KernelExchange(fd.get(), data) == data);
  server.join();
  // A random SYN whose checksum did hold may have started an attempt; this waits until none is
  // left.
  EXPECT_TRUE(Eventually([&] { return stack().GetStats().tcpForwardInFlight == 0; }));
}

TEST_F(UstackTest, ReopenAfterCloseInTheSameProcess) {
  std::string why;
  // The fixture's stack is still open at this point, so a second one must be refused.
  auto second = Stack::Open({});
  EXPECT_FALSE(second.ok());  // one attachment at a time
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // The same port in each round, which shows that closing the stack also gave up its listener.
    auto ln = stack().ListenTcp(netip::AddrPortFrom(kStack4, 8082));
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    int err = 0;
    Fd fd = harness::KernelConnect(netip::AddrPortFrom(kStack4, 8082), &err);
    ASSERT_TRUE(fd.ok()) << strerror(err);
    auto c = (*ln)->AcceptTcp();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write(harness::Pattern(10, 1)).ok());
    char b[64];
    // Takes the ten bytes off the socket, so the next receive can report nothing but the end of
    // the connection.
    EXPECT_EQ(recv(fd.get(), b, sizeof b, 0), 10);
    // Closing the stack resets its connections; what the objects say afterwards is "closed".
    ts_.reset();
    EXPECT_EQ(recv(fd.get(), b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    std::vector<uint8_t> rb(8);
    // c and *ln outlive the stack that created them, and calls on them must still return an error
    // of their own.
    EXPECT_TRUE(Is((*c)->Read(rb).err(), net::ErrClosed()));
    EXPECT_TRUE(Is((*ln)->AcceptTcp().err(), net::ErrClosed()));
    // Opens the stack for the next round; after the last round it leaves ts_ set, as the fixture
    // had it.
    ts_ = TunStack::Open(&why);
    ASSERT_TRUE(ts_) << why;
    EXPECT_EQ(stack().GetStats().tcpPcbs, 0u);
  }
}

TEST_F(UstackTest, CloseAndDeadlinesWakeBlockedCalls) {
  auto ln = stack().ListenTcp(netip::AddrPortFrom(kStack4, 8083));
  ASSERT_TRUE(ln.ok());
  // Keeps the client ends open until the test ends. If one closed early, the blocked read would
  // end with EOF and not through the wake under test.
  std::vector<Fd> kernel;
  auto conn = [&](int rcvbuf) {
    int err = 0;
    socklen_t len;
    auto ss = harness::ToSockaddr(netip::AddrPortFrom(kStack4, 8083), &len);
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, because the receive window offered in the handshake follows from it. The
    // small buffer is what makes a large write stall.
    if (rcvbuf) setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    err = connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_EQ(err, 0);
    kernel.push_back(std::move(fd));
    // Follows its own connect directly, so the connection accepted is the one just made.
    auto c = (*ln)->AcceptTcp();
    EXPECT_TRUE(c.ok());
    return *c;
  };
  struct Case {
    const char* name;
    int rcvbuf;
    std::function<Error(TcpConn&)> block;
    std::function<void(TcpConn&)> wake;
    std::function<bool(const Error&)> ok;
  };
  // 64 MiB, far more than a 4096-byte receive buffer and the stack's own buffering are expected to
  // absorb while the client reads nothing.
  std::vector<uint8_t> big = harness::Pattern(64 << 20, 5);
  // The read cases block because the client sends nothing, the write cases because it reads
  // nothing. A write that times out must also report the bytes it had already taken, hence
  // Written(e) > 0.
  const Case cases[] = {
      {"read, close", 0, [](TcpConn& c) { std::vector<uint8_t> b(8); return c.Read(b).err(); },
       [](TcpConn& c) { (void)c.Close(); }, [](const Error& e) { return Is(e, net::ErrClosed()); }},
      {"read, deadline", 0,
       [](TcpConn& c) { std::vector<uint8_t> b(8); return c.Read(b).err(); },
       [](TcpConn& c) { EXPECT_FALSE(c.SetReadDeadline(Now().Add(50ms))); },
       [](const Error& e) { return IsTimeout(e) && Is(e, net::ErrDeadlineExceeded()); }},
      {"write, deadline", 4096, [&](TcpConn& c) { return c.Write(big).err(); },
       [](TcpConn& c) { EXPECT_FALSE(c.SetWriteDeadline(Now().Add(50ms))); },
       [](const Error& e) { return IsTimeout(e) && net::Written(e) > 0; }},
      {"write, close", 4096, [&](TcpConn& c) { return c.Write(big).err(); },
       [](TcpConn& c) { (void)c.Close(); }, [](const Error& e) { return Is(e, net::ErrClosed()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = conn(c.rcvbuf);
    ASSERT_TRUE(tc);
    auto res = std::async(std::launch::async, [&] { return c.block(*tc); });
    EXPECT_EQ(res.wait_for(200ms), std::future_status::timeout);  // it does block
    // Acts on a call that is already waiting: a deadline set now must reach that call and not just
    // later ones.
    c.wake(*tc);
    // Returns once the blocked call has ended, so the thread is finished with *tc before tc goes
    // out of scope.
    Error e = res.get();
    EXPECT_TRUE(c.ok(e)) << e.Message();
  }
  // A blocked Accept ends with Close.
  auto acc = std::async(std::launch::async, [&] { return (*ln)->AcceptTcp().err(); });
  EXPECT_EQ(acc.wait_for(200ms), std::future_status::timeout);  // it does block
  (void)(*ln)->Close();
  EXPECT_TRUE(Is(acc.get(), net::ErrClosed()));
}

TEST_F(UstackTest, ForwarderCapsAttemptsInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> accepted{0};
  TcpForwarderOptions o;
  o.maxInFlight = 2;
  // Holds its attempt until the test sets release. This keeps both slots taken while the third SYN
  // arrives.
  o.handler = [&](TcpFlowRequest& req) {
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
    }
    auto c = req.Accept();
    if (c.ok()) accepted++;
  };
  stack().SetTcpForwarder(o);
  std::vector<Fd> fds;
  for (int i = 0; i < 3; i++) {
    socklen_t len;
    auto ss = harness::ToSockaddr(netip::AddrPortFrom(kForeign4, uint16_t(2000 + i)), &len);
    // Nonblocking, so connect returns before the handshake is done and this one thread can start
    // three attempts that are not answered yet.
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    fds.push_back(std::move(fd));
  }
  // Two attempts fill the cap and the third SYN is dropped without becoming one. The drop count is
  // at least 1, not exactly 1, because the client sends its SYN again.
  ASSERT_TRUE(Eventually([&] {
    auto st = stack().GetStats();
    return st.tcpForwardAttempts == 2 && st.tcpForwardDropped >= 1;
  }));
  EXPECT_EQ(stack().GetStats().tcpForwardInFlight, 2u);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // The dropped client retransmits its SYN and gets in once there is room.
  for (auto& fd : fds) {
    // A nonblocking connect signals its end by becoming writable, on failure too, so the outcome
    // has to be read from SO_ERROR. Ten seconds leave room for several SYN retransmissions.
    pollfd p{fd.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int soerr = -1;
    socklen_t l = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &l);
    EXPECT_EQ(soerr, 0) << strerror(soerr);
  }
  // Polled, as the client may see its connection established before the handler has come back from
  // Accept and counted it.
  EXPECT_TRUE(Eventually([&] { return accepted.load() == 3; }));
}

TEST_F(UstackTest, SynForATimeWaitTupleStartsANewConnection) {
  auto ln = stack().ListenTcp(netip::AddrPortFrom(kStack4, 8084));
  ASSERT_TRUE(ln.ok());
  // A fixed client port, so both rounds use the same pair of addresses and ports and the second
  // SYN meets what the first connection left behind.
  auto client = netip::AddrPortFrom(kKernel4, 40123);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // The kernel's side of the previous round may still wait for the stack's last ACK.
    Fd fd;
    int err = 0;
    ASSERT_TRUE(Eventually([&] {
      socklen_t len;
      // A new socket per try; the assignment gives up the one from the failed try.
      fd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto ss = harness::ToSockaddr(client, &len);
      auto to = harness::ToSockaddr(netip::AddrPortFrom(kStack4, 8084), &len);
      harness::SetTimeouts(fd.get(), 10000);
      err = bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                    connect(fd.get(), reinterpret_cast<sockaddr*>(&to), len) == 0
                ? 0
                : errno;
      // These two errors mean that the kernel still holds the port, so the attempt is repeated.
      // Success or another error ends the wait, and the assertion below decides on it.
      return err != EADDRNOTAVAIL && err != EADDRINUSE;
    }));
    ASSERT_EQ(err, 0) << strerror(err);
    auto c = (*ln)->AcceptTcp();
    ASSERT_TRUE(c.ok());
    // The stack closes first and keeps the tuple in TIME-WAIT.
    ASSERT_FALSE((*c)->Close());
    // Reads up to the EOF of the stack's close, with no data before it. The kernel's end closes
    // after that, as fd leaves the scope, so the stack is the side that closed first.
    EXPECT_TRUE(harness::RecvAll(fd.get()).empty());
  }
  EXPECT_GE(stack().GetStats().tcpPcbs, 2u);  // the listener and one TIME-WAIT
}

TEST_F(UstackTest, AcceptAfterTheClientGaveUpFails) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::promise<Error> result;
  // Delays Accept until the client is gone, so that the handshake is tried against a peer that no
  // longer knows the connection.
  stack().SetTcpForwarder(TcpHandler([&](TcpFlowRequest& req) {
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
    }
    auto c = req.Accept();
    result.set_value(c.ok() ? Error() : c.err());
  }));
  {
    socklen_t len;
    auto ss = harness::ToSockaddr(netip::AddrPortFrom(kForeign4, 2100), &len);
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
    // Makes sure the SYN has reached the forwarder before fd is closed at the end of this block;
    // otherwise there might be no attempt to accept.
    ASSERT_TRUE(Eventually([&] { return stack().GetStats().tcpForwardInFlight == 1; }));
  }  // the kernel forgets the attempt: our SYN-ACK gets a reset
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  Error e = fut.get();
  EXPECT_EQ(ErrnoOf(e), ECONNRESET) << e.Message();
  auto st = stack().GetStats();
  // Read without polling: a failed Accept has to give back its slot and its connection state
  // before it returns.
  EXPECT_EQ(st.tcpForwardInFlight, 0u);
  EXPECT_EQ(st.tcpPcbs, 0u);
  EXPECT_EQ(st.tcpConns, 0u);
}

// Works without the fixture: no TUN device is attached, and what is checked are the answers the
// stack gives from its own tables.
TEST(UstackApi, AddressesRoutesAndLocalErrors) {
  auto s = Stack::Open({});
  ASSERT_TRUE(s.ok()) << s.err().Message();
  Stack& st = **s;
  EXPECT_FALSE(st.AddAddress(netip::MustParsePrefix("100.64.0.1/10")));
  EXPECT_FALSE(st.AddAddress(netip::MustParsePrefix("fd7a:115c:a1e0::1/48")));
  EXPECT_FALSE(st.AddAddress(netip::MustParsePrefix("100.64.0.1/32")));  // replaces the length
  // Here EXPECT_TRUE expects an error: the unspecified address and a multicast address cannot be
  // the stack's own.
  EXPECT_TRUE(st.AddAddress(netip::MustParsePrefix("0.0.0.0/0")));
  EXPECT_TRUE(st.AddAddress(netip::MustParsePrefix("ff02::1/128")));
  EXPECT_TRUE(st.HasAddress(netip::MustParseAddr("100.64.0.1")));
  // An IPv4 address written in its IPv6-mapped form must be found as the IPv4 address it stands
  // for.
  EXPECT_TRUE(st.HasAddress(netip::MustParseAddr("::ffff:100.64.0.1")));
  EXPECT_EQ(st.Addresses(), (std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32"),
                                                       netip::MustParsePrefix("fd7a:115c:a1e0::1/48")}));
  EXPECT_EQ(ErrnoOf(st.RemoveAddress(netip::MustParseAddr("100.64.0.2"))), EADDRNOTAVAIL);
  // Leaves the stack without an IPv6 address, which the IPv6 dial further down depends on.
  EXPECT_FALSE(st.RemoveAddress(netip::MustParseAddr("fd7a:115c:a1e0::1")));

  // Dials need an own address of the family and a route.
  auto to = netip::MustParseAddrPort("100.64.0.9:80");
  // An own IPv4 address exists at this point but no route, so the error is about the host and not
  // about the address.
  EXPECT_EQ(ErrnoOf(st.DialTcp(Background(), {}, to).err()), EHOSTUNREACH);
  EXPECT_EQ(ErrnoOf(st.DialUdp({}, to).err()), EHOSTUNREACH);
  EXPECT_FALSE(st.AddRoute(netip::MustParsePrefix("100.64.0.0/10")));
  // Adding the same route again succeeds and changes nothing, so the count below stays at 1.
  EXPECT_FALSE(st.AddRoute(netip::MustParsePrefix("100.64.0.0/10")));
  EXPECT_EQ(st.Routes().size(), 1u);
  // This destination has no route either, yet the missing IPv6 source address is what gets
  // reported, so the source is settled before the route.
  EXPECT_EQ(ErrnoOf(st.DialTcp(Background(), {}, netip::MustParseAddrPort("[fd00::1]:80")).err()),
            EADDRNOTAVAIL);
  EXPECT_EQ(ErrnoOf(st.DialUdp(netip::MustParseAddr("100.64.0.2"), to).err()), EADDRNOTAVAIL);
  auto u = st.DialUdp({}, to);
  ASSERT_TRUE(u.ok()) << u.err().Message();
  EXPECT_EQ((*u)->LocalAddrPort().Addr(), netip::MustParseAddr("100.64.0.1"));
  EXPECT_NE((*u)->LocalAddrPort().Port(), 0);
  EXPECT_TRUE((*u)->Write(std::vector<uint8_t>(10)).ok());
  // A UDP payload over IPv4 can hold at most 65535 - 20 - 8 = 65507 bytes, so 70000 must be
  // refused rather than cut.
  EXPECT_EQ(ErrnoOf(((*u)->Write(std::vector<uint8_t>(70000)).err())), EMSGSIZE);
  // A dialed UDP socket matches on both ends of the flow: the same local port with remote port 81
  // is not its flow.
  EXPECT_TRUE(st.HasEndpoint(Proto::kUdp, FlowId{(*u)->LocalAddrPort(), to}));
  EXPECT_FALSE(st.HasEndpoint(Proto::kUdp, FlowId{(*u)->LocalAddrPort(),
                                                  netip::MustParseAddrPort("100.64.0.9:81")}));
  auto ln = st.ListenTcp(netip::MustParseAddrPort("0.0.0.0:80"));
  ASSERT_TRUE(ln.ok());
  EXPECT_TRUE(st.HasEndpoint(Proto::kTcp, FlowId{netip::MustParseAddrPort("100.64.0.1:80"), to}));
  EXPECT_FALSE(st.HasEndpoint(Proto::kTcp, FlowId{netip::MustParseAddrPort("100.64.0.1:81"), to}));
  st.SetRoutes({});
  // The socket was dialed while the route existed. That its next write fails shows that the route
  // is looked up again after the dial.
  EXPECT_EQ(ErrnoOf(((*u)->Write(std::vector<uint8_t>(10)).err())), EHOSTUNREACH);
  st.Close();
  // The closed state takes precedence over the missing route, which is still missing here.
  EXPECT_TRUE(Is((*u)->Write(std::vector<uint8_t>(10)).err(), net::ErrClosed()));
  EXPECT_TRUE(st.Addresses().empty());
}

}  // namespace
}  // namespace hollin::ustack
