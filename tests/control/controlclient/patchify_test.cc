#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "fixture.h"

namespace hollin::controlclient::test {
namespace {

using vellcfg::Node;

Node stored() {
  Node n;
  n.ID = vellcfg::NodeID(5);
  n.StableID = vellcfg::StableNodeID("n5");
  n.Name = "peer5.tail.example.";
  n.User = vellcfg::UserID(7);
  n.Key = key::NewNode().Public();
  n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.5/32")};
  n.AllowedIPs = n.Addresses;
  n.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:41641")};
  n.HomeDERP = vellcfg::DERPRegionID(1);
  n.Online = false;
  n.LastSeen = Time::Unix(1700000000, 0);
  n.CapMap["a"] = std::vector<vellcfg::RawMessage>{};
  n.CapMap["b"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("1")};
  return n;
}

// A full map's start: the self node and no peers yet.
vellcfg::MapResponse withSelf() {
  vellcfg::MapResponse full;
  full.Node.emplace();
  full.Node->ID = vellcfg::NodeID(1);
  full.Node->Name = "self.tail.example.";
  return full;
}

struct Row {
  std::string field;
  std::function<void(Node&)> change;
  std::string want;  // the patch's JSON, "equal", or "miss"
};

TEST(PeerChangeDiff, OneRowPerField) {
  const key::NodePublic newKey = key::NewNode().Public();
  const key::DiscoPublic disco = key::NewDisco().Public();
  const std::vector<Row> rows = {
      {"ID", [](Node& n) { n.ID = vellcfg::NodeID(6); }, "miss"},
      {"StableID", [](Node& n) { n.StableID = vellcfg::StableNodeID("x"); }, "miss"},
      {"Name", [](Node& n) { n.Name = "other."; }, "miss"},
      {"User", [](Node& n) { n.User = vellcfg::UserID(8); }, "miss"},
      {"Sharer", [](Node& n) { n.Sharer = vellcfg::UserID(8); }, "miss"},
      {"Key", [&](Node& n) { n.Key = newKey; }, R"({"NodeID":5,"Key":")" + newKey.String() + R"("})"},
      {"KeyExpiry", [](Node& n) { n.KeyExpiry = Time::Unix(1800000000, 0); },
       R"({"NodeID":5,"KeyExpiry":"2027-01-15T08:00:00Z"})"},
      {"KeySignature", [](Node& n) { n.KeySignature = Bytes{1, 2}; }, R"({"NodeID":5,"KeySignature":"AQI="})"},
      {"Machine", [](Node& n) { n.Machine = key::NewMachine().Public(); }, "miss"},
      {"DiscoKey", [&](Node& n) { n.DiscoKey = disco; }, R"({"NodeID":5,"DiscoKey":")" + disco.String() + R"("})"},
      {"Addresses", [](Node& n) { n.Addresses->push_back(netip::MustParsePrefix("fd7a::5/128")); }, "miss"},
      {"AllowedIPs", [](Node& n) { n.AllowedIPs->push_back(netip::MustParsePrefix("10.0.0.0/8")); }, "miss"},
      {"Endpoints", [](Node& n) { n.Endpoints->push_back(netip::MustParseAddrPort("192.0.2.2:1")); },
       R"({"NodeID":5,"Endpoints":["192.0.2.1:41641","192.0.2.2:1"]})"},
      {"HomeDERP", [](Node& n) { n.HomeDERP = vellcfg::DERPRegionID(9); }, R"({"NodeID":5,"DERPRegion":9})"},
      {"Hostinfo", [](Node& n) { n.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>()); },
       "miss"},
      {"Created", [](Node& n) { n.Created = Time::Unix(1, 0); }, "miss"},
      {"Cap", [](Node& n) { n.Cap = 140; }, R"({"NodeID":5,"Cap":140})"},
      {"Tags", [](Node& n) { n.Tags = std::vector<std::string>{"tag:x"}; }, "miss"},
      {"PrimaryRoutes", [](Node& n) { n.PrimaryRoutes = std::vector{netip::MustParsePrefix("10.0.0.0/8")}; }, "miss"},
      {"LastSeen", [](Node& n) { n.LastSeen = Time::Unix(1700000100, 0); },
       R"({"NodeID":5,"LastSeen":"2023-11-14T22:15:00Z"})"},
      {"LastSeen", [](Node& n) { n.LastSeen.reset(); }, "equal"},
      {"Online", [](Node& n) { n.Online = true; }, R"({"NodeID":5,"Online":true})"},
      {"Online", [](Node& n) { n.Online.reset(); }, "equal"},
      {"MachineAuthorized", [](Node& n) { n.MachineAuthorized = true; }, "miss"},
      {"Capabilities", [](Node& n) { n.Capabilities = {"x"}; }, "equal"},
      {"CapMap", [](Node& n) { n.CapMap["b"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("2")}; },
       R"({"NodeID":5,"CapMap":{"a":[],"b":[2]}})"},
      {"CapMap", [](Node& n) { n.CapMap.clear(); }, "empty CapMap"},
      {"CapMap", [](Node& n) { n.CapMap.erase("b"); n.CapMap["c"] = std::vector<vellcfg::RawMessage>{}; },
       R"({"NodeID":5,"CapMap":{"a":[],"c":[]}})"},
      {"CapMap", [](Node& n) { n.CapMap.erase("a"); n.CapMap["0"] = std::vector<vellcfg::RawMessage>{}; },
       R"({"NodeID":5,"CapMap":{"0":[],"b":[1]}})"},
      {"CapMap", [](Node& n) { n.CapMap["c"] = std::vector<vellcfg::RawMessage>{}; },
       R"({"NodeID":5,"CapMap":{"a":[],"b":[1],"c":[]}})"},
      {"CapMap", [](Node& n) { n.CapMap["a"] = std::nullopt; }, "equal"},
      {"UnsignedPeerAPIOnly", [](Node& n) { n.UnsignedPeerAPIOnly = true; }, "miss"},
      {"ComputedName", [](Node& n) { n.ComputedName = "x"; }, "equal"},
      {"computedHostIfDifferent", [](Node& n) { n.computedHostIfDifferent = "x"; }, "equal"},
      {"ComputedNameWithHost", [](Node& n) { n.ComputedNameWithHost = "x"; }, "equal"},
      {"DataPlaneAuditLogID", [](Node& n) { n.DataPlaneAuditLogID = "x"; }, "equal"},
      {"Expired", [](Node& n) { n.Expired = true; }, "miss"},
      {"SelfNodeV4MasqAddrForThisPeer", [](Node& n) { n.SelfNodeV4MasqAddrForThisPeer = netip::MustParseAddr("1.2.3.4"); },
       "miss"},
      {"SelfNodeV6MasqAddrForThisPeer", [](Node& n) { n.SelfNodeV6MasqAddrForThisPeer = netip::MustParseAddr("::1"); },
       "miss"},
      {"IsWireGuardOnly", [](Node& n) { n.IsWireGuardOnly = true; }, "miss"},
      {"IsJailed", [](Node& n) { n.IsJailed = true; }, "miss"},
      {"ExitNodeDNSResolvers", [](Node& n) { n.ExitNodeDNSResolvers.emplace_back(); }, "miss"},
      {"StableVellnetID", [](Node& n) { n.StableVellnetID = vellcfg::StableVellnetID("x"); }, "equal"},
  };
  std::set<std::string> covered;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    covered.insert(r.field);
    Node was = stored(), n = stored();
    n.Key = was.Key;
    r.change(n);
    std::vector<std::string> missed;
    auto [pc, ok] = peerChangeDiff(was, n, [&](std::string_view f) { missed.emplace_back(f); });
    if (r.want == "miss") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(missed, std::vector<std::string>{r.field});
    } else if (r.want == "empty CapMap") {
      // A missing new map clears: the patch holds an empty one (JSON leaves it out).
      ASSERT_TRUE(ok && pc);
      ASSERT_TRUE(pc->CapMap.has_value());
      EXPECT_TRUE(pc->CapMap->empty());
    } else if (r.want == "equal") {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(pc.has_value());
    } else {
      ASSERT_TRUE(ok);
      ASSERT_TRUE(pc.has_value());
      EXPECT_EQ(json::Marshal(*pc).value_or(""), r.want);
    }
  }
  // Every field but the legacy relay text has a row; that one aborts instead.
  std::set<std::string> fields(getNodeFields().begin(), getNodeFields().end());
  fields.erase("LegacyDERPString");
  EXPECT_EQ(covered, fields);
}

