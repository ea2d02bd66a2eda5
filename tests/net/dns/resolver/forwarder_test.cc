/*
 * Tests how queries are routed to upstreams and how the replies, errors and silence of those
 * upstreams turn into one result. Most tests start a scripted upstream on loopback, point the
 * corp.example. route at it and send a query through the resolver; a few call the forwarder's own
 * functions to see one step alone. Time comes from a fake clock, so a deadline passes only when a
 * test advances it. The last tests cover queries from peers and the debug page that lists recently
 * forwarded names.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/net/addr.h"
#include "base/net/sock.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/resolver.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/testdialer.h"
#include "support/dnsupstream/dnsupstream.h"
#include "base/eventually.h"

namespace hollin::resolver {
namespace {

namespace dm = dnsmessage;
using dnstest::Parse;
using dnstest::Query;
using testsupport::DNSUpstream;

constexpr const char* table = R"({"www.corp.example.": {"A": ["10.1.2.3"]}})";

dnstype::Resolver R(std::string addr) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  return r;
}

std::string Up(const DNSUpstream& u) { return "127.0.0.1:" + std::to_string(u.port()); }

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = std::make_unique<Resolver>(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
  }
  // Sets a whole new configuration, so a test can call it again to move the same domain to another
  // upstream.
  void Route(std::vector<dnstype::Resolver> rs) {
    Config c;
    c.Routes[FQDN("corp.example.")] = std::move(rs);
    ASSERT_FALSE(r->SetConfig(c));
  }
  // Every query sent through here has the ID 0x5151, which the tests look for in replies. The opt
  // argument is the UDP size the query advertises; the default of -1 is for a query that
  // advertises none.
  Result<std::vector<uint8_t>> Ask(std::string_view family, std::string_view name = "www.corp.example.",
                                   int opt = -1) {
    return r->Query(Background(), Query(name, dm::TypeA, 0x5151, true, opt), family, {});
  }
  FakeClock clock;
  dnstest::TestDialer td;
  std::unique_ptr<Resolver> r;
};

TEST(Routes, LongestSuffixWins) {
  dnstest::TestDialer td;
  FakeClock clock;
  Resolver r(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
  Config c;
  c.Routes[FQDN("corp.example.")] = {R("10.0.0.1"), R("10.0.0.11")};
  c.Routes[FQDN("example.")] = {R("10.0.0.2")};
  c.Routes[FQDN(".")] = {R("10.0.0.3")};
  ASSERT_FALSE(r.SetConfig(c));
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  for (const Case& k : {Case{"a.corp.example.", {"10.0.0.1", "10.0.0.11"}}, Case{"corp.example.", {"10.0.0.1", "10.0.0.11"}},
                        Case{"xcorp.example.", {"10.0.0.2"}}, Case{"b.example.", {"10.0.0.2"}},
                        Case{"other.test.", {"10.0.0.3"}}}) {
    std::vector<std::string> got;
    for (auto& u : r.GetUpstreamResolvers(FQDN(k.name))) got.push_back(u.Addr);
    EXPECT_EQ(got, k.want) << k.name;
  }
}

TEST(Routes, DoHUpgradeDelays) {
  // Documentation addresses standing in for one provider's plain addresses, and a DoH-only one.
  publicdns::AddDoHEndpointForTest("https://doh.test/q", {netip::MustParseAddr("192.0.2.1"),
                                                          netip::MustParseAddr("192.0.2.2"),
                                                          netip::MustParseAddr("2001:db8::1")});
  auto got = forwarder::resolversWithDelays(
      {R("192.0.2.1"), R("192.0.2.2:53"), R("2001:db8::1"), R("198.51.100.1"), R("https://other.test/q"),
       R("45.90.28.0")});
  std::vector<std::pair<std::string, int64_t>> out;
  for (auto& g : got)
    out.push_back({g.name.Addr, std::chrono::duration_cast<std::chrono::milliseconds>(g.startDelay).count()});
  EXPECT_EQ(out, (std::vector<std::pair<std::string, int64_t>>{{"https://doh.test/q", 0},
                                                               {"192.0.2.1", 500},
                                                               {"192.0.2.2:53", 700},
                                                               {"2001:db8::1", 500},
                                                               {"198.51.100.1", 0},
                                                               {"https://other.test/q", 0},
                                                               {"45.90.28.0", 0}}));
}

TEST_F(ForwardTest, NoRouteIsServfailWithoutUpstream) {
  // No route is configured, yet the call succeeds: the failure is a SERVFAIL message made by the
  // node, with AA set and the query's ID, and not an error value.
  auto out = Ask("udp", "nowhere.test.");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  auto rep = Parse(*out);
  EXPECT_EQ(rep.h.RCode, dm::RCodeServerFailure);
  EXPECT_TRUE(rep.h.Authoritative);
  EXPECT_EQ(rep.h.ID, 0x5151);
}

TEST_F(ForwardTest, BonjourIsNXDomain) {
  // There is no route here either, which alone would give SERVFAIL. NXDOMAIN shows that service
  // discovery names are turned away before a route is looked for.
  auto out = r->Query(Background(), Query("b._dns-sd._udp.corp.example.", dm::TypePTR), "udp", {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Parse(*out).h.RCode, dm::RCodeNameError);
}

TEST_F(ForwardTest, UpstreamModes) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    const char* family;
    int rcode;
    bool tc;
    bool answered;
    bool nodeMade = false;  // AA set: built by the node, not the upstream
  };
  // The options script the upstream for each transport, and family is the transport of the client
  // asking. A failure over UDP leads to a try over TCP. A truncated UDP reply does so for a TCP
  // client, which has no larger transport to retry on; a UDP client gets the TC reply and can
  // retry itself. If the TCP try then fails, the truncated answer is still better than none and is
  // returned.
  const Case cases[] = {
      {"answer", {}, "udp", 0, false, true},
      {"refused over UDP, answer over TCP", {"--udp", "refused"}, "udp", 0, false, true},
      {"refused both ways", {"--udp", "refused", "--tcp", "refused"}, "udp", 5, false, false},
      {"servfail both ways", {"--udp", "servfail", "--tcp", "servfail"}, "udp", 2, false, false},
      {"TC to a TCP client: TCP answer", {"--udp", "tc"}, "tcp", 0, false, true},
      {"TC to a TCP client, TCP fails: TC answer", {"--udp", "tc", "--tcp", "servfail"}, "tcp", 0, true, true},
      {"TC to a UDP client as it is", {"--udp", "tc"}, "udp", 0, true, true},
      {"silent over UDP: a TCP client gets the TCP answer", {"--udp", "silent"}, "tcp", 0, false, true},
      {"wrong ID first", {"--udp", "wrongid"}, "udp", 0, false, true},
      {"wrong port first", {"--udp", "wrongport"}, "udp", 0, false, true},
  };
  for (const auto& c : cases) {
    DNSUpstream up(table, c.opts);
    ASSERT_TRUE(up.ok());
    Route({R(Up(up))});
    // The counters keep their values from one case to the next, so the checks below compare
    // against a reading taken just before the query.
    int64_t dropSrc = dnstest::Metric("dns_query_fwd_udp_drop_src");
    int64_t badID = dnstest::Metric("dns_query_fwd_udp_error_txid");
    auto out = Ask(c.family);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.err().Message();
    auto rep = Parse(*out);
    EXPECT_EQ(rep.h.ID, 0x5151) << c.what;
    EXPECT_EQ(int(rep.h.RCode), c.rcode) << c.what;
    EXPECT_EQ(rep.h.Truncated, c.tc) << c.what;
    // No row sets nodeMade, so AA must be clear throughout: even the REFUSED and SERVFAIL replies
    // are the upstream's own messages, unlike the one made for a missing route.
    EXPECT_EQ(rep.h.Authoritative, c.nodeMade) << c.what;
    EXPECT_EQ(rep.answers, c.answered ? std::vector<std::string>{"A 10.1.2.3"} : std::vector<std::string>{})
        << c.what;
    // The datagram from the wrong port is counted once and dropped; it must not keep the real
    // answer from getting through.
    if (c.opts == std::vector<std::string>{"--udp", "wrongport"}) {
      EXPECT_EQ(dnstest::Metric("dns_query_fwd_udp_drop_src"), dropSrc + 1);
    }
    // A reply whose ID differs from the query's is likewise counted and passed over.
    if (c.opts == std::vector<std::string>{"--udp", "wrongid"}) {
      EXPECT_EQ(dnstest::Metric("dns_query_fwd_udp_error_txid"), badID + 1);
    }
  }
}

// Upstreams the stack claims are reached over its own UDP flows: here a connected loopback
// socket stands in for the stack's flow.
TEST_F(ForwardTest, NetstackUpstreamGoesThroughTheStackFlow) {
  DNSUpstream up(table);
  ASSERT_TRUE(up.ok());
  std::atomic<int> dials{0};
  cvdial::StackHooks h;
  h.UseNetstackForIP = [](netip::Addr a) { return a.IsLoopback(); };
  h.NetstackDialUDP = [&](const Context&, netip::AddrPort ap) {
    // The counter is atomic so that it holds whichever thread runs the hook.
    dials++;
    return net::Dial("udp", ap.String());
  };
  td.d->SetStackHooks(h);
  Route({R(Up(up))});
  auto out = Ask("udp");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(Parse(*out).answers, std::vector<std::string>{"A 10.1.2.3"});
  EXPECT_EQ(dials.load(), 1);

  // The flow ignores the destination it is given and names the upstream as every source.
  forwarder f(Logf(), td.mon.get(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
  auto ap = netip::ParseAddrPort(Up(up));
  ASSERT_TRUE(ap.ok());
  auto pc = f.packetConn(Background(), *ap);
  ASSERT_TRUE(pc.ok()) << pc.err().Message();
  auto q = Query("www.corp.example.", dm::TypeA, 0x7777, true, -1);
  ASSERT_TRUE((*pc)->WriteTo(q, *net::UDPAddr(netip::MustParseAddrPort("127.0.0.9:9"))).ok());
  std::vector<uint8_t> buf(1500);
  auto rd = (*pc)->ReadFrom(buf);
  ASSERT_TRUE(rd.ok()) << rd.err().Message();
  // The reported source has to be the upstream's address, since the forwarder drops replies from
  // other sources, as the wrong port case shows.
  EXPECT_EQ(net::AddrPortOf(rd->addr), *ap);
  // Cut to the bytes received, so that Parse does not read the unused rest of the buffer as part
  // of the message.
  buf.resize(rd->n);
  EXPECT_EQ(Parse(buf).h.ID, 0x7777);
  ASSERT_FALSE((*pc)->Close());

  h.NetstackDialUDP = nullptr;
  td.d->SetStackHooks(h);
  // Loopback is still claimed but there is no dial hook: this must fail with an error and not fall
  // back to an ordinary socket.
  auto missing = f.packetConn(Background(), *ap);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().Message(), "dialer not initialized correctly: no NetstackDialUDP");
  f.Close();
}

TEST_F(ForwardTest, TwoRefusalsGiveTheFirstUpstreamMessage) {
  DNSUpstream a(table, {"--udp", "refused", "--tcp", "refused"});
  DNSUpstream b(table, {"--udp", "refused", "--tcp", "refused"});
  Route({R(Up(a)), R(Up(b))});
  auto out = Ask("tcp");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  auto rep = Parse(*out);
  EXPECT_EQ(rep.h.RCode, dm::RCodeRefused);
  // AA clear shows that the REFUSED reply came from an upstream and was not built by the node.
  EXPECT_FALSE(rep.h.Authoritative);
}

TEST_F(ForwardTest, FullUDPAnswerIsCutWithTC) {
  DNSUpstream up(table, {"--size", "4096"});
  Route({R(Up(up))});
  auto out = Ask("udp", "www.corp.example.", 8192);
  ASSERT_TRUE(out.ok()) << out.err().Message();
  // The query offers 8192 and the upstream sends 4096 bytes, one more than the forwarder takes.
  // The 4095 that fit are returned, with TC to say that the answer is incomplete.
  EXPECT_EQ(out->size(), 4095u);
  EXPECT_TRUE(Parse(*out).h.Truncated);
  // A 1300-byte answer to a query advertising 1232: TC, all bytes.
  DNSUpstream mid(table, {"--size", "1300"});
  Route({R(Up(mid))});
  out = Ask("udp", "www.corp.example.", 1232);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 1300u);
  // Byte 2 is the high byte of the header flags, and 0x02 in it is TC. The reply is 1300 bytes
  // against an advertised 1232, so TC is set though nothing is cut.
  EXPECT_TRUE((*out)[2] & 0x02);
  // The same upstream and size for a TCP client: the advertised size limits UDP only, so TC stays
  // clear.
  out = Ask("tcp", "www.corp.example.", 1232);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE((*out)[2] & 0x02);
}

TEST_F(ForwardTest, TCPWrongIDFails) {
  DNSUpstream up(table, {"--tcp", "wrongid"});
  forwardQuery fq;
  fq.packet = Query("www.corp.example.", dm::TypeA, 0x5151);
  // Must equal the ID inside the packet; otherwise even a correct reply would fail the comparison
  // that this test is about.
  fq.txid = 0x5151;
  fq.family = "tcp";
  fq.closeOnCtxDone = std::make_shared<closePool>();
  resolverAndDelay rr;
  rr.name.Addr = Up(up);
  auto got = r->fwd().sendTCP(Background(), fq, rr);
  // Closed before the ASSERT below, which could leave the test early.
  fq.closeOnCtxDone->Close();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(), "txid doesn't match");
}

TEST_F(ForwardTest, ServfailAndSilenceEndAtTheDeadlineWithoutReply) {
  DNSUpstream bad(table, {"--udp", "servfail", "--tcp", "servfail"});
  DNSUpstream quiet(table, {"--udp", "silent", "--tcp", "silent"});
  Route({R(Up(bad)), R(Up(quiet))});
  int64_t errs = r->fwd().errorsReceived;
  Result<std::vector<uint8_t>> out = NewError("unset");
  Signal done;
  // Ask blocks until the deadline on the fake clock, so it runs on a thread of its own while this
  // one moves the time.
  std::thread t([&] {
    out = Ask("udp");
    done.Close();
  });
  // The servfailing upstream's error (after UDP and TCP) has reached the query; then the 10 s
  // deadline passes.
  EXPECT_TRUE(Eventually([&] { return r->fwd().errorsReceived > errs; }));
  // The wait above proves that the query is under way. If time moved before it began, its deadline
  // would be set from the later time and the wait below would not end.
  clock.Advance(std::chrono::seconds(10));
  done.Wait();
  t.join();
  ASSERT_FALSE(out.ok());
  // Out is read after the join, so the two threads do not race on it. The result here is an error
  // value and not a SERVFAIL message: the silent upstream could still have answered, so the query
  // waited for it until the deadline.
  EXPECT_TRUE(Is(out.err(), errServerFailure())) << out.err().Message();
}

}  // namespace
}  // namespace hollin::resolver

namespace hollin::resolver {
namespace {

TEST_F(ForwardTest, PeerDNSQueries) {
  DNSUpstream up(table);
  Config c;
  c.Routes[FQDN(".")] = {R(Up(up))};
  ASSERT_FALSE(r->SetConfig(c));
  testsupport::TempFile resolvConf("nameserver 100.100.100.100\nnameserver 10.9.9.9\n");
  // The path is static state shared by all resolvers, which is why the test puts the usual one
  // back at its end.
  Resolver::SetResolvConfPath(resolvConf.path());
  // The comparison is case-sensitive, so the refusal below also shows that the callback receives
  // the name as spelled in the query. In lower case it would be allowed.
  auto allow = [](std::string_view n) { return n != "Blocked.Example."; };

  auto out = r->HandlePeerDNSQuery(Background(), Query("Blocked.Example.", dm::TypeA, 0x0a0b), {}, allow);
  ASSERT_TRUE(out.ok());
  auto rep = Parse(*out);
  EXPECT_EQ(rep.h.RCode, dm::RCodeRefused);
  EXPECT_EQ(rep.h.ID, 0x0a0b);
  EXPECT_TRUE(rep.hasQuestion);

  // The host's resolver is the service address itself: the node's own routes answer.
  out = r->HandlePeerDNSQuery(Background(), Query("www.corp.example.", dm::TypeA, 0x0c0d), {}, allow);
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(Parse(*out).answers, std::vector<std::string>{"A 10.1.2.3"});

  // Three bytes are less than the 12-byte DNS header, so there is no ID or question to build a
  // reply from and an error is returned instead.
  EXPECT_EQ(r->HandlePeerDNSQuery(Background(), std::vector<uint8_t>{1, 2, 3}, {}, allow).err().Message(),
            "bad query");
  Resolver::SetResolvConfPath("/etc/resolv.conf");
}

}  // namespace
}  // namespace hollin::resolver

namespace hollin::resolver {
namespace {

// Collects the body in memory and ignores the status code, as the page's text is all that the test
// compares.
class PageWriter : public http::ResponseWriter {
 public:
  std::string body;
  http::Header h;
  http::Header& Header() override { return h; }
  void WriteHeader(int) override {}
  Error Flush() override { return {}; }
  int Status() const override { return 200; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
};

// Has a side effect: n sets the size of the log as well as requesting the page, and a changed n
// discards what was logged.
std::string Page(const std::string& n) {
  auto h = health::DebugHandler("dnsfwd");
  EXPECT_TRUE(h);
  auto req = http::NewRequest(Background(), "GET", "http://x/debug/dnsfwd?n=" + n);
  PageWriter w;
  h->ServeHTTP(w, **req);
  return w.body;
}

TEST_F(ForwardTest, ForwardLogPage) {
  // This first request gives the log its two slots and so has to come before the queries.
  EXPECT_EQ(Page("2"), "<html><h1>DNS forwards</h1>");
  for (const char* n : {"one.test.", "<two>.test.", "three.test."}) (void)Ask("udp", n);
  // Three names went into two slots, so "one.test." has dropped out and the others are listed
  // oldest first. The names come from queries, so the page must escape them: "<two>" becomes
  // "&lt;two&gt;". They are logged even though no route exists for them.
  EXPECT_EQ(Page("2"), "<html><h1>DNS forwards</h1>0s ago: &lt;two&gt;.test.<br>\n0s ago: three.test.<br>\n");
  // Another size starts an empty log.
  EXPECT_EQ(Page("0"), "<html><h1>DNS forwards</h1>");
}

}  // namespace
}  // namespace hollin::resolver
