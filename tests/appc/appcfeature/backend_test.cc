// The backend with the feature's real connector maker: a DNS answer for a domain the map routes
// through this node becomes a route the node advertises.
#include <gtest/gtest.h>

#include <algorithm>

#include "appc/appcfeature/appcfeature.h"
#include "base/eventually.h"
#include "ipn/ipnlocal/road.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {
namespace {

// An answer to "a.example.com A": one address record.
std::vector<uint8_t> answerA(std::array<uint8_t, 4> addr) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  for (std::string_view label : {"a", "example", "com"}) {
    m.push_back(uint8_t(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});                   // root; type A, class IN
  m.insert(m.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});  // the name by pointer, TTL 60
  m.insert(m.end(), addr.begin(), addr.end());
  return m;
}

TEST(AppConnectorBackend, LearnedAnswerIsAdvertised) {
  appcfeature::Init();
  roadtest::Road r([](ipn::Prefs& p) { p.AppConnector.Advertise = true; });
  ASSERT_TRUE(r.cc);
  auto nm = roadtest::twoPeerMap(r.nk);
  auto self = nm->SelfNode->Clone();
  self.CapMap[std::string(nodecap::AppConnectors)] = std::vector{vellcfg::RawMessage(
      R"({"name":"web","domains":["a.example.com"],"connectors":["*"]})")};
  nm->SelfNode = testing::Ptr(std::move(self));
  r.Install(nm);
  ASSERT_TRUE(r.b().OfferingAppConnector());
  // The connector takes its domains on its own queue.
  ASSERT_TRUE(Eventually(
      [&] { return r.t->logs.Has("appc: handling domains: [a.example.com] and wildcards: []"); }));

  ASSERT_FALSE(r.b().ObserveDNSResponse(answerA({192, 0, 2, 7})));
  const auto want = netip::MustParsePrefix("192.0.2.7/32");
  EXPECT_TRUE(Eventually([&] {
    auto routes = r.b().Prefs().AdvertiseRoutes();
    return std::any_of(routes.begin(), routes.end(),
                       [&](const netip::Prefix& p) { return p == want; });
  })) << ::testing::PrintToString(r.t->logs.Lines());
  r.b().Shutdown();
}

}  // namespace
}  // namespace hollin::ipnlocal
