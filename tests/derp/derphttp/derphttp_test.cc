// The region client against the test relay server on loopback, and its dialing rules through a
// recording dial function.
#include "derp/derphttp/derphttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strconv.h"
#include "base/tls/pem.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "net/memnet/memnet.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "util/eventbus/eventbus.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hollin::derphttp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the client's log output, formatted, for tests to search. The function fn() returns
// keeps a pointer to this object, so the object has to stay in place and outlive the client that
// logs through it. The mutex covers logging from a thread other than the test's.
struct logs {
  Mutex mu;
  std::vector<std::string> lines;
  Logf fn() {
    return Logf([this](std::string_view format, std::span<const FmtArg> args) {
      MutexLock l(mu);
      lines.push_back(VSprintf(format, args));
    });
  }
  // Counts lines that contain s, not occurrences: a line holding it twice adds one.
  int count(std::string_view s) {
    MutexLock l(mu);
    int n = 0;
    for (auto& x : lines) n += x.find(s) != std::string::npos;
    return n;
  }
};

// Member order matters: the monitor is built from the bus, so the bus comes first and is destroyed
// after it. Tests declare their env ahead of the client for the same reason, since the client
// holds the log function and the monitor.
struct env {
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon = netmontest::Monitor::New(bus);
  logs log;
};

// A node on IPv4 loopback. The literal address spares a DNS lookup and "none" rules out an IPv6
// attempt, while "relay1" remains the name that TLS and the upgrade see. Port 0 stands for the
// default, which the dialing tests below see as 443.
vellcfg::DERPNode node(const std::string& name, uint16_t port) {
  vellcfg::DERPNode n;
  n.Name = name;
  n.RegionID = vellcfg::DERPRegionID(1);
  n.HostName = "relay1";
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.DERPPort = port;
  return n;
}

vellcfg::DERPRegion region(std::vector<vellcfg::DERPNode> nodes) {
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(1);
  r.RegionCode = "r1";
  // The list is made present even when nodes is empty, so region({}) means a region with an empty
  // list, the case RegionErrors asks about.
  r.Nodes.emplace();
  for (auto& n : nodes) r.Nodes->push_back(n);
  return r;
}

// Builds a region client without connecting it; a test connects explicitly or lets the first send
// or receive do it. The callback owns its copy of the region, so the caller's may go away. The
// server's own roots are installed because its certificate comes from a test CA.
std::unique_ptr<Client> newClient(env& e, const derpserver::Server& s, key::NodePrivate priv,
                                  vellcfg::DERPRegion r) {
  auto c = Client::NewRegionClient(priv, e.log.fn(), e.mon->Get(), [r] { return std::optional(r); });
  auto cfg = std::make_shared<tls::Config>();
  cfg->RootCAs = s.Roots();
  c->TLSConfig = cfg;
  c->SetCanAckPings(true);
  return c;
}

std::unique_ptr<Client> newClient(env& e, const derpserver::Server& s, key::NodePrivate priv) {
  return newClient(e, s, priv, region({node("1a", s.Port4())}));
}

// Sockets and TLS check a context's deadline, here a fake-clock time, against the real clock by
// monotonic readings; the fake ones start near zero and would pass for long gone once the process
// had run a few seconds. Far ahead, they stay in the future.
void farAhead(FakeClock& clock) { clock.Advance(std::chrono::hours(24 * 365 * 10)); }

// The next message that is not the server info every connection starts with.
Result<derp::ReceivedMessage> recvSkippingInfo(Client& c, int* gen) {
  for (;;) {
    auto m = c.RecvDetail(gen);
    // Errors are handed back as well, and the test for ok() has to come first because a failed
    // result holds no message to look at.
    if (!m.ok() || !std::holds_alternative<derp::ServerInfoMessage>(*m)) return m;
  }
}

TEST(DerpHTTP, TwoClientsGenerationsAndPongs) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto a = newClient(e, *s, ka);
  auto b = newClient(e, *s, kb);
  ASSERT_FALSE(b->Connect(Background()));
  std::string pkt = "hello through the relay";
  // Client a was not connected beforehand: the send itself makes the connection. Client b had to
  // be connected first, or the relay would have no such peer to deliver to.
  ASSERT_FALSE(a->Send(kb.Public(), AsBytes(pkt)));
  // Starts at a value no connection has, so the later check for 1 shows that the receive filled it
  // in.
  int gen = -1;
  auto m = recvSkippingInfo(*b, &gen);
  ASSERT_TRUE(m.ok()) << m.err().Message();
  auto& p = std::get<derp::ReceivedPacket>(*m);
  EXPECT_EQ(p.Source, ka.Public());
  EXPECT_EQ(std::string(p.Data.begin(), p.Data.end()), pkt);
  EXPECT_EQ(gen, 1);
  EXPECT_EQ(b->ServerPublicKey(), s->PrivateKey().Public());
  auto peerB = s->WaitPeer(kb.Public());
  EXPECT_EQ(peerB.ClientInfoJSON, R"({"version":2,"CanAckPings":true})");
  EXPECT_EQ(peerB.Host, "relay1:" + std::to_string(s->Port4()));  // not the scheme's port: named

  // An unmatched pong reaches the caller.
  s->SendRaw(kb.Public(), derpserver::Server::Frame(19, "unasked!"));
  m = b->RecvDetail(&gen);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::holds_alternative<derp::PongMessage>(*m));

  // Killed by the server: the read fails at generation 1, the next call connects as generation 2.
  s->Kill(kb.Public());
  // Messages that arrived before the kill may still be delivered, so this reads on until the
  // failure itself shows up. The failing call reports the generation that broke, not the one to
  // come.
  for (;;) {
    m = b->RecvDetail(&gen);
    if (!m.ok()) break;
  }
  EXPECT_EQ(gen, 1);
  m = b->RecvDetail(&gen);
  ASSERT_TRUE(m.ok()) << m.err().Message();
  EXPECT_EQ(gen, 2);
  // Three connections in all: the first of b, the one a's send made, and b's second after the
  // kill.
  EXPECT_EQ(s->Accepted(), 3);
}

