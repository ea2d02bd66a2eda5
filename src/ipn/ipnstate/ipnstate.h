// The records through which the node reports its state to local callers, and the builder that
// merges one Status from several producers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vellcfg/caps.h"
#include "vellcfg/dns.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/ids.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"
#include "vka/sig.h"

namespace hollin::ipnstate {

// The engine's short view of one peer with a handshake.
struct PeerStatusLite {
  key::NodePublic NodeKey;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  Time LastHandshake;
  HOLLIN_RECORD(PeerStatusLite, "ipnstate.PeerStatusLite", HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(TxBytes), HOLLIN_FIELD(RxBytes), HOLLIN_FIELD(LastHandshake))
  bool operator==(const PeerStatusLite&) const = default;
};

// One node of the network: a peer, or the node itself.
struct PeerStatus {
  vellcfg::StableNodeID ID;
  vellcfg::NodeID NodeID{};
  key::NodePublic PublicKey;
  std::string HostName;
  std::string DNSName;
  std::string OS;
  vellcfg::UserID UserID{};
  vellcfg::UserID AltSharerUserID{};
  std::vector<netip::Addr> CorvaneIPs;
  std::optional<std::vector<netip::Prefix>> AllowedIPs;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<netip::Prefix>> PrimaryRoutes;
  std::optional<std::vector<std::string>> Addrs;
  std::string CurAddr;
  std::string Relay;
  std::string PeerRelay;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  Time Created;
  Time LastWrite;
  Time LastSeen;
  Time LastHandshake;
  bool Online = false;
  bool ExitNode = false;
  bool ExitNodeOption = false;
  bool Active = false;
  std::optional<std::vector<std::string>> PeerAPIURL;
  int VelldropTarget = 0;
  std::string NoFileSharingReason;
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<vellcfg::NodeCapMap> CapMap;
  std::optional<std::vector<std::string>> SSH_HostKeys;
  bool ShareeNode = false;
  bool InNetworkMap = false;
  bool InMagicSock = false;
  bool InEngine = false;
  bool Expired = false;
  std::optional<Time> KeyExpiry;
  std::optional<vellcfg::Location> Location;

  HOLLIN_RECORD(PeerStatus, "ipnstate.PeerStatus", HOLLIN_FIELD(ID), HOLLIN_FIELD(NodeID),
                HOLLIN_FIELD(PublicKey), HOLLIN_FIELD(HostName), HOLLIN_FIELD(DNSName),
                HOLLIN_FIELD(OS), HOLLIN_FIELD(UserID),
                HOLLIN_FIELD(AltSharerUserID, json::OmitEmpty), HOLLIN_FIELD(CorvaneIPs),
                HOLLIN_FIELD(AllowedIPs, json::OmitEmpty), HOLLIN_FIELD(Tags, json::OmitEmpty),
                HOLLIN_FIELD(PrimaryRoutes, json::OmitEmpty), HOLLIN_FIELD(Addrs),
                HOLLIN_FIELD(CurAddr), HOLLIN_FIELD(Relay), HOLLIN_FIELD(PeerRelay),
                HOLLIN_FIELD(RxBytes), HOLLIN_FIELD(TxBytes), HOLLIN_FIELD(Created),
                HOLLIN_FIELD(LastWrite), HOLLIN_FIELD(LastSeen), HOLLIN_FIELD(LastHandshake),
                HOLLIN_FIELD(Online), HOLLIN_FIELD(ExitNode), HOLLIN_FIELD(ExitNodeOption),
                HOLLIN_FIELD(Active), HOLLIN_FIELD(PeerAPIURL), HOLLIN_FIELD(VelldropTarget),
                HOLLIN_FIELD(NoFileSharingReason), HOLLIN_FIELD(Capabilities, json::OmitEmpty),
                HOLLIN_FIELD(CapMap, json::OmitEmpty),
                HOLLIN_FIELD(SSH_HostKeys, json::Key("sshHostKeys"), json::OmitEmpty),
                HOLLIN_FIELD(ShareeNode, json::OmitEmpty), HOLLIN_FIELD(InNetworkMap),
                HOLLIN_FIELD(InMagicSock), HOLLIN_FIELD(InEngine),
                HOLLIN_FIELD(Expired, json::OmitEmpty), HOLLIN_FIELD(KeyExpiry, json::OmitEmpty),
                HOLLIN_FIELD(Location, json::OmitEmpty))