// The patched record built from the whole new record is the stored one with the patch applied,
// where the two records differ only in form or in fields the diff ignores.
TEST(PatchedFrom, IsThePatchAppliedToTheStoredRecord) {
  const std::vector<std::pair<std::string, std::function<void(Node&)>>> rows = {
      {"endpoints changed", [](Node& n) { n.Endpoints->push_back(netip::MustParseAddrPort("192.0.2.2:1")); }},
      {"endpoints gone", [](Node& n) { n.Endpoints.reset(); }},
      {"empty for missing list", [](Node& n) { n.Tags.emplace(); n.PrimaryRoutes.emplace(); }},
      {"last seen and online unknown", [](Node& n) { n.LastSeen.reset(); n.Online.reset(); }},
      {"online and key changed", [](Node& n) { n.Online = true; n.Key = key::NewNode().Public(); }},
      {"ignored fields", [](Node& n) { n.ComputedName = "x"; n.Capabilities = {"c"}; n.DataPlaneAuditLogID = "d"; }},
      {"cap values missing for empty", [](Node& n) { n.CapMap["a"] = std::nullopt; }},
      {"cap map cleared", [](Node& n) { n.CapMap.clear(); }},
      {"home region zero", [](Node& n) { n.HomeDERP = vellcfg::DERPRegionID(); }},
      {"equal host info", [](Node& n) { n.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>()); }},
  };
  for (const auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    Node was = stored();
    was.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>());
    Node n = was;
    n.Cap = 150;  // every row makes a patch
    change(n);
    auto [pc, ok] = peerChangeDiff(was, n, nullptr);
    ASSERT_TRUE(ok && pc);
    Node want = was;
    applyPeerChange(want, *pc);
    Node got = patchedFrom(was, std::move(n), *pc);
    EXPECT_TRUE(got == want) << json::Marshal(got).value_or("") << "\n" << json::Marshal(want).value_or("");
    EXPECT_EQ(got.Hostinfo.Ptr(), was.Hostinfo.Ptr());
  }
}

