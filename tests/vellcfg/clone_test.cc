// Deep copies are independent, equality tells missing from empty, and views hand out the shared
// record's own data.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "util/deephash/deephash.h"
#include "vellcfg/fixtures.h"
#include "vellcfg/testdata.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

using vellcfgtest::Golden;

// Reads a record from a golden file. A parse failure is recorded and an empty T returned, so the
// calling test runs on and may fail again further down for the same reason.
template <class T>
T FromGolden(const std::string& name) {
  auto r = json::Unmarshal<T>(Golden(name));
  EXPECT_TRUE(r.ok()) << name << ": " << r.err().Message();
  return r.ok() ? std::move(*r) : T{};
}

TEST(Clone, NodeCopyIsIndependent) {
  const Node src = FromGolden<Node>("node_full");
  const Node before = src;
  Node c = src.Clone();
  // The copy must be equal at first; otherwise the difference found at the end would prove nothing
  // about the edits.
  ASSERT_TRUE(c.Equal(src));
  // The edits reach every kind of nested storage used here: lists, optionals, byte strings, maps
  // and records within lists. Any of them shared with the source would show up in the comparison
  // with before.
  c.Tags->push_back("tag:new");
  c.Addresses->clear();
  c.Endpoints.reset();
  c.KeySignature.push_back(9);
  c.CapMap.at("a-cap")->push_back(RawMessage("1"));
  c.CapMap.erase("empty-cap");
  c.ExitNodeDNSResolvers.at(0)->BootstrapResolution.clear();
  c.ExitNodeDNSResolvers.at(1) = dnstype::Resolver{"x", {}, false};
  *c.LastSeen = Time();
  *c.Online = true;
  c.SelfNodeV4MasqAddrForThisPeer.reset();
  EXPECT_TRUE(src == before);
  EXPECT_FALSE(c.Equal(src));
  // The host information view is shared: views never change.
  EXPECT_EQ(c.Hostinfo.Ptr(), src.Hostinfo.Ptr());
}

TEST(Clone, RecordFamilies) {
  DERPMap dm = FromGolden<DERPMap>("derpmap_full");
  DERPMap dmc = dm.Clone();
  dmc.Regions->erase(DERPRegionID(900));
  dmc.HomeParams->RegionScore.clear();
  EXPECT_EQ(dm.Regions->size(), 4u);
  EXPECT_EQ(dm.HomeParams->RegionScore.size(), 4u);
  EXPECT_FALSE(dm.Regions->at(DERPRegionID(2))) << "a null region stays null";
  // A region whose node list is missing stays distinct from region 1, whose list is present but
  // empty.
  EXPECT_EQ(dm.Regions->at(DERPRegionID(17))->Nodes, std::nullopt);
  EXPECT_EQ(dm.Regions->at(DERPRegionID(1))->Nodes->size(), 0u);

  DNSConfig dns = FromGolden<DNSConfig>("dnsconfig_full");
  DNSConfig dnsc = dns.Clone();
  EXPECT_FALSE(dnsc.Routes.at("self.example.")) << "a null route list stays missing";
  EXPECT_TRUE(dnsc.Routes.at("empty.example.")->empty());
  dnsc.Routes.at("corp.example.")->at(0)->Addr = "changed";
  dnsc.Resolvers.clear();
  EXPECT_EQ(dns.Routes.at("corp.example.")->at(0)->Addr, "10.0.0.53:5353");
  EXPECT_EQ(dns.Resolvers.size(), 3u);

  SSHPolicy ssh = FromGolden<SSHPolicy>("sshpolicy_full");
  // Cloning a single rule out of the policy must detach its users, principals and action as well.
  SSHRule rule = ssh.Rules->at(0)->Clone();
  (*rule.SSHUsers)["new"] = "user";
  rule.Principals->at(0)->UnusedPubKeys.clear();
  rule.Action->Recorders.clear();
  EXPECT_EQ(ssh.Rules->at(0)->SSHUsers->size(), 2u);
  EXPECT_EQ(ssh.Rules->at(0)->Principals->at(0)->UnusedPubKeys.size(), 1u);
  EXPECT_EQ(ssh.Rules->at(0)->Action->Recorders.size(), 1u);
  EXPECT_FALSE(ssh.Rules->at(2)) << "a null rule stays null";

  RegisterRequest rr = FromGolden<RegisterRequest>("registerrequest_full");
  RegisterRequest rrc = rr.Clone();
  // The token lies two optional levels down, so a copy that shared either level would change the
  // source too.
  rrc.Auth->Oauth2Token->AccessToken = "x";
  rrc.Hostinfo->OS = "other";
  rrc.DeviceCert.clear();
  EXPECT_EQ(rr.Auth->Oauth2Token->AccessToken, "at");
  EXPECT_EQ(rr.Hostinfo->OS, "linux");
  EXPECT_EQ(rr.DeviceCert.size(), 2u);

  ControlDialPlan plan;
  plan.Candidates = std::vector<ControlIPCandidate>{{}};
  ControlDialPlan planc = plan.Clone();
  planc.Candidates->push_back({});
  EXPECT_EQ(plan.Candidates->size(), 1u);
}