// A burst much larger than one write, sent in batches from two threads at once, crosses the
// relay whole: each sender's packets arrive complete and in the order it sent them.
TEST(DerpHTTP, ABurstCrossesTheRelayWholeAndInOrder) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto a = newClient(e, *s, ka);
  auto b = newClient(e, *s, kb);
  ASSERT_FALSE(b->Connect(Background()));
  ASSERT_FALSE(a->Connect(Background()));
  constexpr int kPerSender = 600;
  // The body follows from sender and index alone, so the receiver can rebuild what it expects. For
  // sender 1 and index 3 it is "1:3:" followed by 3 * 7 % 1300 = 21 letters 'e' ('a' + 4). Lengths
  // therefore vary from packet to packet, with at most 1299 letters after the prefix.
  auto body = [](int sender, int i) {
    std::string p = Sprintf("%d:%d:", sender, i);
    p.append(size_t(i * 7 % 1300), char('a' + (i + sender) % 26));
    return p;
  };
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 2; sender++) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < kPerSender; i += 20) {
        std::vector<std::string> bodies;
        // All twenty bodies are in place before the next loop takes views of them. Taking views
        // while the vector still grows would leave some pointing at strings that have moved.
        for (int j = i; j < i + 20; j++) bodies.push_back(body(sender, j));
        std::vector<derp::OutPacket> out;
        for (auto& x : bodies) out.push_back({kb.Public(), AsBytes(x)});
        EXPECT_FALSE(a->SendBatch(out));
      }
    });
  }
  // The next index expected from each sender. The two streams may interleave in whatever way they
  // like, but within one stream a lost, repeated or reordered packet makes the comparison with
  // body(sender, next[sender]) fail.
  int next[2] = {0, 0};
  int gen;
  // Reading goes on while the senders are still running, so the burst does not have to fit into
  // buffers along the way.
  while (next[0] + next[1] < 2 * kPerSender) {
    auto m = recvSkippingInfo(*b, &gen);
    ASSERT_TRUE(m.ok()) << m.err().Message();
    auto& p = std::get<derp::ReceivedPacket>(*m);
    std::string got(p.Data.begin(), p.Data.end());
    // The sender's number is the first character of the body, a single digit, and is checked
    // before it is used as an index into next.
    const int sender = got[0] - '0';
    ASSERT_TRUE(sender == 0 || sender == 1) << got.substr(0, 20);
    ASSERT_EQ(got, body(sender, next[sender])) << "sender " << sender;
    next[sender]++;
  }
  for (auto& t : senders) t.join();
}

// A send that must not wait is not turned away by the client's other calls, which take its
// lock for a moment each: once turned away, a packet leaves the fast path.
TEST(DerpHTTP, TrySendIsNotTurnedAwayByOtherCalls) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto a = newClient(e, *s, ka);
  auto b = newClient(e, *s, kb);
  ASSERT_FALSE(b->Connect(Background()));
  ASSERT_FALSE(a->Connect(Background()));
  std::atomic<bool> stop{false};
  // Keeps taking the client's lock for short moments, so that the sends below keep running into
  // it.
  std::thread busy([&] {
    while (!stop.load()) (void)a->ServerPublicKey();
  });
  constexpr int kPackets = 2000;
  int refused = 0;
  for (int i = 0; i < kPackets; i++) {
    const std::string body = Sprintf("%d", i);
    Error err;
    // A refusal is the false return; a broken connection would show in err instead. The two are
    // checked separately, since a refusal is counted and an error fails at once.
    if (!a->TrySend(kb.Public(), AsBytes(body), &err)) refused++;
    EXPECT_FALSE(err);
  }
  stop = true;
  busy.join();
  EXPECT_EQ(refused, 0);
  int gen;
  // Waits for just the packets that were accepted. Should some be refused, the test reports that
  // above and does not hang here waiting for them.
  for (int i = 0; i < kPackets - refused; i++) {
    auto m = recvSkippingInfo(*b, &gen);
    ASSERT_TRUE(m.ok()) << m.err().Message();
  }
}