TEST(PeerChangeDiff, RulesCoverExactlyTheRecordFields) {
  auto rules = peerChangeDiffRuleNames();
  EXPECT_EQ(std::set<std::string>(rules.begin(), rules.end()),
            std::set<std::string>(getNodeFields().begin(), getNodeFields().end()));
  EXPECT_EQ(rules.size(), getNodeFields().size());
  Node a = stored(), b = stored();
  std::optional<vellcfg::PeerChange> pc;
  EXPECT_DEATH(peerChangeDiffField("NewField", a, b, pc), "unhandled field: NewField");
  b.LegacyDERPString = "127.3.3.40:2";
  EXPECT_DEATH(peerChangeDiff(a, b, nullptr), "unexpected; caller should've already called upgradeNode");
}

TEST(PeerChangeDiff, FirstMissOnlyIsReported) {
  Node was = stored(), n = stored();
  n.Name = "other.";
  n.Key = key::NewNode().Public();
  std::vector<std::string> missed;
  auto [pc, ok] = peerChangeDiff(was, n, [&](std::string_view f) { missed.emplace_back(f); });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(pc.has_value());
  EXPECT_EQ(missed, std::vector<std::string>{"Name"});
}

// The host info is compared last, yet the field reported is the first that differs in field
// order, and a record that differs in its host info alone is never a patch.
TEST(PeerChangeDiff, HostinfoComparedLastReportsInFieldOrder) {
  auto other = [](Node& n) {
    vellcfg::Hostinfo hi;
    hi.Hostname = "elsewhere";
    n.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>(std::move(hi)));
  };
  const std::vector<Row> rows = {
      {"Hostinfo", [&](Node& n) { other(n); }, "Hostinfo"},
      {"Hostinfo and endpoints", [&](Node& n) { other(n); n.Endpoints->clear(); }, "Hostinfo"},
      {"Hostinfo and online", [&](Node& n) { other(n); n.Online = true; }, "Hostinfo"},
      {"Hostinfo and Name", [&](Node& n) { other(n); n.Name = "other."; }, "Name"},
      {"Hostinfo and Created", [&](Node& n) { other(n); n.Created = Time::Unix(1, 0); }, "Hostinfo"},
      {"Hostinfo and IsJailed", [&](Node& n) { other(n); n.IsJailed = true; }, "Hostinfo"},
      {"equal copy and Created", [](Node& n) {
         n.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>(*n.Hostinfo.Ptr()));
         n.Created = Time::Unix(1, 0);
       }, "Created"},
      {"present and absent", [](Node& n) { n.Hostinfo = vellcfg::HostinfoView(); }, "Hostinfo"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    Node was = stored();
    vellcfg::Hostinfo hi;
    hi.Hostname = "peer5";
    hi.OS = "linux";
    was.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>(std::move(hi)));
    Node n = was;
    r.change(n);
    std::vector<std::string> missed;
    auto [pc, ok] = peerChangeDiff(was, n, [&](std::string_view f) { missed.emplace_back(f); });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(pc.has_value());
    EXPECT_EQ(missed, std::vector<std::string>{r.want});
    EXPECT_FALSE(peerChangeDiff(was, n, nullptr).second);
  }
}

