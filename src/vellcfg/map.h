// The map poll: the request, the streamed responses, per-peer patches and the small records
// that ride inside a response.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/time.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/node.h"
#include "types/opt/opt.h"
#include "types/vkatype/vkatype.h"
#include "vellcfg/caps.h"
#include "vellcfg/derp.h"
#include "vellcfg/dns.h"
#include "vellcfg/filter.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"
#include "vellcfg/ssh.h"

namespace hollin::vellcfg {

// How the node learned one of its UDP endpoints; JSON writes the number.
enum class EndpointType : int {
  Unknown = 0,
  Local = 1,
  STUN = 2,
  Portmapped = 3,
  STUN4LocalPort = 4,
  ExplicitConf = 5,
};
// "?", "local", "stun", "portmap", "stun4localport", "explicitconf"; "other" above 5.
std::string String(EndpointType t);

// One of the node's own endpoints (the magic socket's record; no JSON form).
struct Endpoint {
  netip::AddrPort Addr;
  EndpointType Type = EndpointType::Unknown;
  bool operator==(const Endpoint&) const = default;
};

struct MapRequest {
  CapabilityVersion Version = 0;
  std::string Compress;  // "zstd"
  bool KeepAlive = false;
  key::NodePublic NodeKey;
  key::DiscoPublic DiscoKey;
  key::HardwareAttestationPublic HardwareAttestationKey;
  // Made with the attestation key over the SHA-256 of "%d|%s" (request time in Unix seconds,
  // the node key's text).
  Bytes HardwareAttestationKeySignature;
  Time HardwareAttestationKeySignatureTimestamp;
  bool Stream = false;
  std::optional<vellcfg::Hostinfo> Hostinfo;
  std::string MapSessionHandle;
  int64_t MapSessionSeq = 0;
  std::vector<netip::AddrPort> Endpoints;
  std::vector<EndpointType> EndpointTypes;  // one per endpoint, in the same order
  std::string VKAHead;
  bool ReadOnly = false;
  bool OmitPeers = false;
  std::vector<std::string> DebugFlags;
  std::string ConnectionHandleForTest;

  HOLLIN_RECORD(MapRequest, "vellcfg.MapRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(Compress, json::OmitZero),
                HOLLIN_FIELD(KeepAlive, json::OmitZero),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(DiscoKey),
                HOLLIN_FIELD(HardwareAttestationKey, json::OmitZero),
                HOLLIN_FIELD(HardwareAttestationKeySignature, json::OmitEmpty),
                HOLLIN_FIELD(HardwareAttestationKeySignatureTimestamp, json::OmitZero),
                HOLLIN_FIELD(Stream, json::OmitZero),
                HOLLIN_FIELD(Hostinfo),
                HOLLIN_FIELD(MapSessionHandle, json::OmitZero),
                HOLLIN_FIELD(MapSessionSeq, json::OmitZero),
                HOLLIN_FIELD(Endpoints, json::OmitEmpty),
                HOLLIN_FIELD(EndpointTypes, json::OmitEmpty),
                HOLLIN_FIELD(VKAHead, json::OmitZero),
                HOLLIN_FIELD(ReadOnly, json::OmitZero),
                HOLLIN_FIELD(OmitPeers, json::OmitZero),
                HOLLIN_FIELD(DebugFlags, json::OmitEmpty),
                HOLLIN_FIELD(ConnectionHandleForTest, json::OmitZero))
  bool operator==(const MapRequest&) const = default;
};

// One peer's patch: each present field replaces the peer's.
struct PeerChange {
  vellcfg::NodeID NodeID{};
  DERPRegionID DERPRegion;  // new HomeDERP; 0: unchanged
  CapabilityVersion Cap = 0;  // 0: unchanged
  std::optional<NodeCapMap> CapMap;
  std::optional<std::vector<netip::AddrPort>> Endpoints;
  std::optional<key::NodePublic> Key;
  std::optional<vkatype::MarshaledSignature> KeySignature;
  std::optional<key::DiscoPublic> DiscoKey;
  std::optional<bool> Online;
  std::optional<Time> LastSeen;
  std::optional<Time> KeyExpiry;

