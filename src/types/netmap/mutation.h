// Per-peer changes that a delta map response turns into, applied to the peer records in place.
// Peers, DisplayMessages and Health of a map response are plain containers here, so only a
// non-empty Peers list or DisplayMessages map marks a response as a full one.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vellcfg/map.h"
#include "vellcfg/node.h"

namespace hollin::netmap {

struct NodeMutationRemove {
  vellcfg::NodeID ID{};
};
struct NodeMutationUpsert {
  std::shared_ptr<const vellcfg::Node> Node;
};
struct NodeMutationDERPHome {
  vellcfg::NodeID ID{};
  vellcfg::DERPRegionID DERPRegion;
};
struct NodeMutationEndpoints {
  vellcfg::NodeID ID{};
  std::optional<std::vector<netip::AddrPort>> Endpoints;
};
struct NodeMutationOnline {
  vellcfg::NodeID ID{};
  bool Online = false;
};
struct NodeMutationLastSeen {
  vellcfg::NodeID ID{};
  Time LastSeen;
};

using NodeMutation = std::variant<NodeMutationRemove, NodeMutationUpsert, NodeMutationDERPHome,
                                  NodeMutationEndpoints, NodeMutationOnline, NodeMutationLastSeen>;

vellcfg::NodeID NodeIDBeingMutated(const NodeMutation& m);
// Changes n; Remove and Upsert leave it alone (the consumer deletes or replaces the record).
void Apply(const NodeMutation& m, vellcfg::Node& n);

// The mutations of a pure delta response, sorted stably by node ID, and true; an empty list and
// false for a response that is not a pure delta. A zero now is the current time.
std::pair<std::vector<NodeMutation>, bool> MutationsFromMapResponse(const vellcfg::MapResponse& r,
                                                                    Time now);
// The mutations of one patch and true; false when the patch needs the full record.
std::pair<std::vector<NodeMutation>, bool> NodeMutationsFromPatch(const vellcfg::PeerChange* p);

}  // namespace hollin::netmap