vellcfg::HostinfoView decodedHostinfo(std::string_view text) {
  vellcfg::HostinfoView v;
  if (Error e = v.UnmarshalJSON(text)) ADD_FAILURE() << e.Message();
  return v;
}

// The host info of a change and of the stored record decoded from the same text is equal without
// a deep comparison; any other pair is compared deeply. Every row also moves the endpoints, so an
// equal host info makes a patch and a different one reports the host info.
TEST(PeerChangeDiff, HostinfoSources) {
  const std::string text = R"({"Hostname":"peer5","OS":"linux"})";
  const vellcfg::HostinfoView decoded = decodedHostinfo(text);
  auto built = [](std::string host) {
    auto hi = std::make_shared<vellcfg::Hostinfo>();
    hi->Hostname = std::move(host);
    hi->OS = "linux";
    return vellcfg::HostinfoView(std::move(hi));
  };
  vellcfg::HostinfoView::Source otherSrc = decoded.DecodedFrom();
  otherSrc.sum[31] ^= 0x80;
  struct HostRow {
    std::string name;
    vellcfg::HostinfoView was, n;
    bool patch;
  };
  const std::vector<HostRow> rows = {
      {"same text", decoded, decodedHostinfo(text), true},
      {"other text, equal values", decoded, decodedHostinfo(R"({"OS":"linux","Hostname":"peer5"})"), true},
      {"other text, other values", decoded, decodedHostinfo(R"({"Hostname":"peer6","OS":"linux"})"), false},
      {"stored made in code, equal", built("peer5"), decodedHostinfo(text), true},
      {"stored made in code, other", built("peer6"), decodedHostinfo(text), false},
      {"change made in code, other", decoded, built("peer6"), false},
      // Only the source can make these two equal: fails if equal sources were ignored.
      {"same source, other record", decoded,
       vellcfg::HostinfoView::Decoded(built("peer6").Ptr(), decoded.DecodedFrom()), true},
      // Only the deep comparison can make these equal: fails if other sources meant other values.
      {"other source, equal record", decoded, vellcfg::HostinfoView::Decoded(built("peer5").Ptr(), otherSrc),
       true},
  };
  for (const HostRow& r : rows) {
    SCOPED_TRACE(r.name);
    Node was = stored();
    was.Hostinfo = r.was;
    Node n = was;
    n.Hostinfo = r.n;
    n.Endpoints = std::vector{netip::MustParseAddrPort("192.0.2.9:9")};
    std::vector<std::string> missed;
    auto [pc, ok] = peerChangeDiff(was, n, [&](std::string_view f) { missed.emplace_back(f); });
    if (!r.patch) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(missed, std::vector<std::string>{"Hostinfo"});
      continue;
    }
    ASSERT_TRUE(ok && pc);
    EXPECT_TRUE(pc->Endpoints.has_value());
    // The patched record keeps the change's view when the sources match (it is the stored one in
    // all but address), else the stored view; the stored source stays either way.
    const bool sameSource = r.was.SameSource(r.n);
    Node got = patchedFrom(was, std::move(n), *pc);
    EXPECT_EQ(got.Hostinfo.Ptr(), sameSource ? r.n.Ptr() : was.Hostinfo.Ptr());
    EXPECT_EQ(got.Hostinfo.DecodedFrom(), was.Hostinfo.DecodedFrom());
  }
}

