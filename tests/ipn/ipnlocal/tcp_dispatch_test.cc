// Inbound TCP dispatch, the information page and the peer API, driven over in-memory pipes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <thread>

#include "base/io/io.h"
#include "base/task.h"
#include "health/health.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/registrations.h"
#include "ipn/ipnlocal/tcp_dispatch.h"
#include "net/dns/resolver/resolver.h"
#include "net/memnet/memnet.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/dnsupstream.h"
#include "support/dnsupstream/testdialer.h"
#include "fixture.h"

namespace hollin::ipnlocal {
namespace {

using ipnlocaltest::newTestBackend;
using netip::MustParseAddr;
using netip::MustParseAddrPort;
using TA = LocalBackendTestAccess;

// Writes req on one end, serves the other with serve, and returns everything the server sent.
std::string roundTrip(const std::function<void(net::ConnPtr)>& serve, const std::string& req) {
  auto pair = memnet::NewConn("t", 1 << 20);
  std::string out;
  auto client = pair.first;
  std::thread t([&] { serve(pair.second); });
  // A handler that refuses the connection may close it before the request is written; what it
  // sent back is what the callers check.
  (void)client->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  auto all = io::ReadAll(*client);
  if (all.ok()) out = *all;
  (void)client->Close();
  t.join();
  return out;
}

std::string get(std::string_view path, std::string_view host, std::string extra = "",
                std::string_view method = "GET") {
  return Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s\r\n", method, path, host,
                 extra);
}

std::string body(const std::string& resp) {
  auto i = resp.find("\r\n\r\n");
  return i == std::string::npos ? std::string() : resp.substr(i + 4);
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    b = t->b.get();
  }
  void setMap(std::shared_ptr<netmap::NetworkMap> nm) { b->currentNode()->SetNetMap(nm); }
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  LocalBackend* b = nullptr;
};

