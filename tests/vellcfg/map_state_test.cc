// Folding streamed map responses into the kept state.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vellcfg/fixtures.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

using vellcfgtest::Peer;

// Feeds map responses, as structs or as JSON text, into a MapState and checks what is kept,
// replaced, merged or deleted. The state carries over from one message to the next within a test,
// so the order of the calls matters and later checks rest on earlier messages. In general an
// absent member keeps the old value, while null entries inside the maps delete. The returned
// MapChanges tells which parts a message touched, and peers are held as views whose records are
// not altered once published.
std::vector<int64_t> PeerIDs(const MapState& st) {
  std::vector<int64_t> ids;
  for (const auto& [id, v] : st.peers) ids.push_back(static_cast<int64_t>(id));
  return ids;
}

// Returns a value, so it can't stop the test with ASSERT: a failed fold is recorded and an empty
// change set comes back, and the checks that follow may then fail as well.
MapChanges Apply(MapState& st, std::string_view text, MapApplyOptions opts = {}) {
  auto r = ApplyMapResponseJSON(st, text, opts);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : MapChanges{};
}

// One source text is the rule's whole identity here; Sources reads it back to show which rules are
// present and in what order.
FilterRule Rule(std::string src) {
  FilterRule r;
  r.SrcIPs = std::vector<std::string>{std::move(src)};
  return r;
}

std::vector<std::string> Sources(const std::vector<FilterRule>& rules) {
  std::vector<std::string> out;
  // Needs rules whose SrcIPs is present and not empty, as Rule makes them.
  for (const auto& r : rules) out.push_back(r.SrcIPs->at(0));
  return out;
}

