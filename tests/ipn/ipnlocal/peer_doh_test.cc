// DNS over HTTPS for peers through the peer API: the RFC 8484 forms, the JSON debug form, the
// size limits and who may ask.
#include <gtest/gtest.h>

#include "base/dnsmessage/dnsmessage.h"
#include "base/strconv.h"
#include "base/net/sock.h"
#include "local_services.h"
#include "net/dns/manager.h"
#include "net/dns/osconfig.h"
#include "support/dnsupstream/dnsupstream.h"
#include "support/dnsupstream/testdialer.h"
#include "tools.h"
#include "wgengine/filter/filter.h"

namespace hollin::ipnlocal {
namespace {

using namespace localservices;
namespace dm = dnsmessage;

// Answers with a canned reply (or error) and remembers what it was asked.
class fakeResolver final : public PeerDNSQueryHandler {
 public:
  // Records the query before choosing an outcome, so a failed or hung query still shows up in
  // queries. The flags are tried in the order fail, echo, hang; with none set the canned reply is
  // returned.
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(
      const Context& ctx, std::span<const uint8_t> q, netip::AddrPort from,
      std::function<bool(std::string_view)> allowName) override {
    MutexLock l(mu);
    queries.emplace_back(q.begin(), q.end());
    this->from = from;
    this->allowName = std::move(allowName);
    if (fail) return NewError("upstream down");
    if (echo) {
      // The query back as a response with no answers.
      std::vector<uint8_t> r(q.begin(), q.end());
      // The top bit of the third header byte marks a DNS message as a response. The size check
      // keeps a query of two bytes or fewer from being indexed past its end.
      if (r.size() > 2) r[2] |= 0x80;
      return r;
    }
    if (hang) {
      (void)entered.Close();
      // Given up before the wait, or a test taking mu would block until the context ends.
      l.Unlock();
      ctx.Done().Wait();
      return ctx.Err();
    }
    return reply;
  }
  Mutex mu;
  std::vector<std::vector<uint8_t>> queries;
  netip::AddrPort from;
  std::function<bool(std::string_view)> allowName;
  std::vector<uint8_t> reply;
  bool fail = false;
  bool hang = false;  // until the context ends
  bool echo = false;
  Signal entered;
};

// Packs a response to a question for example.com. with answers of the given type. The rcode
// changes the header alone: a reply with RCodeNameError still carries its A record, which lets
// JSONDebugForm show that the error wins over the answers.
std::vector<uint8_t> Reply(uint8_t rcode, uint16_t type) {
  std::vector<uint8_t> out;
  dm::Header h;
  h.ID = 1;
  h.Response = true;
  h.RCode = rcode;
  dm::Builder b(out, h);
  auto n = dm::Name::FromString("example.com.");
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.Question({*n, type, dm::ClassINET}));
  EXPECT_FALSE(b.StartAnswers());
  dm::ResourceHeader rh{*n, type, dm::ClassINET, 60, 0};
  if (type == dm::TypeAAAA) {
    EXPECT_FALSE(b.AAAAResource(rh, netip::MustParseAddr("2001:db8::1").As16()));
    EXPECT_FALSE(b.AAAAResource(rh, netip::MustParseAddr("2001:db8::2").As16()));
  } else if (type == dm::TypeTXT) {
    std::vector<std::string> txt{"hello", "world"};
    EXPECT_FALSE(b.TXTResource(rh, txt));
  } else {
    // A type other than AAAA and TXT lands here and gets an IPv4 address, so such calls should
    // pass TypeA.
    EXPECT_FALSE(b.AResource(rh, {192, 0, 2, 1}));
  }
  return out;
}

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A node whose peer DNS handler is a fakeResolver, with a plain A reply as the default. Tests
// change res before or between requests to pick the outcome.
class PeerDoH : public ::testing::Test {
 protected:
  void SetUp() override {
    res->reply = Reply(0, dm::TypeA);
    ASSERT_NO_FATAL_FAILURE(
        road.Start(PeerAPIRoad::Self(), [&](LocalBackend& b) { b.SetPeerDNSQueryHandler(res); }));
  }
  // Peer(10) is the node's owner, who may ask without any exit-node or filter set-up; Peer(11) in
  // WhoMayAsk belongs to another user.
  std::string ownerGet(const std::string& path) {
    return road.As(PeerAPIRoad::Peer(10), Request("GET", path));
  }
  std::shared_ptr<fakeResolver> res = std::make_shared<fakeResolver>();
  PeerAPIRoad road;
};

TEST_F(PeerDoH, WireForms) {
  // The RFC 8484 example query for www.example.com.
  const std::string vector = "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB";
  auto r = ownerGet("/dns-query?dns=" + vector);
  ASSERT_EQ(Status(r), 200) << r;
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/dns-message");
  EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(res->reply.size()));
  // The canned reply is for example.com, not the name asked about, so equality here shows that the
  // wire form hands the reply back without matching it to the query.
  EXPECT_EQ(Body(r), Str(res->reply));
  auto want = Base64Decode(vector, Base64::RawURL);
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(res->queries.size(), 1u);
  EXPECT_EQ(Str(res->queries[0]), std::string(want->begin(), want->end()));
  EXPECT_EQ(res->from.String(), "100.64.0.2:4321");