  bool IsTagged() const { return Tags && !Tags->empty(); }
};

struct ExitNodeStatus {
  vellcfg::StableNodeID ID;
  bool Online = false;
  std::optional<std::vector<netip::Prefix>> CorvaneIPs;
  HOLLIN_RECORD(ExitNodeStatus, "ipnstate.ExitNodeStatus", HOLLIN_FIELD(ID), HOLLIN_FIELD(Online),
                HOLLIN_FIELD(CorvaneIPs))
};

struct VellnetStatus {
  std::string Name;
  vellcfg::StableVellnetID StableID;
  std::string QuillDNSSuffix;
  bool QuillDNSEnabled = false;
  HOLLIN_RECORD(VellnetStatus, "ipnstate.VellnetStatus", HOLLIN_FIELD(Name), HOLLIN_FIELD(StableID),
                HOLLIN_FIELD(QuillDNSSuffix), HOLLIN_FIELD(QuillDNSEnabled))
};

// The node and its network as the local API reports them.
struct Status {
  std::string Version;
  bool TUN = false;
  // The backend state's name ("NoState" ... "Running").
  std::string BackendState;
  bool HaveNodeKey = false;
  // Pending interactive-login URL, or empty.
  std::string AuthURL;
  // The node's own overlay addresses.
  std::vector<netip::Addr> CorvaneIPs;
  // The node itself; null when absent.
  std::shared_ptr<PeerStatus> Self;
  std::shared_ptr<ipnstate::ExitNodeStatus> ExitNodeStatus;
  std::optional<std::vector<std::string>> Health;
  std::string QuillDNSSuffix;
  std::shared_ptr<VellnetStatus> CurrentVellnet;
  std::optional<std::vector<std::string>> CertDomains;
  std::optional<std::vector<vellcfg::DNSRecord>> ExtraRecords;
  std::map<key::NodePublic, std::shared_ptr<PeerStatus>> Peer;
  std::map<int64_t, vellcfg::UserProfile> User;  // by user ID
  std::shared_ptr<vellcfg::ClientVersion> ClientVersion;

  HOLLIN_RECORD(Status, "ipnstate.Status", HOLLIN_FIELD(Version), HOLLIN_FIELD(TUN),
                HOLLIN_FIELD(BackendState), HOLLIN_FIELD(HaveNodeKey, json::OmitEmpty),
                HOLLIN_FIELD(AuthURL), HOLLIN_FIELD(CorvaneIPs), HOLLIN_FIELD(Self),
                HOLLIN_FIELD(ExitNodeStatus, json::OmitEmpty), HOLLIN_FIELD(Health),
                HOLLIN_FIELD(QuillDNSSuffix), HOLLIN_FIELD(CurrentVellnet),
                HOLLIN_FIELD(CertDomains), HOLLIN_FIELD(ExtraRecords), HOLLIN_FIELD(Peer),
                HOLLIN_FIELD(User), HOLLIN_FIELD(ClientVersion))
};

// The result of one ping of a peer, as the local API reports it.
struct PingResult {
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
  std::string PeerAPIURL;
  bool IsLocalIP = false;
  HOLLIN_RECORD(PingResult, "ipnstate.PingResult", HOLLIN_FIELD(IP), HOLLIN_FIELD(NodeIP),
                HOLLIN_FIELD(NodeName), HOLLIN_FIELD(Err), HOLLIN_FIELD(LatencySeconds),
                HOLLIN_FIELD(Endpoint), HOLLIN_FIELD(PeerRelay), HOLLIN_FIELD(DERPRegionID),
                HOLLIN_FIELD(DERPRegionCode), HOLLIN_FIELD(PeerAPIPort, json::OmitEmpty),
                HOLLIN_FIELD(PeerAPIURL, json::OmitEmpty), HOLLIN_FIELD(IsLocalIP, json::OmitEmpty))