// Packet frames that one relay write brought are taken after the first without a read, each
// readable until the next RecvDetail; after the client's close none is taken.
TEST(DerpHTTP, PacketsOfOneReadAreTakenWithoutAnotherAndNotAfterClose) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto b = newClient(e, *s, kb);
  ASSERT_FALSE(b->Connect(Background()));
  EXPECT_FALSE(b->TryRecvBufferedPacket());  // nothing read yet
  const auto key = ka.Public().Raw32();
  const std::string src(key.begin(), key.end());
  // A packet frame, type 5, carries the sender's raw 32-byte key followed by the body. The test
  // writes such frames itself, so no second client is needed.
  auto pkt = [&](std::string_view body) { return derpserver::Server::Frame(5, src + std::string(body)); };
  (void)s->WaitPeer(kb.Public());
  // The five frames go out as one string in one call, so that a single read by the client can pick
  // up more than the first.
  s->SendRaw(kb.Public(), pkt("one") + pkt("two") + pkt("three") + pkt("four") + pkt("five"));
  int gen = 0;
  auto m = recvSkippingInfo(*b, &gen);
  ASSERT_TRUE(m.ok()) << m.err().Message();
  std::vector<derp::ReceivedPacket> taken{std::get<derp::ReceivedPacket>(*m)};
  for (int i = 0; i < 2; i++) {
    auto q = b->TryRecvBufferedPacket();
    ASSERT_TRUE(q);
    taken.push_back(*q);
  }
  std::vector<std::string> got;
  // The bodies are read after all three packets were taken, which shows that taking a later one
  // leaves the data of the earlier ones intact.
  for (const derp::ReceivedPacket& p : taken) {
    EXPECT_EQ(p.Source, ka.Public());
    got.emplace_back(p.Data.begin(), p.Data.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_FALSE(b->Close());
  // "four" and "five" were not taken, so the refusal here comes from the close and not from an
  // empty buffer.
  EXPECT_FALSE(b->TryRecvBufferedPacket());
}

TEST(DerpHTTP, MatchedPongNeverReachesTheReceiver) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate kb = key::NewNode();
  auto b = newClient(e, *s, kb);
  ASSERT_FALSE(b->Connect(Background()));
  Signal gotKeepAlive;
  std::vector<std::string> kinds;
  WaitGroup wg;
  // A ping needs someone reading: the pong comes in through RecvDetail, which matches it to the
  // waiting ping and does not return it.
  wg.Go("recv", [&] {
    for (;;) {
      int gen;
      auto m = b->RecvDetail(&gen);
      if (!m.ok()) return;
      if (std::holds_alternative<derp::PongMessage>(*m)) kinds.push_back("pong");
      if (std::holds_alternative<derp::KeepAliveMessage>(*m)) {
        gotKeepAlive.Close();
        return;
      }
    }
  });
  ASSERT_FALSE(b->Ping(Background()));
  // The keep-alive, frame type 6, is sent after the ping has returned, so it lies behind the pong
  // in the stream. Once the receiver sees it, a pong that leaked through would already be in
  // kinds.
  s->SendRaw(kb.Public(), derpserver::Server::Frame(6, ""));
  gotKeepAlive.Wait();
  // kinds has no lock; it may be read here because the receiving task has ended.
  wg.Wait();
  EXPECT_TRUE(kinds.empty());
}

TEST(DerpHTTP, PingGivesUpAfterFiveSeconds) {
  env e;
  auto s = derpserver::Server::Start();
  FakeClock clock;
  farAhead(clock);
  key::NodePrivate kb = key::NewNode();
  auto b = newClient(e, *s, kb);
  // Set before connecting, so that the client's timers and the context below run on the same fake
  // clock.
  b->clock = &clock;
  ASSERT_FALSE(b->Connect(Background()));
  // The caller allows 30 seconds, far more than the client's own limit. That the context has not
  // expired at the end proves that the 5 second limit ended the ping.
  auto ctx = WithTimeout(Background(), std::chrono::seconds(30), &clock);
  Error err;
  Signal done;
  WaitGroup wg;
  // Nobody reads: the server's pong stays unread, so the ping can only time out.
  wg.Go("ping", [&] {
    err = b->Ping(ctx.ctx);
    done.Close();
  });
  // The ping's timer has to be armed before the clock moves. If the clock were advanced earlier,
  // the ping would count its five seconds from the later time and nothing would wake it. The 30
  // second timer cannot be mistaken for it, as NextTimer gives the earliest.
  const Time due = clock.Now().Add(std::chrono::seconds(5));
  while (clock.NextTimer() != due) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(5));
  done.Wait();
  wg.Wait();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  EXPECT_FALSE(ctx.ctx.Err());
  ctx.cancel();
}

