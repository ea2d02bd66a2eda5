/*
 * Runs Dialer against listeners on loopback and checks which port, address or proxy it uses, when
 * it does so and what error it reports. ControlServer answers upgrades, with TLS or a chosen fault
 * where asked, while silentServer keeps an attempt pending. Tests that depend on timing run Dial
 * in a task and advance a FakeClock only after the expected timer is armed. A port set to "none"
 * takes that attempt out of the race.
 */
#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto/chacha20poly1305.h"
#include "base/net/io.h"
#include "base/strconv.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "base/eventually.h"
#include "control/controlhttp/controlhttp.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "support/controlserver/control_server.h"

namespace hollin::controlhttp {
namespace {

using testsupport::ControlServer;

// Collects log lines for counting. The logger captures this object, so it must outlive the dialer
// that uses it; the mutex lets dial tasks log while the test counts.
struct logLines {
  hollin::Logf logf() {
    return LineLogf([this](std::string_view l) {
      MutexLock lk(mu);
      lines.emplace_back(l);
    });
  }
  // Counts lines that contain the text, so a line holding it twice still adds one.
  int count(std::string_view sub) {
    MutexLock lk(mu);
    int n = 0;
    for (auto& s : lines) n += s.find(sub) != std::string::npos;
    return n;
  }
  Mutex mu;
  std::vector<std::string> lines;
};

// Accepts connections and never answers: an attempt against it waits until its context ends.
class silentServer {
 public:
  // Port 0 in the default address lets the system choose a free port. A caller can pass a full
  // address when it needs a particular IP and port.
  explicit silentServer(std::string addr = "127.0.0.1:0") {
    ln_ = *net::Listen("tcp", addr);
    wg_.Go("silent", [this] {
      for (;;) {
        auto c = ln_->Accept();
        // Accept fails once the destructor closes the listener, and that is the only way out of
        // this loop.
        if (!c.ok()) return;
        accepted++;
        MutexLock l(mu_);
        // Keeping the connection holds it open; letting go of it here could end the attempt that
        // is supposed to hang.
        conns_.push_back(*c);
      }
    });
  }
  ~silentServer() {
    (void)ln_->Close();
    // The listener is closed first, as the accept task would otherwise never return. After the
    // wait nothing can add to conns_ while its entries are being closed.
    wg_.Wait();
    MutexLock l(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  std::string Port() const {
    std::string a = ln_->Addr()->String();
    return a.substr(a.rfind(':') + 1);
  }
  // Raised by the accept task and polled by tests from their own thread, hence atomic.
  std::atomic<int> accepted{0};

 private:
  net::ListenerPtr ln_;
  WaitGroup wg_;
  Mutex mu_;
  std::vector<net::ConnPtr> conns_;
};

// Binds a free port, notes its number and releases it. A dial to it is refused at once, provided
// nothing else takes the port in the meantime.
std::string closedPort() {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::string a = ln->Addr()->String();
  (void)ln->Close();
  return a.substr(a.rfind(':') + 1);
}

// Ignores the reports made to it and only answers whether a noise dial was recent, as the test
// sets it.
struct fakeHealth final : HealthTracker {
  void SetTLSConnectionError(std::string_view, Error) override {}
  void SetMITMDetected(std::optional<std::string>) override {}
  bool LastNoiseDialWasRecent() override { return recent; }
  bool recent = false;
};

// A test with a plain and a TLS server passes the first one's private key here, because a Dialer
// holds a single ControlKey that must match both.
ControlServer::Options withTLS(const key::MachinePrivate& k = {}) {
  ControlServer::Options o;
  o.Key = k;
  o.TLS = true;
  return o;
}

ControlServer::Options at(std::string addr) {
  ControlServer::Options o;
  o.Addr = std::move(addr);
  return o;
}

// Sets identity and address but no ports. Tests that go through Dial choose those themselves,
// since the ports decide which attempts take part.
void fill(Dialer& d, const ControlServer& s) {
  d.Hostname = "127.0.0.1";
  d.MachineKey = key::NewMachine();
  d.ControlKey = s.PublicKey();
  d.ProtocolVersion = 148;
}

TEST(ControlHTTP, PlainUpgradeCarriesTheInitiation) {
  ControlServer s({});
  Dialer d;
  fill(d, s);
  d.HTTPPort = s.Port();
  d.HTTPSPort = "none";
  auto c = d.Dial(Background());
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // The peer key comes from the finished handshake, so this ties the connection to the server the
  // dialer was told to expect.
  EXPECT_EQ((*c)->Noise()->Peer(), s.PublicKey());
  auto reqs = s.UpgradeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Get("Upgrade"), "corvane-control-protocol");
  EXPECT_EQ(reqs[0].Get("Connection"), "upgrade");
  std::string hs = reqs[0].Get("X-Corvane-Handshake");
  EXPECT_EQ(hs.size(), 136u);
  EXPECT_EQ(hs.back(), '=');
  (void)(*c)->Close();
}

TEST(ControlHTTP, UpgradeFaults) {
  ControlServer s({});
  struct tc {
    ControlServer::Fault fault;
    std::string want;
  };
  const tc cases[] = {
      {ControlServer::Fault::status200, "unexpected HTTP response: 200 OK"},
      {ControlServer::Fault::status403, "unexpected HTTP response: 403 Forbidden"},
      {ControlServer::Fault::wrongUpgrade, "server switched to unexpected protocol \"websocket\""},
      {ControlServer::Fault::noiseError, "server error: \"test refusal\""},
      {ControlServer::Fault::wrongLength, "wrong length 47 received for handshake response"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.want);
    s.fault = c.fault;
    Dialer d;
    fill(d, s);
    http::URL u = *http::URL::Parse("http://127.0.0.1:" + s.Port() + "/cv2021");
    // dialURL makes one attempt at one URL. Going through Dial would wrap the message in its
    // summary of both ports, as the next test shows.
    auto r = d.dialURL(Background(), u, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), c.want);
  }
}

TEST(ControlHTTP, BothPortsFailing) {
  ControlServer s({});
  s.fault = ControlServer::Fault::status403;
  // With the same key and the same fault on both servers, the summary must name one cause for each
  // port.
  ControlServer tlsSrv(withTLS(s.PrivateKey()));
  tlsSrv.fault = ControlServer::Fault::status403;
  Dialer d;
  fill(d, s);
  d.HTTPPort = s.Port();
  d.HTTPSPort = tlsSrv.Port();
  auto r = d.Dial(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(),
            "all connection attempts failed (HTTP: unexpected HTTP response: 403 Forbidden, HTTPS: "
            "unexpected HTTP response: 403 Forbidden)");
  // An empty Dialer stops at the hostname check, before it needs ports or keys.
  EXPECT_EQ(Dialer{}.Dial(Background()).err().Message(), "required Dialer.Hostname empty");
}

TEST(ControlHTTP, UnverifiableCertificateOnTheTLSPortIsOnlyLogged) {
  ControlServer tlsSrv(withTLS());
  logLines logs;
  FakeClock clock;  // never advanced: the TLS attempt must start without its timer
  Dialer d;
  fill(d, tlsSrv);
  d.HTTPPort = closedPort();  // refused at once, so TLS starts without waiting
  d.HTTPSPort = tlsSrv.Port();
  d.Logf = logs.logf();
  d.Clock = &clock;
  auto c = d.Dial(Background());
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // The failed certificate check leaves exactly one warning, and the dial above still succeeded.
  EXPECT_EQ(logs.count("warning: TLS cert verificication for \"127.0.0.1\" failed: "), 1);
  // The channel works: the server can talk HTTP/2 over it (its settings frame arrives).
  std::array<uint8_t, 9> frame;
  // An HTTP/2 frame header is nine bytes long: three for the length, then the type, which is
  // therefore frame[3].
  ASSERT_TRUE(net::ReadFull(**c, frame).ok());
  EXPECT_EQ(frame[3], 0x4);  // SETTINGS
  (void)(*c)->Close();
}

// The proxy the node's discovery names for this test alone (empty: none).
Mutex proxyMu;
// The hook set below is not removed when the test ends. It reads this string on each call, so
// clearing the string is what puts later dials back to no proxy. The hook can run on a dial task,
// hence the lock.
std::string discoveredProxy HOLLIN_GUARDED_BY(proxyMu);

// The upgrade request goes through the node's proxy discovery, with the CONNECT credentials it
// adds, not through the raw environment (which names no proxy here).
TEST(ControlHTTP, UpgradeTakesTheNodeProxyWithItsCredentials) {
  feature::HookProxyFromEnvironment.Set([](const http::Request&) -> Result<std::optional<http::URL>> {
    MutexLock l(proxyMu);
    // A successful result with an empty optional means a direct connection; an unparsable proxy
    // address is returned as an error instead.
    if (discoveredProxy.empty()) return std::optional<http::URL>();
    auto u = http::URL::Parse(discoveredProxy);
    if (!u.ok()) return u.err();
    return std::optional<http::URL>(*u);
  });
  feature::HookProxySetTransportGetProxyConnectHeader.Set([](http::Transport& tr) {
    tr.GetProxyConnectHeader = [](const Context&, const http::URL&, std::string_view) -> Result<http::Header> {
      http::Header h;
      h.Set("Proxy-Authorization", "Basic dXNlcjpwYXNz");
      return h;
    };
  });
  // A proxy that records the one request head it is sent, then hangs up.
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  Chan<std::string> heads = Chan<std::string>::Unbounded();
  WaitGroup wg;
  wg.Go("recorder", [ln, heads] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    std::string head;
    uint8_t b;
    // Reads byte by byte up to the blank line that ends the head, or 8192 bytes. The size test
    // guards the subtraction: with fewer than four bytes, size() - 4 would wrap around.
    while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      if (!net::ReadFull(**c, {&b, 1}).ok()) break;
      head.push_back(char(b));
    }
    heads.Send(head);
    (void)(*c)->Close();
  });
  {
    MutexLock l(proxyMu);
    discoveredProxy = "http://" + ln->Addr()->String();
  }
  ControlServer tlsSrv(withTLS());
  Dialer d;
  fill(d, tlsSrv);
  d.HTTPPort = "none";
  d.HTTPSPort = tlsSrv.Port();
  // The dial is bound to fail, since the proxy hangs up without answering. What matters is the
  // request it recorded.
  EXPECT_FALSE(d.Dial(Background()).ok());
  {
    MutexLock l(proxyMu);
    discoveredProxy.clear();
  }
  (void)ln->Close();
  // Closing the listener frees the recorder if nobody connected. Once it has finished, a recorded
  // head is already in the channel, so TryRecv need not wait.
  wg.Wait();
  auto head = heads.TryRecv();
  ASSERT_TRUE(head.has_value()) << "the proxy was not asked";
  // rfind with position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(head->rfind("CONNECT 127.0.0.1:" + tlsSrv.Port() + " HTTP/1.1\r\n", 0), 0u) << *head;
  EXPECT_NE(head->find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << *head;
  // An upgrade seen here would mean the dialer had gone round the proxy.
  EXPECT_TRUE(tlsSrv.UpgradeRequests().empty());
}

TEST(ControlHTTP, TLSWaitsForTheFallbackDelayOnTheClock) {
  FakeClock clock;
  silentServer plain;
  ControlServer tlsSrv(withTLS());
  Dialer d;
  fill(d, tlsSrv);
  d.HTTPPort = plain.Port();
  d.HTTPSPort = tlsSrv.Port();
  d.Clock = &clock;
  // Holds a placeholder until the dial task assigns it. The test reads it only after waiting for
  // the task.
  Result<ClientConnPtr> r = Error(NewError("pending"));
  Signal done;
  WaitGroup wg;
  Time start = clock.Now();
  wg.Go("dial", [&] {
    r = d.Dial(Background());
    done.Close();
  });
  // Both conditions are needed before the clock moves: the plain attempt is under way and the TLS
  // timer is armed. If the clock advanced first, the timer would be set 500 ms past the new time
  // and the dial would never finish.
  ASSERT_TRUE(Eventually([&] { return plain.accepted.load() == 1 && clock.NextTimer().has_value(); }));
  EXPECT_EQ(*clock.NextTimer(), start.Add(std::chrono::milliseconds(500)));
  EXPECT_TRUE(tlsSrv.UpgradeRequests().empty());
  clock.Advance(std::chrono::milliseconds(500));
  done.Wait();
  wg.Wait();
  // TLS wins while the plain attempt is still hanging, so the dial does not wait for the loser.
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(tlsSrv.UpgradeRequests().size(), 1u);
  (void)(*r)->Close();
}

TEST(ControlHTTP, RecentDialForcesTLSAndLogsOnce) {
  FakeClock clock;
  ControlServer plain({});
  ControlServer tlsSrv(withTLS(plain.PrivateKey()));
  fakeHealth health;
  health.recent = true;
  logLines logs;
  Dialer d;
  fill(d, plain);
  d.HTTPPort = plain.Port();
  d.HTTPSPort = tlsSrv.Port();
  d.HealthTracker = &health;
  d.Logf = logs.logf();
  d.Clock = &clock;
  auto c = d.Dial(Background());  // no clock advance: the TLS timer is armed at 0
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // The plain server works and shares the key, so an empty list here means it was passed over, not
  // that it failed.
  EXPECT_TRUE(plain.UpgradeRequests().empty());
  EXPECT_EQ(tlsSrv.UpgradeRequests().size(), 1u);
  EXPECT_EQ(logs.count("controlhttp: forcing port 443 dial due to recent noise dial"), 1);
  (void)(*c)->Close();
}

TEST(ControlHTTP, DialPlanCandidateStartsLateIsAbandonedThenDNS) {
  FakeClock clock;
  ControlServer s({});
  // The dialer uses one HTTPPort for each address, so the hanging candidate needs the same port
  // number on another loopback IP.
  silentServer hang("127.0.0.2:" + s.Port());
  logLines logs;
  Dialer d;
  fill(d, s);
  d.Hostname = "control.test";
  d.HTTPPort = s.Port();
  d.HTTPSPort = "none";
  d.Clock = &clock;
  d.Logf = logs.logf();
  d.DNSCache = std::make_shared<dnscache::Resolver>();
  d.DNSCache->SingleHost = "control.test";
  d.DNSCache->SingleHostStaticResult = {*netip::ParseAddr("127.0.0.1")};
  vellcfg::ControlIPCandidate cand;
  cand.IP = *netip::ParseAddr("127.0.0.2");
  cand.DialStartDelaySec = 2;
  cand.DialTimeoutSec = 3;
  d.DialPlan = vellcfg::ControlDialPlan{std::vector<vellcfg::ControlIPCandidate>{cand}};

  Time start = clock.Now();
  Result<ClientConnPtr> r = Error(NewError("pending"));
  Signal done;
  WaitGroup wg;
  wg.Go("dial", [&] {
    r = d.Dial(Background());
    done.Close();
  });
  ASSERT_TRUE(Eventually([&] { return clock.NextTimer() == std::optional<Time>(start.Add(std::chrono::seconds(2))); }));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return hang.accepted.load() == 1; }));
  // The timeout counts from the candidate's own start: 2 seconds of delay plus 3 of dialing ends
  // at 5. Waiting for the timer keeps the next advance from running ahead of it.
  ASSERT_TRUE(Eventually([&] { return clock.NextTimer() == std::optional<Time>(start.Add(std::chrono::seconds(5))); }));
  EXPECT_EQ(logs.count("[v2] controlhttp: waited 2.00 seconds, dialing \"control.test\" @ 127.0.0.2"), 1);
  // Reaching 5 seconds ends the only candidate, and the dialer then goes on to the address from
  // DNS.
  clock.Advance(std::chrono::seconds(3));
  done.Wait();
  wg.Wait();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(logs.count("controlhttp: failed dialing using DialPlan, falling back to DNS; errs="), 1);
  EXPECT_EQ(s.UpgradeRequests().size(), 1u);
  (void)(*r)->Close();
}

