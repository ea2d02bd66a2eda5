// The records of the backend's notification stream: peer session states, engine counters, file
// transfers, the message itself and the watch-option bits a watcher subscribes with, and the
// backend's start options.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/record.h"
#include "base/time.h"
#include "drive/drive.h"
#include "ipn/backend.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "types/empty/empty.h"
#include "types/key/node.h"
#include "vellcfg/ids.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"

namespace hollin::ipn {

enum class PeerWireGuardState : uint8_t { None = 0, Handshake = 1, Established = 2, Expired = 3 };
// The name; "PeerWireGuardState(%d)" outside the four.
std::string String(PeerWireGuardState s);
std::string MarshalText(PeerWireGuardState s);
// Exactly "none", "handshake", "established" or "expired"; else "unknown PeerWireGuardState %q".
Error UnmarshalText(PeerWireGuardState& s, std::string_view text);

struct PeerState {
  ipn::PeerWireGuardState PeerWireGuardState = ipn::PeerWireGuardState::None;
  Time PeerWireGuardStateAt;
  HOLLIN_RECORD(PeerState, "ipn.PeerState", HOLLIN_FIELD(PeerWireGuardState),
                HOLLIN_FIELD(PeerWireGuardStateAt))
};

struct EngineStatus {
  int64_t RBytes = 0;
  int64_t WBytes = 0;
  int NumLive = 0;
  int LiveDERPs = 0;
  std::map<key::NodePublic, ipnstate::PeerStatusLite> LivePeers;
  HOLLIN_RECORD(EngineStatus, "ipn.EngineStatus", HOLLIN_FIELD(RBytes), HOLLIN_FIELD(WBytes),
                HOLLIN_FIELD(NumLive), HOLLIN_FIELD(LiveDERPs), HOLLIN_FIELD(LivePeers))
};

struct PartialFile {
  std::string Name;
  Time Started;
  int64_t DeclaredSize = 0;
  int64_t Received = 0;
  std::string PartialPath;
  std::string FinalPath;
  bool Done = false;
  HOLLIN_RECORD(PartialFile, "ipn.PartialFile", HOLLIN_FIELD(Name), HOLLIN_FIELD(Started),
                HOLLIN_FIELD(DeclaredSize), HOLLIN_FIELD(Received),
                HOLLIN_FIELD(PartialPath, json::OmitEmpty), HOLLIN_FIELD(FinalPath, json::OmitEmpty),
                HOLLIN_FIELD(Done, json::OmitEmpty))
};

struct OutgoingFile {
  std::string ID;
  vellcfg::StableNodeID PeerID;
  std::string Name;
  Time Started;
  int64_t DeclaredSize = 0;
  int64_t Sent = 0;
  bool Finished = false;
  bool Succeeded = false;
  HOLLIN_RECORD(OutgoingFile, "ipn.OutgoingFile", HOLLIN_FIELD(ID, json::OmitEmpty),
                HOLLIN_FIELD(PeerID, json::OmitEmpty), HOLLIN_FIELD(Name, json::OmitEmpty),
                HOLLIN_FIELD(Started), HOLLIN_FIELD(DeclaredSize), HOLLIN_FIELD(Sent),
                HOLLIN_FIELD(Finished), HOLLIN_FIELD(Succeeded))
};

// One message of the bus. A watcher acts on the fields present. The backend strips private keys
// from Prefs before sending.
struct Notify {
  std::string Version;
  std::string SessionID;
  std::optional<std::string> ErrMessage;
  std::optional<empty::Message> LoginFinished;
  std::optional<ipn::State> State;
  std::shared_ptr<const ipn::Prefs> Prefs;
  std::shared_ptr<const vellcfg::Node> SelfChange;
  std::shared_ptr<const ipnstate::Status> InitialStatus;
  std::optional<std::vector<std::shared_ptr<const vellcfg::PeerChange>>> PeerChangedPatch;
  std::vector<std::shared_ptr<const vellcfg::Node>> PeersChanged;
  std::vector<vellcfg::NodeID> PeersRemoved;
  std::map<int64_t, vellcfg::UserProfile> UserProfiles;  // by user ID
  std::map<std::string, ipn::PeerState> PeerState;       // by stable node ID
  std::optional<EngineStatus> Engine;
  std::optional<std::string> BrowseToURL;
  std::optional<empty::Message> FilesWaiting;
  std::vector<PartialFile> IncomingFiles;
  std::vector<std::shared_ptr<const OutgoingFile>> OutgoingFiles;
  std::optional<uint16_t> LocalTCPPort;
  std::shared_ptr<const vellcfg::ClientVersion> ClientVersion;
  std::optional<std::vector<Box<drive::Share>>> DriveShares;
  // The health tracker's and the policy layer's own JSON records, as they encode them.
  json::RawMessage Health;
  std::optional<vellcfg::StableNodeID> SuggestedExitNode;
  json::RawMessage Policy;

