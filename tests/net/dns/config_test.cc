/*
 * Checks that a ConfigView turns into exact JSON text, reads back to an equal view and compares by
 * content. Sample() builds a fresh Config on each call, so two views made from it hold separate
 * records and Equal can succeed only by comparing values.
 */
#include "net/dns/config.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::dns {
namespace {

// The parse result is dereferenced unchecked, so s must be a valid address literal.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

dnstype::Resolver R(std::string addr, std::vector<netip::Addr> boot = {}, bool exit = false) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  r.BootstrapResolution = std::move(boot);
  r.UseWithExitNode = exit;
  return r;
}

Config Sample() {
  Config c;
  c.AcceptDNS = true;
  c.DefaultResolvers = {R("192.0.2.1"), R("https://doh.example/q", {A("192.0.2.2")})};
  c.Routes[FQDN("corp.example.")] = {R("192.0.2.3:5353", {}, true)};
  c.Routes[FQDN("ts.example.")] = {};  // a local domain
  c.SearchDomains = {FQDN("ts.example.")};
  c.Hosts[FQDN("peer.ts.example.")] = {A("100.64.0.1"), A("fd7a:115c:a1e0::1")};
  c.SubdomainHosts = {FQDN("peer.ts.example."), FQDN("a.ts.example.")};
  c.OnlyIPv6 = true;
  return c;
}

TEST(ConfigView, JSON) {
  std::string got;
  ASSERT_FALSE(json::AppendMarshal(got, View(std::make_shared<Config>(Sample()))));
  // Unset resolver fields are left out, while a false QuillDNSHostsUnrouted is still written.
  // SubdomainHosts comes out sorted, "a" before "peer", though Sample() lists them the other way
  // round.
  EXPECT_EQ(got,
            R"({"AcceptDNS":true,"DefaultResolvers":[{"Addr":"192.0.2.1"},{"Addr":"https://doh.example/q",)"
            R"("BootstrapResolution":["192.0.2.2"]}],"Routes":{"corp.example.":[{"Addr":"192.0.2.3:5353",)"
            R"("UseWithExitNode":true}],"ts.example.":null},"SearchDomains":["ts.example."],)"
            R"("Hosts":{"peer.ts.example.":["100.64.0.1","fd7a:115c:a1e0::1"]},)"
            R"("SubdomainHosts":["a.ts.example.","peer.ts.example."],"OnlyIPv6":true,"QuillDNSHostsUnrouted":false})");

  ConfigView back;
  ASSERT_FALSE(back.UnmarshalJSON(got));
  ASSERT_TRUE(back.Valid());
  EXPECT_TRUE(back.Equal(View(std::make_shared<Config>(Sample()))));
  // The local domain keeps its (empty) entry.
  EXPECT_EQ(back.Routes().count(FQDN("ts.example.")), 1u);

  // A view that holds a record refuses a second load, even of empty input, which on an unset view
  // is no error.
  EXPECT_EQ(back.UnmarshalJSON(got), views::ErrAlreadyInitialized());
  EXPECT_EQ(back.UnmarshalJSON(""), views::ErrAlreadyInitialized());

  ConfigView empty;
  EXPECT_FALSE(empty.UnmarshalJSON(""));
  EXPECT_FALSE(empty.Valid());
  got.clear();
  ASSERT_FALSE(json::AppendMarshal(got, empty));
  EXPECT_EQ(got, "null");
  // SubdomainHosts is written as an array, so an object in its place must be an error.
  EXPECT_TRUE(json::Unmarshal(R"({"SubdomainHosts":{"a.":1}})", *std::make_shared<Config>()));
}

TEST(ConfigView, Equal) {
  auto a = View(std::make_shared<Config>(Sample()));
  Config changed = Sample();
  // One missing set element has to be enough to make the views unequal.
  changed.SubdomainHosts.erase(FQDN("a.ts.example."));
  EXPECT_TRUE(a.Equal(View(std::make_shared<Config>(Sample()))));
  EXPECT_FALSE(a.Equal(View(std::make_shared<Config>(changed))));
  EXPECT_FALSE(a.Equal(ConfigView()));
  EXPECT_TRUE(ConfigView().Equal(ConfigView()));
  // A clone is deep: changing it leaves the view's record alone.
  auto copy = a.AsStruct();
  copy->Routes[FQDN("corp.example.")][0].Addr = "192.0.2.9";
  EXPECT_EQ(a.Routes().at(FQDN("corp.example."))[0].Addr, "192.0.2.3:5353");
}

}  // namespace
}  // namespace hollin::dns
