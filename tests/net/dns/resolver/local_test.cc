/*
 * Tests the answers that the resolver gives from its own data, without an upstream: peer names,
 * configured hosts, reverse lookups, names that encode an address, and error replies to malformed
 * queries. The fixture combines a fake host table with a configuration, and most tests pass raw
 * query bytes to respond and parse the bytes it returns. A name outside the local data gives
 * errNotLocalName instead of a reply. The remaining tests cover size limits and the OPT record, a
 * closed resolver, and the configuration's log form.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "net/dns/resolver/resolver.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/testdialer.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::resolver {
namespace {

namespace dm = dnsmessage;
using dnstest::Parse;
using dnstest::Query;

class FakeHosts : public QuillDNSHosts {
 public:
  // The transparent comparator lets find take a string_view without building a string. Keys
  // compare byte for byte, so the "PEER.Net.Example." case passes only if the resolver lowers the
  // name before it asks.
  std::map<std::string, std::vector<netip::Addr>, std::less<>> hosts;
  std::set<std::string, std::less<>> subdomain;
  std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view n) override {
    auto it = hosts.find(n);
    if (it == hosts.end()) return {{}, false};
    return {it->second, true};
  }
  std::pair<FQDN, bool> LookupPTR(netip::Addr ip) override {
    // Searches all addresses in name order, so if two hosts shared an address, the alphabetically
    // first would be returned.
    for (auto& [n, ips] : hosts)
      for (auto& a : ips)
        if (a == ip) return {FQDN(n), true};
    return {FQDN(), false};
  }
  bool SubdomainHost(std::string_view n) override { return subdomain.count(n) > 0; }
};

netip::Addr A(const char* s) { return netip::MustParseAddr(s); }

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = std::make_unique<Resolver>(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
    auto h = std::make_shared<FakeHosts>();
    h->hosts["peer.net.example."] = {A("100.64.0.2"), A("fd7a:115c:a1e0::2")};
    h->hosts["star.net.example."] = {A("100.64.0.3")};
    // Marks star as answering for names below it too: "a.b.star.net.example." gets the address of
    // star itself.
    h->subdomain.insert("star.net.example.");
    r->SetQuillDNSHosts(h);
    Config c;
    // A name inside these zones that has no entry is answered NXDOMAIN with the zone's SOA.
    // Outside them it is not ours, unless Hosts lists it, as it does "extra.example.".
    c.LocalDomains = {FQDN("net.example."), FQDN("64.100.in-addr.arpa.")};
    c.Hosts[FQDN("extra.example.")] = {A("10.9.8.7")};
    ASSERT_FALSE(r->SetConfig(c));
  }
  FakeClock clock;
  dnstest::TestDialer td;
  std::unique_ptr<Resolver> r;
};

TEST_F(LocalTest, Answers) {
  struct Case {
    const char* name;
    uint16_t type;
    int rcode;  // -1: not ours
    std::vector<std::string> answers;
    const char* soa = "";
    bool rd = true;
  };
  const Case cases[] = {
      {"peer.net.example.", dm::TypeA, 0, {"A 100.64.0.2"}},
      {"PEER.Net.Example.", dm::TypeAAAA, 0, {"AAAA fd7a:115c:a1e0::2"}},
      {"peer.net.example.", dm::TypeALL, 0, {"A 100.64.0.2"}, "", false},
      {"peer.net.example.", dm::TypeMX, 0, {}},
      {"peer.net.example.", dm::TypeNS, 4, {}},
      {"star.net.example.", dm::TypeAAAA, 0, {}, "net.example."},  // no data, SOA of its zone
      {"a.b.star.net.example.", dm::TypeA, 0, {"A 100.64.0.3"}},
      {"extra.example.", dm::TypeA, 0, {"A 10.9.8.7"}},
      {"nobody.net.example.", dm::TypeA, 3, {}, "net.example."},
      {"x.onion.", dm::TypeA, 3, {}},
      {"onion.", dm::TypeA, -1, {}},
      {"elsewhere.example.", dm::TypeA, -1, {}},
      {"quilldns.localhost-corvane-daemon.", dm::TypeA, 0, {"A 100.100.100.100"}},
      {"quilldns.localhost-corvane-daemon.", dm::TypeAAAA, 0, {"AAAA fd7a:115c:a1e0::53"}},
      {"quilldns.localhost-corvane-daemon.", dm::TypeTXT, -1, {}},
      {"10-1-2-3-via-7.", dm::TypeAAAA, 0, {"AAAA fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"10-1-2-3-via-7.", dm::TypeA, 0, {}},
      {"10-1-2-3-via-0x7.corp.vell.net.", dm::TypeAAAA, 0, {"AAAA fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"10-1-2-3-via-7.other.example.", dm::TypeAAAA, -1, {}},
      {"10-1-2-3-via-7.vell.net.", dm::TypeAAAA, -1, {}},  // must lie below the domain
      {"1-2-3-4-via-7.", dm::TypeAAAA, 0, {"AAAA fd7a:115c:a1e0:b1a:0:7:102:304"}},  // 13 characters: long enough
      {"2.0.64.100.in-addr.arpa.", dm::TypePTR, 0, {"PTR peer.net.example."}},
      {"9.0.64.100.in-addr.arpa.", dm::TypePTR, 3, {}, "64.100.in-addr.arpa."},
      {"0.64.100.in-addr.arpa.", dm::TypePTR, -1, {}},
      {"7.8.9.10.in-addr.arpa.", dm::TypePTR, 0, {"PTR extra.example."}},
      {"100.100.100.100.in-addr.arpa.", dm::TypePTR, 0, {"PTR quilldns.localhost-corvane-daemon."}},
      // 4to6: fd7a:115c:a1e0:ab12:4843:cd96:6240:2 carries 100.64.0.2.
      {"2.0.0.0.0.4.2.6.6.9.d.c.3.4.8.4.2.1.b.a.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::TypePTR, 0,
       {"PTR peer.net.example."}},
      {"b._dns-sd._udp.net.example.", dm::TypePTR, -1, {}},
  };
  std::vector<std::vector<uint8_t>> replies;
  for (const auto& c : cases) {
    auto out = r->respond(Query(c.name, c.type, 0x4242, c.rd));
    if (c.rcode < 0) {
      ASSERT_FALSE(out.ok()) << c.name;
      // The exact error matters: it tells a name to be looked up elsewhere from a local lookup
      // that failed.
      EXPECT_EQ(out.err(), errNotLocalName()) << c.name;
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.name << " " << out.err().Message();
    replies.push_back(*out);
    auto rep = Parse(*out);
    EXPECT_EQ(rep.h.ID, 0x4242) << c.name;
    EXPECT_EQ(int(rep.h.RCode), c.rcode) << c.name;
    EXPECT_TRUE(rep.h.Authoritative) << c.name;
    EXPECT_TRUE(rep.h.Response) << c.name;
    // Recursion available mirrors the recursion desired bit of the query, which one row clears.
    EXPECT_EQ(rep.h.RecursionAvailable, c.rd) << c.name;
    EXPECT_EQ(rep.answers, c.answers) << c.name;
    for (auto ttl : rep.ttls) EXPECT_EQ(ttl, 5u) << c.name;
    EXPECT_EQ(rep.soaZone, c.soa) << c.name;
    if (*c.soa) {
      EXPECT_EQ(rep.soaTTL, 10u);
      // The serial is the current Unix time. The fake clock stands still during the test, so it
      // can be compared exactly.
      EXPECT_EQ(rep.soaSerial, uint32_t(clock.Now().Unix()));
      EXPECT_EQ(rep.soaMin, 10u);
    }
  }
  std::string why;
  // A second, independent parser reads the same bytes, so an encoding mistake that Parse happens
  // to tolerate would still show.
  EXPECT_TRUE(dnstest::DNSPythonParses(replies, &why)) << why;
}

TEST_F(LocalTest, RootLocalDomainAnswersEverything) {
  Config c;
  c.LocalDomains = {FQDN(".")};
  ASSERT_FALSE(r->SetConfig(c));
  // With the root as a local domain no name is foreign, so an unknown one gets NXDOMAIN with the
  // root's SOA where it would otherwise be errNotLocalName.
  auto out = r->respond(Query("anything.example.", dm::TypeA));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Parse(*out).h.RCode, dm::RCodeNameError);
  EXPECT_EQ(Parse(*out).soaZone, ".");
}

TEST_F(LocalTest, FormErr) {
  auto ok = Query("peer.net.example.", dm::TypeA, 0x7777);
  std::vector<uint8_t> response = ok;
  response[2] |= 0x80;  // QR: not a query
  std::vector<uint8_t> noQuestion(ok.begin(), ok.begin() + 12);
  // Bytes 4 and 5 hold the question count. Setting it from 1 to 0 makes the bare 12-byte header
  // consistent, so this case is an empty question section and not a truncated message.
  noQuestion[5] = 0;
  std::vector<uint8_t> badLabel = Query("a.b.", dm::TypeA, 0x7777);
  // Byte 12 is the length of the first label, so byte 13 is its first character.
  badLabel[13] = ' ';  // "a" becomes a blank: not a DNS name
  struct Case {
    const char* what;
    std::vector<uint8_t> q;
    uint16_t id;
    bool question;
  };
  // The ID is echoed when the 12 header bytes are there and is 0 otherwise. The question comes
  // back only in the bad name case, where its structure could be read and just the name is
  // unacceptable.
  const Case cases[] = {
      {"response bit", response, 0x7777, false},
      {"no question", noQuestion, 0x7777, false},
      {"bad name", badLabel, 0x7777, true},
      {"under 12 bytes", std::vector<uint8_t>(ok.begin(), ok.begin() + 11), 0, false},
      {"empty", {}, 0, false},
  };
  std::vector<std::vector<uint8_t>> replies;
  for (const auto& c : cases) {
    auto out = r->respond(c.q);
    ASSERT_TRUE(out.ok()) << c.what;
    auto rep = Parse(*out);
    EXPECT_EQ(rep.h.RCode, dm::RCodeFormatError) << c.what;
    EXPECT_EQ(rep.h.ID, c.id) << c.what;
    EXPECT_EQ(rep.hasQuestion, c.question) << c.what;
    replies.push_back(*out);
  }
  std::string why;
  EXPECT_TRUE(dnstest::DNSPythonParses(replies, &why)) << why;
}

TEST_F(LocalTest, LargeUDPAnswerGetsTCAndKeepsItsBytes) {
  std::vector<uint8_t> big(600, 0);
  big[0] = 0x12;
  big[1] = 0x34;
  struct Case {
    const char* family;
    int opt;
    bool tc;
  };
  // A UDP client that advertises nothing is limited to 512 bytes, so 600 need TC; 1232 leaves room
  // and 300 does not. TCP has no such limit.
  for (const Case& c : {Case{"udp", -1, true}, Case{"tcp", -1, false}, Case{"udp", 1232, false},
                        Case{"udp", 300, true}}) {
    // A fresh copy for each case, as the call sets TC in place and the bit would carry over.
    std::vector<uint8_t> resp = big;
    checkResponseSizeAndSetTC(resp, Query("x.", dm::TypeA, 1, true, c.opt), c.family);
    EXPECT_EQ(resp.size(), 600u);
    EXPECT_EQ(bool(resp[2] & 0x02), c.tc) << c.family << " " << c.opt;
  }
}

TEST_F(LocalTest, OPTRecordClamp) {
  auto q = Query("x.", dm::TypeA, 1, true, 8192);
  clampEDNSSize(q, 4095);
  EXPECT_EQ(findOPTRecord(q).size, 4095);
  // An OPT record with an option is left alone.
  std::vector<uint8_t> b;
  dm::Builder bl(b, dm::Header{.ID = 1});
  (void)bl.StartQuestions();
  (void)bl.Question({dm::Name::MustNew("x."), dm::TypeA, dm::ClassINET});
  (void)bl.StartAdditionals();
  dm::ResourceHeader h;
  h.Name = dm::Name::MustNew(".");
  h.Type = dm::TypeOPT;
  // In an OPT record the class field carries the advertised UDP size.
  h.Class = 8192;
  // One option: code 10 in two bytes, length 8 in two bytes, then 8 bytes of data.
  std::vector<uint8_t> cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  (void)bl.OPTResource(h, cookie);
  auto before = b;
  clampEDNSSize(b, 4095);
  EXPECT_EQ(b, before);
  // findOPTRecord does not report a record that holds options, so the clamp finds nothing to
  // rewrite and 8192 stays.
  EXPECT_FALSE(findOPTRecord(b).ok);
}

TEST_F(LocalTest, QueryAfterCloseIsCounted) {
  r->Close();
  int64_t before = dnstest::Metric("dns_query_local_error_closed");
  // Even a name that the node could answer itself is refused once the resolver is closed, and the
  // refusal is counted once.
  auto out = r->Query(Background(), Query("peer.net.example.", dm::TypeA), "udp", {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.err(), ErrClosed()));
  EXPECT_EQ(dnstest::Metric("dns_query_local_error_closed"), before + 1);
}

TEST(ConfigLog, Form) {
  Config c;
  dnstype::Resolver r1{"https://doh.example/dns-query", {A("10.0.0.1"), A("10.0.0.2")}, false};
  c.Routes[FQDN("corp.example.")] = {r1, dnstype::Resolver{"10.1.1.1", {}, false}};
  c.Routes[FQDN("1.64.100.in-addr.arpa.")] = {};
  c.Hosts[FQDN("a.example.")] = {A("10.0.0.9")};
  c.LocalDomains = {FQDN("net.example."), FQDN("64.100.in-addr.arpa."), FQDN("ip6.arpa.")};
  // Reverse zones are counted and not listed: one among the routes gives "+1arpa", two among the
  // local domains "+2arpa". Hosts appear as a count alone.
  EXPECT_EQ(c.String(),
            "{Routes:{corp.example.:[https://doh.example/dns-query(10.0.0.110.0.0.2) 10.1.1.1]}+1arpa Hosts:1 "
            "LocalDomains:[net.example.]+2arpa}");
}

}  // namespace
}  // namespace hollin::resolver
