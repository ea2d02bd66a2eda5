// Bootstrap DNS against HTTPS stubs on port 443 of extra addresses in a private network
// namespace the whole program enters before main, so no query can leave the machine.
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "net/bakedroots/bakedroots.h"
#include "net/dnscache/dnscache.h"
#include "net/dnsfallback/dnsfallback.h"
#include "support/netns_tun.h"

namespace hollin::dnsfallback {
namespace {

// Relay stubs: relay N answers on 192.0.2.N and fd00:53::N, port 443.
const char* const kRelayAddrs[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "fd00:53::1", "fd00:53::2", "fd00:53::3"};

// Suite setup runs once and gives the loopback the relay addresses that the stubs bind. SetUp runs
// before each test and drops adopted maps, which are process-wide state: without that, relays
// adopted in one test would turn up in the lookups of the next.
class netnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Outside the namespace the commands below would change the loopback of the host itself, so
    // nothing may run before this check.
    if (!testsupport::InNetns()) return;
    testsupport::Sh("ip link set lo up");
    // The fd00:53:: addresses can't be added to an interface that has IPv6 disabled, so this must
    // come before the loop.
    testsupport::Sh("sysctl -w net.ipv6.conf.lo.disable_ipv6=0");
    for (const char* a : kRelayAddrs) {
      testsupport::Sh(std::string("ip addr add ") + a + (std::strchr(a, ':') ? "/128" : "/32") + " dev lo nodad");
    }
  }
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ResetAdoptedForTest();
  }
};

// A relay's bootstrap-DNS endpoint over TLS on addr:443.
class relayStub {
 public:
  // The port is bound here, before the serving thread starts, so a client may connect as soon as
  // the constructor returns. The certificate carries host names such as relay1.test, not the
  // address being bound.
  relayStub(std::string addr, const tls::SelfSigned& cert, std::string answer) : answer_(std::move(answer)) {
    auto ln = net::Listen("tcp", net::JoinHostPort(addr, "443"));
    if (!ln.ok()) Fatal("relay stub: " + ln.err().Message());
    auto cfg = std::make_shared<tls::Config>();
    auto kp = std::make_shared<tls::KeyPair>();
    kp->Certificate = {cert.cert};
    kp->Key = cert.key;
    cfg->Certificates = {kp};
    auto mux = std::make_shared<http::ServeMux>();
    // The same fixed answer goes out whatever name is asked for, which lets a test hand back a
    // reply that lacks the name. The handler holds this, so the stub must outlive the serving.
    mux->HandleFunc("/bootstrap-dns", [this](http::ResponseWriter& w, http::Request& r) {
      queries++;
      lastQuery = r.FormValue("q");
      w.Header().Set("Content-Type", "application/json");
      (void)net::WriteString(w, answer_);
    });
    server_.Handler = mux;
    auto tl = std::make_shared<tls::Listener>(*ln, cfg);
    // Capturing tl by value keeps the TLS listener alive for as long as Serve runs, after the
    // constructor's own pointer is gone.
    wg_.Go("relay", [this, tl] { (void)server_.Serve(tl); });
  }
  // Close has to come first, because it is what makes Serve return; waiting first would hang. The
  // wait then keeps server_ and answer_ alive until the thread has finished with them.
  ~relayStub() {
    (void)server_.Close();
    wg_.Wait();
  }
  std::atomic<int> queries{0};
  std::string lastQuery;

 private:
  std::string answer_;
  http::Server server_;
  WaitGroup wg_;
};

