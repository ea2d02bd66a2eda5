/*
 * Pins the exact text and JSON forms of a Match, and checks that a clone can be changed without
 * touching its source.
 */
#include "wgengine/filter/filtertype/filtertype.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::filtertype {
namespace {

netip::Prefix P(const char* s) { return netip::MustParsePrefix(s); }

TEST(Filtertype, Texts) {
  EXPECT_EQ((PortRange{0, 65535}).String(), "*");
  EXPECT_EQ((PortRange{22, 22}).String(), "22");
  EXPECT_EQ((PortRange{1, 3}).String(), "1-3");
  Match m;
  // Protocols print as numbers in the order given, not sorted: 6, 17, 1, 58.
  m.IPProto = {ipproto::TCP, ipproto::UDP, ipproto::ICMPv4, ipproto::ICMPv6};
  m.Srcs = {P("100.64.0.0/10")};
  m.Dsts = {{P("10.0.0.0/8"), PortRangeAny}, {P("2001:db8::/32"), {22, 22}}};
  EXPECT_EQ(m.String(), "{[6 17 1 58]}100.64.0.0/10=>[10.0.0.0/8:*,2001:db8::/32:22]");
  // Now two sources and one destination, so the brackets change sides: a list of one prints bare.
  m.Srcs.push_back(P("fd7a::/48"));
  m.Dsts.resize(1);
  EXPECT_EQ(m.String(), "{[6 17 1 58]}[100.64.0.0/10,fd7a::/48]=>10.0.0.0/8:*");
}

TEST(Filtertype, JSONLeavesOutTheMembershipTest) {
  Match m;
  m.IPProto = {ipproto::TCP};
  m.Srcs = {P("100.64.0.1/32")};
  // Set so that the JSON below shows a filled function field being left out.
  m.SrcsContains = ipset::NewContainsIPFunc(m.Srcs);
  m.Dsts = {{P("100.64.0.2/32"), {22, 22}}};
  m.Caps = {{P("100.64.0.2/32"), "cap/x", {vellcfg::RawMessage("{\"a\":1}")}}};
  auto js = json::Marshal(m);
  ASSERT_TRUE(js.ok());
  // The unset SrcCaps appears as null, and the raw capability value is embedded as JSON, not as a
  // quoted string.
  EXPECT_EQ(*js,
            R"({"IPProto":[6],"Srcs":["100.64.0.1/32"],"SrcCaps":null,)"
            R"("Dsts":[{"Net":"100.64.0.2/32","Ports":{"First":22,"Last":22}}],)"
            R"("Caps":[{"Dst":"100.64.0.2/32","Cap":"cap/x","Values":[{"a":1}]}]})");
  Match c = m.Clone();
  // Had the clone shared its nested Values with m, this would empty both.
  c.Caps[0].Values.clear();
  EXPECT_EQ(m.Caps[0].Values.size(), 1u);
  EXPECT_TRUE(c.SrcsContains(netip::MustParseAddr("100.64.0.1")));
}

}  // namespace
}  // namespace hollin::filtertype
