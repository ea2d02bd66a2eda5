// Node and user records: display names, equality, the receive rules, the machine status texts
// and the node view's JSON.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vellcfg/fixtures.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

using vellcfgtest::HostinfoWithName;
using vellcfgtest::NodeKey;
using vellcfgtest::Peer;

// InitDisplayNames works on Name without its final dot and cuts the suffix passed in, so
// "laptop.example.vell.net." becomes "laptop". The host name is normalized before the comparison:
// "Laptop" turns into "laptop", equals the short name and adds nothing, while "Work PC" turns into
// "work-pc" and goes in parentheses after it. With no Name, the normalized host name itself is the
// display name.
TEST(Node, DisplayNames) {
  struct Case {
    std::string name;
    std::optional<std::string> hostname;  // none: no host information
    std::string wantName, wantWithHost, wantHostIfDifferent;
  };
  // The key's text is the last resort, used when both Name and the host name are empty. It must
  // come from the same NodeKey(9) that the loop gives the node.
  const std::string keyText = NodeKey(9).String();
  const std::vector<Case> cases = {
      {"laptop.example.vell.net.", std::nullopt, "laptop", "laptop", ""},
      {"laptop.example.vell.net.", "Laptop", "laptop", "laptop", ""},
      {"laptop.example.vell.net.", "work-pc", "laptop", "laptop (work-pc)", "work-pc"},
      {"laptop.example.vell.net.", "Work PC", "laptop", "laptop (work-pc)", "work-pc"},
      // The suffix goes only after a label in front of it.
      {"example.vell.net.", std::nullopt, "example.vell.net", "example.vell.net", ""},
      {"other.domain.", std::nullopt, "other.domain", "other.domain", ""},
      {"", "My Box", "my-box", "my-box", ""},
      {"", std::nullopt, keyText, keyText, ""},
      {"", "", keyText, keyText, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.hostname.value_or("<none>"));
    Node n;
    n.Name = c.name;
    n.Key = NodeKey(9);
    // Without a host name Hostinfo stays unset, which is a different input from the last row,
    // where host information exists but its name is empty.
    if (c.hostname) n.Hostinfo = HostinfoWithName(*c.hostname);
    n.InitDisplayNames("example.vell.net");
    EXPECT_EQ(n.ComputedName, c.wantName);
    EXPECT_EQ(n.ComputedNameWithHost, c.wantWithHost);
    EXPECT_EQ(n.computedHostIfDifferent, c.wantHostIfDifferent);
  }
}

