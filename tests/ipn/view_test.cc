/*
 * Checks the read-only views over preferences, profiles and serve configs. A view is made from a
 * shared pointer and reads the object behind it, while AsStruct hands out a deep copy that may be
 * edited freely. A default view holds nothing: its queries answer false and it writes null as
 * JSON. The tests change copies and then look at the originals, and compare lookups across
 * top-level, foreground and service handlers.
 */
#include "ipn/ipn_view.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "health/health.h"

namespace hollin::ipn {
namespace {

TEST(PrefsView, ReadsWithoutCopyingAndCopiesDeeply) {
  auto p = std::make_shared<Prefs>(NewPrefs());
  p->Hostname = "box";
  p->AdvertiseRoutes = std::vector<netip::Prefix>{*netip::ParsePrefix("0.0.0.0/0"),
                                                 *netip::ParsePrefix("::/0")};
  p->AdvertiseTags = std::vector<std::string>{};  // present but empty
  // The null share comes first, so that the view has to cope with an empty element beside a filled
  // one.
  p->DriveShares = std::vector<Box<drive::Share>>{Box<drive::Share>(),
                                                  drive::Share{"docs", "/d", "", {7}}};
  // Port 0 is set on purpose: GetOk below must report it as present.
  p->RelayServerPort = 0;
  p->Persist = persist::Persist{};
  p->Persist->NodeID = vellcfg::StableNodeID("n1");
  PrefsView v = View(p);

  EXPECT_EQ(v.Hostname(), "box");
  EXPECT_TRUE(v.AdvertisesExitNode());
  // A view without prefs answers false instead of failing.
  EXPECT_FALSE(PrefsView().AdvertisesExitNode());
  EXPECT_EQ(v.AdvertiseRoutes().Len(), 2u);
  EXPECT_FALSE(v.AdvertiseTags().IsZero());  // empty stays empty, not null
  EXPECT_TRUE(v.AdvertiseServices().IsZero());
  ASSERT_EQ(v.DriveShares().Len(), 2u);
  // A null element yields an invalid view; the list still counts it.
  EXPECT_FALSE(v.DriveShares().At(0).Valid());
  EXPECT_EQ(v.DriveShares().At(1).Name(), "docs");
  EXPECT_EQ(v.DriveShares().At(1).BookmarkData().At(0), 7);
  EXPECT_EQ(v.RelayServerPort().GetOk(), std::make_pair(uint16_t{0}, true));
  EXPECT_EQ(v.Persist().NodeID().String(), "n1");
  // These prefs have no Persist, so the nested view is invalid.
  EXPECT_FALSE(PrefsView(std::make_shared<Prefs>()).Persist().Valid());
  EXPECT_EQ(v.ToBytes(), p->ToBytes());
  EXPECT_EQ(v.Pretty(), p->Pretty());

  std::shared_ptr<Prefs> c = v.AsStruct();
  // The edits touch a list, the bytes in a boxed share and a member of Persist; p must still show
  // 2 routes, byte 7 and n1.
  c->AdvertiseRoutes->pop_back();
  (*c->DriveShares)[1]->BookmarkData[0] = 8;
  c->Persist->NodeID = vellcfg::StableNodeID("n2");
  EXPECT_EQ(p->AdvertiseRoutes->size(), 2u);
  EXPECT_EQ((*p->DriveShares)[1]->BookmarkData[0], 7);
  EXPECT_EQ(p->Persist->NodeID.String(), "n1");
  EXPECT_FALSE(v.Equals(View(c)));
  // Takes a new copy, since the edits above already make c unequal.
  c = v.AsStruct();
  c->Egg = true;
  EXPECT_TRUE(v.Equals(View(c)));  // Egg is not compared
  // Two invalid views are equal; a valid and an invalid one are not.
  EXPECT_TRUE(PrefsView().Equals(PrefsView()));
  EXPECT_FALSE(v.Equals(PrefsView()));
}

// Each view reads JSON only while it is invalid: a second read fails and leaves it as it was; an
// empty text leaves it invalid; a malformed one fails and leaves it invalid.
template <class V>
void CheckViewJSON(std::string_view doc) {
  V v;
  ASSERT_FALSE(v.UnmarshalJSON(""));
  EXPECT_FALSE(v.Valid());
  EXPECT_TRUE(v.UnmarshalJSON("{"));
  EXPECT_FALSE(v.Valid());
  ASSERT_FALSE(v.UnmarshalJSON(doc)) << doc;
  ASSERT_TRUE(v.Valid());
  std::string first;
  ASSERT_FALSE(v.MarshalJSON(first));
  // "{}" is well-formed, so the error can come only from the view being filled already.
  Error err = v.UnmarshalJSON("{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "already initialized");
  std::string again;
  ASSERT_FALSE(v.MarshalJSON(again));
  // Comparing the text from before and after shows that the refused read changed nothing.
  EXPECT_EQ(again, first);
  std::string invalid;
  ASSERT_FALSE(V().MarshalJSON(invalid));
  EXPECT_EQ(invalid, "null");
}

TEST(Views, AlreadyInitialized) {
  CheckViewJSON<PrefsView>(R"({"Hostname":"h","AdvertiseTags":[]})");
  CheckViewJSON<LoginProfileView>(R"({"ID":"1a2b","Name":"n"})");
  CheckViewJSON<ServeConfigView>(R"({"TCP":{"80":{"HTTP":true}}})");
  CheckViewJSON<TCPPortHandlerView>(R"({"HTTPS":true})");
  CheckViewJSON<WebServerConfigView>(R"({"Handlers":{"/":{"Text":"hi"}}})");
  CheckViewJSON<ServiceConfigView>(R"({"Tun":true})");
  CheckViewJSON<HTTPHandlerView>(R"({"AcceptAppCaps":["a"]})");
}

TEST(LoginProfileView, EqualsIgnoresCreated) {
  auto a = std::make_shared<LoginProfile>();
  a->ID = "1a2b";
  a->UserProfile.Groups = {"g1", "g2"};
  // Copying the profile copies its Groups vector, so the reordering below affects b alone.
  auto b = std::make_shared<LoginProfile>(*a);
  b->Created = Time::Unix(100, 0);
  EXPECT_TRUE(View(a).Equals(View(b)));
  EXPECT_EQ(View(a).UserProfile().Groups().Len(), 2u);
  // The same groups in another order count as a difference.
  b->UserProfile.Groups = {"g2", "g1"};
  EXPECT_FALSE(View(a).Equals(View(b)));
  auto c = View(a).AsStruct();
  // Grows the copy's list; the original must keep its two groups.
  c->UserProfile.Groups.push_back("g3");
  EXPECT_EQ(a->UserProfile.Groups.size(), 2u);
}

// The forward text doubles as a label that tells which handler a lookup returned.
std::shared_ptr<TCPPortHandler> H(std::string fwd) {
  auto h = std::make_shared<TCPPortHandler>();
  h->TCPForward = std::move(fwd);
  return h;
}

TEST(ServeConfigView, Lookups) {
  auto fg = std::make_shared<ServeConfig>();
  fg->TCP[443] = H("fg");
  fg->AllowIngrail["a:443"] = false;
  fg->Web["a:443"] = std::make_shared<WebServerConfig>();
  auto c = std::make_shared<ServeConfig>();
  // Port 443 is also in the foreground session, so the label shows which one wins.
  c->TCP[443] = H("top");
  c->TCP[80] = H("unix:/run/s");
  // A port that is present with a null handler: lookups report it as not found, and the walk over
  // handlers passes it by.
  c->TCP[22] = nullptr;
  c->Foreground["session"] = fg;
  auto svc = std::make_shared<ServiceConfig>();
  svc->TCP[5432] = H("db");
  c->Services["svc:db"] = svc;
  ServeConfigView v = View(c);

  auto [h443, ok443] = v.FindTCP(443);
  ASSERT_TRUE(ok443);
  EXPECT_EQ(h443.TCPForward(), "fg");
  EXPECT_EQ(v.FindTCP(80).first.TCPForward(), "unix:/run/s");
  EXPECT_FALSE(v.FindTCP(22).second);
  EXPECT_FALSE(v.FindTCP(22).first.Valid());
  // Port 80 exists at the top level only, and this lookup searches just the foreground sessions.
  EXPECT_FALSE(v.FindForegroundTCP(80).second);
  // The top-level Web map is empty, so this match comes from the session.
  EXPECT_TRUE(v.FindWeb("a:443").second);
  EXPECT_FALSE(v.FindWeb("b:443").second);
  EXPECT_EQ(v.FindServiceTCP("svc:db", 5432).first.TCPForward(), "db");
  // An unknown service is reported as not found, as is a known one without the web entry.
  EXPECT_FALSE(v.FindServiceTCP("svc:none", 5432).second);
  EXPECT_FALSE(v.FindServiceWeb("svc:db", "a:443").second);
  // The single entry is false: it makes the setting present, but turns nothing on.
  EXPECT_TRUE(v.HasAllowIngrail());
  EXPECT_FALSE(v.IsIngrailOn());
  EXPECT_FALSE(v.HasIngrailForTarget("a:443"));
  // The forward on port 80 starts with unix:, and that alone makes this true, as the one web entry
  // has no handlers.
  EXPECT_TRUE(v.IsServingUnixAny());
  EXPECT_FALSE(ServeConfigView().IsServingUnixAny());
  EXPECT_FALSE(ServeConfigView().IsIngrailOn());

  auto [fgv, okfg] = v.Foreground().GetOk("session");
  ASSERT_TRUE(okfg);
  EXPECT_EQ(fgv.TCP().Len(), 1u);
  auto [missing, okm] = v.Foreground().GetOk("other");
  EXPECT_FALSE(okm);
  EXPECT_FALSE(missing.Valid());
  EXPECT_EQ(v.Services().GetOk("svc:db").first.ServicePortRange().size(), 1u);
  // This reads the top-level map alone, which is empty; the entry found above belongs to the
  // session.
  EXPECT_EQ(v.AllowIngrail().Len(), 0u);

  std::vector<std::string> seen;
  v.TCPs([&](uint16_t port, TCPPortHandlerView h) {
    seen.push_back(std::to_string(port) + "=" + h.TCPForward());
    return true;
  });
  // Top-level ports come first in ascending order, then those of the session, so 443 appears
  // twice. The null handler on 22 and the service's port 5432 are not visited.
  EXPECT_EQ(seen, (std::vector<std::string>{"80=unix:/run/s", "443=top", "443=fg"}));
  seen.clear();
  v.TCPs([&](uint16_t port, TCPPortHandlerView) {
    seen.push_back(std::to_string(port));
    // Returning false stops the walk after the first handler.
    return false;
  });
  EXPECT_EQ(seen.size(), 1u);
  int webs = 0;
  // The comma operator counts the entry and then returns true to go on.
  v.Webs([&](const HostPort&, WebServerConfigView) { return ++webs, true; });
  EXPECT_EQ(webs, 1);

  // A copy made through the view leaves the viewed handlers alone.
  auto copy = v.AsStruct();
  // Edits a handler two levels down, inside the session, where a shallow copy would still share
  // it.
  copy->Foreground["session"]->TCP[443]->TCPForward = "changed";
  EXPECT_EQ(fg->TCP[443]->TCPForward, "fg");
}

TEST(StoreHelpers, RegisteredWarning) {
  // Runs before the warnable is looked up below.
  Init();
  const health::Warnable* w = StateStoreHealthWarnable();
  ASSERT_NE(w, nullptr);
  // Repeated calls return the same object, so the pointer can be kept and compared.
  EXPECT_EQ(w, StateStoreHealthWarnable());
  EXPECT_EQ(w->Code, "state-store-health");
  EXPECT_EQ(w->Title, "Corvane state store failed to initialize");
  EXPECT_EQ(w->Severity, "high");
  EXPECT_TRUE(w->ImpactsConnectivity);
  // The "error" argument fills in the message, which must match the text built by
  // StateStoreWarning.
  EXPECT_EQ(w->Text({{"error", "boom"}}), StateStoreWarning::Text("boom"));
}

}  // namespace
}  // namespace hollin::ipn