// Collects log lines for later searching. The function from logf holds this, so the tests declare
// the collector before the resolver that logs to it, and it is destroyed after it. The mutex
// covers lines logged from other threads.
struct logLines {
  hollin::Logf logf() {
    return LineLogf([this](std::string_view l) {
      MutexLock lk(mu);
      lines.emplace_back(l);
    });
  }
  // Returns copies, so the result stays valid once the lock is released and more lines arrive.
  std::vector<std::string> matching(std::string_view sub) {
    MutexLock lk(mu);
    std::vector<std::string> out;
    for (auto& s : lines) {
      if (s.find(sub) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  Mutex mu;
  std::vector<std::string> lines;
};

// regions: each {id, nodes}; node n of region r is "r<n>.relay.test" at 192.0.2.N / fd00:53::N.
std::string mapJSON(const std::vector<std::pair<int, std::vector<int>>>& regions) {
  vellcfg::DERPMap m;
  // Regions, like Nodes below, starts out unset and must be given an empty container before
  // anything can be stored through it.
  m.Regions.emplace();
  for (auto& [id, nodes] : regions) {
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(id);
    r.RegionCode = "r" + std::to_string(id);
    r.Nodes.emplace();
    for (int n : nodes) {
      vellcfg::DERPNode node;
      // The letter is counted from 'a', so node 1 of region 1 is "1b" and node 10 is "1k".
      node.Name = std::to_string(id) + char('a' + n);
      node.RegionID = vellcfg::DERPRegionID(id);
      node.HostName = "relay" + std::to_string(n) + ".test";
      node.IPv4 = "192.0.2." + std::to_string(n);
      node.IPv6 = "fd00:53::" + std::to_string(n);
      node.CanPort80 = true;
      r.Nodes->push_back(node);
    }
    (*m.Regions)[vellcfg::DERPRegionID(id)] = r;
  }
  return *json::Marshal(m);
}

// A self-signed certificate is its own root, so a pool holding just this one is enough to verify
// the stubs.
std::shared_ptr<tls::CertPool> trust(const tls::SelfSigned& cert) {
  auto pool = std::make_shared<tls::CertPool>();
  pool->AddCert(cert.cert);
  return pool;
}

TEST_F(netnsTest, LiteralsNeedNoNetwork) {
  SetBuiltinDERPMapForTest("");
  fallbackResolver fr;
  for (const char* lit : {"100.64.0.1", "::1"}) {
    auto r = fr.Lookup(Background(), lit);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].String(), lit);
  }
  // A name needs a relay to ask. This error means there was nothing to try, unlike "no DNS
  // fallback candidates remain", which the next test gets after its attempts have failed.
  auto none = fr.Lookup(Background(), "ctl.test");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().Message(), "no DNS fallback options for \"ctl.test\"");
}

TEST_F(netnsTest, CandidatesAlternateFamiliesAtMostSix) {
  // Five nodes with both families, none answering: six attempts, v4 and v6 in turn.
  SetBuiltinDERPMapForTest(mapJSON({{1, {10, 11, 12}}, {2, {13, 14}}}));
  logLines logs;
  fallbackResolver fr;
  fr.logf = logs.logf();
  auto r = fr.Lookup(Background(), "ctl.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "no DNS fallback candidates remain for \"ctl.test\"");
  auto tries = logs.matching("trying bootstrapDNS(");
  // Five nodes with two families each make ten possible candidates, so a count of six shows the
  // cap at work and not a shortage of nodes.
  ASSERT_EQ(tries.size(), 6u);
  for (size_t i = 0; i < tries.size(); i++) {
    // Attempts 0, 2 and 4 must be IPv4 and 1, 3 and 5 IPv6.
    EXPECT_EQ(tries[i].find("fd00:53::") != std::string::npos, i % 2 == 1) << tries[i];
  }
  EXPECT_EQ(logs.matching("error: ").size(), 6u);
}

TEST_F(netnsTest, AnswersWithoutTheNameAreSkippedSilently) {
  // The stubs listen on bare addresses but are known by their HostName, so the certificate has to
  // list those names for TLS verification to pass.
  auto cert = *tls::GenerateSelfSigned({"relay1.test", "relay2.test", "relay3.test"});
  bakedroots::ResetForTest baked(trust(cert));
  // The two stubs of node 1 cover two kinds of useless reply: one names a different host, the
  // other has the right name with an empty list.
  relayStub r1("192.0.2.1", cert, "{\"other.test\":[\"100.64.9.9\"]}");
  relayStub r1v6("fd00:53::1", cert, "{\"ctl.test\":[]}");
  relayStub r2("192.0.2.2", cert, "{\"ctl.test\":[\"100.64.1.2\",\"fd7a:115c:a1e0::2\"]}");
  relayStub r2v6("fd00:53::2", cert, "{\"ctl.test\":[\"100.64.1.2\",\"fd7a:115c:a1e0::2\"]}");
  SetBuiltinDERPMapForTest(mapJSON({{1, {1}}, {2, {2}}}));
  logLines logs;
  fallbackResolver fr;
  fr.logf = logs.logf();
  // Node 1 answers without the name on both families, node 2 with it: whatever the order,
  // the answer is node 2's and no error is logged.
  for (int i = 0; i < 4; i++) {
    auto r = fr.Lookup(Background(), "ctl.test");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    std::vector<std::string> got;
    for (auto& a : *r) got.push_back(a.String());
    EXPECT_THAT(got, testing::UnorderedElementsAre("100.64.1.2", "fd7a:115c:a1e0::2"));
  }
  EXPECT_TRUE(logs.matching(" error: ").empty());
  // Either family of node 2 may have served the lookups, so the query is taken from whichever stub
  // saw one.
  EXPECT_EQ(r2.lastQuery.empty() ? r2v6.lastQuery : r2.lastQuery, "ctl.test");
}

