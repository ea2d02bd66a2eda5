/*
 * Tests the routes that answer questions about peers, users, DNS, certificates and pings, each
 * against a fake backend prepared for that one request. The main table resets the fake, applies
 * the row's setup, sends the request and then compares the reply and, where given, the query the
 * backend received. That recorded query shows how the handler understood the parameters, which the
 * reply alone would not tell. Two DNS tests let a Python script with dnspython judge the type
 * numbers and the reply bytes.
 */
#include <gmock/gmock.h>

#include <cctype>
#include <functional>
#include <sstream>

#include "base/netip/netip.h"
#include "ipn/localapi/fixture.h"
#include "ipn/localapi/oracle.h"

namespace hollin::localapi {
namespace {

using Fake = localapitest::FakeBackend;

// Builds a peer with the given ID and a name made from it, such as "peer4.example." for 4.
vellcfg::NodeView node(int64_t id, std::vector<std::string> addrs) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID{id};
  n->Name = "peer" + std::to_string(id) + ".example.";
  // With no addresses the field stays unset instead of holding an empty list. The whois rows rely
  // on this: such a peer gets "CapMap": null and its svc_name is not looked at, while a peer with
  // an address gets {}.
  if (!addrs.empty()) {
    n->Addresses.emplace();
    for (const auto& a : addrs) n->Addresses->push_back(netip::MustParsePrefix(a));
  }
  return vellcfg::NodeView(n);
}

// Keeps the domains in the order given, so that the cert-domains row can pass them unsorted and
// see the route sort them.
std::shared_ptr<const netmap::NetworkMap> netMapWith(std::vector<std::string> certDomains) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->DNS.CertDomains = std::move(certDomains);
  return nm;
}

class QueryTest : public LocalAPIFixture {};