TEST(Patchify, PeersChangedBecomesPatches) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse full = withSelf();
  full.Peers = {stored()};
  Node p6 = stored();
  p6.ID = vellcfg::NodeID(6);
  full.Peers.push_back(p6);
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), full));

  const int64_t patched = metric("controlclient_patchified_peer"), equal = metric("controlclient_patchified_peer_equal");
  vellcfg::MapResponse m;
  Node same = stored(), online = stored(), renamed = stored(), unknown = stored();
  same.ID = vellcfg::NodeID(6);
  online.Online = true;
  online.Key = s.sortedPeers()[0]->Key;
  same.Key = s.sortedPeers()[1]->Key;
  renamed.ID = vellcfg::NodeID(6);
  renamed.Key = same.Key;
  renamed.Name = "renamed.";
  unknown.ID = vellcfg::NodeID(77);
  m.PeersChanged = {online, same, unknown};
  upgradeNode(&m.PeersChanged[0]);
  s.patchifyPeersChanged(m);
  ASSERT_EQ(m.PeersChanged.size(), 1u);
  EXPECT_EQ(m.PeersChanged[0].ID, vellcfg::NodeID(77));
  ASSERT_EQ(m.PeersChangedPatch.size(), 1u);
  EXPECT_EQ(json::Marshal(m.PeersChangedPatch[0]).value_or(""), R"({"NodeID":5,"Online":true})");
  EXPECT_EQ(metric("controlclient_patchified_peer") - patched, 2);
  EXPECT_EQ(metric("controlclient_patchified_peer_equal") - equal, 1);

  vellcfg::MapResponse m2;
  m2.PeersChanged = {renamed};
  s.patchifyPeersChanged(m2);
  EXPECT_EQ(m2.PeersChanged.size(), 1u);
  EXPECT_TRUE(m2.PeersChangedPatch.empty());
}

}  // namespace
// A record built for a patch is used only while the stored record is the one it was built from:
// an earlier change in the same message (here the Online change, then the first of two changes to
// the same peer) has the patch applied over the newer record instead.
TEST(Patchify, LaterChangesInOneMessageApplyOverEarlierOnes) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse full = withSelf();
  full.Peers = {stored()};
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), full));
  const Node was = *s.sortedPeers()[0];

  vellcfg::MapResponse m;
  Node first = was, second = was;
  first.Endpoints = std::vector{netip::MustParseAddrPort("192.0.2.7:1")};
  first.Cap = 150;
  second.Endpoints = std::vector{netip::MustParseAddrPort("192.0.2.8:2")};
  m.PeersChanged = {first, second};
  m.OnlineChange[was.ID] = true;
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));

  const Node got = *s.sortedPeers()[0];
  EXPECT_EQ(got.Online, std::optional<bool>(true));
  EXPECT_EQ(got.Cap, 150);
  EXPECT_EQ(got.Endpoints, second.Endpoints);
}

