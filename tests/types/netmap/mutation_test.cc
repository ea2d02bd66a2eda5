#include "types/netmap/mutation.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace hollin::netmap {
namespace {

using vellcfg::NodeID;

// "Kind(id[,value])" per mutation, joined by blanks.
std::string Text(const std::vector<NodeMutation>& ms) {
  std::string out;
  for (const auto& m : ms) {
    if (!out.empty()) out += ' ';
    int64_t id = static_cast<int64_t>(NodeIDBeingMutated(m));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, NodeMutationRemove>) out += Sprintf("Remove(%d)", id);
          if constexpr (std::is_same_v<T, NodeMutationUpsert>) out += Sprintf("Upsert(%d)", id);
          if constexpr (std::is_same_v<T, NodeMutationDERPHome>) out += Sprintf("DERPHome(%d,%d)", id, v.DERPRegion.Int());
          if constexpr (std::is_same_v<T, NodeMutationEndpoints>) out += Sprintf("Endpoints(%d,%d)", id, v.Endpoints ? v.Endpoints->size() : -1);
          if constexpr (std::is_same_v<T, NodeMutationOnline>) out += Sprintf("Online(%d,%t)", id, v.Online);
          if constexpr (std::is_same_v<T, NodeMutationLastSeen>) out += Sprintf("LastSeen(%d,%d)", id, v.LastSeen.Unix());
        },
        m);
  }
  return out;
}

TEST(Mutations, FromMapResponse) {
  const Time now = Time::Unix(1000, 0);
  struct Case {
    const char* name;
    std::function<void(vellcfg::MapResponse&)> fill;
    std::string want;  // "!" : not a delta
  };
  std::vector<Case> cases = {
      {"keepalive", [](auto&) {}, ""},
      {"removed", [](auto& r) { r.PeersRemoved = {NodeID(5), NodeID(3)}; }, "Remove(3) Remove(5)"},
      {"upsert-online", [](auto& r) {
         vellcfg::Node n;
         n.ID = NodeID(7);
         r.PeersChanged = {n};
         r.OnlineChange[NodeID(7)] = false;
       }, "Upsert(7) Online(7,false)"},
      {"seen", [](auto& r) { r.PeerSeenChange = {{NodeID(4), true}, {NodeID(9), false}}; }, "LastSeen(4,1000)"},
      {"patch", [](auto& r) {
         vellcfg::PeerChange p;
         p.NodeID = NodeID(2);
         p.DERPRegion = vellcfg::DERPRegionID(10);
         p.Online = true;
         vellcfg::PeerChange e;
         e.NodeID = NodeID(1);
         e.Endpoints.emplace();
         r.PeersChangedPatch = {p, e};
       }, "Endpoints(1,0) DERPHome(2,10) Online(2,true)"},
      {"disco-patch", [](auto& r) {
         vellcfg::PeerChange ok, bad;
         ok.NodeID = NodeID(1);
         ok.Online = true;
         bad.NodeID = NodeID(2);
         bad.DiscoKey = key::DiscoPublic();
         r.PeersChangedPatch = {ok, bad};
       }, "!"},
      {"zero-id-patch", [](auto& r) { r.PeersChangedPatch = {vellcfg::PeerChange{}}; }, "!"},
      {"health-empty", [](auto& r) { r.Health.emplace(); }, "!"},
      {"collect-false", [](auto& r) { r.CollectServices = opt::Bool("false"); }, "!"},
      {"filter-and-changed", [](auto& r) {
         r.PacketFilter.emplace();
         vellcfg::Node n;
         n.ID = NodeID(3);
         r.PeersChanged = {n};
       }, "Upsert(3)"},
  };
  for (const auto& c : cases) {
    vellcfg::MapResponse r;
    c.fill(r);
    auto [ms, ok] = MutationsFromMapResponse(r, now);
    EXPECT_EQ(ok ? Text(ms) : "!", c.want) << c.name;
    if (!ok) {
      EXPECT_TRUE(ms.empty()) << c.name;
    }
  }
}

TEST(Mutations, Apply) {
  vellcfg::Node n;
  n.Endpoints = std::vector<netip::AddrPort>{*netip::ParseAddrPort("1.2.3.4:5")};
  Apply(NodeMutationEndpoints{NodeID(1), std::vector<netip::AddrPort>{}}, n);
  ASSERT_TRUE(n.Endpoints.has_value());
  EXPECT_TRUE(n.Endpoints->empty());
  Apply(NodeMutationOnline{NodeID(1), false}, n);
  EXPECT_EQ(n.Online, std::optional<bool>(false));
  Apply(NodeMutationDERPHome{NodeID(1), vellcfg::DERPRegionID(4)}, n);
  EXPECT_EQ(n.HomeDERP.Int(), 4);
  auto [none, ok] = NodeMutationsFromPatch(nullptr);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace hollin::netmap