TEST(DerpHTTP, CloseAbortsAConnectAndABlockedRecv) {
  env e;
  auto s = derpserver::Server::Start();
  {
    auto c = newClient(e, *s, key::NewNode());
    Signal dialing;
    // Stands in for a dial that hangs: it announces that it has begun, then waits until its
    // context is cancelled, so Close is sure to hit a connect in progress.
    c->DialForTest = [&](const Context& ctx, std::string_view, std::string_view) -> Result<net::ConnPtr> {
      dialing.Close();
      ctx.Done().Wait();
      return ctx.Err();
    };
    Error err;
    WaitGroup wg;
    wg.Go("connect", [&] { err = c->Connect(Background()); });
    dialing.Wait();
    ASSERT_FALSE(c->Close());
    wg.Wait();
    EXPECT_THAT(err.Message(), StartsWith("derphttp.Client.Connect connect to region 1 (r1): context canceled"));
    // After Close the client is closed for good, and a second Close says so with the same error
    // instead of succeeding again.
    EXPECT_TRUE(Is(c->LocalAddr().err(), ErrClientClosed()));
    EXPECT_TRUE(Is(c->Close(), ErrClientClosed()));
  }
  {
    auto c = newClient(e, *s, key::NewNode());
    ASSERT_FALSE(c->Connect(Background()));
    EXPECT_TRUE(c->LocalAddr().ok());
    // A placeholder that would fail the check below if the receive did not store its own result.
    Result<derp::ReceivedMessage> m = NewError("unset");
    Signal done;
    WaitGroup wg;
    wg.Go("recv", [&] {
      int gen;
      m = recvSkippingInfo(*c, &gen);
      done.Close();
    });
    // The receive may not have started yet, or may be at the server info or already blocked.
    // Whichever it is, it has to end with the closed error and must not reconnect.
    ASSERT_FALSE(c->Close());
    done.Wait();
    wg.Wait();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(Is(m.err(), ErrClientClosed())) << m.err().Message();
  }
}

TEST(DerpHTTP, ConcurrentSendsOnAnIdleClientMakeOneConnection) {
  env e;
  auto s = derpserver::Server::Start();
  auto c = newClient(e, *s, key::NewNode());
  // A key whose owner does not connect, so the relay has nowhere to deliver the packets.
  key::NodePublic nobody = key::NewNode().Public();
  WaitGroup wg;
  for (int i = 0; i < 2; i++) {
    // Both sends find no connection and race to make one; the loser has to use the winner's
    // connection and not open a second.
    wg.Go("send", [&] { EXPECT_FALSE(c->Send(nobody, AsBytes(std::string_view("x")))); });
  }
  wg.Wait();
  EXPECT_EQ(s->Accepted(), 1);
  // The unknown destination comes back as gone, reason 1.
  int gen;
  auto m = recvSkippingInfo(*c, &gen);
  ASSERT_TRUE(m.ok());
  auto& g = std::get<derp::PeerGoneMessage>(*m);
  EXPECT_EQ(g.Peer, nobody);
  EXPECT_EQ(g.Reason, derp::PeerGoneReasonType::NotHere);
}

TEST(DerpHTTP, FastStartFollowsTheMetaCertificate) {
  struct tc {
    int serial;
    uint16_t maxVersion;
    bool fast;
  };
  // Serials 2 and 255 allow the fast start, 0 and 256 lie just outside, and -1 gives none either.
  // The TLS 1.2 row pairs a good serial with the older version and still gets the ordinary start.
  // A max version of 0 leaves the server's default.
  for (const tc& t : std::vector<tc>{{2, 0, true}, {0, 0, false}, {255, 0, true}, {256, 0, false},
                                     {2, tls::VersionTLS12, false}, {-1, 0, false}}) {
    SCOPED_TRACE(Sprintf("serial %d, max version %x", t.serial, t.maxVersion));
    env e;
    derpserver::Options o;
    o.MetaSerial = t.serial;
    o.MaxTLSVersion = t.maxVersion;
    auto s = derpserver::Server::Start(o);
    key::NodePrivate k = key::NewNode();
    auto c = newClient(e, *s, k);
    ASSERT_FALSE(c->Connect(Background()));
    auto p = s->WaitPeer(k.Public());
    EXPECT_EQ(p.FastStart, t.fast);
    // With a fast start the client sends its info without waiting, so the server must not have
    // written anything before it. In the ordinary start the server may speak first, so nothing is
    // asked there.
    if (t.fast) {
      EXPECT_EQ(p.WrittenBeforeInfo, 0u);
    }
    EXPECT_EQ(c->ServerPublicKey(), s->PrivateKey().Public());
    // The first frame is the server info; a server-key frame after a known key is skipped.
    int gen;
    auto m = c->RecvDetail(&gen);
    ASSERT_TRUE(m.ok()) << m.err().Message();
    EXPECT_TRUE(std::holds_alternative<derp::ServerInfoMessage>(*m));
  }
}