// A change whose host info differs stays whole through the session: it reaches the updater as
// the whole record, not as a patch.
TEST(Patchify, HostinfoChangeStaysWhole) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse full = withSelf();
  full.Peers = {stored()};
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), full));
  Node n = *s.sortedPeers()[0];
  vellcfg::Hostinfo hi;
  hi.Hostname = "renamed-host";
  n.Hostinfo = vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>(std::move(hi)));
  n.Endpoints = std::vector{netip::MustParseAddrPort("192.0.2.9:9")};
  vellcfg::MapResponse m;
  m.PeersChanged = {n};
  const int64_t patched = metric("controlclient_patchified_peer");
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  EXPECT_EQ(metric("controlclient_patchified_peer"), patched);
  ASSERT_EQ(u.Deltas(), 1u);
  ASSERT_EQ(u.deltas[0].size(), 1u);
  const auto* up = std::get_if<netmap::NodeMutationUpsert>(&u.deltas[0][0]);
  ASSERT_TRUE(up && up->Node);
  EXPECT_EQ(up->Node->Hostinfo.Hostname(), "renamed-host");
  EXPECT_EQ(s.sortedPeers()[0]->Hostinfo.Hostname(), "renamed-host");
  EXPECT_EQ(s.sortedPeers()[0]->Endpoints, n.Endpoints);
}

// Decoded messages: a change whose host info text is the stored one's becomes a patch, and the
// stored record keeps its host info (and its source) for the next change.
TEST(Patchify, DecodedHostinfoStaysWithTheStoredRecord) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  const std::string peer = R"("ID":5,"StableID":"n5","Name":"peer5.tail.example.","User":7,)"
                           R"("Key":"nodekey:0000000000000000000000000000000000000000000000000000000000000001",)"
                           R"("Addresses":["100.64.0.5/32"],"Hostinfo":{"Hostname":"peer5","OS":"linux"},)";
  vellcfg::MapResponse full;
  ASSERT_FALSE(json::Unmarshal(R"({"Node":{"ID":1,"Name":"self.tail.example."},"Peers":[{)" + peer +
                                   R"("Endpoints":["192.0.2.1:1"]}]})",
                               full));
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), full));
  const vellcfg::HostinfoView first = s.sortedPeers()[0]->Hostinfo;
  ASSERT_TRUE(first.HasSource());
  const int64_t patched = metric("controlclient_patchified_peer");
  for (int port : {2, 3}) {
    SCOPED_TRACE(port);
    vellcfg::MapResponse m;
    ASSERT_FALSE(json::Unmarshal(R"({"PeersChanged":[{)" + peer + R"("Endpoints":["192.0.2.1:)" +
                                     std::to_string(port) + R"("]}]})",
                                 m));
    ASSERT_TRUE(m.PeersChanged[0].Hostinfo.SameSource(first));
    ASSERT_NE(m.PeersChanged[0].Hostinfo.Ptr(), first.Ptr());
    const auto mine = m.PeersChanged[0].Hostinfo.Ptr();
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
    const netmap::NodePtr now = s.sortedPeers()[0];
    EXPECT_EQ(now->Hostinfo.Ptr(), mine);  // the change's own, equal by source
    EXPECT_TRUE(now->Hostinfo.SameSource(first));
    EXPECT_EQ(now->Endpoints, std::vector{netip::MustParseAddrPort("192.0.2.1:" + std::to_string(port))});
  }
  EXPECT_EQ(metric("controlclient_patchified_peer") - patched, 2);
}