  HOLLIN_RECORD(PeerChange, "vellcfg.PeerChange",
                HOLLIN_FIELD(NodeID),
                HOLLIN_FIELD(DERPRegion, json::OmitZero),
                HOLLIN_FIELD(Cap, json::OmitZero),
                HOLLIN_FIELD(CapMap, json::OmitEmpty),
                HOLLIN_FIELD(Endpoints, json::OmitEmpty),
                HOLLIN_FIELD(Key, json::OmitZero),
                HOLLIN_FIELD(KeySignature, json::OmitEmpty),
                HOLLIN_FIELD(DiscoKey, json::OmitZero),
                HOLLIN_FIELD(Online, json::OmitZero),
                HOLLIN_FIELD(LastSeen, json::OmitZero),
                HOLLIN_FIELD(KeyExpiry, json::OmitZero))
  bool operator==(const PeerChange&) const = default;
};

struct Debug {
  double SleepSeconds = 0;     // pause before going on with the message
  bool DisableLogVell = false;  // no log upload for the rest of the process
  std::optional<int64_t> Exit;      // the server asks the node to stop with this status

  HOLLIN_RECORD(Debug, "vellcfg.Debug",
                HOLLIN_FIELD(SleepSeconds, json::OmitEmpty),
                HOLLIN_FIELD(DisableLogVell, json::OmitEmpty),
                HOLLIN_FIELD(Exit, json::OmitEmpty))
  bool operator==(const Debug&) const = default;
};

struct ControlIPCandidate {
  netip::Addr IP;
  std::string ACEHost;  // host name of an alternative path
  double DialStartDelaySec = 0;
  double DialTimeoutSec = 0;
  int64_t Priority = 0;

  HOLLIN_RECORD(ControlIPCandidate, "vellcfg.ControlIPCandidate",
                HOLLIN_FIELD(IP, json::OmitZero),
                HOLLIN_FIELD(ACEHost, json::OmitEmpty),
                HOLLIN_FIELD(DialStartDelaySec, json::OmitEmpty),
                HOLLIN_FIELD(DialTimeoutSec, json::OmitEmpty),
                HOLLIN_FIELD(Priority, json::OmitEmpty))
  bool operator==(const ControlIPCandidate&) const = default;
};

// How to dial the coordination server next time.
struct ControlDialPlan {
  std::optional<std::vector<ControlIPCandidate>> Candidates;

  HOLLIN_RECORD(ControlDialPlan, "vellcfg.ControlDialPlan",
                HOLLIN_FIELD(Candidates))
  bool operator==(const ControlDialPlan&) const = default;
  ControlDialPlan Clone() const { return *this; }
};

// Update advice for the client.
struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
  bool Notify = false;  // tell the user
  std::string NotifyURL;
  std::string NotifyText;

  HOLLIN_RECORD(ClientVersion, "vellcfg.ClientVersion",
                HOLLIN_FIELD(RunningLatest, json::OmitEmpty),
                HOLLIN_FIELD(LatestVersion, json::OmitEmpty),
                HOLLIN_FIELD(UrgentSecurityUpdate, json::OmitEmpty),
                HOLLIN_FIELD(Notify, json::OmitEmpty),
                HOLLIN_FIELD(NotifyURL, json::OmitEmpty),
                HOLLIN_FIELD(NotifyText, json::OmitEmpty))
  bool operator==(const ClientVersion&) const = default;
};

// "disco", "CVMP", "ICMP", "peerapi".
using PingType = std::string;
inline constexpr std::string_view PingDisco = "disco";
inline constexpr std::string_view PingCVMP = "CVMP";
inline constexpr std::string_view PingICMP = "ICMP";
inline constexpr std::string_view PingPeerAPI = "peerapi";

// An order to answer a ping.
struct PingRequest {
  std::string URL;  // where the answer goes
  bool URLIsNoise = false;
  bool Log = false;
  // Empty: a reachability answer; "c2n": a control-to-node request; else ping types, comma
  // separated.
  std::string Types;
  netip::Addr IP;
  Bytes Payload;  // the request of a "c2n" order