TEST(DerpHTTP, RefusedUpgradeQuotesTheBody) {
  env e;
  derpserver::Options o;
  // An upgrade is answered with status 101, so 200 counts as a refusal even though it means
  // success for a plain GET.
  o.UpgradeStatus = 200;
  o.UpgradeBody = std::string(2000, 'b');
  auto s = derpserver::Server::Start(o);
  auto c = newClient(e, *s, key::NewNode());
  Error err = c->Connect(Background());
  // The body has 2000 bytes but the message quotes the first 1024, so a server cannot blow up the
  // error text.
  EXPECT_EQ(err.Message(), "derphttp.Client.Connect connect to region 1 (r1): GET failed: status 200 Nope: \"" +
                               std::string(1024, 'b') + "\"");
  // A failed connect leaves the client unconnected but not closed; a closed one would answer with
  // ErrClientClosed.
  EXPECT_EQ(c->LocalAddr().err().Message(), "client not connected");
}

TEST(DerpHTTP, NotePreferredIsSentOnTheNextConnection) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate k = key::NewNode();
  auto c = newClient(e, *s, k);
  // Noting a preference does not open a connection, as the accept count of 0 shows. The value is
  // kept and sent once Connect succeeds; the change to false further down travels over the live
  // connection.
  c->NotePreferred(true);
  EXPECT_EQ(s->Accepted(), 0);
  ASSERT_FALSE(c->Connect(Background()));
  EXPECT_EQ(s->WaitPreferred(k.Public()), 1);
  c->NotePreferred(false);
  EXPECT_EQ(s->WaitPreferred(k.Public()), 0);
}

TEST(DerpHTTP, IdealNodeNamesTheFirstNode) {
  env e;
  auto s = derpserver::Server::Start();
  key::NodePrivate k = key::NewNode();
  auto down = node("1a", 1);  // nothing listens on port 1
  auto c = newClient(e, *s, k, region({down, node("1b", s->Port4())}));
  ASSERT_FALSE(c->Connect(Background()));
  // The client reached the relay through "1b", yet reports "1a": the ideal node is the first one
  // listed, not the one that answered.
  EXPECT_EQ(s->WaitPeer(k.Public()).IdealNode, "1a");
}

// ---- dialing, through a recording dial function ----

struct recorder {
  // The IPv4 and IPv6 attempts can call the dial function from different threads, so both the list
  // and the copy handed out by get() are taken under the lock.
  Mutex mu;
  std::vector<std::string> dials;
  void note(std::string_view network, std::string_view addr) {
    MutexLock l(mu);
    dials.push_back(std::string(network) + " " + std::string(addr));
  }
  std::vector<std::string> get() {
    MutexLock l(mu);
    return dials;
  }
};

