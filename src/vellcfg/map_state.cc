/*
 * Folds the messages of a map poll, one after another, into a kept state and reports which parts
 * each one touched. ApplyMapResponse consumes the message: it lets the caller's hook adjust the
 * nodes, then folds peers, self node, relay map, filters and the smaller settings, and a part the
 * message leaves out stays as it was. Records are published as shared constant objects, so a
 * change puts a new object in place of the old one. The two accessors derive combined filter rules
 * and displayable messages from that state on demand.
 */
#include "vellcfg/map_state.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::vellcfg {

namespace {

NodeView Publish(Node&& n) { return NodeView(std::make_shared<const Node>(std::move(n))); }

// A non-empty full list replaces the whole table and the message's deltas are then ignored.
// Otherwise removals come first, then whole-node replacements, then per-field edits, so a peer
// both removed and changed in one message ends up present, and edits land on the new record.
void FoldPeers(MapState& st, MapResponse& resp, const MapApplyOptions& opts, MapChanges& ch) {
  if (!resp.Peers.empty()) {
    std::map<NodeID, NodeView> next;
    for (Node& n : resp.Peers) {
      NodeID id = n.ID;
      next.insert_or_assign(id, Publish(std::move(n)));
    }
    st.peers = std::move(next);
    ch.peers = true;
    return;
  }
  for (NodeID id : resp.PeersRemoved) ch.peers |= st.peers.erase(id) > 0;
  for (Node& n : resp.PeersChanged) {
    NodeID id = n.ID;
    st.peers.insert_or_assign(id, Publish(std::move(n)));
    ch.peers = true;
  }
  // The per-field changes rebuild a peer from a copy: published records never change.
  auto edit = [&](NodeID id, auto&& fn) {
    auto it = st.peers.find(id);
    // An edit for a peer not in the table is dropped; it neither creates an entry nor sets the
    // change flag.
    if (it == st.peers.end()) return;
    Node n = it->second.Deref();
    fn(n);
    it->second = Publish(std::move(n));
    ch.peers = true;
  };
  for (const auto& entry : resp.PeerSeenChange) {
    const bool seen = entry.second;
    edit(entry.first, [&](Node& n) {
      if (seen) {
        n.LastSeen = opts.now;
      } else {
        n.LastSeen.reset();
      }
    });
  }
  for (const auto& entry : resp.OnlineChange) {
    const bool online = entry.second;
    edit(entry.first, [&](Node& n) { n.Online = online; });
  }
  for (const PeerChange& pc : resp.PeersChangedPatch) {
    edit(pc.NodeID, [&](Node& n) { ApplyPeerChange(n, pc); });
  }
}

void FoldDERPMap(MapState& st, DERPMap&& dm, const MapApplyOptions& opts) {
  // Borrowed from the record the state still holds, so st.derpMap may only be replaced after the
  // last use of prev.
  const DERPMap* prev = st.derpMap.Valid() ? &st.derpMap.Deref() : nullptr;
  // A null region is a deletion: from the new regions, or, when the message names no region
  // with content, from the kept ones (which it then keeps).
  std::vector<DERPRegionID> deleted;
  DERPRegionMap regions;
  if (dm.Regions) {
    for (auto& [id, region] : *dm.Regions) {
      if (region) {
        regions.emplace(id, std::move(region));
      } else {
        deleted.push_back(id);
      }
    }
  }
  // With 1, 2 and 3 kept, a message holding only a null 2 copies the kept regions and leaves 1 and
  // 3. A message with content for 4 and a null 2 leaves just 4, since regions with content replace
  // the whole set.
  if (regions.empty() && prev != nullptr) {
    if (prev->Regions) regions = *prev->Regions;
    dm.Regions = std::move(regions);
    dm.OmitDefaultRegions = prev->OmitDefaultRegions;
  } else if (dm.Regions) {
    dm.Regions = std::move(regions);
  }
  if (dm.Regions) {
    for (DERPRegionID id : deleted) dm.Regions->erase(id);
  }
  // Home parameters outlive a message without them, and an empty score table inherits the previous
  // scores while the rest of the new parameters stands.
  if (prev != nullptr && prev->HomeParams) {
    if (!dm.HomeParams) {
      dm.HomeParams = prev->HomeParams;
    } else if (dm.HomeParams->RegionScore.empty()) {
      dm.HomeParams->RegionScore = prev->HomeParams->RegionScore;
    }
  }
  if (opts.x86VirtualMachine && dm.Regions) {
    // On x86 virtual machines relay latency measurements are unreliable enough to flap between
    // homes; keep one region measurable.
    std::vector<DERPRegion*> measurable;
    for (auto& [id, region] : *dm.Regions) {
      if (region && !region->NoMeasureNoHome) measurable.push_back(&*region);
    }
    // Starts at 1 to spare the first measurable region: if 1 and 5 are measurable and 2 is already
    // flagged, one of 1 and 5 stays measurable.
    for (size_t i = 1; i < measurable.size(); ++i) measurable[i]->NoMeasureNoHome = true;
  }
  st.derpMap = DERPMapView(std::make_shared<const DERPMap>(std::move(dm)));
}

// Folds a map of named entries where a null value drops its name and "*" with null drops all.
template <class V, class Keep>
void FoldNamed(std::map<std::string, std::optional<V>>& in, Keep& kept) {
  // Looked up ahead of the loop so that the wipe precedes every insertion, whatever the names'
  // sort order: kept a and b with a null "*" and a new c gives just c. A "*" that has a value is
  // stored like any other name.
  auto all = in.find("*");
  if (all != in.end() && !all->second) {
    kept.clear();
    in.erase(all);
  }
  for (auto& [name, value] : in) {
    if (value) {
      kept.insert_or_assign(name, std::move(*value));
    } else {
      kept.erase(name);
    }
  }
}

}  // namespace

