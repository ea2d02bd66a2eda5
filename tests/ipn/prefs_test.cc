/*
 * Checks how preferences are printed, stored, compared, cloned and edited. ToBytes and
 * PrefsFromBytes form a round trip in which reading overlays the given prefs, so keys that are
 * absent keep their old values. MaskedPrefs pairs values with set flags, and ApplyEdits copies
 * just the flagged ones. The rest covers route, exit node, netfilter and control URL helpers, and
 * that no private key shows up in printed text.
 */
#include "ipn/prefs.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::ipn {
namespace {

// The result is dereferenced without a check, so s must be a valid prefix.
netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }

TEST(Prefs, NewPrefsForms) {
  Prefs p = NewPrefs();
  EXPECT_EQ(p.Pretty(),
            "Prefs{ra=false dns=true want=false routes=[] statefulFiltering=false nf=on "
            "update=check Persist=nil}");
  std::string b = p.ToBytes();
  // The text is indented with tabs, and Config is the last key: only the closing brace follows it.
  EXPECT_NE(b.find("\n\t\"Config\": null\n}"), std::string::npos) << b;
  // An unset opt::Bool is written as null and keeps its key.
  EXPECT_NE(b.find("\"AutoUpdate\": {\n\t\t\"Check\": true,\n\t\t\"Apply\": null\n\t}"), std::string::npos) << b;
  // The stored field is negated: true here is what Pretty prints as statefulFiltering=false.
  EXPECT_NE(b.find("\"NoStatefulFiltering\": true"), std::string::npos);
  for (const char* omitted : {"AutoExitNode", "ForceDaemon", "Egg", "OperatorUser", "ProfileName",
                              "RelayServerPort", "RelayServerStaticEndpoints"}) {
    EXPECT_EQ(b.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
  }
  Prefs back = NewPrefs();
  // Makes back differ from p before reading, so the equality below shows that a stored false
  // overwrites true.
  back.WantRunning = true;
  ASSERT_FALSE(PrefsFromBytes(b, back));
  EXPECT_TRUE(back.Equals(p));
}

TEST(Prefs, FromBytes) {
  Prefs p = NewPrefs();
  p.Hostname = "h";
  // Empty input is accepted and changes nothing, just like an object without keys: Hostname is
  // still "h" after both reads.
  ASSERT_FALSE(PrefsFromBytes("", p));
  ASSERT_FALSE(PrefsFromBytes("{}", p));
  EXPECT_TRUE(p.Equals([] { Prefs q = NewPrefs(); q.Hostname = "h"; return q; }()));
  // Keys match without regard to case.
  ASSERT_FALSE(PrefsFromBytes(R"({"WANTRUNNING":true})", p));
  EXPECT_TRUE(p.WantRunning);
  EXPECT_TRUE(PrefsFromBytes("{", p));
}

// What was read from the state file must read back the same after it is written again.
TEST(Prefs, StoredFormsReadBack) {
  // The inputs mix null, false and absent optional bools, a null share beside an empty one, and a
  // present port 0. Each of these could collapse into its neighbour when written.
  for (const char* in : {R"({"NoStatefulFiltering":null})", R"({"NoStatefulFiltering":false})",
                         R"({"Sync":null,"AutoUpdate":{"Apply":false}})",
                         R"({"DriveShares":[null,{}],"RelayServerPort":0})",
                         R"({"Config":{"NodeID":"n"}})"}) {
    SCOPED_TRACE(in);
    Prefs p = NewPrefs();
    ASSERT_FALSE(PrefsFromBytes(in, p));
    std::string text = p.ToBytes();
    Prefs back = NewPrefs();
    ASSERT_FALSE(PrefsFromBytes(text, back));
    EXPECT_TRUE(back.Equals(p)) << text;
    // Equals passes over some fields, Egg among them, so the written text is compared as well.
    EXPECT_EQ(back.ToBytes(), text);
  }
}

TEST(Prefs, Equals) {
  Prefs a = NewPrefs(), b = NewPrefs();
  // Egg has no part in equality, so a still equals b.
  b.Egg = true;
  EXPECT_TRUE(a.Equals(b));
  // An opt::Bool made from the text "unset" equals the untouched one in b.
  a.Sync = opt::Bool("unset");
  EXPECT_TRUE(a.Equals(b));
  b.AutoUpdate.Apply = opt::Bool();
  EXPECT_TRUE(a.Equals(b));
  // A present 0 is not the same as an absent port: the optional itself is compared, not just its
  // number.
  b.RelayServerPort = 0;
  EXPECT_FALSE(a.Equals(b));
  b.RelayServerPort.reset();
  // For lists, present but empty equals absent, unlike the port above.
  b.AdvertiseTags = std::vector<std::string>{};
  EXPECT_TRUE(a.Equals(b));
  // Both lists have one element, so the sizes agree and the comparison has to cope with a null
  // share against a filled one.
  b.DriveShares = std::vector<Box<drive::Share>>{Box<drive::Share>()};
  a.DriveShares = std::vector<Box<drive::Share>>{drive::Share{"x", "/x", "", {}}};
  EXPECT_FALSE(a.Equals(b));
}

TEST(Prefs, CloneIsDeep) {
  Prefs a = NewPrefs();
  a.AdvertiseRoutes = std::vector<netip::Prefix>{P("10.0.0.0/8")};
  a.DriveShares = std::vector<Box<drive::Share>>{drive::Share{"x", "/x", "", {1}}};
  a.Persist = persist::Persist{};
  Prefs c = a.Clone();
  // The three edits reach different depths: a list, the bytes inside a boxed share and a member of
  // Persist. If the clone shared any of them, the change would show in a.
  c.AdvertiseRoutes->push_back(P("::/0"));
  (*c.DriveShares)[0]->BookmarkData[0] = 2;
  c.Persist->NodeID = vellcfg::StableNodeID("n");
  EXPECT_EQ(a.AdvertiseRoutes->size(), 1u);
  EXPECT_EQ((*a.DriveShares)[0]->BookmarkData[0], 1);
  EXPECT_EQ(a.Persist->NodeID.String(), "");
}

TEST(Prefs, MaskedEdits) {
  MaskedPrefs m;
  m.Prefs.WantRunning = true;
  // Pretty prints a field when its set flag is on, so the value alone would not appear.
  m.WantRunningSet = true;
  m.Prefs.Hostname = "box";
  m.HostnameSet = true;
  EXPECT_EQ(m.Pretty(), "MaskedPrefs{WantRunning=true Hostname=\"box\"}");
  m.Prefs.AutoUpdate.Check = true;
  // AutoUpdate has a flag for each of its members, so Check can be edited without touching Apply.
  m.AutoUpdateSet.CheckSet = true;
  EXPECT_EQ(m.Pretty(), "MaskedPrefs{WantRunning=true Hostname=\"box\" AutoUpdate={Check=true}}");

  Prefs p = NewPrefs();
  p.AutoUpdate.Check = false;
  // m flags neither Apply nor Persist, so both values given here must survive ApplyEdits.
  p.AutoUpdate.Apply = opt::Bool("true");
  p.Persist = persist::Persist{};
  p.Persist->NodeID = vellcfg::StableNodeID("keep");
  ApplyEdits(p, m);
  EXPECT_TRUE(p.WantRunning);
  EXPECT_EQ(p.Hostname, "box");
  EXPECT_TRUE(p.AutoUpdate.Check);
  EXPECT_EQ(p.AutoUpdate.Apply.String(), "true");
  EXPECT_EQ(p.Persist->NodeID.String(), "keep");
  EXPECT_FALSE(m.SetsInternal());
  m.InternalExitNodePriorSet = true;
  EXPECT_TRUE(m.SetsInternal());

  // Flattened JSON: the preferences' keys, then the set flags only.
  MaskedPrefs j;
  j.WantRunningSet = true;
  j.AutoUpdateSet.ApplySet = true;
  auto text = json::Marshal(j);
  ASSERT_TRUE(text.ok());
  // ControlURL is written although its flag is off, so a value in the JSON does not by itself mean
  // an edit.
  EXPECT_NE(text->find("\"ControlURL\":\"\""), std::string::npos);
  EXPECT_NE(text->find("\"Config\":null,\"WantRunningSet\":true,\"AutoUpdateSet\":{\"ApplySet\":true}}"),
            std::string::npos)
      << *text;
}

TEST(Prefs, SecretsStayOut) {
  Prefs p = NewPrefs();
  p.Persist = persist::Persist{};
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->OldPrivateNodeKey = key::NewNode();
  p.Persist->NetworkLockKey = key::NewNLPrivate();
  // The marshalled key is a quoted string: one quote and the eight characters of "privkey:" make
  // 9, then come 64 hex digits. Searching for the digits also catches a key printed without its
  // prefix.
  std::string hex = json::Marshal(p.Persist->PrivateNodeKey)->substr(9, 64);
  MaskedPrefs m;
  m.Prefs = p;
  // Turns on the visited fields whose type is exactly bool, so that Pretty has as much as possible
  // to print. AutoUpdateSet is a struct and is passed over here, hence the separate assignment
  // below.
  ForEachField(m, [](const auto&, auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, bool>) f = true;
  });
  m.AutoUpdateSet = {true, true};
  for (const std::string& s : {p.Pretty(), m.Pretty()}) {
    EXPECT_EQ(s.find("privkey:"), std::string::npos) << s;
    EXPECT_EQ(s.find("nlpriv:"), std::string::npos) << s;
    EXPECT_EQ(s.find(hex), std::string::npos) << s;
  }
}