TEST(MapState, PeersReplaceOrMerge) {
  MapState st;
  MapResponse first;
  for (int id : {1, 2, 3}) first.Peers.push_back(Peer(id));
  first.PeersRemoved = {NodeID{1}};  // ignored next to a full list
  ApplyMapResponse(st, std::move(first), {});
  EXPECT_EQ(PeerIDs(st), (std::vector<int64_t>{1, 2, 3}));

  // Keeps a view of peer 2 from before the delta, to show at the end that the fold made a new
  // record and didn't write into this one.
  NodeView oldTwo = st.peers.at(NodeID{2});
  MapResponse delta;
  // Removing a peer that isn't known, 99, has no effect. The unknown ids 50, 51 and 77 below
  // behave the same way: a change for them creates no peer.
  delta.PeersRemoved = {NodeID{1}, NodeID{99}};
  Node four = Peer(4);
  Node threeAgain = Peer(3);
  threeAgain.Name = "renamed.";
  // PeersChanged carries whole nodes: 4 is added and 3 is replaced.
  delta.PeersChanged = {four, threeAgain};
  delta.PeerSeenChange = {{NodeID{2}, true}, {NodeID{3}, false}, {NodeID{50}, true}};
  delta.OnlineChange = {{NodeID{2}, true}, {NodeID{51}, false}};
  PeerChange pc;
  pc.NodeID = NodeID{2};
  pc.DERPRegion = DERPRegionID(7);
  pc.Cap = 140;
  pc.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:1")};
  pc.KeyExpiry = Time::Unix(1800000000, 0).UTC();
  PeerChange unknown;
  unknown.NodeID = NodeID{77};
  unknown.Cap = 1;
  delta.PeersChangedPatch = {pc, unknown};

  MapApplyOptions opts;
  // A fixed time, since a peer reported as seen gets exactly this value as LastSeen.
  opts.now = Time::Unix(1700000000, 0).UTC();
  MapChanges ch = ApplyMapResponse(st, std::move(delta), opts);
  EXPECT_TRUE(ch.peers);
  EXPECT_FALSE(ch.self);
  // From 1, 2, 3 the delta removes 1 and adds 4.
  EXPECT_EQ(PeerIDs(st), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(st.peers.at(NodeID{3}).Name(), "renamed.");
  const Node& two = st.peers.at(NodeID{2}).Deref();
  ASSERT_TRUE(two.LastSeen);
  EXPECT_TRUE(two.LastSeen->Equal(opts.now));
  EXPECT_EQ(two.Online, true);
  EXPECT_EQ(two.HomeDERP, DERPRegionID(7));
  EXPECT_EQ(two.Cap, 140);
  EXPECT_EQ(two.Endpoints->size(), 1u);
  EXPECT_TRUE(two.KeyExpiry.Equal(Time::Unix(1800000000, 0)));
  EXPECT_FALSE(st.peers.at(NodeID{3}).LastSeen().Valid());
  // Published records never change: the old view still shows the old peer.
  EXPECT_FALSE(oldTwo.Online().Valid());
  EXPECT_TRUE(oldTwo.HomeDERP().IsZero());
}

TEST(MapState, PatchFields) {
  Node n = Peer(5);
  n.Online = true;
  n.CapMap["old"] = std::nullopt;
  PeerChange pc;
  pc.NodeID = n.ID;
  ApplyPeerChange(n, pc);
  // The expected node is built afresh, so every member is compared, including the ones an empty
  // patch might reset by mistake.
  EXPECT_EQ(n, [] {
    Node m = Peer(5);
    m.Online = true;
    m.CapMap["old"] = std::nullopt;
    return m;
  }()) << "an empty patch changes nothing";

  // A CapMap in a patch replaces the node's whole map and isn't merged into it, which is why "old"
  // is gone afterwards.
  pc.CapMap = NodeCapMap{{"new", std::vector<RawMessage>{RawMessage("1")}}};
  pc.Key = vellcfgtest::NodeKey(9);
  pc.KeySignature = Bytes{1, 2};
  pc.DiscoKey = key::DiscoPublic();
  // Being present is what counts, not being true: false must overwrite the earlier true.
  pc.Online = false;
  pc.LastSeen = Time::Unix(5, 0);
  ApplyPeerChange(n, pc);
  EXPECT_FALSE(n.HasCap("old"));
  EXPECT_TRUE(n.HasCap("new"));
  EXPECT_EQ(n.Key, vellcfgtest::NodeKey(9));
  EXPECT_EQ(n.KeySignature, (Bytes{1, 2}));
  EXPECT_EQ(n.Online, false);
  EXPECT_EQ(n.LastSeen->Unix(), 5);
}

TEST(MapState, SelfNodeAndProfiles) {
  MapState st;
  std::vector<std::string> prepared;
  MapApplyOptions opts;
  // The hook may alter each node before it is stored. The names it collects show that it runs once
  // per node, the self node first and then the peers.
  opts.prepareNode = [&](Node& n) {
    prepared.push_back(n.Name);
    n.ApplyReceiveRules();
  };
  Apply(st, R"({"Node":{"ID":1,"Name":"self.","Capabilities":["a"],"CapMap":{"b":null},"DERP":"127.3.3.40:4"},
                "Peers":[{"ID":2,"Name":"p."}],
                "UserProfiles":[{"ID":1,"LoginName":"old"},{"ID":1,"LoginName":"new"},{"ID":2,"LoginName":"x"}]})",
        opts);
  EXPECT_EQ(prepared, (std::vector<std::string>{"self.", "p."}));
  ASSERT_TRUE(st.self.Valid());
  EXPECT_EQ(st.self.HomeDERP(), DERPRegionID(4));
  // The set joins the names from the Capabilities list with the keys of CapMap, so callers needn't
  // look in both.
  EXPECT_EQ(st.selfCaps, (std::set<nodecap::Cap, std::less<>>{"a", "b"}));
  EXPECT_EQ(st.userProfiles.at(UserID{1}).LoginName(), "new");
  EXPECT_EQ(st.userProfiles.size(), 2u);

  // Profiles are merged by user: 2 is overwritten and 1, not mentioned, stays.
  Apply(st, R"({"UserProfiles":[{"ID":2,"LoginName":"y"}]})");
  EXPECT_EQ(st.userProfiles.at(UserID{1}).LoginName(), "new");
  EXPECT_EQ(st.userProfiles.at(UserID{2}).LoginName(), "y");
  EXPECT_EQ(st.self.Name(), "self.") << "a message without a self node keeps it";
}