  HOLLIN_RECORD(Notify, "ipn.Notify", HOLLIN_FIELD(Version), HOLLIN_FIELD(SessionID, json::OmitZero),
                HOLLIN_FIELD(ErrMessage), HOLLIN_FIELD(LoginFinished), HOLLIN_FIELD(State),
                HOLLIN_FIELD(Prefs), HOLLIN_FIELD(SelfChange, json::OmitZero),
                HOLLIN_FIELD(InitialStatus, json::OmitZero),
                HOLLIN_FIELD(PeerChangedPatch, json::OmitZero),
                HOLLIN_FIELD(PeersChanged, json::OmitZero), HOLLIN_FIELD(PeersRemoved, json::OmitZero),
                HOLLIN_FIELD(UserProfiles, json::OmitZero), HOLLIN_FIELD(PeerState, json::OmitZero),
                HOLLIN_FIELD(Engine), HOLLIN_FIELD(BrowseToURL),
                HOLLIN_FIELD(FilesWaiting, json::OmitZero),
                HOLLIN_FIELD(IncomingFiles, json::OmitZero),
                HOLLIN_FIELD(OutgoingFiles, json::OmitZero),
                HOLLIN_FIELD(LocalTCPPort, json::OmitZero),
                HOLLIN_FIELD(ClientVersion, json::OmitZero), HOLLIN_FIELD(DriveShares),
                HOLLIN_FIELD(Health, json::OmitZero),
                HOLLIN_FIELD(SuggestedExitNode, json::OmitZero), HOLLIN_FIELD(Policy, json::OmitZero))

  // "Notify{state=Running PeerChangedPatch(0)}"; URLs and secrets are not shown.
  std::string String() const;
};

// A watcher's subscription bits; text form is the decimal number.
struct NotifyWatchOpt {
  uint64_t v = 0;
  constexpr NotifyWatchOpt() = default;
  constexpr NotifyWatchOpt(uint64_t bits) : v(bits) {}  // NOLINT: bits are written as constants
  constexpr operator uint64_t() const { return v; }

  std::string MarshalText() const { return std::to_string(v); }
  void AppendText(std::string& out) const { out += std::to_string(v); }
  // An unsigned decimal of up to 64 bits; on error the value stays.
  Error UnmarshalText(std::string_view text);
  // "ipn.NotifyInitialState", "(a | b)", or "ipn.NotifyWatchOpt(0x...)" for unknown bits.
  std::string String() const;
};

inline constexpr uint64_t NotifyWatchEngineUpdates = 1 << 0;
inline constexpr uint64_t NotifyInitialState = 1 << 1;
inline constexpr uint64_t NotifyInitialPrefs = 1 << 2;
inline constexpr uint64_t ObsoleteNotifyInitialNetMap = 1 << 3;
inline constexpr uint64_t NotifyNoPrivateKeys = 1 << 4;
inline constexpr uint64_t NotifyInitialDriveShares = 1 << 5;
inline constexpr uint64_t NotifyInitialOutgoingFiles = 1 << 6;
inline constexpr uint64_t NotifyInitialHealthState = 1 << 7;
inline constexpr uint64_t ObsoleteNotifyRateLimit = 1 << 8;
inline constexpr uint64_t NotifyHealthActions = 1 << 9;
inline constexpr uint64_t NotifyInitialSuggestedExitNode = 1 << 10;
inline constexpr uint64_t NotifyInitialClientVersion = 1 << 11;
inline constexpr uint64_t NotifyPeerChanges = 1 << 12;
inline constexpr uint64_t NotifyNoNetMap = 1 << 13;
inline constexpr uint64_t NotifyInitialStatus = 1 << 14;
inline constexpr uint64_t NotifyPeerPatches = 1 << 15;
inline constexpr uint64_t NotifyInProcessNoDisconnect = 1 << 16;
inline constexpr uint64_t NotifySysPolicyChanges = 1 << 17;
inline constexpr uint64_t NotifyPeerWireGuardState = 1 << 18;

// Refuses the obsolete bits (the rate-limit bit's text first).
Error ValidateNotifyWatchOpt(NotifyWatchOpt opt);

// The backend's start arguments (also the local API's start body).
struct Options {
  std::string FrontendLogID;
  std::optional<ipn::Prefs> UpdatePrefs;
  std::string AuthKey;
  HOLLIN_RECORD(Options, "ipn.Options", HOLLIN_FIELD(FrontendLogID), HOLLIN_FIELD(UpdatePrefs),
                HOLLIN_FIELD(AuthKey))
};

}  // namespace hollin::ipn