TEST_F(netnsTest, CachingResolverFallsBackToTheRelays) {
  auto cert = *tls::GenerateSelfSigned({"relay3.test"});
  bakedroots::ResetForTest baked(trust(cert));
  relayStub r("192.0.2.3", cert, "{\"ctl.test\":[\"100.64.3.3\"]}");
  relayStub r6("fd00:53::3", cert, "{\"ctl.test\":[\"100.64.3.3\"]}");
  SetBuiltinDERPMapForTest(mapJSON({{3, {3}}}));
  auto res = std::make_shared<dnscache::Resolver>();
  // This connects the two resolvers: when the ordinary lookup fails, the caching resolver calls
  // the function made here, which asks the relays in the built-in map.
  res->LookupIPFallback = MakeLookupFunc(Discard(), nullptr);
  res->UseLastGood = true;
  auto got = res->LookupIP(Background(), "ctl.test");  // no DNS server in here: the forward fails
  ASSERT_TRUE(got.ok()) << got.err().Message();
  ASSERT_EQ(got->allIPs.size(), 1u);
  EXPECT_EQ(got->allIPs[0].String(), "100.64.3.3");
}

TEST_F(netnsTest, AdoptedMapsMerge) {
  SetBuiltinDERPMapForTest(mapJSON({{1, {1, 2}}}));
  vellcfg::DERPMap adopt;
  ASSERT_TRUE(json::Unmarshal(mapJSON({{1, {2, 3}}, {900, {4}}}), adopt).ok());
  // Built-in nodes win on equal host names: node 2 of the adopted region 1 is ignored.
  (*(*adopt.Regions)[vellcfg::DERPRegionID(1)]->Nodes)[0]->IPv4 = "192.0.2.222";
  UpdateCache(adopt, Discard());
  vellcfg::DERPMap m = GetDERPMap();
  // Region 1 has nodes 1 and 2 built in and is offered 2 and 3, which merge to 1, 2, 3 with the
  // built-in ones first. Region 900 exists only in the adopted map and is added whole.
  ASSERT_EQ(m.Regions->size(), 2u);
  auto& r1 = *(*m.Regions)[vellcfg::DERPRegionID(1)]->Nodes;
  ASSERT_EQ(r1.size(), 3u);
  EXPECT_EQ(r1[1]->HostName, "relay2.test");
  EXPECT_EQ(r1[1]->IPv4, "192.0.2.2");
  EXPECT_EQ(r1[2]->HostName, "relay3.test");
  EXPECT_EQ((*(*m.Regions)[vellcfg::DERPRegionID(900)]->Nodes)[0]->HostName, "relay4.test");
  // The same map again changes nothing; the built-in map stays as it was.
  UpdateCache(adopt, Discard());
  EXPECT_EQ(GetDERPMap(), m);
  ResetAdoptedForTest();
  // Back to two nodes: the merge did not write node 3 into the built-in map itself.
  EXPECT_EQ((*(*GetDERPMap().Regions)[vellcfg::DERPRegionID(1)]->Nodes).size(), 2u);
}

TEST(DNSCache, SingleHostAndRacedDial) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::string port = ln->Addr()->String().substr(ln->Addr()->String().rfind(':') + 1);
  WaitGroup wg;
  wg.Go("accept", [&] {
    auto c = ln->Accept();
    if (c.ok()) (void)(*c)->Close();
  });
  auto r = std::make_shared<dnscache::Resolver>();
  r->SingleHost = "ctl.test";
  // The first address refuses; the race goes on to the second.
  r->SingleHostStaticResult = {*netip::ParseAddr("127.0.0.2"), *netip::ParseAddr("127.0.0.1")};
  // With SingleHost set, any other name is an error and is not looked up elsewhere.
  EXPECT_EQ(r->LookupIP(Background(), "other.test").err().Message(),
            "dnscache: unexpected hostname \"other.test\" doesn't match expected \"ctl.test\"");
  // The wrapper resolves the host through r and passes concrete addresses to the inner function,
  // which does the actual connecting.
  auto dial = dnscache::Dialer(
      [](const Context& ctx, std::string_view n, std::string_view a) {
        net::Dialer d;
        return d.DialContext(ctx, n, a);
      },
      r);
  auto c = dial(Background(), "tcp", "ctl.test:" + port);
  ASSERT_TRUE(c.ok()) << c.err().Message();
  (void)(*c)->Close();
  (void)ln->Close();
  wg.Wait();
}

}  // namespace
}  // namespace hollin::dnsfallback
