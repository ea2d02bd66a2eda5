/*
 * Checks that the route check is on only for a node with both capabilities, unless the debug knob
 * holds a readable boolean, which then decides either way.
 */
#include "net/routecheck/routecheck.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::routecheck {
namespace {

vellcfg::NodeView Self(std::vector<std::string> caps) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(1);
  for (auto& c : caps) n.CapMap[nodecap::Cap(c)] = {};
  return vellcfg::NodeView(std::make_shared<const vellcfg::Node>(n));
}

TEST(RouteCheck, CapabilitiesAndKnob) {
  const auto both = Self({"client-side-reachability", "client-side-reachability-routecheck"});
  const auto one = Self({"client-side-reachability"});
  struct Case {
    const char* knob;
    vellcfg::NodeView self;
    bool want;
  } cases[] = {
      {"", vellcfg::NodeView(), false}, {"", one, false},         {"", both, true},
      {"true", vellcfg::NodeView(), true}, {"false", both, false}, {"bogus", both, true},
  };
  // An empty or unreadable knob such as "bogus" leaves the decision to the capabilities, and a
  // node view without a node counts as having none.
  for (const auto& c : cases) {
    envknob::Setenv("CV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK", c.knob);
    EXPECT_EQ(IsEnabled(c.self), c.want) << c.knob;
  }
  envknob::Setenv("CV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK", "");
  // The metric has to exist from the start, before any refresh has been needed.
  EXPECT_TRUE(clientmetric::HasPublished("routecheck_needs_refresh"));
}

}  // namespace
}  // namespace hollin::routecheck
