// Two nodes through a relay: this process's Server and a nodehost child (one stack per process),
// with the network-mode coordination server and the relay on threads, all on the private
// namespace's loopback.
#include <cstdio>
#include <optional>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/eventually.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "cvnet/server.h"
#include "client/local/local.h"
#include "ipn/backend.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "ipn/ipnlocal/local.h"
#include "envknob/envknob.h"
#include "internal/core/netutil/dns.h"
#include "internal/harmony/proxy.h"
#include "support/child_process.h"
#include "support/controlserver/control_server.h"
#include "support/derpserver/derpserver.h"
#include "support/meshcontrol/mesh_control.h"
#include "support/netns_tun.h"

namespace hollin::cvnet {
namespace {

constexpr const char* kAuthKey = "hskey-mesh-test";

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream b;
  b << f.rdbuf();
  return b.str();
}

std::string tail(const std::string& s, size_t n = 4000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// The body of an HTTP answer (after the head).
std::string body(const std::string& resp) {
  auto i = resp.find("\r\n\r\n");
  return i == std::string::npos ? std::string() : resp.substr(i + 4);
}

// A digest from outside this code base.
std::string sha256sumOf(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/sha256sum '" + path + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// What a log must show of a relay-only node: its UDP sockets switched off, and every plain
// device-network dial going to this machine's loopback (the namespace has nothing else).
void expectRelayOnlyAndLoopback(const std::string& log, const std::string& who) {
  SCOPED_TRACE(who);
  EXPECT_NE(log.find("disabled udp4 per CV_DEBUG_ALWAYS_USE_DERP"), std::string::npos);
  int dials = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("PLAINDIAL start ");
    if (at == std::string::npos) continue;
    ++dials;
    std::string rest = line.substr(at + 16);
    std::string addr = rest.substr(rest.find(' ') + 1);
    EXPECT_TRUE(addr.rfind("127.0.0.1:", 0) == 0 || addr.rfind("[::1]:", 0) == 0) << line;
  }
  EXPECT_GT(dials, 0) << "no PLAINDIAL line";
}

// curl's standard output, run without the test's environment (no proxy variables).
std::string curl(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("env -i PATH=/usr/bin:/bin /usr/bin/curl -sS --max-time 60 " + args + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// One HTTP/1.0 GET over c; the whole answer.
std::string get(const net::ConnPtr& c, std::string_view path) {
  std::string req = "GET " + std::string(path) + " HTTP/1.0\r\nHost: peer\r\n\r\n";
  if (net::WriteString(*c, req)) return "write failed";
  auto b = net::ReadAll(*c);
  return b.ok() ? *b : "read failed: " + b.err().Message();
}

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
    char tmpl[] = "/tmp/cvnet_mesh.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    SetHostNodeKnobs();
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
    derpserver::Options ro;
    ro.IPv6 = false;
    relay_ = derpserver::Server::Start(ro);
    cs_ = std::make_unique<testsupport::ControlServer>(testsupport::ControlServer::Options{});
    testsupport::MeshControl::Options mo;
    mo.AuthKeys = {kAuthKey};
    mo.RelayPort = relay_->Port4();
    mo.RelayCertName = "sha256-raw:" + relay_->Leaf()->SHA256Hex();
    mc_ = std::make_unique<testsupport::MeshControl>(*cs_, mo);
  }

  void TearDown() override {
    b_.Stop();
    if (HasFailure() && !dir_.empty()) {
      MutexLock l(log_->mu);
      std::cerr << "--- node log\n" << tail(log_->text) << "\n--- peer log\n" << tail(readFile(dir_ + "/b.log")) << "\n";
    }
    if (mc_) mc_->Close();
    if (cs_) cs_->Close();
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts peer B; its IPv4 and IPv6 address once it serves.
  std::pair<std::string, std::string> startPeer() {
    ::mkdir((dir_ + "/b").c_str(), 0700);
    // 20 MiB that B serves as /file.
    {
      std::string data(20 << 20, '\0');
      uint32_t x = 2463534242u;
      for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      std::ofstream(file(), std::ios::binary) << data;
    }
    EXPECT_TRUE(b_.Start({NODEHOST_PATH, "--dir", dir_ + "/b", "--control", "http://" + cs_->Addr(),
                          "--authkey", kAuthKey, "--hostname", "node-b", "--file", file()},
                         dir_ + "/b.log"));
    std::string line;
    bool ready = Eventually(
        [&] {
          std::string log = readFile(dir_ + "/b.log");
          auto i = log.find("NODEHOST READY ");
          if (i == std::string::npos) return false;
          line = log.substr(i + 15, log.find('\n', i) - i - 15);
          return true;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ready) << "peer never served";
    auto sp = line.find(' ');
    if (sp == std::string::npos) return {};
    return {line.substr(0, sp), line.substr(sp + 1)};
  }

  std::string file() const { return dir_ + "/file.bin"; }

  std::shared_ptr<Server> newNode() {
    auto s = std::make_shared<Server>();
    s->Dir = dir_ + "/a";
    s->ControlURL = "http://" + cs_->Addr();
    s->AuthKey = kAuthKey;
    s->Hostname = "node-a";
    s->UserLogf = hollin::Logf();
    s->Logf = hollin::Logf([log = log_](std::string_view f, std::span<const FmtArg> a) {
      std::string line = VSprintf(f, a);
      MutexLock l(log->mu);
      log->text += line;
      if (line.empty() || line.back() != '\n') log->text += '\n';
    });
    return s;
  }

  struct logBuf {
    Mutex mu;
    std::string text;
  };
  std::shared_ptr<logBuf> log_ = std::make_shared<logBuf>();
  std::string dir_;
  std::unique_ptr<derpserver::Server> relay_;
  std::unique_ptr<testsupport::ControlServer> cs_;
  std::unique_ptr<testsupport::MeshControl> mc_;
  testsupport::ChildProcess b_;
};

// Up returns on Running with the map's addresses, and a Dial reaches the peer's listener through
// the relay, by address and by name.
TEST_F(Mesh, UpAndDialPeer) {
  auto [b4, b6] = startPeer();
  ASSERT_EQ(b4.rfind("100.64.0.", 0), 0u) << b4;
  auto a = newNode();
  // The whole test's budget: 40 MiB cross the relay.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(180));
  auto st = a->Up(ctx);
  ASSERT_TRUE(st.ok()) << st.err().Message();
  EXPECT_EQ(a->Backend()->State(), ipn::State::Running);
  auto [v4, v6] = a->CorvaneIPs();
  EXPECT_EQ(v4.String().rfind("100.64.0.", 0), 0u);
  EXPECT_EQ(v6.String().rfind("fd7a:115c:a1e0::", 0), 0u);
  // Serving state is cleared by the first Up only: a configuration set afterwards survives.
  {
    ipn::ServeConfig sc;
    auto h = std::make_shared<ipn::TCPPortHandler>();
    h->TCPForward = "127.0.0.1:1";
    sc.TCP[9999] = h;
    auto lc = a->LocalAPIClient();
    ASSERT_TRUE(lc.ok());
    ASSERT_FALSE((*lc)->SetServeConfig(ctx, &sc));
  }
  auto again = a->Up(ctx);
  EXPECT_TRUE(again.ok());
  {
    auto sc = a->Backend()->ServeConfig();
    ASSERT_TRUE(sc.Valid());
    EXPECT_EQ(sc.Deref().TCP.count(9999), 1u);
  }
  // Nothing listens on this port of our own address: the stream is refused.
  EXPECT_FALSE(a->Dial(ctx, "tcp", v4.String() + ":9").ok());

  for (const std::string& addr : {b4 + ":8080", std::string("node-b.hollin.test:8080")}) {
    SCOPED_TRACE(addr);
    auto c = a->Dial(ctx, "tcp", addr);
    ASSERT_TRUE(c.ok()) << c.err().Message();
    std::string resp = get(*c, "/hello");
    EXPECT_NE(resp.find("200"), std::string::npos) << resp;
    EXPECT_NE(resp.find("hello from node-b"), std::string::npos) << resp;
    (void)(*c)->Close();
  }
  // By B's IPv6 address the peer sees A's IPv6 address.
  {
    auto c = a->Dial(ctx, "tcp", "[" + b6 + "]:8080");
    ASSERT_TRUE(c.ok()) << c.err().Message();
    std::string resp = get(*c, "/whoami");
    EXPECT_NE(resp.find("[" + v6.String() + "]:"), std::string::npos) << resp;
  }
  // 20 MiB each way through the relay, byte for byte.
  {
    const std::string want = readFile(file());
    auto c = a->Dial(ctx, "tcp", "node-b.hollin.test:8080");
    ASSERT_TRUE(c.ok()) << c.err().Message();
    std::string got = body(get(*c, "/file"));
    (void)(*c)->Close();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the file arrived changed";

    auto u = a->Dial(ctx, "tcp", b4 + ":8080");
    ASSERT_TRUE(u.ok()) << u.err().Message();
    std::string req = "POST /sha256 HTTP/1.0\r\nHost: peer\r\nContent-Length: " +
                      std::to_string(want.size()) + "\r\n\r\n";
    ASSERT_FALSE(net::WriteString(**u, req));
    ASSERT_FALSE(net::WriteString(**u, want));
    auto resp = net::ReadAll(**u);
    (void)(*u)->Close();
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    const std::string sum = sha256sumOf(file());
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_EQ(body(*resp), sum + "\n");
  }
  // The host's proxy over this node: B by name, plain and tunnelled, and by IPv6 address; the
  // node itself and a closed port of B get exactly the 502.
  {
    auto plog = std::make_shared<logBuf>();
    harmony::ProxyOptions po;
    po.logf = hollin::Logf([plog](std::string_view f, std::span<const FmtArg> args) {
      MutexLock l(plog->mu);
      plog->text += VSprintf(f, args) + "\n";
    });
    Signal ready;
    ready.Close();
    auto p = harmony::listenProxy(
        "127.0.0.1:0", a, ready,
        std::make_shared<const harmony::HostMap>(harmony::parseHostMap("alias.test=100.100.100.100")), po);
    ASSERT_TRUE(p.ok()) << p.err().Message();
    // The bridge's own lookup of B's name, through the node's DNS service.
    {
      auto ip = harmony::netstackLookup(*a, "node-b.hollin.test", netutil::TypeA, ctx);
      ASSERT_TRUE(ip.ok()) << ip.err().Message();
      EXPECT_EQ(ip->String(), b4);
    }
    const std::string px = "-x http://" + (*p)->Addr()->String() + " ";
    EXPECT_EQ(curl(px + "http://node-b.hollin.test:8080/hello"), "hello from node-b\n");
    EXPECT_EQ(curl(px + "-p http://node-b.hollin.test:8080/hello"), "hello from node-b\n");
    EXPECT_EQ(curl(px + "'http://[" + b6 + "]:8080/whoami'").rfind("[" + v6.String() + "]:", 0), 0u);
    for (const std::string& target :
         {b4 + ":9", std::string("100.100.100.100:80"), std::string("100.100.100.100:53"),
          std::string("100.100.100.100:5252"), std::string("[fd7a:115c:a1e0::53]:80"),
          std::string("[::ffff:100.100.100.100]:80"), std::string("alias.test:80"), v4.String() + ":8080",
          "[" + v6.String() + "]:22"}) {
      SCOPED_TRACE(target);
      auto c = net::Dial("tcp", (*p)->Addr()->String());
      ASSERT_TRUE(c.ok());
      ASSERT_FALSE(net::WriteString(**c, "CONNECT " + target + " HTTP/1.1\r\n\r\n"));
      auto all = net::ReadAll(**c);
      (void)(*c)->Close();
      EXPECT_EQ(all.ok() ? *all : all.err().Message(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    }
    (void)(*p)->Close();
    MutexLock l(plog->mu);
    EXPECT_NE(plog->text.find("PROXYREQ begin GET node-b.hollin.test:8080 -> " + b4 + ":8080"),
              std::string::npos)
        << plog->text;
    EXPECT_EQ(plog->text.find("QuillDNS 失败"), std::string::npos) << plog->text;
    MutexLock al(log_->mu);
    EXPECT_EQ(log_->text.find("webClientGetOrInit: initializing web ui"), std::string::npos);
  }
  // Both nodes ran relay-only and dialed nothing off this machine: the proxy's DNS queries went
  // into the stack, not out as plain dials.
  {
    std::string alog;
    {
      MutexLock l(log_->mu);
      alog = log_->text;
    }
    expectRelayOnlyAndLoopback(alog, "node A");
    expectRelayOnlyAndLoopback(readFile(dir_ + "/b.log"), "node B");
  }
  // A stopped node refuses to dial.
  {
    ipn::MaskedPrefs mp;
    mp.Prefs.WantRunning = false;
    mp.WantRunningSet = true;
    ASSERT_TRUE(a->Backend()->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
    ASSERT_TRUE(Eventually([&] { return a->Backend()->State() == ipn::State::Stopped; }));
    auto c = a->Dial(ctx, "tcp", b4 + ":8080");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.err().Message(), "cvnet: backend in state Stopped");
  }
  cancel();
  // The server saw this node's public log ID.
  auto ids = mc_->BackendLogIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), a->PublicLogID().String()), ids.end());
  EXPECT_FALSE(a->Close());
}

// Inbound flows to the node's own addresses (here the node's own dials, which enter its stack)
// find their listener in order: the exact address before the empty host, and for each the family
// network before the plain one. A connection no one accepts is closed after 1 s.
TEST_F(Mesh, ListenerLookup) {
  auto a = newNode();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  auto st = a->Up(ctx);
  ASSERT_TRUE(st.ok()) << st.err().Message();
  auto [v4, v6] = a->CorvaneIPs();
  const std::string a4 = v4.String(), a6 = "[" + v6.String() + "]";
  struct Case {
    std::vector<std::pair<std::string, std::string>> listens;
    std::string dial;
    size_t want;  // which listener takes it
  };
  std::vector<Case> cases = {
      {{{"tcp", ":9001"}, {"tcp", a4 + ":9001"}}, a4 + ":9001", 1},
      {{{"tcp", a6 + ":9002"}, {"tcp6", a6 + ":9002"}}, a6 + ":9002", 1},
      {{{"tcp", ":9003"}, {"tcp4", ":9003"}}, a4 + ":9003", 1},
      {{{"tcp6", ":9004"}, {"tcp", a4 + ":9004"}}, a4 + ":9004", 1},
      {{{"tcp4", a4 + ":9005"}, {"tcp6", ":9005"}}, a6 + ":9005", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dial);
    auto took = std::make_shared<Chan<size_t>>(Chan<size_t>::Unbounded());
    std::vector<net::ListenerPtr> lns;
    WaitGroup wg;
    for (size_t i = 0; i < c.listens.size(); ++i) {
      auto ln = a->Listen(c.listens[i].first, c.listens[i].second);
      ASSERT_TRUE(ln.ok()) << ln.err().Message();
      lns.push_back(*ln);
      wg.Go("accept", [l = *ln, took, i] {
        while (auto conn = l->Accept()) {
          took->Send(i);
          (void)(*conn)->Close();
        }
      });
    }
    auto conn = a->Dial(ctx, "tcp", c.dial);
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    std::optional<size_t> got;
    Select({OnRecv(*took, [&](std::optional<size_t> v) { got = v; }),
            OnTimeout(std::chrono::seconds(10))});
    EXPECT_EQ(got, std::optional<size_t>(c.want));
    (void)(*conn)->Close();
    for (auto& l : lns) (void)l->Close();
    wg.Wait();
  }
  // UDP to an own address: a listener takes the flow; with none the flow is dropped, never handed
  // to the host (where a socket on the same loopback port waits for it).
  {
    auto ln = a->Listen("udp", ":9020");
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    auto got = std::make_shared<Chan<std::string>>(Chan<std::string>::Unbounded());
    WaitGroup wg;
    wg.Go("accept", [l = *ln, got] {
      while (auto conn = l->Accept()) {
        uint8_t b[64];
        auto n = (*conn)->Read(b);
        got->Send(n.ok() ? std::string(reinterpret_cast<char*>(b), *n) : n.err().Message());
        (void)(*conn)->Close();
      }
    });
    auto host = net::ListenUDP("udp4", netip::MustParseAddrPort("127.0.0.1:9021"));
    ASSERT_TRUE(host.ok()) << host.err().Message();
    auto stray = a->Dial(ctx, "udp", a4 + ":9021");
    ASSERT_TRUE(stray.ok()) << stray.err().Message();
    ASSERT_FALSE(net::WriteString(**stray, "stray"));
    auto conn = a->Dial(ctx, "udp", a4 + ":9020");
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    ASSERT_FALSE(net::WriteString(**conn, "ping"));
    std::optional<std::string> v;
    Select({OnRecv(*got, [&](std::optional<std::string> s) { v = s; }),
            OnTimeout(std::chrono::seconds(10))});
    EXPECT_EQ(v, std::optional<std::string>("ping"));
    (void)(*host)->SetReadDeadline(Now());
    uint8_t b[64];
    auto r = (*host)->ReadFrom(b);
    EXPECT_FALSE(r.ok()) << "the unclaimed datagram reached the host";
    (void)(*conn)->Close();
    (void)(*stray)->Close();
    (void)(*host)->Close();
    (void)(*ln)->Close();
    wg.Wait();
  }
  // Public ingress looks listeners up with the ingress flag set: a plain listener on the port never
  // takes an ingress connection, which goes on to the serve configuration (here without a
  // handler for the port).
  {
    auto ln = a->Listen("tcp", ":9030");
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    ipn::ServeConfig sc;
    sc.AllowIngrail["node-a.hollin.test:9030"] = true;
    ASSERT_FALSE(a->Backend()->SetServeConfig(&sc, ""));
    auto asked = std::make_shared<std::atomic<bool>>(false);
    auto reset = std::make_shared<std::atomic<bool>>(false);
    a->Backend()->HandleIngressTCPConn(
        vellcfg::NodeView(), "node-a.hollin.test:9030", netip::MustParseAddrPort("192.0.2.7:4000"),
        [asked] {
          asked->store(true);
          return std::pair<net::ConnPtr, bool>(nullptr, false);
        },
        [reset] { reset->store(true); });
    EXPECT_FALSE(asked->load());
    EXPECT_TRUE(reset->load());
    {
      MutexLock l(log_->mu);
      EXPECT_NE(log_->text.find("handleIngress: [unexpected] no matching ingress serve handler for "
                                "192.0.2.7:4000 to port 9030"),
                std::string::npos);
    }
    ASSERT_FALSE(a->Backend()->SetServeConfig(nullptr, ""));
    (void)(*ln)->Close();
  }
  // Nobody accepts: the connection is closed once its second has passed.
  {
    auto ln = a->Listen("tcp", ":9010");
    ASSERT_TRUE(ln.ok());
    auto t0 = std::chrono::steady_clock::now();
    auto conn = a->Dial(ctx, "tcp", a4 + ":9010");
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    (void)(*conn)->SetReadDeadline(Now().Add(std::chrono::seconds(10)));
    uint8_t b;
    auto r = (*conn)->Read({&b, 1});
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_FALSE(IsTimeout(r.err())) << r.err().Message();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    (void)(*conn)->Close();
    (void)(*ln)->Close();
  }
  cancel();
  EXPECT_FALSE(a->Close());
}

// Without a key the node prints the login URL every 5 seconds until the URL is approved; then Up
// returns, the loop says it is done and prints nothing more.
TEST_F(Mesh, LoginByURL) {
  struct lines {
    Mutex mu;
    std::vector<std::string> all;
    int urls(std::string* last = nullptr) {
      MutexLock l(mu);
      int n = 0;
      for (const auto& s : all) {
        if (s.rfind("To start this cvnet server, restart with CV_AUTHKEY set, or go to: ", 0) != 0) continue;
        ++n;
        if (last) *last = s.substr(s.rfind(' ') + 1);
      }
      return n;
    }
  };
  auto got = std::make_shared<lines>();
  auto fc = std::make_shared<FakeClock>();
  auto a = newNode();
  a->AuthKey.clear();
  a->Clock = fc.get();
  a->UserLogf = hollin::Logf([got](std::string_view f, std::span<const FmtArg> args) {
    MutexLock l(got->mu);
    got->all.push_back(VSprintf(f, args));
  });
  auto up = std::make_shared<Result<ipnstate::Status>>(NewError("not returned"));
  Signal upDone;
  WaitGroup wg;
  struct closer {
    std::shared_ptr<Server> s;
    WaitGroup& wg;
    ~closer() {
      (void)s->Close();
      wg.Wait();
    }
  } closeAtEnd{a, wg};
  wg.Go("up", [a, up, upDone]() mutable {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    *up = a->Up(ctx);
    cancel();
    upDone.Close();
  });
  // The URL arrives without a state change: it shows at one of the loop's 5 s ticks, and again at
  // later ones. Other timers share the fake clock, so time moves in small steps.
  std::string url;
  auto advanceUntil = [&](int n) {
    return Eventually(
        [&] {
          if (got->urls(&url) >= n) return true;
          fc->Advance(std::chrono::milliseconds(500));
          return false;
        },
        std::chrono::seconds(20));
  };
  ASSERT_TRUE(advanceUntil(1)) << [&] {
    MutexLock l(got->mu);
    std::string all;
    for (const auto& x : got->all) all += x + "\n";
    return all;
  }();
  EXPECT_EQ(url.rfind("http://" + cs_->Addr() + "/a/", 0), 0u) << url;
  ASSERT_TRUE(advanceUntil(got->urls() + 1));
  EXPECT_FALSE(upDone.Closed());

  http::Client hc;
  auto resp = hc.Get(url);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ((*resp)->StatusCode, 200);
  ASSERT_TRUE(upDone.WaitFor(std::chrono::seconds(30)));
  wg.Wait();
  ASSERT_TRUE(up->ok()) << up->err().Message();
  EXPECT_EQ(a->Backend()->State(), ipn::State::Running);
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(got->mu);
    for (const auto& s : got->all) {
      if (s == "AuthLoop: state is Starting; done" || s == "AuthLoop: state is Running; done") return true;
    }
    return false;
  }));
  int after = got->urls();
  fc->Advance(std::chrono::seconds(10));
  EXPECT_EQ(got->urls(), after);
}

}  // namespace
}  // namespace hollin::cvnet
