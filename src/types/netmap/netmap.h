// The node's view of its network at one moment: its own node, the peers (sorted by node ID), the
// relay map, DNS settings, filter rules and user profiles, with the concise log forms and the diff
// between two maps. Records are shared as const pointers and never changed in place.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "vellcfg/derp.h"
#include "vellcfg/caps.h"
#include "vellcfg/dns.h"
#include "vellcfg/filter.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"
#include "vellcfg/ssh.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace hollin::netmap {

using NodePtr = std::shared_ptr<const vellcfg::Node>;

// Service address to service name: the inverse of the "service-host" capability's map.
using IPServiceMappings = std::map<netip::Addr, vellcfg::ServiceName>;

struct NetworkMap {
  bool Cached = false;
  NodePtr SelfNode;
  std::set<std::string, std::less<>> AllCaps;
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  std::vector<NodePtr> Peers;  // ascending NodeID
  vellcfg::DNSConfig DNS;
  // PacketFilterRules compiled into the filter's match form.
  std::vector<filtertype::Match> PacketFilter;
  std::vector<vellcfg::FilterRule> PacketFilterRules;
  std::shared_ptr<const vellcfg::SSHPolicy> SSHPolicy;  // may be absent
  bool CollectServices = false;
  std::shared_ptr<const vellcfg::DERPMap> DERPMap;
  std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> DisplayMessages;
  bool VKAEnabled = false;
  std::array<uint8_t, 32> VKAHead{};
  std::string Domain;
  std::string DomainAuditLogID;
  std::map<int64_t, std::shared_ptr<const vellcfg::UserProfile>> UserProfiles;  // by user ID

  vellcfg::UserID User() const { return SelfNode ? SelfNode->User : vellcfg::UserID{}; }
  std::vector<netip::Prefix> GetAddresses() const;
  vellcfg::MachineStatus GetMachineStatus() const;
  bool HasCap(std::string_view cap) const { return AllCaps.count(cap) > 0; }
  std::string SelfName() const { return SelfNode ? SelfNode->Name : ""; }
  Time SelfKeyExpiry() const { return SelfNode ? SelfNode->KeyExpiry : Time(); }
  std::string StableVellnetID() const;
  // The first peer with the stable ID, or null.
  NodePtr PeerWithStableID(const vellcfg::StableNodeID& id) const;
  std::string QuillDNSSuffix() const;
  // Whether a peer routes anything beyond its own single overlay addresses.
  bool AnyPeersAdvertiseRoutes() const;

  // The self node's view; invalid without one.
  vellcfg::NodeView SelfNodeOrZero() const { return vellcfg::NodeView(SelfNode); }
  const std::string& DomainName() const { return Domain; }
  // Read from the self node's capability map. The "service-host" map only when that capability
  // has exactly one value and it decodes; none otherwise.
  std::optional<vellcfg::ServiceIPMappings> GetVIPServiceIPMap() const;
  // The inverse of GetVIPServiceIPMap; of two services listing one address, the later wins.
  std::optional<IPServiceMappings> GetIPVIPServiceMap() const;
  // The first record of each "services/..." capability, under its own name; none without a
  // self node.
  std::optional<std::map<vellcfg::ServiceName, vellcfg::ServiceDetails>> Services() const;
  // The first value of "vellnet-display-name", or empty.
  std::string VellnetDisplayName() const;

  // The header line and one line per peer.
  std::string Concise() const;
  std::string String() const { return Concise(); }
  // The header line alone.
  std::string VeryConcise() const;
  // "-" and "+" lines for what differs from old; empty when nothing does.
  std::string ConciseDiffFrom(const NetworkMap& old) const;
};

// The same queries on a map that may be absent (empty answers then).
vellcfg::NodeView SelfNodeOrZero(const NetworkMap* nm);
bool HasCap(const NetworkMap* nm, std::string_view cap);
std::string DomainName(const NetworkMap* nm);
std::string QuillDNSSuffix(const NetworkMap* nm);
std::optional<vellcfg::ServiceIPMappings> GetVIPServiceIPMap(const NetworkMap* nm);
std::optional<IPServiceMappings> GetIPVIPServiceMap(const NetworkMap* nm);
std::optional<std::map<vellcfg::ServiceName, vellcfg::ServiceDetails>> Services(
    const NetworkMap* nm);

// Everything after the first dot of the name without its outer dots ("host.example.net." gives
// "example.net"), or the trimmed name when it has no inner dot.
std::string QuillDNSSuffixOfNodeName(std::string_view name);

// One peer's concise line, without the leading sign.
void AppendPeerConcise(std::string& out, const vellcfg::Node& n);

}  // namespace hollin::netmap