TEST_F(DispatchTest, InformationPage) {
  setMap(testing::Map({}, testing::Node(1, "self.example.net.", {"100.64.0.1"})));
  auto serve = [&](net::ConnPtr c) { (void)b->HandleQuad100Port80Conn(std::move(c)); };
  auto resp = roundTrip(serve, get("/", "100.100.100.100"));
  EXPECT_NE(resp.find("HTTP/1.1 200"), std::string::npos) << resp;
  EXPECT_NE(resp.find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_NE(resp.find("Content-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_EQ(body(resp), "<h1>Corvane</h1>\n<p>Local addresses:</p><ul>\n<li>100.64.0.1</li>\n</ul>\n");

  struct {
    std::string req;
    std::string status;
    std::string body;
  } cases[] = {
      {get("/", "100.100.100.100", "", "POST"), "405", "method not allowed\n"},
      {get("/", "100.100.100.100:80"), "400", "bad request\n"},
      {get("/", "[fd7a:115c:a1e0::53]"), "200", ""},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(serve, c.req);
    EXPECT_NE(r.find("HTTP/1.1 " + c.status), std::string::npos) << c.req << r;
    if (!c.body.empty()) {
      EXPECT_EQ(body(r), c.body);
    }
  }
}

TEST_F(DispatchTest, InformationPageWithoutMap) {
  auto resp = roundTrip([&](net::ConnPtr c) { (void)b->HandleQuad100Port80Conn(std::move(c)); },
                        get("/", ""));
  EXPECT_EQ(body(resp), "<h1>Corvane</h1>\nNo netmap.\n");
}

// What a handler does with a connection tells which service it is.
enum class Kind { None, Page, PeerAPI, WebClient, Drive };

Kind kindOf(LocalBackend& b, netip::AddrPort dst) {
  auto [h, opts] = b.TCPHandlerForDst(MustParseAddrPort("100.64.0.2:1234"), dst);
  if (!h) return Kind::None;
  auto resp = roundTrip([&h = h](net::ConnPtr c) { (void)h(std::move(c)); }, get("/", "100.100.100.100"));
  if (resp.find("<h1>Corvane</h1>") != std::string::npos) return Kind::Page;
  if (resp.empty()) {
    // The peer API closes an unknown peer's connection, the unlinked web interface and drive
    // close theirs: tell them apart by port.
    if (dst.Port() == 8080) return Kind::Drive;
    if (dst.Port() == 80 || dst.Port() == 5252) return Kind::WebClient;
    return Kind::PeerAPI;
  }
  return Kind::None;
}

TEST_F(DispatchTest, Table) {
  setMap(testing::Map({}));
  TA::initPeerAPIListener(*b);
  auto [port, ok] = b->GetPeerAPIPort(MustParseAddr("100.64.0.1"));
  ASSERT_TRUE(ok);
  const std::string pp = std::to_string(port);
  struct {
    std::string dst;
    bool webClient, expose;
    Kind want;
  } cases[] = {
      {"100.100.100.100:80", false, false, Kind::Page},
      {"[fd7a:115c:a1e0::53]:80", false, false, Kind::Page},
      {"100.100.100.100:80", true, false, Kind::WebClient},
      {"100.100.100.100:8080", false, false, Kind::Drive},
      {"100.100.100.100:22", false, false, Kind::None},
      {"100.100.100.100:" + pp, false, false, Kind::None},
      {"100.64.0.1:22", false, false, Kind::None},  // no SSH wanted
      {"100.64.0.1:5252", true, true, Kind::WebClient},
      {"100.64.0.1:5252", true, false, Kind::None},
      {"100.64.0.1:" + pp, false, false, Kind::PeerAPI},
      {"[fd7a:115c:a1e0::1]:" + pp, false, false, Kind::PeerAPI},
      {"100.64.0.9:" + pp, false, false, Kind::None},  // not an own address
      {"100.64.0.1:81", false, false, Kind::None},
  };
  for (const auto& c : cases) {
    TA::setWebClientFlags(*b, c.webClient, c.expose);
    EXPECT_EQ(kindOf(*b, MustParseAddrPort(c.dst)), c.want) << c.dst;
  }
}

TEST_F(DispatchTest, NoMapNoOwnAddress) {
  TA::setWebClientFlags(*b, true, true);
  auto [h, _] = b->TCPHandlerForDst(MustParseAddrPort("100.64.0.2:1"), MustParseAddrPort("100.64.0.1:5252"));
  EXPECT_FALSE(h);
}

TEST_F(DispatchTest, PeerAPIPorts) {
  EXPECT_EQ(peerAPIPortCandidate(MustParseAddr("100.101.102.103"), 0), 59395);
  EXPECT_EQ(peerAPIPortCandidate(MustParseAddr("100.101.102.103"), 1), 54874);

  setMap(testing::Map({}));
  TA::initPeerAPIListener(*b);
  auto first = TA::peerAPIListeners(*b);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->port, first[1]->port);
  EXPECT_TRUE(first[0]->ln);
  EXPECT_FALSE(first[1]->ln);
  EXPECT_EQ(first[1]->urlStr, Sprintf("http://[fd7a:115c:a1e0::1]:%d", first[1]->port));
  TA::initPeerAPIListener(*b);
  EXPECT_EQ(TA::peerAPIListeners(*b)[0], first[0]);  // unchanged addresses keep the listeners

  auto svcs = TA::peerAPIServices(*b);
  ASSERT_EQ(svcs.size(), 3u);
  EXPECT_EQ(svcs[0].Proto, "peerapi4");
  EXPECT_EQ(svcs[1].Proto, "peerapi6");
  EXPECT_EQ(svcs[2].Proto, "peerapi-dns-proxy");
  EXPECT_EQ(svcs[2].Port, 1);

  TA::closePeerAPIListeners(*b);
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("100.64.0.1")).second);
}

// ---- the peer API as a chosen peer ----

class PeerAPITest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    auto selfNode = testing::Node(1, "self.example.net.", {"100.64.0.1", "fd7a:115c:a1e0::1"});
    selfNode.User = vellcfg::UserID(10);
    selfNode.CapMap[std::string(nodecap::Debug)] = {};
    self = selfNode;
    setMap(testing::Map({}, selfNode));
    TA::initPeerAPIListener(*b);
    ln = TA::peerAPIListeners(*b)[0];
  }
  std::string as(vellcfg::Node peer, const std::string& req, vellcfg::PeerCapMap caps = {}) {
    vellcfg::UserProfile up;
    up.ID = peer.User;
    up.DisplayName = "Peer <One>";
    auto pv = vellcfg::NodeView(std::make_shared<const vellcfg::Node>(peer));
    return roundTrip(
        [&](net::ConnPtr c) {
          ln->ServeConnAs(MustParseAddrPort("100.64.0.2:4321"), pv, up, std::move(c),
                          [caps] { return caps; });
        },
        req);
  }
  vellcfg::Node peer(int user) {
    auto n = testing::Node(2, "peer.example.net.", {"100.64.0.2"});
    n.User = vellcfg::UserID(user);
    n.ComputedName = "peer";
    return n;
  }
  vellcfg::Node self;
  std::shared_ptr<peerAPIListener> ln;
};

