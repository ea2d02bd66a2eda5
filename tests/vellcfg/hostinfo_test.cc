// Host information: network-condition texts and equality, and what Hostinfo leaves out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strconv.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

// Pins how host and network information is printed, compared, written as JSON and shared through
// views. Equality comes in several strengths: BasicallyEqual ignores latency, Equal tells an
// absent list from an empty one, and a view's Equal may be settled by the text it was decoded
// from. The view tests build records in two ways, DecodeView for views that remember their text
// and Built for views that don't, and compare them in both directions. JSON is looser than Equal,
// since it leaves out an empty list just as it does an absent one.
TEST(NetInfo, String) {
  struct Case {
    bool havePortMap;
    std::string upnp, pmp, pcp;
    std::string summary;
  };
  // The summary takes upnp, pmp and pcp in that order: true gives the letter U, M or C, false
  // gives nothing, "unset" gives x and a blank value an underscore. So false, blank, true with a
  // port map reads "active-" plus "_C". With no port map and all three blank it is a single
  // question mark.
  const std::vector<Case> cases = {
      {false, "", "", "", "?"},
      {true, "false", "", "true", "active-_C"},
      {false, "true", "true", "true", "UMC"},
      {false, "false", "false", "false", ""},
      {false, "unset", "", "false", "x_"},
      {true, "", "", "", "active-___"},
  };
  for (const Case& c : cases) {
    NetInfo ni;
    ni.HavePortMap = c.havePortMap;
    ni.UPnP = opt::Bool(c.upnp);
    ni.PMP = opt::Bool(c.pmp);
    ni.PCP = opt::Bool(c.pcp);
    ni.MappingVariesByDestIP.Set(true);
    ni.WorkingUDP = opt::Bool("unset");
    ni.PreferredDERP = DERPRegionID(900);
    ni.LinkType = "wifi";
    // The quote in the value shows that the text is escaped, not just wrapped in quotes.
    ni.FirewallMode = "nft\"x";
    EXPECT_EQ(ni.String(),
              "NetInfo{varies=true ipv6= ipv6os= udp=unset icmpv4= derp=#900 portmap=" +
                  c.summary + " link=\"wifi\" firewallmode=\"nft\\\"x\"}");
  }
  EXPECT_EQ(String(Box<NetInfo>()), "NetInfo(nil)");
}

TEST(NetInfo, BasicallyEqual) {
  NetInfo a;
  a.PreferredDERP = DERPRegionID(1);
  a.DERPLatency = {{"1-v4", 0.01}};
  NetInfo b = a;
  // Both the value for 1-v4 and the number of entries differ, yet the two remain basically equal;
  // operator== does see the difference.
  b.DERPLatency = {{"1-v4", 0.02}, {"2-v6", 0.5}};
  EXPECT_TRUE(a.BasicallyEqual(b));
  EXPECT_FALSE(a == b);
  b.FirewallMode = "ipt";
  EXPECT_FALSE(a.BasicallyEqual(b));
  // The free function takes absent values as well: two absent ones are equal, one absent is not.
  EXPECT_TRUE(BasicallyEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(BasicallyEqual(a, std::nullopt));
}

TEST(Hostinfo, EqualTellsMissingFromEmpty) {
  Hostinfo a, b;
  // An empty list now stands against an absent one, and that alone makes the records unequal.
  b.RequestTags = std::vector<std::string>{};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(Equal(a, std::optional<Hostinfo>(b)));
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equal(a, std::nullopt));
  a.RequestTags = std::vector<std::string>{};
  EXPECT_TRUE(a.Equal(b));
}

TEST(Hostinfo, Omission) {
  Hostinfo hi;
  hi.RoutableIPs = std::vector<netip::Prefix>{};  // present but empty: still left out
  hi.Container = opt::Bool("unset");              // written as null
  auto out = json::Marshal(hi);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"Container":null})");

  // Unlike an empty list, an empty nested record is written, as {}, so its presence survives a
  // round trip.
  hi.NetInfo = NetInfo{};
  hi.Location = Location{};
  out = json::Marshal(hi);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"Container":null,"NetInfo":{},"Location":{}})");

  auto back = json::Unmarshal<Hostinfo>(R"({"Container":null,"Desktop":true})");
  ASSERT_TRUE(back.ok());
  // A null is kept as "unset", which differs from a member that was not there, such as
  // StateEncrypted below.
  EXPECT_EQ(back->Container.String(), "unset");
  EXPECT_TRUE(back->Desktop.EqualBool(true));
  EXPECT_TRUE(back->StateEncrypted.empty());
}

TEST(HostinfoView, AccessorsShareTheRecord) {
  auto hi = std::make_shared<Hostinfo>();
  hi->RequestTags = std::vector<std::string>{"tag:a"};
  hi->Location = Location{"Japan", "JP", "", "", 1, 2, 3};
  hi->NetInfo = NetInfo{};
  HostinfoView v(hi);
  // Comparing addresses, not values, proves that the accessors refer to the record's own storage
  // and copy nothing.
  EXPECT_EQ(&*v.RequestTags().begin(), &hi->RequestTags->front());
  EXPECT_EQ(&v.Location().Deref(), &*hi->Location);
  EXPECT_EQ(v.Location().Priority(), 3);
  EXPECT_TRUE(v.NetInfo().Valid());
  EXPECT_FALSE(v.TPM().Valid());
  // AsStruct gives a separate record: the tag added to it must not reach the one the view shares.
  auto copy = v.AsStruct();
  copy->RequestTags->push_back("tag:b");
  EXPECT_EQ(hi->RequestTags->size(), 1u);
}