// Through the session and across patches: whatever host info view the stored record ends up with
// keeps a source the next change can match, and patch decisions are the deep comparison's except
// where the sources are equal. The views' sources are forged so that only the source can make
// records of other host names equal.
TEST(Patchify, HostinfoSourcesHoldAcrossPatches) {
  auto view = [](std::string host, uint8_t src) {  // src 0: made in code, no source
    auto hi = std::make_shared<vellcfg::Hostinfo>();
    hi->Hostname = std::move(host);
    if (src == 0) return vellcfg::HostinfoView(std::move(hi));
    vellcfg::HostinfoView::Source from;
    from.size = 40;
    from.sum[0] = src;
    return vellcfg::HostinfoView::Decoded(std::move(hi), from);
  };
  struct Change {
    vellcfg::HostinfoView hi;
    bool patch;
    std::string host;  // the stored host name after it
  };
  struct SourceRow {
    std::string name;
    vellcfg::HostinfoView first;
    std::vector<Change> changes;
  };
  const std::vector<SourceRow> rows = {
      // Fail if equal sources were ignored, or lost by the first patch.
      {"same source, other records", view("a", 1),
       {{view("b", 1), true, "b"}, {view("c", 1), true, "c"}}},
      // Fail if other sources were taken as other values.
      {"other sources, equal records", view("a", 1),
       {{view("a", 2), true, "a"}, {view("a", 3), true, "a"}}},
      {"other sources, other record", view("a", 1),
       {{view("b", 2), false, "b"}, {view("c", 2), true, "c"}}},
      {"made in code, equal", view("a", 0), {{view("a", 0), true, "a"}, {view("a", 1), true, "a"}}},
      {"made in code, other", view("a", 0),
       {{view("b", 1), false, "b"}, {view("c", 1), true, "c"}}},
  };
  for (const SourceRow& r : rows) {
    SCOPED_TRACE(r.name);
    RecordingUpdater u;
    mapSession s(key::NewNode(), &u, nullptr);
    vellcfg::MapResponse full = withSelf();
    full.Peers = {stored()};
    full.Peers[0].Hostinfo = r.first;
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), full));
    for (size_t i = 0; i < r.changes.size(); ++i) {
      SCOPED_TRACE(i);
      const Change& c = r.changes[i];
      const vellcfg::HostinfoView::Source before = s.sortedPeers()[0]->Hostinfo.DecodedFrom();
      vellcfg::MapResponse m;
      Node n = *s.sortedPeers()[0];
      n.Hostinfo = c.hi;
      n.Endpoints =
          std::vector{netip::AddrPortFrom(netip::MustParseAddr("192.0.2.9"), uint16_t(10 + i))};
      m.PeersChanged = {n};
      const int64_t patched = metric("controlclient_patchified_peer");
      ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
      EXPECT_EQ(metric("controlclient_patchified_peer") - patched, c.patch ? 1 : 0);
      const netmap::NodePtr now = s.sortedPeers()[0];
      EXPECT_EQ(now->Hostinfo.Hostname(), c.host);
      EXPECT_EQ(now->Hostinfo.DecodedFrom(), c.patch ? before : c.hi.DecodedFrom());
      EXPECT_EQ(now->Endpoints, n.Endpoints);
    }
  }
}