TEST(MapState, DERPMapMerge) {
  MapState st;
  // Region 3 is null, a deletion, so it isn't kept as an empty region even though there was
  // nothing to delete.
  Apply(st, R"({"DERPMap":{"HomeParams":{"RegionScore":{"1":2}},
                 "Regions":{"1":{"RegionID":1,"Nodes":[]},"2":{"RegionID":2,"Nodes":[]},"3":null},
                 "omitDefaultRegions":true}})");
  // A lambda, so that each check reads the current map after another fold.
  auto ids = [&] { return st.derpMap.RegionIDs(); };
  EXPECT_EQ(ids(), (std::vector<DERPRegionID>{DERPRegionID(1), DERPRegionID(2)}));

  // No regions: the kept regions and their flag stay; new home parameters without scores keep
  // the old scores.
  Apply(st, R"({"DERPMap":{"HomeParams":{}}})");
  EXPECT_EQ(ids(), (std::vector<DERPRegionID>{DERPRegionID(1), DERPRegionID(2)}));
  EXPECT_TRUE(st.derpMap.OmitDefaultRegions());
  EXPECT_EQ(st.derpMap.HomeParams().Deref().RegionScore.at(DERPRegionID(1)), 2);

  // Only a deletion: it applies to the kept regions.
  Apply(st, R"({"DERPMap":{"Regions":{"2":null}}})");
  EXPECT_EQ(ids(), (std::vector<DERPRegionID>{DERPRegionID(1)}));
  EXPECT_EQ(st.derpMap.HomeParams().Deref().RegionScore.size(), 1u) << "home params kept";

  // A full map replaces the regions.
  Apply(st, R"({"DERPMap":{"Regions":{"9":{"RegionID":9,"Nodes":null},"1":null}}})");
  EXPECT_EQ(ids(), (std::vector<DERPRegionID>{DERPRegionID(9)}));
  EXPECT_FALSE(st.derpMap.OmitDefaultRegions());
}

TEST(MapState, DERPMapOnX86VirtualMachine) {
  MapState st;
  MapApplyOptions opts;
  opts.x86VirtualMachine = true;
  // Region 5 is already barred from measuring, so it doesn't count. Of 10, 20 and 30 just the
  // lowest stays measurable, although 30 comes first in the text.
  Apply(st, R"({"DERPMap":{"Regions":{"30":{"RegionID":30},"5":{"RegionID":5,"NoMeasureNoHome":true},
                 "10":{"RegionID":10},"20":{"RegionID":20}}}})",
        opts);
  std::vector<int64_t> measurable;
  st.derpMap.Regions().All([&](DERPRegionID id, const std::optional<DERPRegion>& r) {
    // Dereferences without a check, as the folded map has no null regions left.
    if (!r->NoMeasureNoHome) measurable.push_back(id.Int());
  });
  EXPECT_EQ(measurable, (std::vector<int64_t>{10}));

  // The same kind of map without the option keeps region 30 measurable.
  MapState plain;
  Apply(plain, R"({"DERPMap":{"Regions":{"30":{"RegionID":30},"10":{"RegionID":10}}}})");
  EXPECT_FALSE(plain.derpMap.Regions().Get(DERPRegionID(30))->NoMeasureNoHome);
}

TEST(MapState, PacketFilters) {
  MapState st;
  // Written out of order on purpose: the rules come back joined by filter name, alpha, base, zeta.
  st.packetFilters = {{"base", {Rule("b")}}, {"zeta", {Rule("z")}}, {"alpha", {Rule("a")}}};
  EXPECT_EQ(Sources(st.PacketFilterRules()), (std::vector<std::string>{"a", "b", "z"}));

  MapResponse drop;
  // A null drops the one named filter and leaves the others alone.
  drop.PacketFilters = {{"zeta", std::nullopt}};
  EXPECT_TRUE(ApplyMapResponse(st, std::move(drop), {}).packetFilter);
  EXPECT_EQ(Sources(st.PacketFilterRules()), (std::vector<std::string>{"a", "b"}));

  MapResponse all;
  // The "*" entry clears all kept filters before the message's own are added, so "mid" survives in
  // the same message.
  all.PacketFilters = {{"*", std::nullopt}, {"mid", std::vector<FilterRule>{Rule("m")}}};
  ApplyMapResponse(st, std::move(all), {});
  EXPECT_EQ(Sources(st.PacketFilterRules()), (std::vector<std::string>{"m"}));

  // A present empty base filter is a filter with no rules; an absent one keeps the kept one.
  Apply(st, R"({"PacketFilter":[{"SrcIPs":["x"]}]})");
  // The base filter again comes by name, and "base" sorts before "mid".
  EXPECT_EQ(Sources(st.PacketFilterRules()), (std::vector<std::string>{"x", "m"}));
  MapChanges none = Apply(st, R"({"Domain":"d"})");
  EXPECT_FALSE(none.packetFilter);
  EXPECT_EQ(st.PacketFilterRules().size(), 2u);
  Apply(st, R"({"PacketFilter":[]})");
  EXPECT_EQ(Sources(st.PacketFilterRules()), (std::vector<std::string>{"m"}));
}