  // The control server's form of the result; PeerAPIURL is not carried.
  vellcfg::PingResponse ToPingResponse(vellcfg::PingType type) const;
};

// ---- network lock ----

// One trusted network-lock key.
struct VKAKey {
  std::string Kind;
  key::NLPublic Key;
  std::map<std::string, std::string> Metadata;
  uint64_t Votes = 0;
  HOLLIN_RECORD(VKAKey, "ipnstate.VKAKey", HOLLIN_FIELD(Kind), HOLLIN_FIELD(Key),
                HOLLIN_FIELD(Metadata), HOLLIN_FIELD(Votes))
};

// A peer as the network lock sees it.
struct VKAPeer {
  std::string Name;
  vellcfg::NodeID ID{};
  vellcfg::StableNodeID StableID;
  std::vector<netip::Addr> CorvaneIPs;
  key::NodePublic NodeKey;
  vka::NodeKeySignature NodeKeySignature;
  HOLLIN_RECORD(VKAPeer, "ipnstate.VKAPeer", HOLLIN_FIELD(Name), HOLLIN_FIELD(ID),
                HOLLIN_FIELD(StableID), HOLLIN_FIELD(CorvaneIPs), HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(NodeKeySignature))
};

// A copy with its own address list and signature; absent stays absent.
std::shared_ptr<VKAPeer> Clone(const VKAPeer* p);

struct VellnetLockStatus {
  bool Enabled = false;
  std::optional<std::array<uint8_t, 32>> Head;
  key::NLPublic PublicKey;
  std::optional<key::NodePublic> NodeKey;
  bool NodeKeySigned = false;
  std::shared_ptr<vka::NodeKeySignature> NodeKeySignature;
  std::vector<VKAKey> TrustedKeys;
  std::vector<std::shared_ptr<VKAPeer>> VisiblePeers;
  std::vector<std::shared_ptr<VKAPeer>> FilteredPeers;
  uint64_t StateID = 0;
  HOLLIN_RECORD(VellnetLockStatus, "ipnstate.VellnetLockStatus", HOLLIN_FIELD(Enabled),
                HOLLIN_FIELD(Head), HOLLIN_FIELD(PublicKey), HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(NodeKeySigned), HOLLIN_FIELD(NodeKeySignature),
                HOLLIN_FIELD(TrustedKeys), HOLLIN_FIELD(VisiblePeers), HOLLIN_FIELD(FilteredPeers),
                HOLLIN_FIELD(StateID))
};

// One update of the network-lock log.
struct VellnetLockUpdate {
  std::array<uint8_t, 32> Hash{};
  std::string Change;
  Bytes Raw;
  HOLLIN_RECORD(VellnetLockUpdate, "ipnstate.VellnetLockUpdate", HOLLIN_FIELD(Hash),
                HOLLIN_FIELD(Change), HOLLIN_FIELD(Raw))
};

// What a relay-region check found.
struct DebugDERPRegionReport {
  std::vector<std::string> Info;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  HOLLIN_RECORD(DebugDERPRegionReport, "ipnstate.DebugDERPRegionReport", HOLLIN_FIELD(Info),
                HOLLIN_FIELD(Warnings), HOLLIN_FIELD(Errors))
};

// Collects one Status from several producers, one after another on the calling task. Status()
// locks it: later adds are logged as unexpected and ignored.
class StatusBuilder {
  bool locked_ = false;
  ipnstate::Status st_;

 public:
  bool WantPeers = false;

  void AddUser(vellcfg::UserID id, const vellcfg::UserProfile& up);
  void AddCorvaneIP(netip::Addr ip);
  // Merges st into the entry for key; st must not be null ("nil PeerStatus").
  void AddPeer(const key::NodePublic& key, std::shared_ptr<PeerStatus> st);
  template <class Fn>
  void MutateStatus(Fn&& fn) {
    fn(st_);
  }
  template <class Fn>
  void MutateSelfStatus(Fn&& fn) {
    if (!st_.Self) st_.Self = std::make_shared<PeerStatus>();
    fn(*st_.Self);
  }
  ipnstate::Status& Status();
};

}  // namespace hollin::ipnstate