TEST(DeepHash, FollowsEquality) {
  const MapResponse m = FromGolden<MapResponse>("mapresponse_full");
  const MapResponse m2 = m;
  // The two records live at different addresses, so equal hashes mean that content is hashed, not
  // pointers.
  EXPECT_EQ(deephash::Hash(&m), deephash::Hash(&m2));
  NetInfo a;
  a.WorkingUDP.Set(true);
  NetInfo b = a;
  EXPECT_EQ(deephash::Hash(&a), deephash::Hash(&b));
  b.WorkingUDP.Set(false);
  EXPECT_NE(deephash::Hash(&a), deephash::Hash(&b));
}

TEST(Equality, TellsMissingFromEmpty) {
  Hostinfo a = FromGolden<Hostinfo>("hostinfo_empty");
  Hostinfo b = a;
  // An empty list is set where the other record has none; the two have to compare unequal.
  b.WoLMACs = std::vector<std::string>{};
  EXPECT_NE(a, b);
  SSHRule r1, r2;
  r2.Principals = std::vector<std::optional<SSHPrincipal>>{};
  EXPECT_NE(r1, r2);
  DERPRegion g1, g2;
  g2.Nodes = std::vector<std::optional<DERPNode>>{};
  EXPECT_NE(g1, g2);
  // The same rule, this time from parsed JSON: one file leaves Addresses missing, the other gives
  // an empty list.
  Node n1 = FromGolden<Node>("node_min"), n2 = FromGolden<Node>("node_allowedipsempty");
  EXPECT_FALSE(n1.Equal(n2));
  EXPECT_FALSE(n1.Addresses);
  EXPECT_TRUE(n2.Addresses && n2.Addresses->empty());
}

TEST(Views, ReadWithoutCopying) {
  auto rec = std::make_shared<const Node>(FromGolden<Node>("node_full"));
  NodeView v(rec);
  // Comparing addresses, not values, proves that the accessors return the record's own members; a
  // copy would have equal content at another address.
  EXPECT_EQ(&v.Deref(), rec.get());
  EXPECT_EQ(&v.Name(), &rec->Name);
  EXPECT_EQ(&v.Addresses().At(0), &rec->Addresses->at(0));
  EXPECT_EQ(&v.Tags().At(1), &rec->Tags->at(1));
  EXPECT_EQ(v.KeySignature().Len(), rec->KeySignature.size());
  EXPECT_EQ(v.Hostinfo().Ptr(), rec->Hostinfo.Ptr());
  auto [values, ok] = v.CapMap().GetOk("a-cap");
  ASSERT_TRUE(ok);
  EXPECT_EQ(&values.At(0), &rec->CapMap.at("a-cap")->at(0));
  EXPECT_TRUE(v.CapMap().Contains("empty-cap"));
  auto [relay, relayOK] = v.CapMap().GetOk("https://corvane.com/cap/relay");
  EXPECT_TRUE(relayOK);
  // A name without values is found, with ok set, and gives a list of length 0.
  EXPECT_EQ(relay.Len(), 0u);
  auto resolvers = v.ExitNodeDNSResolvers();
  ASSERT_EQ(resolvers.Len(), 3u);
  EXPECT_EQ(&resolvers.At(0).Deref(), &*rec->ExitNodeDNSResolvers.at(0));
  EXPECT_FALSE(resolvers.At(1).Valid()) << "a null entry gives an invalid view";
  EXPECT_EQ(resolvers.At(2).Addr(), "8.8.8.8");
  EXPECT_TRUE(v.LastSeen().Valid());
  EXPECT_EQ(v.Online().Get(), false);
  EXPECT_TRUE(v.SelfNodeV4MasqAddrForThisPeer().Valid());

}

TEST(Views, KeepTheRecordAlive) {
  auto rec = std::make_shared<const Node>(FromGolden<Node>("node_full"));
  NodeView v(rec);
  // The weak pointer watches the record without keeping it alive, so it shows when the last owner
  // lets go.
  std::weak_ptr<const Node> weak = rec;
  views::Slice<std::string> tags = v.Tags();
  rec.reset();
  // Both other owners are gone after this line, which leaves the tag list alone to hold the
  // record.
  v = NodeView();
  EXPECT_FALSE(weak.expired()) << "a list view holds the whole record";
  EXPECT_EQ(tags.At(0), "tag:server");
  // Clearing the list drops the last owner, and the record must be freed at that point.
  tags = {};
  EXPECT_TRUE(weak.expired());
}

TEST(Views, AsStructIsADeepCopy) {
  NodeView v(std::make_shared<const Node>(FromGolden<Node>("node_full")));
  std::shared_ptr<Node> copy = v.AsStruct();
  copy->Tags->clear();
  copy->CapMap.clear();
  EXPECT_EQ(v.Tags().Len(), 2u);
  EXPECT_EQ(v.CapMap().Len(), 4u);
  // A view over nothing converts to a null pointer, so check the result before using it.
  EXPECT_EQ(NodeView().AsStruct(), nullptr);

  SSHPolicyView sv(std::make_shared<const SSHPolicy>(FromGolden<SSHPolicy>("sshpolicy_full")));
  EXPECT_EQ(sv.Rules().Len(), 3u);
  // The second view wraps a fresh copy, so equality here has to compare content and not the
  // pointer.
  EXPECT_TRUE(sv.Equal(SSHPolicyView(sv.AsStruct())));
  auto direct = json::Marshal(sv.Deref());
  auto viaView = json::Marshal(sv);
  ASSERT_TRUE(direct.ok() && viaView.ok());
  // A view must marshal to the same text as the record beneath it.
  EXPECT_EQ(*direct, *viaView);
}

}  // namespace
}  // namespace hollin::vellcfg