// Each flag of MapChanges has to be listed here, or a message touching just that part would count
// as no change.
bool MapChanges::Any() const {
  return self || peers || userProfiles || derpMap || packetFilter || dnsConfig || sshPolicy ||
         vkaInfo || collectServices || domain || domainAuditLogID || health || displayMessages;
}

// Zero means "unchanged" for the region and capability version, so a patch can't reset either to
// 0. The optional fields go by presence: a present but empty CapMap clears the node's.
void ApplyPeerChange(Node& n, const PeerChange& pc) {
  if (!pc.DERPRegion.IsZero()) n.HomeDERP = pc.DERPRegion;
  if (pc.Cap != 0) n.Cap = pc.Cap;
  if (pc.CapMap) n.CapMap = *pc.CapMap;
  if (pc.Endpoints) n.Endpoints = pc.Endpoints;
  if (pc.Key) n.Key = *pc.Key;
  if (pc.KeySignature) n.KeySignature = *pc.KeySignature;
  if (pc.DiscoKey) n.DiscoKey = *pc.DiscoKey;
  if (pc.Online) n.Online = pc.Online;
  if (pc.LastSeen) n.LastSeen = pc.LastSeen;
  if (pc.KeyExpiry) n.KeyExpiry = *pc.KeyExpiry;
}

std::vector<FilterRule> MapState::PacketFilterRules() const {
  std::vector<FilterRule> out;
  size_t n = 0;
  for (const auto& [name, rules] : packetFilters) n += rules.size();
  out.reserve(n);
  for (const auto& [name, rules] : packetFilters) out.insert(out.end(), rules.begin(), rules.end());
  return out;
}

// Structured messages win outright; the plain health texts are converted only when there are none.
std::map<DisplayMessageID, DisplayMessage> MapState::EffectiveDisplayMessages() const {
  if (!displayMessages.empty()) return displayMessages;
  std::map<DisplayMessageID, DisplayMessage> out;
  for (const std::string& h : health) {
    auto sum = crypto::Sha256Sum(AsBytes(h));
    DisplayMessage m;
    m.Title = "Coordination server reports an issue";
    m.Text = "The coordination server is reporting a health issue: " + h;
    m.Severity = "medium";
    // The identifier is "health-" plus 16 hex digits from the first 8 digest bytes, so a text
    // keeps its identifier across calls and repeated texts collapse into one message.
    out.insert_or_assign("health-" + HexEncode(std::span<const uint8_t>(sum.data(), 8)),
                         std::move(m));
  }
  return out;
}