// Every row edits one copy of base and compares in both directions, so an Equal that looked at one
// side's fields alone would show. The first three rows pin what Equal ignores: DataPlaneAuditLogID
// and ExitNodeDNSResolvers may differ between equal nodes.
TEST(Node, Equal) {
  const Node base = Peer(2);
  struct Case {
    std::string what;
    // A plain function pointer takes these lambdas because they capture nothing; a row that
    // captured a local would not compile.
    void (*edit)(Node&);
    bool equal;
  };
  // Tags and Endpoints tell a missing list from an empty one, and Online tells unknown from false.
  // The key expiry row is unequal because base does not hold that instant; the offset by itself
  // makes no difference, as the comparison after the loop shows.
  const std::vector<Case> cases = {
      {"same", [](Node&) {}, true},
      {"audit log id", [](Node& n) { n.DataPlaneAuditLogID = "x"; }, true},
      {"exit-node resolvers",
       [](Node& n) { n.ExitNodeDNSResolvers = {dnstype::Resolver{"8.8.8.8", {}, false}}; }, true},
      {"key expiry at another offset",
       [](Node& n) { n.KeyExpiry = Time::Unix(1700000000, 0).In(3600); }, false},
      {"missing versus empty tags", [](Node& n) { n.Tags = std::vector<std::string>{}; }, false},
      {"missing versus empty endpoints",
       [](Node& n) { n.Endpoints = std::vector<netip::AddrPort>{}; }, false},
      {"online unknown versus false", [](Node& n) { n.Online = false; }, false},
      {"null versus empty capability values",
       [](Node& n) { n.CapMap["c"] = std::vector<RawMessage>{}; }, false},
      {"host information by content",
       [](Node& n) { n.Hostinfo = HostinfoWithName("h"); }, false},
      {"computed host", [](Node& n) { n.computedHostIfDifferent = "h"; }, false},
      {"vellnet", [](Node& n) { n.StableVellnetID = StableVellnetID("v"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per row keeps one edit from leaking into the next.
    Node n = base;
    c.edit(n);
    EXPECT_EQ(base.Equal(n), c.equal);
    EXPECT_EQ(n.Equal(base), c.equal);
  }

  // The same instant at another offset, host information of the same content in another record,
  // and a null list against an empty one inside the capability map all compare equal.
  Node a = base, b = base;
  a.KeyExpiry = Time::Unix(1700000000, 0).UTC();
  b.KeyExpiry = Time::Unix(1700000000, 0).In(3600);
  a.Hostinfo = HostinfoWithName("h");
  b.Hostinfo = HostinfoWithName("h");
  // The key is set on both sides here, while the table's capability row edits one side alone.
  a.CapMap["c"] = std::nullopt;
  b.CapMap["c"] = std::vector<RawMessage>{};
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a == b) << "== compares the stored values";

  // The cast picks the overload: nullptr alone would not say which record type is meant. Two nulls
  // are equal, a record and a null are not.
  EXPECT_TRUE(Equal(static_cast<const Node*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
}

TEST(Node, ReceiveRules) {
  struct Case {
    std::string what;
    std::string legacy;
    int64_t homeDERP;
    int64_t wantHomeDERP;
  };
  const std::vector<Case> cases = {
      {"legacy home region", "127.3.3.40:7", 0, 7},
      {"other host", "127.0.0.1:7", 0, 0},
      {"not a number", "127.3.3.40:x", 0, 0},
      {"home region already set", "127.3.3.40:7", 3, 3},
      {"no legacy text", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node n = Peer(1);
    n.LegacyDERPString = c.legacy;
    n.HomeDERP = DERPRegionID(c.homeDERP);
    n.ApplyReceiveRules();
    EXPECT_EQ(n.HomeDERP, DERPRegionID(c.wantHomeDERP));
    EXPECT_EQ(n.LegacyDERPString, "");
  }

  // The remaining checks are about AllowedIPs: a missing list is filled from Addresses, and a node
  // marked UnsignedPeerAPIOnly is cut back to Addresses, which drops this extra route.
  auto route = netip::MustParsePrefix("10.0.0.0/8");
  Node missing = Peer(1);
  missing.AllowedIPs.reset();
  missing.ApplyReceiveRules();
  EXPECT_EQ(missing.AllowedIPs, missing.Addresses);

  Node unsigned_ = Peer(1);
  unsigned_.AllowedIPs->push_back(route);
  unsigned_.UnsignedPeerAPIOnly = true;
  unsigned_.ApplyReceiveRules();
  EXPECT_EQ(unsigned_.AllowedIPs, unsigned_.Addresses);

  Node signed_ = Peer(1);
  signed_.AllowedIPs->push_back(route);
  signed_.ApplyReceiveRules();
  // Peer supplies one entry, so two means that the added route survived on a node without the
  // mark.
  EXPECT_EQ(signed_.AllowedIPs->size(), 2u);
}

// A capability counts as held when its key is in CapMap, even with a null value. A view without a
// node answers false instead of failing. IsTagged treats missing and empty tags alike, although
// Equal tells them apart.
TEST(Node, HasCapReadsOnlyTheCapMap) {
  Node n;
  n.Capabilities = {"listed"};
  n.CapMap["mapped"] = std::nullopt;
  EXPECT_TRUE(n.HasCap("mapped"));
  EXPECT_FALSE(n.HasCap("listed"));
  EXPECT_FALSE(NodeView().HasCap("mapped"));
  EXPECT_TRUE(NodeView(std::make_shared<const Node>(n)).HasCap("mapped"));
  EXPECT_FALSE(n.IsTagged());
  n.Tags = std::vector<std::string>{};
  EXPECT_FALSE(n.IsTagged());
  n.Tags->push_back("tag:x");
  EXPECT_TRUE(n.IsTagged());
}

// An Error that tests false means success, so EXPECT_FALSE around UnmarshalText expects the text
// to be accepted. Unnamed numbers survive the round trip too: 9 is written as "machine-unknown(9)"
// and read back as 9.
TEST(MachineStatus, Texts) {
  struct Case {
    int value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "machine-unknown"},     {1, "machine-unauthorized"}, {2, "machine-authorized"},
      {3, "machine-invalid"},     {9, "machine-unknown(9)"},
  };
  for (const Case& c : cases) {
    auto s = static_cast<MachineStatus>(c.value);
    EXPECT_EQ(String(s), c.text);
    EXPECT_EQ(MarshalText(s), c.text);
    // Starting from Authorized makes an UnmarshalText that left its target alone visible in the
    // other rows.
    MachineStatus back = MachineStatus::Authorized;
    EXPECT_FALSE(UnmarshalText(back, c.text));
    EXPECT_EQ(back, s) << c.text;
  }
  // An unrecognized text is no error; it overwrites the earlier value with Unknown.
  MachineStatus s = MachineStatus::Authorized;
  EXPECT_FALSE(UnmarshalText(s, "machine-bogus"));
  EXPECT_EQ(s, MachineStatus::Unknown);
  EXPECT_EQ(Sprintf("%v", MachineStatus::Invalid), "machine-invalid");
}

TEST(NodeView, JSON) {
  Node n = Peer(3);
  n.computedHostIfDifferent = "hidden";
  auto direct = json::Marshal(n);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->find("computedHostIfDifferent"), std::string::npos);
  EXPECT_EQ(direct->find("Hostinfo"), std::string::npos);

  // make_shared copies n, so v keeps "hidden" after the field is cleared in n further down.
  NodeView v(std::make_shared<const Node>(n));
  auto viaView = json::Marshal(v);
  ASSERT_TRUE(viaView.ok());
  EXPECT_EQ(*viaView, *direct);

  NodeView decoded;
  // Empty input is accepted and leaves the view without a node, so the next call can still fill
  // it.
  EXPECT_FALSE(decoded.UnmarshalJSON(""));
  EXPECT_FALSE(decoded.Valid());
  ASSERT_FALSE(decoded.UnmarshalJSON(*direct));
  ASSERT_TRUE(decoded.Valid());
  EXPECT_FALSE(decoded.Equal(v)) << "the hidden field does not travel";
  n.computedHostIfDifferent.clear();
  EXPECT_TRUE(decoded.Equal(NodeView(std::make_shared<const Node>(n))));
  // A view can be filled once. A second decode is refused even for identical bytes, and the node
  // already held stays readable.
  Error again = decoded.UnmarshalJSON(*direct);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "already initialized");
  EXPECT_EQ(decoded.Name(), n.Name);

  // A record holding a view: decoded fresh, the view is filled; decoding into the same record
  // again finds it taken.
  Node holder;
  std::string withHost = R"({"ID":1,"Hostinfo":{"Hostname":"h"}})";
  ASSERT_FALSE(json::Unmarshal(withHost, holder));
  EXPECT_EQ(holder.Hostinfo.Hostname(), "h");
  // Hostinfo is itself a view, so its refusal comes out through json::Unmarshal. Decoding a node
  // again therefore needs a fresh record.
  Error taken = json::Unmarshal(withHost, holder);
  ASSERT_TRUE(taken);
  EXPECT_NE(taken.Message().find("already initialized"), std::string::npos) << taken.Message();
}

TEST(UserProfile, EqualAndView) {
  UserProfile a{UserID{1}, "l", "d", "p", {"g1", "g2"}};
  UserProfile b = a;
  EXPECT_TRUE(a.Equal(b));
  // Groups are compared in order: the same two names swapped make the profiles unequal.
  b.Groups = {"g2", "g1"};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(Equal(static_cast<const UserProfile*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  UserProfileView v(std::make_shared<const UserProfile>(a));
  EXPECT_EQ(v.ID(), UserID{1});
  EXPECT_EQ(v.Groups().Len(), 2u);
  // The two views hold separate copies, so this passes by content, not by pointer.
  EXPECT_TRUE(v.Equal(UserProfileView(std::make_shared<const UserProfile>(a))));
}

// Numeric IDs print with a prefix naming their kind, also through %v. DERPRegionID prints as a
// bare number, and StableNodeID as its own text.
TEST(IDs, Texts) {
  EXPECT_EQ(String(NodeID{5}), "nodeid:5");
  EXPECT_EQ(String(UserID{-1}), "userid:-1");
  EXPECT_EQ(String(LoginID{0}), "loginid:0");
  EXPECT_EQ(Sprintf("%v", NodeID{7}), "nodeid:7");
  EXPECT_TRUE(IsZero(NodeID{}));
  EXPECT_FALSE(IsZero(UserID{3}));
  EXPECT_TRUE(StableNodeID().IsZero());
  EXPECT_EQ(StableNodeID("abc").String(), "abc");
  EXPECT_EQ(Sprintf("%v %d", DERPRegionID(900), DERPRegionID(7)), "900 7");
}

TEST(Node, PrintsFromItsFieldList) {
  UserProfile p{UserID{3}, "l", "d", "", {"g"}};
  // Fields print by name even when empty, as ProfilePicURL does, and nested values use their own
  // text, here "userid:3".
  EXPECT_EQ(Sprintf("%+v", p), "{ID:userid:3 LoginName:l DisplayName:d ProfilePicURL: Groups:[g]}");
  EXPECT_EQ(Sprintf("%T", p), "vellcfg.UserProfile");
  Node n = Peer(4);
  n.CapMap["c"] = std::vector<RawMessage>{RawMessage("{\"a\":1}")};
  n.Hostinfo = HostinfoWithName("h");
  std::string s = Sprintf("%+v", n);
  EXPECT_NE(s.find("ID:nodeid:4 StableID:n4 Name:peer4.example.vell.net."), std::string::npos) << s;
  // Raw JSON prints as its text, not as a list of byte values.
  EXPECT_NE(s.find(R"(CapMap:map[c:[{"a":1}]])"), std::string::npos) << s;
  EXPECT_NE(s.find("Hostname:h"), std::string::npos) << s;
}

}  // namespace
}  // namespace hollin::vellcfg
