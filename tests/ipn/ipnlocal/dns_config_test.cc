/*
 * Checks how a network map, a peer table and the user's preferences become one DNS configuration,
 * and how the node backend answers name and address questions about peers. The first group of
 * tests builds a map, edits its DNS section in place and calls Build again, so later checks in a
 * test run on what earlier edits left behind. Expected values are compared as plain strings, in
 * order. The reverse zones are checked against a Python script, and the peer lookups go through a
 * live backend whose map is swapped between checks.
 */
#include "ipn/ipnlocal/dns_config.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "ipn/ipnlocal/node_backend.h"
#include "support/python_cases.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

using namespace testing;
using dnsname::FQDN;
using netip::Addr;

// The exit flag marks a resolver that stays in use while an exit node is selected; unmarked ones
// are dropped then, as ExitNodeCases shows.
dnstype::Resolver R(std::string addr, bool exit = false) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  r.UseWithExitNode = exit;
  return r;
}

std::vector<std::string> Addrs(const std::vector<dnstype::Resolver>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Addr);
  return out;
}

std::vector<std::string> Strs(const std::vector<Addr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.String());
  return out;
}

// An exit node that answers DNS through its peer API.
vellcfg::Node DNSExit(int id) {
  auto n = Node(id, "exit.example.net.", {"100.64.0." + std::to_string(id)}, {"0.0.0.0/0", "::/0"});
  n.Cap = 30;
  vellcfg::Hostinfo h;
  h.Services = std::vector<vellcfg::Service>{{"peerapi4", 4711, ""}};
  n.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>(h));
  return n;
}

// The peer table is filled once, in the constructor, from the map's peers. Edits to nm->DNS are
// seen by the next Build, but a peer added to nm->Peers later would be absent from the table.
struct Net {
  std::shared_ptr<netmap::NetworkMap> nm;
  PeerTable peers;
  explicit Net(std::vector<vellcfg::Node> ps,
               vellcfg::Node self = Node(1, "self.example.net.", {"100.64.0.1", "fd7a:115c:a1e0::1"})) {
    nm = Map(ps, std::move(self));
    for (const auto& p : nm->Peers) peers[p->ID] = vellcfg::NodeView(p);
  }
  dns::Config Build(const ipn::Prefs& prefs, bool expired = false) {
    auto c = dnsConfigForNetmap(nm.get(), peers, prefs, expired, nullptr, "linux");
    EXPECT_TRUE(c.has_value());
    // A missing result has already been recorded as a failure; returning a default config lets the
    // test go on without dereferencing an empty optional.
    return c ? *c : dns::Config();
  }
};

// An empty exit string means that no exit node is selected.
ipn::Prefs Corp(bool on = true, std::string exit = "") {
  ipn::Prefs p;
  p.CorpDNS = on;
  p.ExitNodeID = vellcfg::StableNodeID(exit);
  return p;
}

TEST(DNSConfig, ExpiredAndCorpDNSOff) {
  // Self has only an IPv6 address, which is what makes OnlyIPv6 true further down.
  Net n({}, Node(1, "self.example.net.", {"fd7a:115c:a1e0::1"}));
  n.nm->DNS.Resolvers = {R("9.9.9.9")};
  n.nm->DNS.Domains = {"example.net"};
  n.nm->DNS.ExtraRecords = {{"db.example.net", "", "10.0.0.5"}};
  // An expired key yields the default config even though the map holds a resolver, a domain and a
  // record.
  EXPECT_EQ(n.Build(Corp(true), true), dns::Config());
  // With CorpDNS off, the resolvers, routes and search domains are left out, while host records
  // and OnlyIPv6 are still filled in.
  auto c = n.Build(Corp(false));
  EXPECT_FALSE(c.AcceptDNS);
  EXPECT_TRUE(c.Routes.empty());
  EXPECT_TRUE(c.SearchDomains.empty());
  EXPECT_TRUE(c.DefaultResolvers.empty());
  EXPECT_TRUE(c.OnlyIPv6);
  EXPECT_EQ(Strs(c.Hosts.at(FQDN("db.example.net."))), std::vector<std::string>{"10.0.0.5"});
  // A null map gives no config at all, unlike the expired case, which gives an empty one.
  EXPECT_FALSE(dnsConfigForNetmap(nullptr, {}, Corp(), false, nullptr, "linux").has_value());
}

