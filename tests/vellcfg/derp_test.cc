// Relay maps: region numbers, their bounds and the map's region list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

// Covers relay region numbers, the relay map and its view. Text parsing and the JSON object keys
// share one range, 1 to 9007199254740991, while a RegionID member inside a record takes whatever
// fits 64 bits. The map tests fill Regions out of order, then compare the numeric order of
// RegionIDs with the text order of the written keys. The last tests pin that a view can be decoded
// into until it holds a map, and which addresses mark a test node.
TEST(DERPRegionID, Parse) {
  struct Case {
    std::string text;
    int64_t want;      // when ok
    std::string err;   // else a part of the error
  };
  // The bound is 2^53 - 1, so 9007199254740991 passes and the next number fails the range check.
  // Twenty nines don't fit 64 bits at all, so that row fails earlier, in the integer parser, with
  // a different message.
  const std::vector<Case> cases = {
      {"1", 1, ""},
      {"9007199254740991", 9007199254740991, ""},
      {"0", 0, "invalid region ID: 0"},
      {"-1", 0, "invalid region ID: -1"},
      {"9007199254740992", 0, "invalid region ID: 9007199254740992"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"99999999999999999999", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDERPRegionID(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.err().Message();
      EXPECT_EQ(r->Int(), c.want);
      EXPECT_TRUE(r->IsValid());
      EXPECT_EQ(r->String(), c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.err().Message().find(c.err), std::string::npos) << r.err().Message();
    }
  }
  // A default region ID is not a usable one; code has to test IsValid before relying on it.
  EXPECT_FALSE(DERPRegionID().IsValid());
  EXPECT_FALSE(DERPRegionID(DERPRegionID::Max + 1).IsValid());
}

TEST(DERPRegionID, JSONBounds) {
  struct Case {
    std::string json;
    std::string err;  // empty: decodes
  };
  // The same 9007199254740992 fails as a key but decodes as a node's RegionID. The last row is one
  // below the 64-bit minimum, so it fails even there, and its error names the full path to the
  // member.
  const std::vector<Case> cases = {
      {R"({"Regions":{"7":{"RegionID":7,"RegionCode":"a","RegionName":"A","Nodes":null}}})", ""},
      {R"({"Regions":{"0":null}})", "invalid region ID: 0"},
      {R"({"Regions":{"9007199254740992":null}})", "invalid region ID: 9007199254740992"},
      {R"({"Regions":{"x":null}})", "invalid syntax"},
      // Any 64-bit number decodes; whether it is a valid region is IsValid's to say.
      {R"({"Regions":{"7":{"RegionID":-3}}})", ""},
      {R"({"Regions":{"7":{"RegionID":1.5}}})", "RegionID: invalid region ID: 1.5"},
      {R"({"Regions":{"7":{"RegionID":"7"}}})", "RegionID: invalid region ID: \"7\""},
      {R"({"Regions":{"7":{"Nodes":[{"RegionID":9007199254740992}]}}})", ""},
      {R"({"Regions":{"7":{"Nodes":[{"RegionID":-9223372036854775809}]}}})",
       "DERPMap.Regions[7].Nodes[0].RegionID: invalid region ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    DERPMap m;
    Error err = json::Unmarshal(c.json, m);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
  // A region number may be 0 where it means "none".
  auto n = json::Unmarshal<Node>(R"({"HomeDERP":0})");
  EXPECT_TRUE(n.ok());
}

TEST(DERPMap, RegionIDsAndKeys) {
  DERPMap m;
  // Regions is still absent here, not an empty map, and RegionIDs has to cope with that; the map
  // must be emplaced before it is dereferenced below.
  EXPECT_TRUE(m.RegionIDs().empty());
  m.Regions.emplace();
  for (int id : {900, 1, 17, 2}) {
    DERPRegion r;
    r.RegionID = DERPRegionID(id);
    (*m.Regions)[r.RegionID] = r;
  }
  std::vector<DERPRegionID> want = {DERPRegionID(1), DERPRegionID(2), DERPRegionID(17),
                                    DERPRegionID(900)};
  EXPECT_EQ(m.RegionIDs(), want);
  DERPMapView v(std::make_shared<const DERPMap>(m));
  EXPECT_EQ(v.RegionIDs(), want);
  EXPECT_EQ(v.Regions().Len(), 4u);
  EXPECT_FALSE(v.HomeParams().Valid());

  // Object keys are the numbers' texts, in text order.
  auto out = json::Marshal(m);
  ASSERT_TRUE(out.ok());
  // The 24 characters end inside the first member name of region 1, so the check doesn't depend on
  // the rest of the record.
  EXPECT_EQ(out->substr(0, 24), R"({"Regions":{"1":{"Region)");
  EXPECT_NE(out->find(R"("17":{)"), std::string::npos);
  // As text "17" sorts before "2", the reverse of the numeric order checked above.
  EXPECT_LT(out->find(R"("17":)"), out->find(R"("2":)"));
  EXPECT_LT(out->find(R"("2":)"), out->find(R"("900":)"));
}

TEST(DERPMapView, DecodeFailureLeavesItInvalid) {
  DERPMapView v;
  // An Error that tests true is a failure. The cut-off text must leave the view empty, or the next
  // decode would be refused as a second one.
  EXPECT_TRUE(v.UnmarshalJSON(R"({"Regions":{"1":)"));
  EXPECT_FALSE(v.Valid());
  EXPECT_FALSE(v.UnmarshalJSON(R"({"Regions":{}})"));
  EXPECT_TRUE(v.Valid());
  EXPECT_EQ(v.UnmarshalJSON("{}").Message(), "already initialized");
}

TEST(DERPNode, IsTestNode) {
  DERPNode n;
  EXPECT_FALSE(n.IsTestNode());
  n.IPv4 = "127.0.0.1";
  EXPECT_TRUE(n.IsTestNode());
  // Replaces the loopback address first, so that the result below comes from STUNTestIP.
  n.IPv4 = "none";
  n.STUNTestIP = "127.0.0.2";
  EXPECT_TRUE(n.IsTestNode());
  EXPECT_EQ(DERPPseudoIP().String(), "127.3.3.40");
}

}  // namespace
}  // namespace hollin::vellcfg