TEST_F(PeerAPITest, GreetingAndValidation) {
  auto r = as(peer(10), get("/", "peer"));
  EXPECT_EQ(body(r),
            "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<body>\n<h1>Hello, Peer &lt;One&gt; (100.64.0.2)</h1>\nThis is my Corvane device. Your "
            "device is peer.\n<p>You are the owner of this node.\n");
  auto before = pkgMetrics().peerAPIInvalidRequests->Value();
  auto masq = peer(11);
  masq.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1");
  struct {
    vellcfg::Node p;
    std::string req;
    std::string status;
  } cases[] = {
      {peer(10), get("/", "peer", "Referer: x\r\n"), "403"},
      {peer(10), get("/", "peer", "Origin: x\r\n"), "403"},
      {peer(10), get("/", "100.64.0.1"), "403"},  // no port
      {peer(10), get("/", "100.64.0.1:1"), "200"},
      {peer(10), get("/", "[fd7a:115c:a1e0::1]:1"), "200"},
      {peer(10), get("/", "100.64.0.7:1"), "403"},
      {masq, get("/", "100.99.0.1:1"), "200"},
      {masq, get("/", "100.64.0.1:1"), "403"},
      {peer(10), get("/nope", "peer"), "404"},
      {peer(10), get("/v0/drivex", "peer"), "404"},
  };
  int refused = 0;
  for (auto& c : cases) {
    auto resp = as(c.p, c.req);
    EXPECT_NE(resp.find("HTTP/1.1 " + c.status), std::string::npos) << c.req << resp;
    if (c.status == "403") {
      refused++;
      EXPECT_EQ(body(resp), "invalid peerapi request\n");
    }
  }
  EXPECT_EQ(pkgMetrics().peerAPIInvalidRequests->Value() - before, refused);
}

TEST_F(PeerAPITest, BrowserHeaders) {
  for (std::string h : {"Accept-Encoding: gzip, deflate\r\n", "User-Agent: Mozilla/5.0\r\n",
                        "User-Agent: a b c d\r\n", "Accept-Language: en\r\n"}) {
    auto r = as(peer(10), get("/", "peer", h));
    EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos) << h;
    EXPECT_NE(r.find("frame-ancestors 'none'"), std::string::npos) << h;
  }
  auto r = as(peer(10), get("/", "peer", "User-Agent: curl/8\r\n"));
  EXPECT_EQ(r.find("X-Frame-Options"), std::string::npos);
}