TEST(DNSConfig, RecordsAndRoutes) {
  Net n({});
  n.nm->DNS.Resolvers = {R("9.9.9.9")};
  // The second name has an empty label and cannot be a valid domain, so only example.net. reaches
  // the search list.
  n.nm->DNS.Domains = {"example.net", "bad..name"};
  n.nm->DNS.Routes["corp.internal"] = vellcfg::ResolverList{R("10.0.0.53")};
  n.nm->DNS.ExtraRecords = {
      {"v6.example.org", "A", "fd00::1"},  // family is not compared with the type
      {"two.example.org", "", "10.0.0.1"},
      {"two.example.org.", "AAAA", "fd00::2"},
      {"svc.corp.internal", "", "10.1.1.1"},  // under an existing route
      {"mail.example.net", "MX", "10.0.0.9"},  // other types are skipped
      {"bad.example.org", "", "not-an-ip"},
  };
  auto c = n.Build(Corp());
  EXPECT_TRUE(c.AcceptDNS);
  EXPECT_EQ(c.SearchDomains, std::vector<FQDN>{FQDN("example.net.")});
  EXPECT_EQ(Strs(c.Hosts.at(FQDN("v6.example.org."))), std::vector<std::string>{"fd00::1"});
  EXPECT_EQ(Strs(c.Hosts.at(FQDN("two.example.org."))),
            (std::vector<std::string>{"10.0.0.1", "fd00::2"}));
  // Six records leave three names: v6, two and svc. The two spellings of two.example.org, with and
  // without the final dot, merge into one entry with both addresses.
  EXPECT_EQ(c.Hosts.size(), 3u);
  EXPECT_EQ(Addrs(c.DefaultResolvers), std::vector<std::string>{"9.9.9.9"});
  EXPECT_TRUE(c.QuillDNSHostsUnrouted);
  // Each record name outside every route gets one of its own; the one under corp.internal not.
  EXPECT_TRUE(c.Routes.count(FQDN("two.example.org.")) && c.Routes.at(FQDN("two.example.org.")).empty());
  EXPECT_TRUE(c.Routes.count(FQDN("v6.example.org.")));
  EXPECT_FALSE(c.Routes.count(FQDN("svc.corp.internal.")));
  EXPECT_EQ(Addrs(c.Routes.at(FQDN("corp.internal."))), std::vector<std::string>{"10.0.0.53"});
  // The three are corp.internal from the map plus one route each for two.example.org and
  // v6.example.org.
  EXPECT_EQ(c.Routes.size(), 3u);

  // With the network's name service on, the root domains cover records under the suffix.
  n.nm->DNS.Proxied = true;
  n.nm->DNS.ExtraRecords = {{"db.example.net", "", "10.0.0.5"}, {"x.other.org", "", "10.0.0.6"}};
  c = n.Build(Corp());
  EXPECT_FALSE(c.QuillDNSHostsUnrouted);
  EXPECT_TRUE(c.Routes.count(FQDN("example.net.")));
  // Reverse zones carry the octets backwards, so this one covers addresses that start with 100.64.
  EXPECT_TRUE(c.Routes.count(FQDN("64.100.in-addr.arpa.")));
  EXPECT_FALSE(c.Routes.count(FQDN("db.example.net.")));
  EXPECT_TRUE(c.Routes.count(FQDN("x.other.org.")));
  // 66 root domains, the corp.internal route kept from above, and x.other.org, which lies outside
  // the suffix; db.example.net adds none because example.net. covers it.
  EXPECT_EQ(c.Routes.size(), 66u + 1u + 1u);
}

TEST(DNSConfig, ExitNodeCases) {
  // An exit node that answers DNS, no network resolver marked for it.
  Net n({DNSExit(3)});
  n.nm->DNS.Resolvers = {R("9.9.9.9")};
  n.nm->DNS.Routes["corp.internal"] = vellcfg::ResolverList{R("10.0.0.53")};
  n.nm->DNS.Routes["kept.internal"] = vellcfg::ResolverList{R("10.0.0.54", true), R("10.0.0.55")};
  n.nm->DNS.Routes["local.internal"] = vellcfg::ResolverList{};
  auto c = n.Build(Corp(true, "stable3"));
  EXPECT_EQ(Addrs(c.DefaultResolvers),
            std::vector<std::string>{"http://100.64.0.3:4711/dns-query"});
  // Its single resolver is unmarked, so filtering leaves nothing and the whole route goes. A route
  // that was empty from the start, such as local.internal, is kept.
  EXPECT_FALSE(c.Routes.count(FQDN("corp.internal.")));
  EXPECT_EQ(Addrs(c.Routes.at(FQDN("kept.internal."))), std::vector<std::string>{"10.0.0.54"});
  EXPECT_TRUE(c.Routes.at(FQDN("local.internal.")).empty());
  // A resolver marked for exit-node use wins over the DoH address.
  n.nm->DNS.Resolvers = {R("9.9.9.9"), R("1.1.1.1", true)};
  EXPECT_EQ(Addrs(n.Build(Corp(true, "stable3")).DefaultResolvers),
            std::vector<std::string>{"1.1.1.1"});

  // An exit node that cannot answer DNS, no network resolvers, not WireGuard-only: fallbacks.
  auto plain = Node(4, "plain.example.net.", {"100.64.0.4"}, {"0.0.0.0/0", "::/0"});
  Net m({plain});
  m.nm->DNS.FallbackResolvers = {R("8.8.8.8")};
  EXPECT_EQ(Addrs(m.Build(Corp(true, "stable4")).DefaultResolvers),
            std::vector<std::string>{"8.8.8.8"});
  // The same map without an exit node gets no default resolvers: the fallbacks come in only for
  // the exit node case.
  EXPECT_TRUE(m.Build(Corp(true)).DefaultResolvers.empty());
  // A WireGuard-only exit node brings its own resolvers.
  auto wg = Node(5, "wg.example.net.", {"100.64.0.5"}, {"0.0.0.0/0"});
  wg.IsWireGuardOnly = true;
  wg.ExitNodeDNSResolvers = {R("10.64.0.1")};
  Net w({wg});
  // A fallback is set as well, to show that the node's own resolver takes precedence over it.
  w.nm->DNS.FallbackResolvers = {R("8.8.8.8")};
  EXPECT_EQ(Addrs(w.Build(Corp(true, "stable5")).DefaultResolvers),
            std::vector<std::string>{"10.64.0.1"});
}