TEST(ControlHTTP, IPv6LiteralIsBracketed) {
  ControlServer s(at("[::1]:0"));
  Dialer d;
  fill(d, s);
  // Given without brackets on purpose: joined to a port as it stands, the last colon could not be
  // told from those of the address.
  d.Hostname = "::1";
  d.HTTPPort = s.Port();
  d.HTTPSPort = "none";
  auto c = d.Dial(Background());
  ASSERT_TRUE(c.ok()) << c.err().Message();
  (void)(*c)->Close();
}

TEST(ControlHTTP, ContextEndsThePortRace) {
  silentServer plain;
  ControlServer s({});
  Dialer d;
  fill(d, s);
  d.HTTPPort = plain.Port();
  d.HTTPSPort = "none";
  auto ctx = WithCancel(Background());
  Result<ClientConnPtr> r = Error(NewError("pending"));
  WaitGroup wg;
  wg.Go("dial", [&] { r = d.Dial(ctx.ctx); });
  // Cancelling only after the connection is accepted makes sure that a pending attempt is
  // interrupted, not a dial that has yet to start.
  ASSERT_TRUE(Eventually([&] { return plain.accepted.load() == 1; }));
  ctx.cancel();
  wg.Wait();
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared; the rest is the context's own error text.
  EXPECT_THAT(r.err().Message(), testing::StartsWith("connection attempts aborted by context: "));
}

}  // namespace
}  // namespace hollin::controlhttp

