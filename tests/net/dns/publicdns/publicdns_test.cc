/*
 * Checks the two-way lookup between public resolver addresses and DoH base URLs, and the separate
 * test for addresses that serve DoH alone. Being DoH-only does not imply having an endpoint:
 * 2a07:a8c0::c3:a884 is DoH-only, yet no endpoint is found for it in a default build.
 */
#include "net/dns/publicdns/publicdns.h"

#include <gtest/gtest.h>

namespace hollin::publicdns {
namespace {

netip::Addr A(const char* s) { return netip::MustParseAddr(s); }

TEST(PublicDNS, DoHOnly) {
  struct Case {
    const char* ip;
    bool dohOnly;
  };
  const Case cases[] = {
      {"45.90.28.0", true},       {"45.90.30.7", true},   {"2a07:a8c0::c3:a884", true},
      {"2a07:a8c1::1", true},     {"185.71.138.138", true}, {"2001:67c:930::1", true},
      {"2606:1a40::5", true},     {"76.76.2.22", true},   {"76.76.10.22", true},
      {"76.76.2.2", false},       {"1.1.1.1", false},     {"45.90.29.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IPIsDoHOnlyServer(A(c.ip)), c.dohOnly) << c.ip;
}

TEST(PublicDNS, DefaultBuildHasNoEndpoints) {
  // Every host of the table is a build setting, empty by default.
  EXPECT_FALSE(DoHEndpointFromIP(A("1.1.1.1")).ok);
  EXPECT_FALSE(DoHEndpointFromIP(A("2a07:a8c0::c3:a884")).ok);
  EXPECT_TRUE(DoHIPsOfBase("https://x/dns-query").empty());
}

TEST(PublicDNS, TestEndpoints) {
  AddDoHEndpointForTest("https://127.0.0.1:1/dns-query", {A("127.0.0.7"), A("::1")});
  auto e = DoHEndpointFromIP(A("127.0.0.7"));
  EXPECT_TRUE(e.ok);
  EXPECT_FALSE(e.dohOnly);
  EXPECT_EQ(e.base, "https://127.0.0.1:1/dns-query");
  // Vector equality fixes the order too: addresses come back as registered.
  EXPECT_EQ(DoHIPsOfBase(e.base), (std::vector<netip::Addr>{A("127.0.0.7"), A("::1")}));
}

}  // namespace
}  // namespace hollin::publicdns
