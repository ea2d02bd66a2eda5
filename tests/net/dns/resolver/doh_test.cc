/*
 * Drives the forwarder's DNS-over-HTTPS path against a local TLS server: connection reuse and
 * request headers, the upgrade of a plain resolver address to DoH, HTTP errors, the bound on the
 * reply body and the sharing of clients. Tests that need the fixture's server call Start first,
 * which also builds the resolver and the URL. Some then send whole queries through Query; others
 * call sendDoH directly to see its error unchanged.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/tls/x509.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/resolver.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/testdialer.h"
#include "support/dohserver/dohserver.h"
#include "support/dohserver/sizedreply.h"
#include "version/version.h"

namespace hollin::resolver {
namespace {

namespace dm = dnsmessage;
using dnstest::Parse;
using dnstest::Query;

constexpr const char* table = R"({"www.corp.example.": {"A": ["10.4.5.6"]}})";

class DoHTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros return from the function they stand in. It can run
  // several times in one test: server, resolver and URL are all replaced, so no client cached by
  // the earlier resolver is reused.
  void Start(std::string mode = "answer", std::string listen = "127.0.0.1") {
    srv = std::make_unique<testsupport::DoHServer>(table, mode, "doh.test", listen);
    ASSERT_TRUE(srv->ok());
    // The resolver is given raw pointers to the dialer and the clock. Both members are declared
    // before r, so they are destroyed after it.
    r = std::make_unique<Resolver>(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
    auto pool = std::make_shared<tls::CertPool>();
    // The test server's certificate becomes a root of its own pool, installed before the first
    // query, since the handshake has to verify a certificate that no system root vouches for.
    ASSERT_TRUE(pool->AppendCertsFromPEM(srv->certPEM()));
    r->fwd().dohRootsForTest = pool;
    url = "https://doh.test:" + std::to_string(srv->port()) + "/dns-query";
  }
  dnstype::Resolver DoH() {
    dnstype::Resolver d;
    d.Addr = url;
    // The .test domain is reserved and does not resolve in public DNS, so the address behind the
    // URL's host has to be supplied here.
    d.BootstrapResolution = {netip::MustParseAddr("127.0.0.1")};
    return d;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match at the start of the line only, which makes this a prefix
    // test.
    for (auto& l : srv->lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  FakeClock clock;
  dnstest::TestDialer td;
  std::unique_ptr<testsupport::DoHServer> srv;
  std::unique_ptr<Resolver> r;
  std::string url;
};

TEST_F(DoHTest, ManyQueriesOneHandshakeExactHeaders) {
  Start();
  Config c;
  c.Routes[FQDN("corp.example.")] = {DoH()};
  ASSERT_FALSE(r->SetConfig(c));
  for (uint16_t id = 1; id <= 3; id++) {
    auto out = r->Query(Background(), Query("www.corp.example.", dm::TypeA, id), "udp", {});
    ASSERT_TRUE(out.ok()) << out.err().Message();
    EXPECT_EQ(Parse(*out).h.ID, id);
    EXPECT_EQ(Parse(*out).answers, std::vector<std::string>{"A 10.4.5.6"});
  }
  // The server's lines reach us on their own; each came before its answer.
  const std::string req =
      "REQ POST /dns-query application/dns-message application/dns-message corvaned/" + std::string(version::Long());
  EXPECT_TRUE(Eventually([&] { return Count(req) == 3; }));
  // Read after the third request line has arrived. One handshake for three requests means that
  // they shared a connection.
  EXPECT_EQ(Count("HANDSHAKE"), 1);
}

TEST_F(DoHTest, PublicResolverAddressIsUpgraded) {
  // An address of its own, so that no other test's upstream looks like a public resolver.
  Start("answer", "127.0.0.2");
  // 127.0.0.2 stands in for a public resolver whose DoH endpoint is the test server;
  // its plain attempt would start only after 500 ms of the fake clock.
  publicdns::AddDoHEndpointForTest(url, {netip::MustParseAddr("127.0.0.2")});
  Config c;
  dnstype::Resolver plain;
  plain.Addr = "127.0.0.2";
  c.Routes[FQDN("corp.example.")] = {plain};
  ASSERT_FALSE(r->SetConfig(c));
  auto ups = r->fwd().resolvers("www.corp.example.");
  // One configured address becomes two upstreams: the DoH URL in front, the plain address behind
  // it as a fallback.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].name.Addr, url);
  EXPECT_EQ(ups[1].startDelay, std::chrono::milliseconds(500));
  // The fake clock is not advanced in this test, so the plain attempt never becomes due and the
  // answer must have come over DoH.
  auto out = r->Query(Background(), Query("www.corp.example.", dm::TypeA, 9), "udp", {});
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(Parse(*out).answers, std::vector<std::string>{"A 10.4.5.6"});
}

TEST_F(DoHTest, StatusAndContentTypeErrors) {
  struct Case {
    const char* mode;
    std::string err;
    bool serverIssue;
  };
  const Case cases[] = {
      {"status503", "response code indicates server issue: 503 Service Unavailable", true},
      {"status404", "404 Not Found", false},
      {"ctparam", "unexpected response Content-Type \"application/dns-message; charset=utf-8\"", false},
  };
  for (const auto& c : cases) {
    Start(c.mode);
    auto client = r->fwd().getDoHClientForResolver(DoH());
    ASSERT_TRUE(client);
    auto got = r->fwd().sendDoH(Background(), url, *client, Query("www.corp.example.", dm::TypeA));
    ASSERT_FALSE(got.ok()) << c.mode;
    EXPECT_EQ(got.err().Message(), c.err) << c.mode;
    // The 503 error wraps errServerFailure; the 404 and the Content-Type error must not, so
    // callers can tell a failing server from an unusable reply.
    EXPECT_EQ(Is(got.err(), errServerFailure()), c.serverIssue) << c.mode;
  }
}

// The server decides the body's size; a DNS message holds at most 65,535 bytes.
TEST_F(DoHTest, ReplyBodyIsBounded) {
  // This local server hides the fixture's member of the same name. Start is not called here, hence
  // the resolver built by hand below.
  testsupport::SizedDoHReplies srv;
  ASSERT_TRUE(srv.ok());
  r = std::make_unique<Resolver>(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
  const auto q = Query("www.corp.example.", dm::TypeA, 77);
  http::Client client;
  auto ok = r->fwd().sendDoH(Background(), srv.url(65535), client, q);
  ASSERT_TRUE(ok.ok()) << ok.err().Message();
  EXPECT_EQ(ok->size(), 65535u);
  // One byte past the limit and 64 MiB (64 << 20) give the same error, which names the limit and
  // not the size received.
  for (size_t n : {size_t(65536), size_t(64) << 20}) {
    auto big = r->fwd().sendDoH(Background(), srv.url(n), client, q);
    ASSERT_FALSE(big.ok()) << n;
    EXPECT_EQ(big.err().Message(), "DoH response body exceeds 65535 bytes");
  }
}

TEST_F(DoHTest, ClientKeys) {
  Start();
  auto a = DoH();
  auto b = DoH();
  b.BootstrapResolution = {netip::MustParseAddr("127.0.0.2")};
  auto ca = r->fwd().getDoHClientForResolver(a);
  // Asking again for the same resolver returns the same client. Resolver b has the same URL and
  // differs in its bootstrap address alone, so the addresses must be part of the key; otherwise
  // its queries would go to a's address.
  EXPECT_EQ(ca, r->fwd().getDoHClientForResolver(a));
  EXPECT_NE(ca, r->fwd().getDoHClientForResolver(b));
  dnstype::Resolver noIPs;
  noIPs.Addr = "https://doh.test/dns-query";
  // With a host name and no bootstrap address there is no client, so callers have to check for
  // null.
  EXPECT_EQ(r->fwd().getDoHClientForResolver(noIPs), nullptr);
}

}  // namespace
}  // namespace hollin::resolver