TEST(DerpHTTPDial, NodeTargets) {
  struct tc {
    const char* name;
    std::string hostMap;
    std::string v4, v6;
    int64_t port;
    std::vector<std::string> want;
    std::string err;
  };
  // A host map entry replaces the address and leaves a single IPv4 dial, although both families
  // were open. In the second row the key is "relay1 " with its blank and does not match, so the
  // host name is dialed over both families. Without a port the default 443 applies, and an IPv6
  // literal is put in brackets.
  std::vector<tc> cases = {
      {"host map", "other=192.0.2.1, relay1=192.0.2.10", "", "", 0, {"tcp4 192.0.2.10:443"}, ""},
      {"blanks around = do not match", "relay1 = 192.0.2.10", "", "", 0, {"tcp4 relay1:443", "tcp6 relay1:443"}, ""},
      {"both none", "", "none", "none", 0, {}, "both IPv4 and IPv6 are explicitly disabled for node"},
      {"explicit port", "", "192.0.2.1", "none", 8443, {"tcp4 192.0.2.1:8443"}, ""},
      {"IPv6 literal", "", "none", "2001:db8::1", 0, {"tcp6 [2001:db8::1]:443"}, ""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    env e;
    envknob::Setenv("QXLINK_DERP_HOSTMAP", t.hostMap);
    auto c = Client::NewNetcheckClient(e.log.fn(), e.mon->Get());
    recorder rec;
    c->DialForTest = [&](const Context&, std::string_view nw, std::string_view a) -> Result<net::ConnPtr> {
      rec.note(nw, a);
      return NewError("refused");
    };
    vellcfg::DERPNode n = node("1a", uint16_t(t.port));
    n.IPv4 = t.v4;
    n.IPv6 = t.v6;
    auto r = c->DialRegionTLS(Background(), region({n}));
    ASSERT_FALSE(r.ok());
    // Rows without an error of their own reach the dial function, whose "refused" is what comes
    // back under the region prefix.
    EXPECT_EQ(r.err().Message(), "dialRegion(1): " + (t.err.empty() ? "refused" : t.err));
    auto got = rec.get();
    // The two families may be dialed in either order; sorting puts tcp4 before tcp6, as the table
    // has them.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, t.want);
  }
  // The variable belongs to the whole process, so it is cleared for the tests that run after this
  // one.
  envknob::Setenv("QXLINK_DERP_HOSTMAP", "");
}

TEST(DerpHTTPDial, RegionErrors) {
  env e;
  auto c = Client::NewNetcheckClient(e.log.fn(), e.mon->Get());
  c->DialForTest = [](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
    return NewError("connection refused");
  };
  vellcfg::DERPNode stun = node("1a", 0);
  stun.STUNOnly = true;
  auto r = c->DialRegionTLS(Background(), region({stun, node("1b", 0)}));
  // The message comes from the STUN-only node at the head of the list; the refused dial of "1b"
  // behind it does not replace it.
  EXPECT_EQ(r.err().Message(), "dialRegion(1): no non-STUNOnly nodes for region 1 (r1)");
  r = c->DialRegionTLS(Background(), region({}));
  EXPECT_EQ(r.err().Message(), "dialRegion(1): no nodes for region 1 (r1)");
}

struct preferV6 final : AddressFamilySelector {
  bool PreferIPv6() const override { return true; }
};

TEST(DerpHTTPDial, PreferredIPv6StartsFirstAndIPv4Waits) {
  env e;
  FakeClock clock;
  farAhead(clock);
  auto s = derpserver::Server::Start();
  for (bool v6Wins : {true, false}) {
    SCOPED_TRACE(v6Wins ? "IPv6 wins" : "IPv6 fails");
    auto c = Client::NewNetcheckClient(e.log.fn(), e.mon->Get());
    c->clock = &clock;
    c->SetAddressFamilySelector(std::make_shared<preferV6>());
    recorder rec;
    Signal v6Dialed;
    // Both families end at the same IPv4 loopback server, so the test does not depend on the
    // machine having IPv6. What matters is the recorded network and address, which are those the
    // client asked for.
    c->DialForTest = [&](const Context& ctx, std::string_view nw, std::string_view a) -> Result<net::ConnPtr> {
      rec.note(nw, a);
      if (nw == "tcp6") {
        v6Dialed.Close();
        if (!v6Wins) return NewError("no route");
      }
      return net::Dialer{}.DialContext(ctx, "tcp4", net::JoinHostPort("127.0.0.1", std::to_string(s->Port4())));
    };
    auto cfg = std::make_shared<tls::Config>();
    cfg->RootCAs = s->Roots();
    c->TLSConfig = cfg;
    vellcfg::DERPNode n = node("1a", s->Port4());
    // node() switches IPv6 off, so a literal is set here to bring the second attempt into play.
    n.IPv6 = "::1";
    Result<TLSDialResult> r = NewError("unset");
    Signal done;
    WaitGroup wg;
    wg.Go("dial", [&] {
      r = c->DialRegionTLS(Background(), region({n}));
      done.Close();
    });
    v6Dialed.Wait();
    if (v6Wins) {
      done.Wait();
      // The clock moves past the IPv4 wait after the dial has finished. The record still holds the
      // one IPv6 entry, so the waiting IPv4 attempt was dropped and not left to dial late.
      clock.Advance(std::chrono::milliseconds(200));
      EXPECT_EQ(rec.get(), std::vector<std::string>{"tcp6 [::1]:" + std::to_string(s->Port4())});
    } else {
      // The 8 s dial timer exists first; the IPv4 attempt's 200 ms wait is armed after it.
      const Time v4Due = clock.Now().Add(std::chrono::milliseconds(200));
      while (clock.NextTimer() != v4Due) std::this_thread::yield();
      // IPv6 has already been tried, but IPv4 still sits out its full wait and starts when the
      // clock reaches 200 ms.
      EXPECT_EQ(rec.get().size(), 1u);
      clock.Advance(std::chrono::milliseconds(200));
      done.Wait();
      EXPECT_EQ(rec.get().size(), 2u);
    }
    wg.Wait();
    ASSERT_TRUE(r.ok()) << r.err().Message();
    (void)r->TCP->Close();
  }
}

// ---- TLS rules ----

std::string opensslFingerprint(const tls::Cert& c) {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  std::filesystem::create_directories(t ? t : "/tmp");
  // The process id keeps test processes that run side by side from overwriting each other's file.
  std::string path = std::string(t ? t : "/tmp") + "/derphttp-leaf-" + std::to_string(getpid()) + ".pem";
  FILE* f = fopen(path.c_str(), "w");
  std::string pem = tls::PemEncode("CERTIFICATE", c.Raw());
  fputs(pem.c_str(), f);
  fclose(f);
  // The fingerprint is computed by the openssl command, so the pin is checked against something
  // other than the code under test. The command has to be on the PATH.
  FILE* p = popen(("openssl x509 -noout -fingerprint -sha256 -in " + path).c_str(), "r");
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string out(buf, n);
  // Keeps what follows the '=' in openssl's output; the loop then drops colons and the line end
  // and lowers the case, so "AB:0C" becomes "ab0c".
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char ch : out) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += char(std::tolower(static_cast<unsigned char>(ch)));
  }
  return hex;
}