  r = road.As(PeerAPIRoad::Peer(10), Request("POST", "/dns-query",
                                             "Content-Type: application/dns-message\r\n", "abc"));
  EXPECT_EQ(Status(r), 200) << r;
  EXPECT_EQ(HeaderOf(r, "Content-Length"), std::to_string(res->reply.size()));
  // Three bytes are no DNS message, yet they reach the resolver as they are: the wire form does
  // not parse the query first.
  EXPECT_EQ(Str(res->queries.back()), "abc");
}

TEST_F(PeerDoH, RefusedRequests) {
  // One byte over the limit of 262144. The GET case gets there through base64: 349528 characters
  // are 87382 groups of four, or 262146 bytes decoded.
  const std::string big(262145, 'x');
  // Among the less obvious cases, a*b has a character outside the base64 alphabet, a..b has an
  // empty label, and a charset parameter alone makes the content type unacceptable.
  struct {
    std::string name, req;
    int status;
    std::string body;
  } cases[] = {
      {"no parameter", Request("GET", "/dns-query"), 400,
       "missing ‘dns’ parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON debug "
       "mode\n"},
      {"bad base64", Request("GET", "/dns-query?dns=a*b"), 400, "invalid 'dns' base64 encoding\n"},
      {"charset", Request("POST", "/dns-query",
                          "Content-Type: application/dns-message; charset=utf-8\r\n", "abc"),
       400, "unexpected Content-Type\n"},
      {"post too large",
       Request("POST", "/dns-query", "Content-Type: application/dns-message\r\n", big), 400,
       "query too large\n"},
      {"get too large", Request("GET", "/dns-query?dns=" + std::string(349528, 'A')), 400,
       "query too large\n"},
      {"method", Request("PUT", "/dns-query", "", "x"), 400, "bad HTTP method\n"},
      {"bad name", Request("GET", "/dns-query?q=a..b"), 400, "invalid name in ‘q’ parameter\n"},
  };
  for (const auto& c : cases) {
    auto r = road.As(PeerAPIRoad::Peer(10), c.req);
    EXPECT_EQ(Status(r), c.status) << c.name << r.substr(0, 300);
    EXPECT_EQ(Body(r), c.body) << c.name;
  }
  // These refusals have to come before the resolver is called. The count after the next request
  // also relies on the list being empty here.
  EXPECT_TRUE(res->queries.empty());

  // The largest query that fits passes.
  auto r = road.As(PeerAPIRoad::Peer(10),
                   Request("POST", "/dns-query", "Content-Type: application/dns-message\r\n",
                           std::string(262144, 'x')));
  EXPECT_EQ(Status(r), 200);
  ASSERT_EQ(res->queries.size(), 1u);
  EXPECT_EQ(res->queries[0].size(), 262144u);
}

TEST_F(PeerDoH, JSONDebugForm) {
  // The t parameter may be left out and then means A. The name may come with or without its final
  // dot; the resolver is asked about example.com. either way.
  struct {
    std::string query;
    std::vector<uint8_t> reply;
    uint16_t wantType;
    std::string body;
  } cases[] = {
      {"q=example.com&t=AAAA", Reply(0, dm::TypeAAAA), dm::TypeAAAA,
       "[\"2001:db8::1\",\"2001:db8::2\"]\n"},
      {"q=example.com.", Reply(0, dm::TypeA), dm::TypeA, "[\"192.0.2.1\"]\n"},
      {"q=example.com&t=TXT", Reply(0, dm::TypeTXT), dm::TypeTXT, "[\"hello\",\"world\"]\n"},
      {"q=example.com", Reply(dm::RCodeNameError, dm::TypeA), dm::TypeA,
       "{\"Error\":\"DNS RCode = RCodeNameError\"}\n"},
  };
  for (const auto& c : cases) {
    res->reply = c.reply;
    auto r = ownerGet("/dns-query?" + c.query);
    // A DNS error is still a 200: the RCodeNameError case reports it in the JSON body, not in the
    // HTTP status.
    ASSERT_EQ(Status(r), 200) << c.query << r;
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(Body(r), c.body) << c.query;
    // The query the resolver got: ID 1, recursion desired, one question.
    dm::Parser p;
    auto h = p.Start(res->queries.back());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->ID, 1);
    EXPECT_TRUE(h->RecursionDesired);
    auto q = p.Question();
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->Name.String(), "example.com.");
    EXPECT_EQ(q->Type, c.wantType);
  }
}