namespace hollin::controlhttp {
namespace {

TEST(ControlServerFixture, KeyEndpointAndTamperedRecord) {
  ControlServer s({});
  http::Client hc;
  auto resp = hc.Get("http://127.0.0.1:" + s.Port() + "/key?v=148");
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  std::string body = *net::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  EXPECT_THAT(body, testing::HasSubstr("\"publicKey\":\"" + s.PublicKey().String() + "\""));
  // Switches the same endpoint from JSON to the bare key in hex.
  s.bareKey = true;
  resp = hc.Get("http://127.0.0.1:" + s.Port() + "/key?v=148");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*net::ReadAll(*(*resp)->Body), HexEncode(s.PublicKey().UntypedBytes()));
  (void)(*resp)->Body->Close();

  // The first record after the handshake fails authentication; the channel's reads then stay dead.
  s.fault = ControlServer::Fault::tamperedRecord;
  Dialer d;
  fill(d, s);
  d.HTTPPort = s.Port();
  d.HTTPSPort = "none";
  // The dial still succeeds because the fault lies after the handshake; it shows at the first
  // read.
  auto c = d.Dial(Background());
  ASSERT_TRUE(c.ok()) << c.err().Message();
  std::array<uint8_t, 16> b;
  EXPECT_TRUE(Is((*c)->Read(b).err(), crypto::ErrOpen()));
  // The second read reports a closed channel and not another decryption error, so reading does not
  // resume after a bad record.
  EXPECT_TRUE(Is((*c)->Read(b).err(), net::ErrClosed()));
  (void)(*c)->Close();
}

}  // namespace
}  // namespace hollin::controlhttp