TEST(DerpHTTPTLS, CertificateRules) {
  env e;
  auto s = derpserver::Server::Start();
  const std::string pin = "sha256-raw:" + opensslFingerprint(*s->Leaf());
  // The prefix has 11 characters and a SHA-256 in hex has 64. This stops the test early if openssl
  // gave no usable output, since the rows below would then fail for the wrong reason.
  ASSERT_EQ(pin.size(), 11u + 64);
  struct tc {
    const char* name;
    std::string hostName, certName;
    bool roots;
    bool insecureKnob;
    bool insecureForTests;
    bool ok;
  };
  // A pin decides alone: the right one is accepted without roots, and a wrong one is refused
  // although the roots would verify the chain. A plain certificate name changes which name is
  // checked, so "localhost" passes where "wrong.example" would not. The knob does not lift the
  // name check, while the per-node test setting does so on loopback.
  std::vector<tc> cases = {
      {"verified by the test CA", "relay1", "", true, false, false, true},
      {"unknown CA", "relay1", "", false, false, false, false},
      {"pin accepts without roots", "relay1", pin, false, false, false, true},
      {"other pin", "relay1", "sha256-raw:" + std::string(64, '0'), true, false, false, false},
      {"cert name replaces the checked name", "wrong.example", "localhost", true, false, false, true},
      {"insecure knob still checks the name", "wrong.example", "", true, true, false, false},
      {"insecure for tests on loopback", "wrong.example", "", false, false, true, true},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    envknob::Setenv("QXLINK_DERP_INSECURE_TLS", t.insecureKnob ? "1" : "");
    auto c = Client::NewNetcheckClient(e.log.fn(), e.mon->Get());
    if (t.roots) {
      auto cfg = std::make_shared<tls::Config>();
      cfg->RootCAs = s->Roots();
      c->TLSConfig = cfg;
    }
    vellcfg::DERPNode n = node("1a", s->Port4());
    n.HostName = t.hostName;
    n.CertName = t.certName;
    n.InsecureForTests = t.insecureForTests;
    auto r = c->DialRegionTLS(Background(), region({n}));
    EXPECT_EQ(r.ok(), t.ok) << (r.ok() ? "" : r.err().Message());
    if (r.ok()) (void)r->TCP->Close();
  }
  envknob::Setenv("QXLINK_DERP_INSECURE_TLS", "");
}

TEST(DerpHTTPTLS, InsecureForTestsOnlyForDirectLoopback) {
  env e;
  auto c = Client::NewNetcheckClient(e.log.fn(), e.mon->Get());
  vellcfg::DERPNode n = node("1a", 0);
  n.InsecureForTests = true;
  auto pair = memnet::NewConn("x", 1024);
  // In-memory connections whose address is chosen freely: one outside loopback, one on it. The TLS
  // configuration looks at the address, so no bytes have to flow.
  auto far = std::make_shared<memnet::ConnHalf>(std::make_shared<memnet::Pipe>("r", 16),
                                                std::make_shared<memnet::Pipe>("w", 16), nullptr,
                                                net::TCPAddr(netip::MustParseAddrPort("192.0.2.10:443")));
  auto near = std::make_shared<memnet::ConnHalf>(std::make_shared<memnet::Pipe>("r", 16),
                                                 std::make_shared<memnet::Pipe>("w", 16), nullptr,
                                                 net::TCPAddr(netip::MustParseAddrPort("127.0.0.1:443")));
  EXPECT_TRUE(c->TLSConfigFor(&n, false, far.get())->VerifyConnection);
  EXPECT_TRUE(c->TLSConfigFor(&n, false, far.get())->VerifyConnection);
  EXPECT_TRUE(c->TLSConfigFor(&n, true, near.get())->VerifyConnection);
  // The single combination that drops verification: the second argument is false and the address
  // is loopback. Changing either one brings VerifyConnection back.
  EXPECT_FALSE(c->TLSConfigFor(&n, false, near.get())->VerifyConnection);
  // The far connection was asked about twice, yet the warning is logged once.
  EXPECT_EQ(e.log.count("[unexpected] derphttp: ignoring InsecureForTests for non-loopback node \"relay1\""), 1);
}

// The name sent and checked: the host name, else the certificate's name.
TEST(DerpHTTPTLS, ServerNameFallsBackToTheCertName) {
  env e;
  auto c = Client::NewNetcheckClient(e.log.fn(), e.mon->Get());
  struct Case {
    std::string hostName, certName, serverName;
  } cases[] = {
      {"relay1", "", "relay1"},
      {"relay1", "relay1.example", "relay1"},  // verified for the cert name, relay1 still sent
      {"", "relay1.example", "relay1.example"},
      {"", "", ""},
  };
  // The certificate name is sent just when the host name is empty; with both empty, ServerName
  // stays empty as well.
  for (const auto& t : cases) {
    vellcfg::DERPNode n = node("1a", 0);
    n.HostName = t.hostName;
    n.CertName = t.certName;
    EXPECT_EQ(c->TLSConfigFor(&n, false, nullptr)->ServerName, t.serverName) << t.hostName << "/" << t.certName;
  }
}

