// Host information from preferences and the questions the packet path and local services ask.
#include "road.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using MA = mapRoadTestAccess;
using testing::MustParsePrefix;

// All cases run on one backend, so the gauge expected to be 0 in the second case also shows that
// it does not keep the 3 of the first.
TEST(Hostinfo, FromPrefs) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> edit;
    vellcfg::Hostinfo before;
    std::function<void(const vellcfg::Hostinfo&)> check;
    double gauge;
  } cases[] = {
      {"routes sorted, de-duplicated; the gauge counts duplicates, not the default route",
       [](ipn::Prefs& p) {
         p.AdvertiseRoutes = std::vector{MustParsePrefix("::/0"), MustParsePrefix("10.1.0.0/16"),
                                         MustParsePrefix("10.0.0.0/8"),
                                         MustParsePrefix("10.1.0.0/16")};
         p.AdvertiseTags = std::vector<std::string>{"tag:b", "tag:a", "tag:b"};
         p.Hostname = "box";
       },
       {},
       [](const vellcfg::Hostinfo& hi) {
         // Sorting puts IPv4 ahead of IPv6, so the default route ::/0 comes last although it was
         // given first.
         EXPECT_EQ(hi.RoutableIPs, (std::vector{MustParsePrefix("10.0.0.0/8"),
                                                MustParsePrefix("10.1.0.0/16"),
                                                MustParsePrefix("::/0")}));
         EXPECT_EQ(hi.RequestTags, (std::vector<std::string>{"tag:a", "tag:b"}));
         EXPECT_EQ(hi.Hostname, "box");
       },
       3},
      {"auto:any keeps the record's exit node; an empty hostname keeps the record's",
       [](ipn::Prefs& p) { p.ExitNodeID = vellcfg::StableNodeID("auto:any"); },
       [] {
         vellcfg::Hostinfo h;
         // The record starts with an exit node and a hostname that the preferences do not supply,
         // so a value seen afterwards can only have been carried over.
         h.ExitNodeID = vellcfg::StableNodeID("old");
         h.Hostname = "kept";
         return h;
       }(),
       [](const vellcfg::Hostinfo& hi) {
         EXPECT_EQ(hi.ExitNodeID, vellcfg::StableNodeID("old"));
         EXPECT_EQ(hi.Hostname, "kept");
       },
       0},
      {"any other exit node, the empty one too, replaces it",
       [](ipn::Prefs& p) {
         // ExitNodeID is left as NewPrefs made it; the empty value must still overwrite "old",
         // unlike "auto:any" in the case before.
         p.ShieldsUp = true;
         p.RelayServerPort = 40000;
         p.AppConnector.Advertise = true;
       },
       [] {
         vellcfg::Hostinfo h;
         h.ExitNodeID = vellcfg::StableNodeID("old");
         return h;
       }(),
       [](const vellcfg::Hostinfo& hi) {
         EXPECT_EQ(hi.ExitNodeID, vellcfg::StableNodeID());
         EXPECT_TRUE(hi.ShieldsUp);
         EXPECT_TRUE(hi.PeerRelay);
         EXPECT_TRUE(hi.AppConnector.EqualBool(true));
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipn::Prefs p = ipn::NewPrefs();
    c.edit(p);
    c.check(MA::applyPrefsToHostinfo(*t->b, c.before, p));
    // Read after applyPrefsToHostinfo, the call that updates the gauge.
    EXPECT_EQ(MA::advertisedRoutes(*t->b), c.gauge);
  }
}

TEST(Hostinfo, SentRecord) {
  Road r;
  ASSERT_TRUE(r.cc);
  r.InstallTwoPeers();  // one IPv4 address: one peer-API listener
  vellcfg::Hostinfo hi;
  // This ssh entry stands in the backend's own record. It must be missing from the sent services,
  // yet still be the single entry when the stored record is read back below.
  hi.Services = std::vector<vellcfg::Service>{{"tcp", 22, "ssh"}};
  MA::setHostinfo(r.b(), hi);
  MA::setEgg(r.b(), true);
  r.b().SetPushDeviceToken("tok");
  auto sent = MA::hostInfoWithServices(r.b());
  ASSERT_TRUE(sent.Services);
  // The entries are checked by position, so the order in which the backend appends its services is
  // part of what is tested.
  const auto& s = *sent.Services;
  // No extension asks for the port list, so it is not sent.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Proto, "peerapi4");
  EXPECT_NE(s[0].Port, 0);
  EXPECT_EQ(s[1].Proto, "peerapi-dns-proxy");
  EXPECT_EQ(s[1].Port, 1);
  EXPECT_EQ(s[2].Proto, "egg");
  // The token is set through the public setter, not in the record given to setHostinfo, so it
  // shows that the sent record takes it in.
  EXPECT_EQ(sent.PushDeviceToken, "tok");
  // The backend's own record is untouched.
  EXPECT_EQ(MA::hostInfoWithServices(r.b()).Services->size(), 3u);
  // Building the sent record works on a copy. If it appended to the stored one, the second call
  // above would return more than three services and this list would have grown.
  ASSERT_TRUE(LocalBackendTestAccess::hostinfo(r.b())->Services);
  EXPECT_EQ(LocalBackendTestAccess::hostinfo(r.b())->Services->size(), 1u);
  // The token change re-sends the record.
  EXPECT_TRUE(Eventually([&] { return has(r.t->rec->Calls(), "cc.SetHostinfo"); }));
}

TEST(Hostinfo, Questions) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  // Nothing installed the via predicate yet.
  EXPECT_FALSE(t->b->ShouldHandleViaIP(netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:109")));
  EXPECT_FALSE(t->b->ShouldInterceptVIPServiceTCPPort(netip::MustParseAddrPort("100.64.0.9:80")));

  struct ExitCase {
    std::vector<netip::Prefix> routes;
    bool offering;
  } exits[] = {
      {{MustParsePrefix("0.0.0.0/0")}, false},
      {{MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")}, true},
      {{MustParsePrefix("10.0.0.0/8"), MustParsePrefix("::/0")}, false},
  };
  for (const auto& c : exits) {
    ipn::Prefs p = ipn::NewPrefs();
    p.AdvertiseRoutes = c.routes;
    MA::setPrefs(*t->b, p);
    EXPECT_EQ(t->b->OfferingExitNode(), c.offering) << c.routes.size();
  }

  EXPECT_FALSE(t->b->allowExitNodeDNSProxyToServeName("host.example."));  // no map
  auto nm = testing::Map({});
  // An entry with a leading dot blocks the names below it; one without blocks that exact name.
  nm->DNS.ExitNodeFilteredSet = {"host.example.", ".b.example.", ""};
  MA::setNetMap(*t->b, nm);
  struct NameCase {
    const char* name;
    // "Host.Example." is blocked because case is ignored, and "a.b.example." because it ends in
    // ".b.example.". "b.example." lacks the leading dot and passes, as does "xhost.example.",
    // since "host.example." is not matched as a suffix.
    bool allowed;
  } names[] = {
      {"Host.Example.", false}, {"a.b.example.", false}, {"b.example.", true},
      {"other.example.", true}, {"xhost.example.", true},
  };
  for (const auto& c : names) {
    EXPECT_EQ(t->b->allowExitNodeDNSProxyToServeName(c.name), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