  HOLLIN_RECORD(PingRequest, "vellcfg.PingRequest",
                HOLLIN_FIELD(URL),
                HOLLIN_FIELD(URLIsNoise, json::OmitZero),
                HOLLIN_FIELD(Log, json::OmitZero),
                HOLLIN_FIELD(Types, json::OmitZero),
                HOLLIN_FIELD(IP, json::OmitZero),
                HOLLIN_FIELD(Payload, json::OmitEmpty))
  bool operator==(const PingRequest&) const = default;
};

struct PingResponse {
  PingType Type;
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  vellcfg::DERPRegionID DERPRegionID;
  std::string DERPRegionCode;
  uint16_t PeerAPIPort = 0;
  bool IsLocalIP = false;

  HOLLIN_RECORD(PingResponse, "vellcfg.PingResponse",
                HOLLIN_FIELD(Type),
                HOLLIN_FIELD(IP, json::OmitEmpty),
                HOLLIN_FIELD(NodeIP, json::OmitEmpty),
                HOLLIN_FIELD(NodeName, json::OmitEmpty),
                HOLLIN_FIELD(Err, json::OmitEmpty),
                HOLLIN_FIELD(LatencySeconds, json::OmitEmpty),
                HOLLIN_FIELD(Endpoint, json::OmitEmpty),
                HOLLIN_FIELD(PeerRelay, json::OmitEmpty),
                HOLLIN_FIELD(DERPRegionID, json::OmitEmpty),
                HOLLIN_FIELD(DERPRegionCode, json::OmitEmpty),
                HOLLIN_FIELD(PeerAPIPort, json::OmitEmpty),
                HOLLIN_FIELD(IsLocalIP, json::OmitEmpty))
  bool operator==(const PingResponse&) const = default;
};

using DisplayMessageID = std::string;
// "high", "medium", "low".
using DisplayMessageSeverity = std::string;

struct DisplayMessageAction {
  std::string URL;
  std::string Label;

  HOLLIN_RECORD(DisplayMessageAction, "vellcfg.DisplayMessageAction",
                HOLLIN_FIELD(URL),
                HOLLIN_FIELD(Label))
  bool operator==(const DisplayMessageAction&) const = default;
};

// A user-facing message from the coordination server.
struct DisplayMessage {
  std::string Title;
  std::string Text;
  DisplayMessageSeverity Severity;
  bool ImpactsConnectivity = false;
  std::optional<DisplayMessageAction> PrimaryAction;

  HOLLIN_RECORD(DisplayMessage, "vellcfg.DisplayMessage",
                HOLLIN_FIELD(Title),
                HOLLIN_FIELD(Text),
                HOLLIN_FIELD(Severity),
                HOLLIN_FIELD(ImpactsConnectivity, json::OmitEmpty),
                HOLLIN_FIELD(PrimaryAction, json::OmitEmpty))
  bool operator==(const DisplayMessage&) const = default;
  bool Equal(const DisplayMessage& o) const { return *this == o; }
};

// The network lock's head state.
struct VKAInfo {
  std::string Head;
  bool Disabled = false;

  HOLLIN_RECORD(VKAInfo, "vellcfg.VKAInfo",
                HOLLIN_FIELD(Head, json::OmitEmpty),
                HOLLIN_FIELD(Disabled, json::OmitEmpty))
  bool operator==(const VKAInfo&) const = default;
};