TEST_F(QueryTest, Routes) {
  struct Case {
    std::string name, method, path;
    // A null function leaves the fake in its reset state.
    std::function<void(Fake&)> setup;  // under fake.mu
    int status;
    std::string body;           // exact, or a substring when it starts with "~"
    // Defaults let most rows stop after the body; those that test permissions must spell out the
    // empty query to reach the flags.
    std::string lastQuery = "";  // when set, what the backend received
    bool readOnly = false;       // PermitWrite off
    bool noRead = false;         // PermitRead off
  };
  // Gives a setup step that makes the fake know one peer at one address. Address and node are
  // captured by value, because the step runs long after this call has returned.
  auto whoIsAt = [](std::string addr, vellcfg::NodeView n) {
    return [addr, n](Fake& f) {
      f.whoIs[netip::MustParseAddr(addr)] = {n, vellcfg::UserProfile{vellcfg::UserID{7}, "u@x", "U", "", {}}, true};
    };
  };
  const std::string v0 = "/localapi/v0/";
  const std::vector<Case> cases = {
      {"whois no read", "GET", v0 + "whois?addr=100.64.0.1", nullptr, 403, "whois access denied\n", "", false, true},
      {"whois no addr", "GET", v0 + "whois", nullptr, 400, "missing 'addr' parameter\n"},
      {"whois bad addr", "GET", v0 + "whois?addr=nope", nullptr, 400, "invalid 'addr' parameter\n"},
      {"whois bad nodekey", "GET", v0 + "whois?addr=nodekey:zz", nullptr, 400, "invalid nodekey in 'addr' parameter\n"},
      {"whois unknown", "GET", v0 + "whois?addr=100.64.0.9", nullptr, 404, "no match for IP:port\n"},
      {"whois bare ip is port 0", "GET", v0 + "whois?addr=100.64.0.1",
       whoIsAt("100.64.0.1", node(3, {"100.64.0.1/32"})), 200, "~\"CapMap\": {}", " 100.64.0.1:0"},
      {"whois v6 with port and proto", "GET", v0 + "whois?addr=%5Bfd7a::1%5D:443&proto=tcp",
       whoIsAt("fd7a::1", node(3, {})), 200, "~\"CapMap\": null", "tcp [fd7a::1]:443"},
      {"whois no addresses skips svc_name", "GET", v0 + "whois?addr=100.64.0.2&svc_name=bad",
       whoIsAt("100.64.0.2", node(3, {})), 200, "~\"CapMap\": null"},
      {"whois bad svc_name", "GET", v0 + "whois?addr=100.64.0.1&svc_name=web",
       whoIsAt("100.64.0.1", node(3, {"100.64.0.1/32"})), 400, "invalid svc_name\n"},
      {"whois svc_name", "GET", v0 + "whois?addr=100.64.0.1&svc_name=svc:web",
       whoIsAt("100.64.0.1", node(3, {"100.64.0.1/32"})), 200, "~\"Node\"", "100.64.0.1 svc:web"},
      {"whois bad dst_ip", "GET", v0 + "whois?addr=100.64.0.1&dst_ip=x",
       whoIsAt("100.64.0.1", node(3, {"100.64.0.1/32"})), 400, "invalid dst_ip\n"},
      {"whois dst_ip", "GET", v0 + "whois?addr=100.64.0.1&dst_ip=100.64.0.5",
       whoIsAt("100.64.0.1", node(3, {"100.64.0.1/32"})), 200, "~\"Node\"", "100.64.0.1 100.64.0.5"},
      {"peer-by-id zero", "GET", v0 + "peer-by-id?id=0", nullptr, 400, "invalid 'id' parameter\n"},
      {"peer-by-id negative", "GET", v0 + "peer-by-id?id=-5", nullptr, 400, "invalid 'id' parameter\n"},
      {"peer-by-id unknown", "GET", v0 + "peer-by-id?id=4", nullptr, 404, "no peer with that NodeID\n"},
      {"peer-by-id", "GET", v0 + "peer-by-id?id=4", [](Fake& f) { f.peers[vellcfg::NodeID{4}] = node(4, {}); },
       200, "~\t\"ID\": 4,"},
      {"peer-by-id no read", "GET", v0 + "peer-by-id?id=4", nullptr, 403, "peer-by-id access denied\n", "", false, true},
      {"user-profile unknown", "GET", v0 + "user-profile?id=9", nullptr, 404, "no user with that UserID\n"},
      {"user-profile no read", "GET", v0 + "user-profile?id=9", nullptr, 403, "user-profile access denied\n", "", false, true},
      {"cert-domains no netmap", "GET", v0 + "cert-domains", nullptr, 200, "null\n"},
      {"cert-domains sorted", "GET", v0 + "cert-domains",
       [](Fake& f) { f.netMap = netMapWith({"b.example", "a.example"}); }, 200, "[\"a.example\",\"b.example\"]\n"},
      {"dns-config no netmap", "GET", v0 + "dns-config", nullptr, 503, "no netmap\n"},
      {"services no netmap", "GET", v0 + "services", nullptr, 503, "no netmap\n"},
      {"services POST", "POST", v0 + "services", nullptr, 405, "only GET allowed\n"},
      {"derpmap POST", "POST", v0 + "derpmap", nullptr, 400, "want GET\n"},
      {"derpmap none", "GET", v0 + "derpmap", nullptr, 200, "null\n"},
      {"suggest PUT", "PUT", v0 + "suggest-exit-node", nullptr, 405, "want POST\n"},
      {"suggest none", "GET", v0 + "suggest-exit-node", nullptr, 500, "{\"error\":\"no exit node suggestion\"}\n"},
      {"update/check default", "GET", v0 + "update/check", nullptr, 200, "~\"RunningLatest\":true"},
      {"check-ip-forwarding", "GET", v0 + "check-ip-forwarding", nullptr, 200, "{\"Warning\":\"\"}\n"},
      {"set-udp-gro warning", "POST", v0 + "set-udp-gro-forwarding",
       [](Fake& f) { f.setUDPGROErr = NewError("UDP GRO forwarding cannot be enabled in userspace mode"); }, 200,
       "{\"Warning\":\"UDP GRO forwarding cannot be enabled in userspace mode\"}\n"},
      {"set-udp-gro read only", "POST", v0 + "set-udp-gro-forwarding", nullptr, 403,
       "UDP GRO forwarding set access denied\n", "", true},
      {"so-mark", "GET", v0 + "check-so-mark-in-use", nullptr, 200, "{\"UseSOMark\":true}\n"},
      {"dns-osconfig POST before permission", "POST", v0 + "dns-osconfig", nullptr, 405, "only GET allowed\n", "", true},
      {"dns-osconfig read only", "GET", v0 + "dns-osconfig", nullptr, 403, "dns-osconfig dump access denied\n", "", true},
      {"dns-osconfig empty", "GET", v0 + "dns-osconfig", nullptr, 200,
       "{\"Nameservers\":[],\"SearchDomains\":[],\"MatchDomains\":[]}\n"},
      {"dns-osconfig lists", "GET", v0 + "dns-osconfig",
       [](Fake& f) {
         dns::OSConfig c;
         c.Nameservers = {netip::MustParseAddr("10.0.0.1")};
         // The root dot is dropped on output: "corp.example." is answered as "corp.example".
         // MatchDomains is left unset and must come out as [], not null.
         c.SearchDomains = {dnsname::FQDN("corp.example.")};
         f.osConfig = c;
       },
       200, "{\"Nameservers\":[\"10.0.0.1\"],\"SearchDomains\":[\"corp.example\"],\"MatchDomains\":[]}\n"},
      {"dns-query default A", "GET", v0 + "dns-query?name=x.example.", nullptr, 200, "~\"Resolvers\":[]", "x.example. 1"},
      {"dns-query aaaa spaced", "GET", v0 + "dns-query?name=x&type=%20aaaa%20", nullptr, 200, "~\"Bytes\"", "x 28"},
      {"dns-query unknown", "GET", v0 + "dns-query?name=x&type=axfr", nullptr, 400, "unknown DNS message type: AXFR\n"},
      {"dns-query read only", "GET", v0 + "dns-query?name=x", nullptr, 403, "dns-query access denied\n", "", true},
      {"ping GET", "GET", v0 + "ping?ip=100.64.0.1&type=disco", nullptr, 400, "want POST\n"},
      {"ping no ip", "POST", v0 + "ping?type=disco", nullptr, 400, "missing 'ip' parameter\n"},
      {"ping bad ip", "POST", v0 + "ping?ip=x&type=disco", nullptr, 400, "invalid IP\n"},
      {"ping no type", "POST", v0 + "ping?ip=100.64.0.1", nullptr, 400, "missing 'type' parameter\n"},
      {"ping bad size", "POST", v0 + "ping?ip=100.64.0.1&type=disco&size=x", nullptr, 400, "invalid 'size' parameter\n"},
      {"ping negative size", "POST", v0 + "ping?ip=100.64.0.1&type=disco&size=-1", nullptr, 400, "invalid 'size' parameter\n"},
      {"ping size not disco", "POST", v0 + "ping?ip=100.64.0.1&type=ICMP&size=100", nullptr, 400,
       "'size' parameter is only supported with disco pings\n"},
      {"ping too large", "POST", v0 + "ping?ip=100.64.0.1&type=disco&size=65468", nullptr, 400,
       "maximum value for 'size' is 65467\n"},
      {"ping largest", "POST", v0 + "ping?ip=100.64.0.1&type=disco&size=65467", nullptr, 200, "~\"IP\"",
       "100.64.0.1 disco 65467"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are set for every row, so a row without permissions does not affect the next.
    handler_->PermitRead = !c.noRead;
    handler_->PermitWrite = !c.readOnly;
    {
      // Puts back every field that a setup may have changed and clears both recorded queries, so
      // each row stands alone and an old query cannot satisfy a later check.
      MutexLock l(fake_->mu);
      fake_->whoIs.clear();
      fake_->peers.clear();
      fake_->netMap = nullptr;
      fake_->setUDPGROErr = {};
      fake_->osConfig.reset();
      fake_->lastQuery.clear();
      fake_->lastWhoIs.clear();
      // Runs after the reset, which would otherwise wipe it out, and with mu already held, so a
      // setup writes the fields without locking.
      if (c.setup) c.setup(*fake_);
    }
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body.starts_with("~")) {
      EXPECT_THAT(r.body, ::testing::HasSubstr(c.body.substr(1)));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.lastQuery.empty()) {
      MutexLock l(fake_->mu);
      // Whois lookups and other queries are recorded in separate fields. Joining them lets a row
      // name the expected text without saying which field holds it, and the bar keeps a match from
      // running across both.
      EXPECT_THAT(fake_->lastQuery + "|" + fake_->lastWhoIs, ::testing::HasSubstr(c.lastQuery));
    }
  }
}