TEST(MapState, ReplaceOrKeep) {
  MapState st;
  Apply(st, R"({"DNSConfig":{"Domains":["a."]},"SSHPolicy":{"rules":[]},"VKAInfo":{"Head":"h"},
                "CollectServices":true,"Domain":"example.","DomainDataPlaneAuditLogID":"au",
                "Health":["bad"]})");
  // Null, an empty text and an empty map all count as no news here, as do the members left out, so
  // every value from the first message must still be there.
  Apply(st, R"({"Seq":2,"CollectServices":null,"Domain":"","OnlineChange":{}})");
  ASSERT_TRUE(st.dnsConfig);
  EXPECT_EQ(st.dnsConfig->Domains, (std::vector<std::string>{"a."}));
  EXPECT_TRUE(st.sshPolicy.Valid());
  EXPECT_EQ(st.vkaInfo->Head, "h");
  EXPECT_TRUE(st.collectServices.EqualBool(true));
  EXPECT_EQ(st.domain, "example.");
  EXPECT_EQ(st.domainAuditLogID, "au");
  EXPECT_EQ(st.health, (std::vector<std::string>{"bad"}));

  // Present values do replace, even when empty or false: {} wipes the kept Domains, since the DNS
  // configuration is taken whole, and an empty Health list clears the warnings.
  MapChanges ch = Apply(st, R"({"DNSConfig":{},"CollectServices":false,"Health":[],"VKAInfo":{"Disabled":true}})");
  EXPECT_TRUE(ch.dnsConfig && ch.collectServices && ch.health && ch.vkaInfo);
  EXPECT_TRUE(st.dnsConfig->Domains.empty());
  EXPECT_TRUE(st.collectServices.EqualBool(false));
  EXPECT_TRUE(st.health.empty());
  EXPECT_TRUE(st.vkaInfo->Disabled);
}

TEST(MapState, DisplayMessages) {
  MapState st;
  Apply(st, R"({"Health":["disk full"]})");
  auto fromHealth = st.EffectiveDisplayMessages();
  ASSERT_EQ(fromHealth.size(), 1u);
  // These are references into fromHealth, which therefore has to be a named variable that outlives
  // them.
  const auto& [id, m] = *fromHealth.begin();
  // The id is the prefix plus a part made for the message; the test leaves the form of that part
  // open.
  EXPECT_EQ(id.substr(0, 7), "health-");
  EXPECT_GT(id.size(), 7u);
  EXPECT_EQ(m.Title, "Coordination server reports an issue");
  EXPECT_EQ(m.Text, "The coordination server is reporting a health issue: disk full");
  EXPECT_EQ(m.Severity, "medium");
  EXPECT_FALSE(m.PrimaryAction);

  Apply(st, R"({"DisplayMessages":{"a":{"Title":"A","Text":"","Severity":"low"},"b":{"Title":"B","Text":"","Severity":"low"}}})");
  // The health text from the first message is still kept, but it is used just when there are no
  // display messages.
  EXPECT_EQ(st.EffectiveDisplayMessages().size(), 2u) << "kept messages hide health texts";
  Apply(st, R"({"DisplayMessages":{"a":null}})");
  EXPECT_EQ(st.displayMessages.count("a"), 0u);
  EXPECT_EQ(st.displayMessages.count("b"), 1u);
  // As with the packet filters, "*" clears first, so "b" goes and "c" from the same message stays.
  Apply(st, R"({"DisplayMessages":{"*":null,"c":{"Title":"C","Text":"","Severity":"high"}}})");
  EXPECT_EQ(st.displayMessages.size(), 1u);
  EXPECT_EQ(st.displayMessages.count("c"), 1u);
}

TEST(MapState, KeepAliveChangesNothing) {
  MapState st;
  Apply(st, R"({"Peers":[{"ID":1}],"Domain":"d"})");
  // The message carries a new peer list and domain as well, to show that the whole of a keep-alive
  // is ignored and not just the missing parts.
  MapChanges ch = Apply(st, R"({"KeepAlive":true,"Peers":[{"ID":2}],"Domain":"e"})");
  EXPECT_FALSE(ch.Any());
  EXPECT_EQ(PeerIDs(st), (std::vector<int64_t>{1}));
  EXPECT_EQ(st.domain, "d");
}

}  // namespace
}  // namespace hollin::vellcfg

