// What a receiver keeps between the messages of one map poll, and the one function that folds a
// message into it: which fields replace, which merge, and which mean "unchanged" when missing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "types/opt/opt.h"
#include "vellcfg/derp.h"
#include "vellcfg/dns.h"
#include "vellcfg/filter.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"
#include "vellcfg/ssh.h"

namespace hollin::vellcfg {

struct MapState {
  NodeView self;
  // The self node's Capabilities and the keys of its CapMap.
  std::set<nodecap::Cap, std::less<>> selfCaps;
  std::map<NodeID, NodeView> peers;
  std::map<UserID, UserProfileView> userProfiles;
  DERPMapView derpMap;
  // The named packet filters; the effective rules are their concatenation in name order.
  std::map<std::string, std::vector<FilterRule>> packetFilters;
  std::shared_ptr<const vellcfg::DNSConfig> dnsConfig;
  SSHPolicyView sshPolicy;
  std::optional<vellcfg::VKAInfo> vkaInfo;
  opt::Bool collectServices;
  std::string domain;
  std::string domainAuditLogID;
  std::vector<std::string> health;
  std::map<DisplayMessageID, DisplayMessage> displayMessages;

  // The rules of every named filter, in ascending order of the names.
  std::vector<FilterRule> PacketFilterRules() const;
  // The kept display messages; when there are none, one per health text: identifier "health-"
  // and a hash of the text, severity "medium", no action.
  std::map<DisplayMessageID, DisplayMessage> EffectiveDisplayMessages() const;
};

struct MapApplyOptions {
  // When the message arrived: the last-seen time of peers reported as seen.
  Time now;
  // The host runs in an x86 virtual machine: only the lowest measurable relay region stays
  // measurable.
  bool x86VirtualMachine = false;
  // Called on every whole node of the message before it is kept, the self node first (the
  // control client's receive rules and display names).
  std::function<void(Node&)> prepareNode;
};

// Which parts of the state a message changed (set whenever the message carried that part).
struct MapChanges {
  bool self = false;
  bool peers = false;
  bool userProfiles = false;
  bool derpMap = false;
  bool packetFilter = false;
  bool dnsConfig = false;
  bool sshPolicy = false;
  bool vkaInfo = false;
  bool collectServices = false;
  bool domain = false;
  bool domainAuditLogID = false;
  bool health = false;
  bool displayMessages = false;

  bool Any() const;
};

// Applies the present fields of pc to n (the peer it names).
void ApplyPeerChange(Node& n, const PeerChange& pc);

// Folds one message into st. A keep-alive changes nothing. Acting on Debug (which comes first,
// and whose failure means the rest is not applied) and the items of every message (pings,
// browser URLs, client versions, control time, dial plans) belong to the caller.
MapChanges ApplyMapResponse(MapState& st, MapResponse&& resp, const MapApplyOptions& opts);

// Decodes one message and folds it into st. Bad input returns the decoder's error and leaves st
// exactly as it was.
Result<MapChanges> ApplyMapResponseJSON(MapState& st, std::string_view json,
                                        const MapApplyOptions& opts);

}  // namespace hollin::vellcfg