TEST(DerpHTTP, DebugHTTPDialsPort3340WithoutTLS) {
  env e;
  derpserver::Options o;
  o.TLS = false;
  auto s = derpserver::Server::Start(o);
  envknob::Setenv("CV_DEBUG_USE_DERP_HTTP", "1");
  key::NodePrivate k = key::NewNode();
  auto c = newClient(e, *s, k, region({node("1a", 0)}));
  recorder rec;
  // Records the address the client asked for, then connects to the test server's real port,
  // because nothing has to listen on 3340 here.
  c->DialForTest = [&](const Context& ctx, std::string_view nw, std::string_view a) -> Result<net::ConnPtr> {
    rec.note(nw, a);
    return net::Dialer{}.DialContext(ctx, nw, net::JoinHostPort("127.0.0.1", std::to_string(s->Port4())));
  };
  Error err = c->Connect(Background());
  // Cleared right after the connect and before the assertion, which may leave the test early and
  // would otherwise carry the setting into later tests.
  envknob::Setenv("CV_DEBUG_USE_DERP_HTTP", "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec.get(), std::vector<std::string>{"tcp4 127.0.0.1:3340"});
  EXPECT_EQ(s->WaitPeer(k.Public()).Key, k.Public());
}

TEST(DerpHTTPMeta, MetaCertificateRules) {
  auto s0 = derpserver::Server::Start([] {
    derpserver::Options o;
    o.MetaSerial = 0;
    return o;
  }());
  (void)s0;
  EXPECT_EQ(ParseMetaCert({}), std::nullopt);
  EXPECT_EQ(HostMapLookup("a=1,b=2", "b"), "2");
  // Blanks around a whole entry are trimmed, unlike blanks next to the '='. In the lines below, an
  // empty value, an entry without '=' and a key in another case all give the same empty string, so
  // a caller cannot tell an empty entry from a missing one.
  EXPECT_EQ(HostMapLookup(" b=2 ", "b"), "2");
  EXPECT_EQ(HostMapLookup("b=", "b"), "");
  EXPECT_EQ(HostMapLookup("b", "b"), "");
  EXPECT_EQ(HostMapLookup("B=1", "b"), "");
  // An empty address setting leaves the family open without regard to the predicate's answer, and
  // "none" closes it even when the predicate says yes.
  EXPECT_TRUE(ShouldDialProto("", [](const netip::Addr&) { return false; }));
  EXPECT_FALSE(ShouldDialProto("none", [](const netip::Addr&) { return true; }));
}

// A URL client resolves its server's name through DNSCache and dials the first answer with the
// socket policy; the name stays what TLS checks and the upgrade's Host names.
TEST(DerpHTTP, URLClient) {
  struct tc {
    const char* name;
    bool tls;
    bool listening;
    std::string err;  // prefix; empty: connects
  };
  std::vector<tc> cases = {
      {"https", true, true, ""},
      {"plain http", false, true, ""},
      {"refused", true, false, "derphttp.Client.Connect connect to https://relay1:"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    env e;
    derpserver::Options o;
    o.TLS = t.tls;
    auto s = derpserver::Server::Start(o);
    ASSERT_TRUE(s);
    uint16_t port = s->Port4();
    // The port is read first and the server destroyed afterwards, which leaves a port number where
    // nobody answers.
    if (!t.listening) s.reset();
    const std::string url = Sprintf("%s://relay1:%d/derp", t.tls ? "https" : "http", port);
    key::NodePrivate k = key::NewNode();
    auto c = Client::NewClient(k, url, e.log.fn(), e.mon->Get());
    ASSERT_TRUE(c.ok()) << c.err().Message();
    auto dns = std::make_shared<dnscache::Resolver>();
    // The resolver answers for this one name from a fixed result, so the test needs no real DNS.
    dns->SingleHost = "relay1";
    dns->SingleHostStaticResult = {netip::MustParseAddr("127.0.0.1")};
    (*c)->DNSCache = dns;
    if (s) {
      auto cfg = std::make_shared<tls::Config>();
      cfg->RootCAs = s->Roots();
      (*c)->TLSConfig = cfg;
    }
    Error err = (*c)->Connect(Background());
    if (!t.err.empty()) {
      ASSERT_TRUE(err);
      // A prefix is compared because the port that follows in the message is picked at run time;
      // the second check shows that the failure came from the dial of the resolved name.
      EXPECT_THAT(err.Message(), StartsWith(t.err));
      EXPECT_THAT(err.Message(), HasSubstr(": dial of relay1: "));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s->WaitPeer(k.Public()).Host, "relay1:" + std::to_string(port));
    EXPECT_EQ((*c)->ServerPublicKey(), s->PrivateKey().Public());
    EXPECT_THAT((*c)->String(), HasSubstr("url=" + url));
    EXPECT_EQ(e.log.count("derphttp.Client.Connect: connecting to " + url), 1);
  }
}

}  // namespace
}  // namespace hollin::derphttp
