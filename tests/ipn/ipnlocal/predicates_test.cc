// The 4via6 route test answers as Prefix::Contains does, in every shape and through the backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/predicates.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::ipnlocal {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// An address near base: a few of its bits flipped, in a random family and form.
netip::Addr near(std::mt19937& rng, netip::Addr base) {
  auto b = base.As16();
  for (int k = int(rng() % 3); k > 0; k--) b[rng() % 16] ^= uint8_t(1u << (rng() % 8));
  netip::Addr a = netip::AddrFrom16(b);
  switch (rng() % 6) {
    case 0: return a.Unmap();  // IPv4 when b is 4-in-6
    case 1: return a.WithZone("eth0");
    default: return a;
  }
}

TEST(ViaRouteTest, AgreesWithContainsInEveryShape) {
  const netip::Addr bases[] = {
      MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:203"),  // 4via6, site 7
      MustParseAddr("fd7a:115c:a1e0::5"),               // overlay
      MustParseAddr("::ffff:10.1.2.3"),                 // 4-in-6
      MustParseAddr("10.1.2.3"),
      MustParseAddr("2001:db8::1"),
  };
  std::mt19937 rng(124);
  for (int iter = 0; iter < 600; iter++) {
    // 0-7 routes: the empty, the inline (1-4) and the fallback shapes; IPv4 routes, invalid ones
    // and zero lengths turn up too.
    std::vector<netip::Prefix> routes;
    for (int n = iter % 8; n > 0; n--) {
      netip::Addr a = near(rng, bases[rng() % std::size(bases)]).WithZone("");
      int bits = int(rng() % (a.BitLen() + 2));  // one past the end: invalid
      routes.push_back(bits > a.BitLen() ? netip::Prefix() : netip::PrefixFrom(a, bits));
    }
    const viaRouteTest f(routes);
    for (int k = 0; k < 40; k++) {
      netip::Addr ip = near(rng, bases[rng() % std::size(bases)]);
      const bool want = std::any_of(routes.begin(), routes.end(),
                                    [&](const netip::Prefix& p) { return p.Contains(ip); });
      ASSERT_EQ(f(ip), want) << "ip " << ip.String() << " routes " << routes.size() << " iter "
                             << iter;
    }
  }
  EXPECT_FALSE(viaRouteTest()(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:203")));
}

TEST(ViaRouteTest, BackendFollowsAdvertisedRoutes) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  auto via = [](uint32_t site, const char* v4) {
    return *cvaddr::MapVia(site, MustParsePrefix(v4));
  };
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{via(7, "10.1.0.0/16"), via(9, "192.168.0.0/24"),
                                                        MustParsePrefix("10.9.0.0/16")};
  ASSERT_TRUE(t->b->EditPrefs(mp).ok());
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"fd7a:115c:a1e0:b1a:0:7:a01:203", true},       // site 7, 10.1.2.3
      {"fd7a:115c:a1e0:b1a:0:7:a02:203", false},      // site 7, 10.2.2.3
      {"fd7a:115c:a1e0:b1a:0:9:c0a8:7", true},        // site 9, 192.168.0.7
      {"fd7a:115c:a1e0:b1a:0:8:a01:203", false},      // site 8
      {"fd7a:115c:a1e0:b1a:0:7:a01:203%eth0", false},  // zoned
      {"10.1.2.3", false},
      {"10.9.0.1", false},  // advertised, but no 4via6 route
      {"fd7a:115c:a1e0::7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t->b->ShouldHandleViaIP(MustParseAddr(c.ip)), c.want) << c.ip;
  }
  mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{};
  ASSERT_TRUE(t->b->EditPrefs(mp).ok());
  EXPECT_FALSE(t->b->ShouldHandleViaIP(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:203")));
}

}  // namespace
}  // namespace hollin::ipnlocal