TEST_F(PeerAPITest, DebugAccess) {
  vellcfg::PeerCapMap debugPeer;
  debugPeer[std::string(peercap::DebugPeer)] = {};
  auto unsignedOnly = peer(10);
  unsignedOnly.UnsignedPeerAPIOnly = true;
  struct {
    std::string name;
    vellcfg::Node p;
    vellcfg::PeerCapMap caps;
    bool allowed;
  } cases[] = {
      {"owner", peer(10), {}, true},
      {"other user", peer(11), {}, false},
      {"other user with debug-peer", peer(11), debugPeer, true},
      {"unsigned only", unsignedOnly, {}, false},
  };
  for (auto& c : cases) {
    auto r = as(c.p, get("/v0/sockstats", "peer"), c.caps);
    if (c.allowed) {
      EXPECT_NE(body(r).find("Socket stats are not available"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(body(r), "denied; no debug access\n") << c.name;
    }
  }
  // Without the debug capability on this node even the owner is refused.
  auto noDebug = self;
  noDebug.CapMap.clear();
  setMap(testing::Map({}, noDebug));
  EXPECT_EQ(body(as(peer(10), get("/v0/metrics", "peer"))), "denied; no debug access\n");
}

TEST_F(PeerAPITest, EnvListsOnlyKnobs) {
  auto r = as(peer(10), get("/v0/env", "peer"));
  auto b = body(r);
  EXPECT_NE(b.find("\"Uid\""), std::string::npos) << b;
  EXPECT_EQ(b.find("FOO_TOKEN"), std::string::npos);
  EXPECT_EQ(b.find("PATH="), std::string::npos);
}

// The forward-log page is whatever the DNS forwarder put in the debug registry; without one the
// route refuses.
TEST_F(PeerAPITest, DNSForwardLogServesTheRegisteredPage) {
  auto saved = health::DebugHandler("dnsfwd");
  health::RegisterDebugHandler("dnsfwd", nullptr);
  auto r = as(peer(10), get("/v0/dnsfwd", "peer"));
  EXPECT_NE(r.find("HTTP/1.1 500"), std::string::npos) << r;
  EXPECT_EQ(body(r), "not wired up\n");

  health::RegisterDebugHandler("dnsfwd", http::HandlerFunc([](http::ResponseWriter& w, http::Request& q) {
    auto page = "<html><h1>DNS forwards</h1>n=" + q.FormValue("n");
    (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
  }));
  r = as(peer(10), get("/v0/dnsfwd?n=7", "peer"));
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  EXPECT_EQ(body(r), "<html><h1>DNS forwards</h1>n=7");
  // The debug gate still applies.
  EXPECT_EQ(body(as(peer(11), get("/v0/dnsfwd", "peer"))), "denied; no debug access\n");
  health::RegisterDebugHandler("dnsfwd", saved);
}

// The page the peer API serves is the one the node's DNS forwarder keeps: the names it forwarded,
// oldest first, as many as the page's size.
TEST_F(PeerAPITest, DNSForwardLogOfTheNodesForwarder) {
  dnstest::TestDialer td;
  resolver::Resolver res(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr);
  auto ask = [&](std::string_view name) {
    // No upstream is configured: the forwarder notes the name and answers SERVFAIL itself.
    auto out = res.Query(Background(), dnstest::Query(name, 1), "udp", MustParseAddrPort("100.64.0.2:53000"));
    EXPECT_TRUE(out.ok()) << name;
  };
  // The log is the process's: another size starts it afresh, whatever was recorded before.
  (void)as(peer(10), get("/v0/dnsfwd?n=2", "peer"));
  auto r = as(peer(10), get("/v0/dnsfwd?n=3", "peer"));
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  EXPECT_EQ(body(r), "<html><h1>DNS forwards</h1>");
  for (const char* n : {"one.fwd.test.", "<two>.fwd.test.", "three.fwd.test.", "four.fwd.test."}) ask(n);
  const std::string page = body(as(peer(10), get("/v0/dnsfwd?n=3", "peer")));
  EXPECT_THAT(page, ::testing::MatchesRegex("<html><h1>DNS forwards</h1>"
                                            "[0-9]+s ago: &lt;two&gt;\\.fwd\\.test\\.<br>\n"
                                            "[0-9]+s ago: three\\.fwd\\.test\\.<br>\n"
                                            "[0-9]+s ago: four\\.fwd\\.test\\.<br>\n"));
  // Another peer without debug access sees none of it.
  EXPECT_EQ(body(as(peer(11), get("/v0/dnsfwd?n=3", "peer"))), "denied; no debug access\n");
}

// The interfaces page shows what the network monitor sees: the default route, whether another
// interface holds a CGNAT address, and the interface table, every text escaped.
TEST_F(PeerAPITest, InterfacesPage) {
  testsupport::TempFile routes(
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
      "wl<0>\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  const std::string savedRoutes = netmon::GetOSInputs().RouteFile;
  netmon::GetOSInputs().RouteFile = routes.path();
  netmon::RegisterInterfaceGetter([] {
    auto iface = [](int index, std::string name, int mtu, uint32_t flags, const char* addr) {
      netmon::InterfaceRecord rec;
      rec.Index = index;
      rec.MTU = mtu;
      rec.Name = std::move(name);
      rec.Flags = flags;
      rec.SysAddrs = {netip::MustParsePrefix(addr)};
      netmon::Interface i;
      i.Rec = rec;
      return i;
    };
    return Result<netmon::InterfaceList>(netmon::InterfaceList{
        iface(1, "lo", 65536, netmon::FlagUp | netmon::FlagLoopback, "127.0.0.1/8"),
        iface(3, "wl<0>", 1500, netmon::FlagUp | netmon::FlagRunning, "100.70.1.2/24")});
  });
  t->sys->Set(std::shared_ptr<netmon::Monitor>(std::shared_ptr<void>(), t->netmon->Get()));
  auto r = as(peer(10), get("/v0/interfaces", "peer"));
  netmon::RegisterInterfaceGetter(nullptr);
  netmon::GetOSInputs().RouteFile = savedRoutes;
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << r;
  EXPECT_EQ(body(r),
            "<h1>Interfaces</h1>\n<h3>Default route is \"wl&lt;0&gt;\"(0)</h3>\n"
            "<p>There is another interface using the CGNAT range.</p>\n"
            "<table style='border-collapse: collapse' border=1 cellspacing=0 cellpadding=2><tr>"
            "<th>Index</th> <th>Name</th> <th>MTU</th> <th>Flags</th> <th>Addrs</th> <th>Extra</th> </tr>\n"
            "<tr><td>1</td> <td>lo</td> <td>65536</td> <td>up|loopback</td> <td>[127.0.0.1/8]</td> </tr>\n"
            "<tr><td>3</td> <td>wl&lt;0&gt;</td> <td>1500</td> <td>up|running</td> <td>[100.70.1.2/24]</td> </tr>\n"
            "</table>");
}

}  // namespace
}  // namespace hollin::ipnlocal