TEST_F(PeerDoH, ResolverFailure) {
  res->fail = true;
  auto r = ownerGet("/dns-query?q=example.com");
  EXPECT_EQ(Status(r), 500);
  // The peer gets a fixed text; the resolver's own message goes to the node's log, checked next.
  EXPECT_EQ(Body(r), "DNS forwarding error\n");
  EXPECT_TRUE(road.t->logs.Has("handleDNS fwd error: upstream down"));
}

TEST_F(PeerDoH, ResolverTimeOut) {
  res->hang = true;
  std::string r;
  // The request blocks until its context ends, so it runs on its own thread while this one moves
  // the clock.
  std::thread th([&] { r = ownerGet("/dns-query?q=example.com"); });
  // Waits until the resolver has the request, by which time its deadline is set. Moving the clock
  // earlier could put the deadline five seconds past the new time, with nothing left to reach it.
  res->entered.Wait();
  road.t->fakeClock->Advance(std::chrono::seconds(5));
  th.join();
  EXPECT_EQ(Status(r), 500);
  EXPECT_EQ(Body(r), "context deadline exceeded\n");
}

TEST_F(PeerDoH, WhoMayAsk) {
  // The owner may ask, but not about a name the map's exit-node filter lists.
  auto self = PeerAPIRoad::Self();
  auto nm = testing::Map({}, self);
  nm->DNS.ExitNodeFilteredSet = {".corp.example", "blocked.example"};
  road.b().currentNode()->SetNetMap(nm);
  // This request has to come first: allowName is captured from the query it sends to the resolver.
  EXPECT_EQ(Status(ownerGet("/dns-query?q=example.com")), 200);
  ASSERT_TRUE(res->allowName);
  EXPECT_TRUE(res->allowName("example.com."));
  EXPECT_FALSE(res->allowName("Blocked.Example"));
  EXPECT_FALSE(res->allowName("www.corp.example"));

  // Another user's peer, on a node that is no exit node: refused.
  auto r = road.As(PeerAPIRoad::Peer(11), Request("GET", "/dns-query?q=example.com"));
  EXPECT_EQ(Status(r), 403);
  EXPECT_EQ(Body(r), "DNS access denied\n");

  // As an exit node whose filter lets the peer reach port 53 of the internet: allowed.
  ipn::Prefs p = ipn::NewPrefs();
  p.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"),
                                                 netip::MustParsePrefix("::/0")};
  mapRoadTestAccess::setPrefs(road.b(), p);
  // Installs a filter with a single rule: from the peer's address to any destination, on one port,
  // as the range runs from port to port.
  auto setFilter = [&](uint16_t port) {
    vellcfg::FilterRule rule;
    rule.SrcIPs = std::vector<std::string>{"100.64.0.2"};
    vellcfg::NetPortRange dst;
    dst.IP = "*";
    dst.Ports = {port, port};
    rule.DstPorts = {dst};
    auto [matches, err] = filter::MatchesFromFilterRules({rule});
    ASSERT_FALSE(err) << err.Message();
    std::vector<netip::Prefix> local{netip::MustParsePrefix("0.0.0.0/0"),
                                     netip::MustParsePrefix("::/0")};
    road.b().currentNode()->filterAtomic().Store(
        filter::New(matches, nullptr, &local, nullptr, nullptr, Discard()));
  };
  setFilter(53);
  r = road.As(PeerAPIRoad::Peer(11), Request("GET", "/dns-query?q=example.com"));
  EXPECT_EQ(Status(r), 200) << r;
  // The same rule one port higher: reaching other ports does not earn the right to ask.
  setFilter(54);
  r = road.As(PeerAPIRoad::Peer(11), Request("GET", "/dns-query?q=example.com"));
  EXPECT_EQ(Status(r), 403);
}