TEST(Prefs, Helpers) {
  Prefs p;
  p.AdvertiseRoutes = std::vector<netip::Prefix>{P("10.0.0.0/8"), P("::/0")};
  p.SetAdvertiseExitNode(true);
  // The ::/0 that was already there is not doubled; the list ends with the IPv4 default route and
  // then the IPv6 one.
  EXPECT_EQ(*p.AdvertiseRoutes, (std::vector<netip::Prefix>{P("10.0.0.0/8"), P("0.0.0.0/0"), P("::/0")}));
  EXPECT_TRUE(p.AdvertisesExitNode());
  p.SetAdvertiseExitNode(false);
  EXPECT_EQ(*p.AdvertiseRoutes, (std::vector<netip::Prefix>{P("10.0.0.0/8")}));
  EXPECT_FALSE(p.AdvertisesExitNode());

  // The bool tells whether the text was accepted; the prefix with nothing after it is not.
  EXPECT_EQ(ParseAutoExitNodeString("auto:"), std::make_pair(std::string(), false));
  EXPECT_EQ(ParseAutoExitNodeString("auto:any"), std::make_pair(std::string("any"), true));
  EXPECT_EQ(preftype::String(preftype::NetfilterMode(7)), "???");
  auto bad = preftype::ParseNetfilterMode("ON");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "unknown netfilter mode \"ON\"");
  EXPECT_EQ(*preftype::ParseNetfilterMode("nodivert"), preftype::NetfilterMode::NoDivert);

  policyclient::NoPolicyClient polc;
  Prefs u;
  // An empty ControlURL falls back to the default, while a set one is returned as it is.
  EXPECT_EQ(u.ControlURLOrDefault(polc), DefaultControlURL());
  u.ControlURL = "https://ctl.example";
  EXPECT_EQ(u.ControlURLOrDefault(polc), "https://ctl.example");
  EXPECT_EQ(u.AdminPageURL(polc), "https://ctl.example/admin");
}

}  // namespace
}  // namespace hollin::ipn