HostinfoView DecodeView(std::string_view text) {
  HostinfoView v;
  // ADD_FAILURE records the error and lets the helper return; the fatal ASSERT macros can't be
  // used in a function that returns a value.
  if (Error e = v.UnmarshalJSON(text)) ADD_FAILURE() << e.Message();
  return v;
}

// Makes the same kind of record as the decoded texts below, but without a source, which forces the
// deep comparison.
HostinfoView Built(std::string host) {
  auto hi = std::make_shared<Hostinfo>();
  hi->Hostname = std::move(host);
  hi->OS = "linux";
  return HostinfoView(std::move(hi));
}

// Two views decoded from the same text are equal without a deep comparison; anything else (other
// text, a view made in code, no view) compares deeply, so a source never makes views unequal.
TEST(HostinfoView, SourceDecidesOnlyEquality) {
  const std::string text = R"({"Hostname":"a","OS":"linux"})";
  const HostinfoView a1 = DecodeView(text);
  const HostinfoView::Source src = a1.DecodedFrom();
  // The same source over different records: equal only because the sources say so.
  const HostinfoView forgedB = HostinfoView::Decoded(Built("b").Ptr(), src);
  // Equal records under different sources: equal by the deep comparison.
  HostinfoView::Source other = src;
  // Flipping one bit of the digest, with the size left alone, is enough to make it another source.
  other.sum[0] ^= 1;
  const HostinfoView otherSrc = HostinfoView::Decoded(Built("a").Ptr(), other);
  struct Case {
    std::string name;
    HostinfoView x, y;
    bool same, equal;
  };
  // The two flags vary independently. Reordered members give different sources but equal records,
  // while the same source over records a and b gives equal views. A view without a source matches
  // no source, not even that of another such view, so two absent views are equal but not of the
  // same source.
  const std::vector<Case> cases = {
      {"same text", a1, DecodeView(text), true, true},
      {"same text, one shared record", a1, a1, true, true},
      {"spacing only", a1, DecodeView(R"({ "Hostname": "a", "OS": "linux" })"), false, true},
      {"members reordered", a1, DecodeView(R"({"OS":"linux","Hostname":"a"})"), false, true},
      {"other value", a1, DecodeView(R"({"Hostname":"b","OS":"linux"})"), false, false},
      {"other length", a1, DecodeView(R"({"Hostname":"ab","OS":"linux"})"), false, false},
      {"made in code, equal", a1, Built("a"), false, true},
      {"made in code, other", a1, Built("b"), false, false},
      {"both made in code, equal", Built("a"), Built("a"), false, true},
      {"absent", a1, HostinfoView(), false, false},
      {"both absent", HostinfoView(), HostinfoView(), false, true},
      {"same source, other record", a1, forgedB, true, true},
      {"other source, equal record", a1, otherSrc, false, true},
      {"other source, other record", otherSrc, forgedB, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each comparison is made from both sides, since a lookup of just one side's source would pass
    // in one direction.
    EXPECT_EQ(c.x.SameSource(c.y), c.same);
    EXPECT_EQ(c.y.SameSource(c.x), c.same);
    EXPECT_EQ(c.x.Equal(c.y), c.equal);
    EXPECT_EQ(c.y == c.x, c.equal);
  }
}

TEST(HostinfoView, SourceOnlyFromDecodedText) {
  HostinfoView v = DecodeView(R"({"Hostname":"a"})");
  EXPECT_TRUE(v.HasSource());
  // The size counts the bytes of the decoded text: {"Hostname":"a"} has 16. The digest below pins
  // how sum is computed over it.
  EXPECT_EQ(v.DecodedFrom().size, 16u);
  EXPECT_EQ(HexEncode(v.DecodedFrom().sum),
            "57f8e61cb1dfeba2430f69b6c535cd7465390c0a9d7933b7b4831d09af8a988b");
  const HostinfoView copy = v;
  EXPECT_TRUE(copy.SameSource(v));
  const HostinfoView moved = std::move(v);
  EXPECT_TRUE(moved.SameSource(copy));
  // A move takes record and source together, so the old view can't claim a source for a record it
  // no longer has.
  EXPECT_FALSE(v.Valid());  // NOLINT(bugprone-use-after-move): what a moved-from view keeps
  EXPECT_FALSE(v.HasSource());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(DecodeView("{}").HasSource());
  for (std::string_view text : {"null", ""}) {
    // These texts decode without error but leave no record, so there is no source either, unlike
    // {} above.
    HostinfoView none;
    EXPECT_FALSE(none.UnmarshalJSON(text));
    EXPECT_FALSE(none.Valid());
    EXPECT_FALSE(none.HasSource());
  }
  HostinfoView bad;
  EXPECT_TRUE(bad.UnmarshalJSON(R"({"Hostname":1})"));
  EXPECT_FALSE(bad.HasSource());
  // A source given along with a null record is dropped.
  EXPECT_FALSE(HostinfoView::Decoded(nullptr, copy.DecodedFrom()).HasSource());
  // Inside a record, through the decoder.
  Node node;
  // The source covers the bytes of the member's value alone, so it equals that of the same text
  // decoded by itself.
  ASSERT_FALSE(json::Unmarshal(R"({"ID":1,"Hostinfo":{"Hostname":"a"}})", node));
  EXPECT_TRUE(node.Hostinfo.SameSource(copy));
}

}  // namespace
}  // namespace hollin::vellcfg