TEST_F(PeerDoH, CurlAndDnspython) {
  HOLLIN_REQUIRE_TOOL("curl --version");
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import dns.message'");
  LoopbackPeerAPI srv(road.ln, PeerAPIRoad::Peer(10));
  ASSERT_TRUE(srv.ln);
  const std::string vector = "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB";
  for (const char* proto : {"", "--http2-prior-knowledge"}) {
    // The -v keeps od from folding repeated lines into a star, and tr joins the dump into one hex
    // string. The status is that of tr, so a failed curl shows up in the comparison with hex, its
    // message included through 2>&1.
    auto [st, out] = testing::RunWithInput(
        Sprintf("(curl -sS -m 5 -H 'Host: 100.64.0.1:1' %s '%s?dns=%s' | od -An -v -tx1 | tr -d ' \\n') 2>&1", proto,
                srv.URL("/dns-query"), vector),
        "");
    EXPECT_EQ(st, 0) << out;
    std::string hex;
    for (uint8_t c : res->reply) hex += Sprintf("%02x", c);
    EXPECT_EQ(out, hex) << proto;
  }
  auto want = Base64Decode(vector, Base64::RawURL);
  ASSERT_TRUE(want.ok());
  // The handler ran on the server's task; curl's answer is no ordering the race detector sees.
  {
    MutexLock l(res->mu);
    EXPECT_EQ(Str(res->queries.back()), std::string(want->begin(), want->end()));
  }

  // dnspython's own query, posted and read back.
  {
    MutexLock l(res->mu);
    // The script compares the response's ID and question with its own query. The canned reply has
    // the fixed ID 1, so the query is echoed instead.
    res->echo = true;
  }
  // The script sits in double quotes for the shell, so the Python inside keeps to single quotes.
  const std::string py = Sprintf(
      "/usr/bin/python3 -c \"\n"
      "import dns.message, urllib.request\n"
      "q = dns.message.make_query('example.com', 'AAAA')\n"
      "req = urllib.request.Request('%s', data=q.to_wire(), "
      "headers={'Content-Type': 'application/dns-message', 'Host': '100.64.0.1:1'})\n"
      "resp = urllib.request.urlopen(req, timeout=5)\n"
      "body = resp.read()\n"
      "assert resp.headers['Content-Length'] == str(len(body))\n"
      "r = dns.message.from_wire(body)\n"
      "print(resp.headers['Content-Type'], r.id == q.id, r.question[0].name, q.to_wire().hex())\n"
      "\"",
      srv.URL("/dns-query"));
  auto [st, out] = testing::RunWithInput(py, "");
  ASSERT_EQ(st, 0) << out;
  // The query's hex is the last field printed and has no spaces, so the last space splits it from
  // the rest.
  auto sp = out.rfind(' ');
  ASSERT_NE(sp, std::string::npos);
  EXPECT_EQ(out.substr(0, sp), "application/dns-message True example.com.");
  std::string got;
  {
    MutexLock l(res->mu);
    for (uint8_t c : res->queries.back()) got += Sprintf("%02x", c);
  }
  EXPECT_EQ(got + "\n", out.substr(sp + 1));
}

TEST(PeerDoHNoResolver, NotWiredUp) {
  PeerAPIRoad road;
  // No set-up callback is passed, so no handler is installed, and even the owner gets 501.
  ASSERT_NO_FATAL_FAILURE(road.Start(PeerAPIRoad::Self()));
  auto r = road.As(PeerAPIRoad::Peer(10), Request("GET", "/dns-query?q=example.com"));
  EXPECT_EQ(Status(r), 501);
  EXPECT_EQ(Body(r), "DNS not wired up\n");
}

// On a node whose registry holds a DNS manager, a peer's query reaches that manager's resolver,
// which forwards by the node's own routes when the host's resolver is the service address.
TEST(PeerDoHNodeResolver, AnswersThroughTheNodesDNSManager) {
  testsupport::DNSUpstream up(R"({"www.corp.example.": {"A": ["10.1.2.3"]}})");
  ASSERT_TRUE(up.ok());
  testsupport::TempFile resolvConf("nameserver 100.100.100.100\n");
  // The path is set on the class, not on one resolver, so the end of the test puts the usual one
  // back.
  resolver::Resolver::SetResolvConfPath(resolvConf.path());
  dnstest::TestDialer td;  // outlives the manager, which the backend's registry owns
  eventbus::Bus bus = eventbus::New();
  PeerAPIRoad road;
  ASSERT_NO_FATAL_FAILURE(road.Start(PeerAPIRoad::Self(), [&](LocalBackend&) {
    auto mgr = std::make_shared<dns::Manager>(Discard(), dns::NewNoopManager(), health::Tracker(),
                                              td.d.get(), nullptr, nullptr, "linux", bus);
    dns::Config c;
    dnstype::Resolver r;
    r.Addr = up.Addr();
    c.Routes[*dnsname::ToFQDN("corp.example.")] = {r};
    ASSERT_FALSE(mgr->Set(c));
    // Putting the manager in the registry is enough; no peer DNS handler is set here.
    road.t->sys->Set(mgr);
  }));
  auto r = road.As(PeerAPIRoad::Peer(10), Request("GET", "/dns-query?q=www.corp.example"));
  EXPECT_EQ(Status(r), 200) << r;
  EXPECT_EQ(Body(r), "[\"10.1.2.3\"]\n");
  // The manager was given the bus, so the listener and the node go before the bus is closed. Left
  // to the destructors, they would go after it.
  road.ln.reset();
  road.t.reset();
  bus.Close();
  resolver::Resolver::SetResolvConfPath("/etc/resolv.conf");
}

}  // namespace
}  // namespace hollin::ipnlocal