// The whois reply differs here from routes such as cert-domains, whose body ends in a newline.
TEST_F(QueryTest, WhoIsHasNoTrailingNewline) {
  {
    MutexLock l(fake_->mu);
    fake_->whoIs[netip::MustParseAddr("100.64.0.1")] = {node(3, {"100.64.0.1/32"}), {}, true};
  }
  // skip
  Reply r = Do("GET", "/localapi/v0/whois?addr=100.64.0.1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  // The closing brace must be the very last byte.
  EXPECT_EQ(r.body.back(), '}');
  // Position 0 fixes the start of the object: indented with a tab, and Node as its first member.
  EXPECT_EQ(r.body.find("{\n\t\"Node\": {"), 0u) << r.body;
}

// Takes the type names and numbers from dnspython instead of repeating them here, so a wrong
// number in the handler's table cannot be copied into the test.
TEST_F(QueryTest, DNSQueryTypesAreDnspythons) {
  // Needs a python3 that can import the module, which is tested by importing it.
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import dns.rdatatype'");
  auto [status, out] = RunWithInput(SourceScript("tests/ipn/localapi/dns_oracle.py") + " types", "");
  ASSERT_EQ(status, 0) << out;
  std::istringstream in(out);
  std::string name;
  int number;
  int seen = 0;
  // The script prints pairs of a name and a number, and reading stops at the first thing that does
  // not fit.
  while (in >> name >> number) {
    ++seen;
    SCOPED_TRACE(name);
    std::string lower = name;
    // Sent in lower case to show that the route ignores case. The cast is needed because tolower
    // is undefined for negative values, which a plain char can have.
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    Reply r = Do("GET", "/localapi/v0/dns-query?name=x.example.&type=" + lower);
    EXPECT_EQ(r.status, 200) << r.body;
    // Taken only after the reply is in, so the lock is not held while the backend records the
    // query.
    MutexLock l(fake_->mu);
    // The fake records the name and the type number: for "aaaa" that is "x.example. 28".
    EXPECT_EQ(fake_->lastQuery, "x.example. " + std::to_string(number));
  }
  // Guards against an empty or cut-off list, with which the loop would pass without testing much.
  EXPECT_EQ(seen, 14) << out;
}

// Sends a hand-written DNS message through the route and lets dnspython read it back out of the
// JSON, so that a byte changed on the way would show. The header is 12 bytes long, so the pointer
// 0xc0 0x0c, offset 12, leads to the name at the start of the question.
TEST_F(QueryTest, DnspythonParsesTheReplyBytes) {
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import dns.message'");
  // x.example. A 100.64.0.1, ttl 60, id 0x1234; the answer's name points back at the question's.
  const std::vector<uint8_t> wire = {
      0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,                      // header
      1, 'x', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1,         // question
      0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 100, 64, 0, 1};           // answer
  {
    MutexLock l(fake_->mu);
    // The second half of the pair is the list of resolvers, which is left empty because only the
    // bytes matter here.
    fake_->dnsAnswer = std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>{wire, {}};
  }
  Reply r = Do("GET", "/localapi/v0/dns-query?name=x.example.");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole JSON body goes to the script as its input, and the script takes the message out of
  // it.
  auto [status, out] = RunWithInput(SourceScript("tests/ipn/localapi/dns_oracle.py") + " parse", r.body);
  EXPECT_EQ(status, 0) << out;
  // 0x1234 is 4660 in decimal, and the 60 after the name is the time to live from the answer.
  EXPECT_EQ(out, "id 4660\nx.example. 60 IN A 100.64.0.1\n") << r.body;
}

}  // namespace
}  // namespace hollin::localapi