MapChanges ApplyMapResponse(MapState& st, MapResponse&& resp, const MapApplyOptions& opts) {
  MapChanges ch;
  // A keep-alive ends here, whatever else the message carries.
  if (resp.KeepAlive) return ch;

  // Has to run before any folding, because nodes are constant once published.
  if (opts.prepareNode) {
    if (resp.Node) opts.prepareNode(*resp.Node);
    for (Node& n : resp.Peers) opts.prepareNode(n);
    for (Node& n : resp.PeersChanged) opts.prepareNode(n);
  }

  FoldPeers(st, resp, opts, ch);

  if (resp.Node) {
    // Rebuilt from both the capability list and the map's keys, and before the node is moved into
    // its published record.
    st.selfCaps.clear();
    for (const auto& c : resp.Node->Capabilities) st.selfCaps.insert(c);
    for (const auto& [c, values] : resp.Node->CapMap) st.selfCaps.insert(c);
    st.self = Publish(std::move(*resp.Node));
    ch.self = true;
  }

  for (UserProfile& p : resp.UserProfiles) {
    UserID id = p.ID;
    st.userProfiles.insert_or_assign(
        id, UserProfileView(std::make_shared<const UserProfile>(std::move(p))));
    ch.userProfiles = true;
  }

  if (resp.DERPMap) {
    FoldDERPMap(st, std::move(*resp.DERPMap), opts);
    ch.derpMap = true;
  }

  if (resp.PacketFilter) {
    // Stored before the named filters, so a "base" entry or a null "*" in the same message
    // overrides it.
    st.packetFilters.insert_or_assign("base", std::move(*resp.PacketFilter));
    ch.packetFilter = true;
  }
  if (!resp.PacketFilters.empty()) {
    FoldNamed(resp.PacketFilters, st.packetFilters);
    ch.packetFilter = true;
  }

  if (resp.DNSConfig) {
    st.dnsConfig = std::make_shared<const DNSConfig>(std::move(*resp.DNSConfig));
    ch.dnsConfig = true;
  }
  if (resp.SSHPolicy) {
    st.sshPolicy = SSHPolicyView(std::make_shared<const SSHPolicy>(std::move(*resp.SSHPolicy)));
    ch.sshPolicy = true;
  }
  if (resp.VKAInfo) {
    st.vkaInfo = std::move(resp.VKAInfo);
    ch.vkaInfo = true;
  }

  if (auto [v, ok] = resp.CollectServices.Get(); ok) {
    st.collectServices.Set(v);
    ch.collectServices = true;
  }
  // An empty domain reads as absent, so a message can replace the kept one but not clear it.
  if (!resp.Domain.empty()) {
    st.domain = std::move(resp.Domain);
    ch.domain = true;
  }
  if (!resp.DomainDataPlaneAuditLogID.empty()) {
    st.domainAuditLogID = std::move(resp.DomainDataPlaneAuditLogID);
    ch.domainAuditLogID = true;
  }
  if (resp.Health) {
    st.health = std::move(*resp.Health);
    ch.health = true;
  }
  if (!resp.DisplayMessages.empty()) {
    FoldNamed(resp.DisplayMessages, st.displayMessages);
    ch.displayMessages = true;
  }
  return ch;
}

Result<MapChanges> ApplyMapResponseJSON(MapState& st, std::string_view json,
                                        const MapApplyOptions& opts) {
  MapResponse resp;
  // Decodes into a fresh message, so a decoding error returns with the state untouched.
  if (Error err = json::Unmarshal(json, resp)) return err;
  return ApplyMapResponse(st, std::move(resp), opts);
}

}  // namespace hollin::vellcfg