TEST(DNSConfig, RootDomainsMatchPythonReversePointers) {
  Net n({});
  auto roots = quillDNSRootDomains(n.nm.get());
  ASSERT_EQ(roots.size(), 66u);
  EXPECT_EQ(roots[0], FQDN("example.net."));
  bool ok = false;
  auto want = hollin::testsupport::PythonLines("tests/ipn/ipnlocal/reverse_zones.py", &ok);
  ASSERT_TRUE(ok);
  // The sizes are asserted before the loop because it reads roots[i + 1]: entry 0 is the map's own
  // domain, and the 65 zones fill entries 1 to 65 in the script's order.
  ASSERT_EQ(want.size(), 65u);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(roots[i + 1].String(), want[i]);
  EXPECT_TRUE(quillDNSRootDomains(nullptr).empty());
}

// Peer names asked by the DNS service, through the node backend.
TEST(DNSConfig, PeerNames) {
  auto bus = eventbus::New();
  auto nb = nodeBackend::newNodeBackend(Background(), nullptr, bus);
  auto dual = Node(2, "laptop.example.net.", {"100.64.0.2", "fd7a:115c:a1e0::2"});
  auto v6 = Node(3, "six.example.net.", {"fd7a:115c:a1e0::3"});
  auto v4 = Node(4, "four.example.net.", {"100.64.0.4"});
  v4.CapMap["dns-subdomain-resolve"] = {};
  auto nm = Map({dual, v6, v4});
  nb->SetNetMap(nm);
  struct Case {
    const char* name;
    bool found;
    std::vector<std::string> addrs;
  } cases[] = {
      {"laptop.example.net.", true, {"100.64.0.2"}},
      {"LAPTOP.example.net", true, {"100.64.0.2"}},
      {"six.example.net.", true, {"fd7a:115c:a1e0::3"}},
      {"laptop", false, {}},  // bare names need the name service
      {"nobody.example.net.", false, {}},
  };
  for (const auto& c : cases) {
    auto [as, ok] = nb->quillDNSHostAddrs(c.name);
    EXPECT_EQ(ok, c.found) << c.name;
    EXPECT_EQ(Strs(as), c.addrs) << c.name;
  }
  // The map is copied before it is changed, so the one already given to the backend stays as it
  // was.
  auto proxied = std::make_shared<netmap::NetworkMap>(*nm);
  proxied->DNS.Proxied = true;
  proxied->AllCaps.insert("quilldns-aaaa");
  nb->SetNetMap(proxied);
  EXPECT_EQ(Strs(nb->quillDNSHostAddrs("laptop").first),
            (std::vector<std::string>{"100.64.0.2", "fd7a:115c:a1e0::2"}));
  EXPECT_EQ(nb->quillDNSPTR(MustParseAddr("100.64.0.4")).first, "four.example.net.");
  EXPECT_FALSE(nb->quillDNSPTR(MustParseAddr("100.64.0.99")).second);
  EXPECT_TRUE(nb->quillDNSSubdomainHost("four.example.net."));
  EXPECT_FALSE(nb->quillDNSSubdomainHost("laptop.example.net."));
  EXPECT_FALSE(nb->quillDNSSubdomainHost("self.example.net."));  // network caps decide for self

  // An IPv6-only self node answers only IPv6 addresses: none for an IPv4-only peer.
  auto v6self = Map({dual, v4}, Node(1, "self.example.net.", {"fd7a:115c:a1e0::1"}));
  nb->SetNetMap(v6self);
  EXPECT_TRUE(nb->quillDNSHostAddrs("four.example.net.").first.empty());
  EXPECT_EQ(Strs(nb->quillDNSHostAddrs("laptop.example.net.").first),
            std::vector<std::string>{"fd7a:115c:a1e0::2"});
  // The backend was built on the bus, so it is shut down before the bus closes.
  nb->shutdown(NewError("done"));
  bus.Close();
}

}  // namespace
}  // namespace hollin::ipnlocal