// Stored records are found for changes in any order, with unknown and repeated IDs among them.
TEST(Patchify, ChangesInAnyOrderFindTheirRecords) {
  const std::vector<std::pair<std::string, std::vector<int>>> rows = {
      {"ascending", {5, 6, 7, 8, 9}},
      {"descending", {9, 8, 7, 6, 5}},
      {"gaps and unknown", {5, 7, 42, 8, 100}},
      {"shuffled with repeats", {7, 5, 5, 9, 6, 9, 8}},
  };
  for (const auto& [name, ids] : rows) {
    SCOPED_TRACE(name);
    RecordingUpdater u;
    mapSession s(key::NewNode(), &u, nullptr);
    vellcfg::MapResponse full = withSelf();
    for (int id = 5; id <= 9; ++id) {
      Node p = stored();
      p.ID = vellcfg::NodeID(id);
      p.Key = key::NewNode().Public();
      full.Peers.push_back(std::move(p));
    }
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), full));
    std::map<vellcfg::NodeID, Node> want;
    for (const auto& p : s.sortedPeers()) want[p->ID] = *p;
    vellcfg::MapResponse m;
    for (size_t i = 0; i < ids.size(); ++i) {
      Node n = want.count(vellcfg::NodeID(ids[i])) ? want[vellcfg::NodeID(ids[i])] : stored();
      n.ID = vellcfg::NodeID(ids[i]);
      n.Endpoints =
          std::vector{netip::AddrPortFrom(netip::MustParseAddr("192.0.2.9"), uint16_t(100 + i))};
      want[n.ID] = n;
      m.PeersChanged.push_back(std::move(n));
    }
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
    const auto got = s.sortedPeers();
    ASSERT_EQ(got.size(), want.size());
    for (const auto& p : got) {
      SCOPED_TRACE(static_cast<int64_t>(p->ID));
      ASSERT_TRUE(want.count(p->ID));
      EXPECT_EQ(p->Endpoints, want[p->ID].Endpoints);
      EXPECT_EQ(p->Key, want[p->ID].Key);
    }
  }
}

// Records replaced by a large batch of patches are released after the call, off its path: by the
// time the next batch has been handled (one release at a time) and in any case once Close returns.
TEST(Patchify, ReplacedRecordsAreReleasedInTurnAndByClose) {
  RecordingUpdater u;
  auto s = std::make_unique<mapSession>(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse full = withSelf();
  for (int i = 0; i < 200; ++i) {
    Node p = stored();
    p.ID = vellcfg::NodeID(100 + i);
    full.Peers.push_back(std::move(p));
  }
  ASSERT_FALSE(s->HandleNonKeepAliveMapResponse(Background(), full));
  {
    MutexLock l(u.mu);
    u.maps.clear();  // the map would keep the first records alive
  }
  auto weakPeers = [&] {
    std::vector<std::weak_ptr<const Node>> out;
    for (const auto& p : s->sortedPeers()) out.push_back(p);
    return out;
  };
  auto change = [&](uint16_t port) {
    vellcfg::MapResponse m;
    for (const auto& p : s->sortedPeers()) {
      Node n = *p;
      n.Endpoints = std::vector{netip::AddrPortFrom(netip::MustParseAddr("192.0.2.3"), port)};
      m.PeersChanged.push_back(std::move(n));
    }
    return m;
  };
  auto released = [](const std::vector<std::weak_ptr<const Node>>& w) {
    return std::all_of(w.begin(), w.end(), [](const auto& p) { return p.expired(); });
  };
  const auto first = weakPeers();
  auto m1 = change(1);
  ASSERT_FALSE(s->HandleNonKeepAliveMapResponse(Background(), m1));
  EXPECT_EQ(u.Deltas(), 1u);
  const auto second = weakPeers();
  auto m2 = change(2);
  ASSERT_FALSE(s->HandleNonKeepAliveMapResponse(Background(), m2));
  EXPECT_TRUE(released(first));
  EXPECT_EQ(s->sortedPeers()[0]->Endpoints->at(0).Port(), 2);
  s->Close();
  EXPECT_TRUE(released(second));
  EXPECT_FALSE(released(weakPeers()));
  s.reset();
}

}  // namespace hollin::controlclient::test