// One message of a map poll: the first is a full map; later ones are keep-alives or deltas.
// Every key is left out when empty.
struct MapResponse {
  std::string MapSessionHandle;
  int64_t Seq = 0;
  bool KeepAlive = false;
  std::optional<vellcfg::PingRequest> PingRequest;
  std::string PopBrowserURL;
  std::optional<vellcfg::Node> Node;  // the self node
  std::optional<vellcfg::DERPMap> DERPMap;
  std::vector<vellcfg::Node> Peers;  // the complete peer list
  std::vector<vellcfg::Node> PeersChanged;
  std::vector<NodeID> PeersRemoved;
  std::vector<PeerChange> PeersChangedPatch;
  // true: the peer was seen now; false: its last-seen time is cleared.
  std::map<NodeID, bool> PeerSeenChange;
  std::map<NodeID, bool> OnlineChange;
  std::optional<vellcfg::DNSConfig> DNSConfig;
  std::string Domain;
  opt::Bool CollectServices;
  // Present (also empty): replaces the named filter "base".
  std::optional<std::vector<FilterRule>> PacketFilter;
  // Named filters; a null list drops its name, and "*" with null drops them all first.
  std::map<std::string, std::optional<std::vector<FilterRule>>> PacketFilters;
  std::vector<UserProfile> UserProfiles;
  // Present (also empty): replaces the kept health texts.
  std::optional<std::vector<std::string>> Health;
  // A null message drops its identifier, and "*" with null drops them all first.
  std::map<DisplayMessageID, std::optional<DisplayMessage>> DisplayMessages;
  std::optional<vellcfg::SSHPolicy> SSHPolicy;
  std::optional<Time> ControlTime;
  std::optional<vellcfg::VKAInfo> VKAInfo;
  std::string DomainDataPlaneAuditLogID;
  std::optional<vellcfg::Debug> Debug;
  std::optional<vellcfg::ControlDialPlan> ControlDialPlan;
  std::optional<vellcfg::ClientVersion> ClientVersion;
  opt::Bool DeprecatedDefaultAutoUpdate;

  HOLLIN_RECORD(MapResponse, "vellcfg.MapResponse",
                HOLLIN_FIELD(MapSessionHandle, json::OmitEmpty),
                HOLLIN_FIELD(Seq, json::OmitEmpty),
                HOLLIN_FIELD(KeepAlive, json::OmitEmpty),
                HOLLIN_FIELD(PingRequest, json::OmitEmpty),
                HOLLIN_FIELD(PopBrowserURL, json::OmitEmpty),
                HOLLIN_FIELD(Node, json::OmitEmpty),
                HOLLIN_FIELD(DERPMap, json::OmitEmpty),
                HOLLIN_FIELD(Peers, json::OmitEmpty),
                HOLLIN_FIELD(PeersChanged, json::OmitEmpty),
                HOLLIN_FIELD(PeersRemoved, json::OmitEmpty),
                HOLLIN_FIELD(PeersChangedPatch, json::OmitEmpty),
                HOLLIN_FIELD(PeerSeenChange, json::OmitEmpty),
                HOLLIN_FIELD(OnlineChange, json::OmitEmpty),
                HOLLIN_FIELD(DNSConfig, json::OmitEmpty),
                HOLLIN_FIELD(Domain, json::OmitEmpty),
                HOLLIN_FIELD(CollectServices, json::OmitEmpty),
                HOLLIN_FIELD(PacketFilter, json::OmitEmpty),
                HOLLIN_FIELD(PacketFilters, json::OmitEmpty),
                HOLLIN_FIELD(UserProfiles, json::OmitEmpty),
                HOLLIN_FIELD(Health, json::OmitEmpty),
                HOLLIN_FIELD(DisplayMessages, json::OmitEmpty),
                HOLLIN_FIELD(SSHPolicy, json::OmitEmpty),
                HOLLIN_FIELD(ControlTime, json::OmitEmpty),
                HOLLIN_FIELD(VKAInfo, json::OmitEmpty),
                HOLLIN_FIELD(DomainDataPlaneAuditLogID, json::OmitEmpty),
                HOLLIN_FIELD(Debug, json::OmitEmpty),
                HOLLIN_FIELD(ControlDialPlan, json::OmitEmpty),
                HOLLIN_FIELD(ClientVersion, json::OmitEmpty),
                HOLLIN_FIELD(DeprecatedDefaultAutoUpdate, json::Key("DefaultAutoUpdate"),
                             json::OmitEmpty))
  bool operator==(const MapResponse&) const = default;
};

}  // namespace hollin::vellcfg
