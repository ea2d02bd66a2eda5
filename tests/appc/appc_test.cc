/*
 * Checks that the app connector attributes of a node become DNS routes by domain, and that a
 * missing capability, broken JSON or an empty node gives none.
 */
#include "appc/appc.h"

#include <gtest/gtest.h>

#include "vellcfg/nodecap/nodecap.h"

namespace hollin::appc {
namespace {

// Puts the values in unparsed, so a test can pass broken JSON.
vellcfg::NodeView Self(std::vector<std::string> values) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(1);
  std::vector<vellcfg::RawMessage> raw;
  for (auto& v : values) raw.emplace_back(v);
  n.CapMap[std::string(nodecap::AppConnectors)] = raw;
  return vellcfg::NodeView(std::make_shared<const vellcfg::Node>(n));
}

TEST(AppDNSRoutes, DomainsOfTheExperimentalAttribute) {
  auto on = [](std::string_view c) { return c == nodecap::AppConnectorsExperimental; };
  auto off = [](std::string_view) { return false; };
  auto self = Self({R"({"name":"corp","domains":["*.Example.COM","wiki.internal"]})",
                    R"({"name":"b","domains":["x.org"]})"});
  auto routes = AppDNSRoutes(on, self);
  // Two domains of "corp" and one of "b"; "*.Example.COM" is keyed without its "*." and in lower
  // case.
  ASSERT_EQ(routes.size(), 3u);
  ASSERT_EQ(routes["example.com"].size(), 1u);
  EXPECT_EQ(routes["example.com"][0].Addr, "corvane-app:corp");
  EXPECT_TRUE(routes["example.com"][0].UseWithExitNode);
  EXPECT_EQ(routes["x.org"][0].Addr, "corvane-app:b");
  EXPECT_TRUE(AppDNSRoutes(off, self).empty());
  EXPECT_TRUE(AppDNSRoutes(on, Self({"{not json"})).empty());
  EXPECT_TRUE(AppDNSRoutes(on, vellcfg::NodeView()).empty());
}

}  // namespace
}  // namespace hollin::appc
