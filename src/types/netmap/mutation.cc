/*
 * Turns a delta map response into a list of small per-peer changes and writes such changes into
 * node records. The response is first checked for content that a delta can't express; then
 * removals, changed nodes, patches, online changes and last-seen changes are collected in that
 * order and grouped by node ID. Nothing is kept between calls. A caller has to apply the list from
 * front to back, because a later change to a peer overrides an earlier one.
 */
#include "types/netmap/mutation.h"

#include <algorithm>

#include "base/clock.h"

namespace hollin::netmap {

vellcfg::NodeID NodeIDBeingMutated(const NodeMutation& m) {
  return std::visit(
      [](const auto& v) -> vellcfg::NodeID {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, NodeMutationUpsert>) {
          // An upsert carries its ID inside the node; one with a null node reports the zero ID and
          // so sorts with that ID.
          return v.Node ? v.Node->ID : vellcfg::NodeID{};
        } else {
          return v.ID;
        }
      },
      m);
}

// The ID in the mutation is not compared with n, so the caller must pick the matching record.
void Apply(const NodeMutation& m, vellcfg::Node& n) {
  if (auto* d = std::get_if<NodeMutationDERPHome>(&m)) n.HomeDERP = d->DERPRegion;
  else if (auto* e = std::get_if<NodeMutationEndpoints>(&m)) n.Endpoints = e->Endpoints;
  else if (auto* o = std::get_if<NodeMutationOnline>(&m)) n.Online = o->Online;
  else if (auto* l = std::get_if<NodeMutationLastSeen>(&m)) n.LastSeen = l->LastSeen;
}

std::pair<std::vector<NodeMutation>, bool> NodeMutationsFromPatch(const vellcfg::PeerChange* p) {
  if (!p || p->NodeID == vellcfg::NodeID{}) return {{}, false};
  // None of the mutation types can carry these fields, so a patch that sets one is refused whole,
  // even if it also changes endpoints.
  if (p->Cap != 0 || p->CapMap || p->Key || p->KeySignature || p->DiscoKey || p->KeyExpiry) {
    return {{}, false};
  }
  std::vector<NodeMutation> out;
  // Region 0 means no change here, so a patch can't reset the home region to 0.
  if (p->DERPRegion.Int() != 0) out.push_back(NodeMutationDERPHome{p->NodeID, p->DERPRegion});
  if (p->Endpoints) {
    NodeMutationEndpoints e;
    e.ID = p->NodeID;
    // A present but empty list still yields a mutation, and applying it clears the endpoints.
    e.Endpoints.emplace(p->Endpoints->begin(), p->Endpoints->end());
    out.emplace_back(std::move(e));
  }
  if (p->Online) out.push_back(NodeMutationOnline{p->NodeID, *p->Online});
  if (p->LastSeen) out.push_back(NodeMutationLastSeen{p->NodeID, *p->LastSeen});
  // A patch that names a node but changes nothing gives an empty list and true.
  return {std::move(out), true};
}

std::pair<std::vector<NodeMutation>, bool> MutationsFromMapResponse(const vellcfg::MapResponse& r,
                                                                    Time now) {
  if (now.IsZero()) now = DefaultClock().Now();
  if (r.Node || r.DERPMap || r.DNSConfig || !r.Domain.empty() || !r.CollectServices.String().empty() ||
      r.Health || !r.DisplayMessages.empty() || r.SSHPolicy || r.VKAInfo ||
      !r.DomainDataPlaneAuditLogID.empty() || r.Debug || r.ControlDialPlan || r.ClientVersion ||
      !r.Peers.empty() || !r.DeprecatedDefaultAutoUpdate.String().empty()) {
    return {{}, false};
  }
  std::vector<NodeMutation> out;
  for (auto id : r.PeersRemoved) out.push_back(NodeMutationRemove{id});
  for (const auto& n : r.PeersChanged) {
    out.push_back(NodeMutationUpsert{std::make_shared<const vellcfg::Node>(n)});
  }
  for (const auto& p : r.PeersChangedPatch) {
    auto [ms, ok] = NodeMutationsFromPatch(&p);
    // One refused patch discards everything collected so far, so a caller never gets half a
    // response.
    if (!ok) return {{}, false};
    for (auto& m : ms) out.push_back(std::move(m));
  }
  for (const auto& [id, online] : r.OnlineChange) out.push_back(NodeMutationOnline{id, online});
  for (const auto& [id, seen] : r.PeerSeenChange) {
    // An entry with false produces no mutation.
    if (seen) out.push_back(NodeMutationLastSeen{id, now});
  }
  // Sorting indices rather than the variants themselves: cheaper moves, and GCC 12 misreads the
  // optional list inside a swapped variant as uninitialised.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // Stability keeps the collecting order within a peer: patch 7, patch 3, online 7 becomes patch
  // 3, patch 7, online 7.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return NodeIDBeingMutated(out[a]) < NodeIDBeingMutated(out[b]);
  });
  std::vector<NodeMutation> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return {std::move(sorted), true};
}

}  // namespace hollin::netmap