namespace hollin::vellcfg {
namespace {

// One peer's numbers that a narrower record or a range check in the decoder would refuse, which
// would fail the whole map response and so every node's map poll.
TEST(MapState, OnePeersWideNumbersDecodeAndFold) {
  auto node = [](int64_t id, const std::string& extra) {
    std::string j = *json::Marshal(Peer(id));
    if (!extra.empty()) {
      // Cuts the closing brace and appends the extra members. The comma is correct because a
      // peer's object always has members, so node(2, odd) ends in ...,"HomeDERP":-1,... and one
      // brace.
      j.pop_back();
      j += "," + extra + "}";
    }
    return j;
  };
  // Each number lies just past some limit: 2147483648 is 2^31, one over a signed 32-bit maximum,
  // 4294967296 is 2^32, one over the unsigned one, and 3000000000 lies between them.
  // 9007199254740992 is the first number above the valid regions, and -1 is below them.
  const std::string odd =
      R"("HomeDERP":-1,"Cap":3000000000,"Hostinfo":{"NetInfo":{"PreferredDERP":9007199254740992},)"
      R"("Location":{"Priority":2147483648},"TPM":{"Model":3000000000,"SpecRevision":4294967296}})";
  const std::string text =
      R"({"Node":)" + node(100, "") + R"(,"Peers":[)" + node(1, "") + "," + node(2, odd) + "," +
      node(3, "") +
      R"(],"DERPMap":{"Regions":{"1":{"RegionID":1,"Nodes":[{"Name":"1a","RegionID":1,)"
      R"("HostName":"relay.test","STUNPort":3000000000,"DERPPort":-2147483649}]}}},)"
      R"("PacketFilter":[{"SrcIPs":["*"],"IPProto":[6,4294967296]}],)"
      R"("Debug":{"Exit":4294967296},"ControlDialPlan":{"Candidates":[{"Priority":3000000000}]}})";
  // Decoded once by itself, so that members checked on the response, such as Debug and
  // ControlDialPlan, are seen before the fold consumes the same text.
  MapResponse resp;
  Error err = json::Unmarshal(text, resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Debug->Exit, int64_t{1} << 32);
  EXPECT_EQ(resp.ControlDialPlan->Candidates->at(0).Priority, 3000000000);

  MapState st;
  Apply(st, text);
  EXPECT_EQ(PeerIDs(st), (std::vector<int64_t>{1, 2, 3}));
  // The ordinary peers on either side of the odd one must come out byte for byte as they went in.
  for (int64_t id : {1, 3}) {
    EXPECT_EQ(*json::Marshal(*st.peers.at(NodeID{id}).AsStruct()), node(id, "")) << id;
  }
  const NodeView& p2 = st.peers.at(NodeID{2});
  EXPECT_EQ(p2.HomeDERP(), DERPRegionID(-1));
  // The number is kept although it is no valid region, so whoever uses HomeDERP has to ask
  // IsValid.
  EXPECT_FALSE(p2.HomeDERP().IsValid());
  EXPECT_EQ(p2.Cap(), 3000000000);
  // Writing the peer again shows that the numbers went through the fold without being cut or
  // rounded.
  std::string back = *json::Marshal(*p2.AsStruct());
  for (const char* want : {R"("PreferredDERP":9007199254740992)", R"("Priority":2147483648)",
                           R"("Model":3000000000)", R"("SpecRevision":4294967296)"}) {
    EXPECT_NE(back.find(want), std::string::npos) << want << " in " << back;
  }
  // Copied by value, because what AsStruct returns is a temporary that ends with this statement.
  const DERPNode relay = *st.derpMap.AsStruct()->Regions->at(DERPRegionID(1))->Nodes->at(0);
  EXPECT_EQ(relay.STUNPort, 3000000000);
  EXPECT_EQ(relay.DERPPort, -2147483649);
  EXPECT_EQ(st.PacketFilterRules().at(0).IPProto, (std::vector<int64_t>{6, int64_t{1} << 32}));

  // A patch with a home region past the valid range folds too.
  Apply(st, R"({"PeersChangedPatch":[{"NodeID":3,"DERPRegion":9007199254740992,"Cap":4294967296}]})");
  EXPECT_EQ(st.peers.at(NodeID{3}).HomeDERP().Int(), int64_t{1} << 53);
  EXPECT_EQ(st.peers.at(NodeID{3}).Cap(), int64_t{1} << 32);
  // A patch for peer 3 leaves the others as they were.
  EXPECT_EQ(st.peers.at(NodeID{1}).Name(), Peer(1).Name);

  // Validity stays the text parser's.
  EXPECT_FALSE(ParseDERPRegionID("-1").ok());
  EXPECT_FALSE(ParseDERPRegionID("9007199254740992").ok());
}

}  // namespace
}  // namespace hollin::vellcfg
