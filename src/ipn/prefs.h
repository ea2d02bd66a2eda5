// What the user wants the node to do, and masked edits of it. A MaskedPrefs carries a whole Prefs
// plus one flag per field ("<Field>Set"); ApplyEdits and Pretty walk the two field lists in step,
// and a flag list that does not match the fields does not compile.
//
// Forms the record leaves open: in a masked edit's text, RelayServerPort prints as its number (or
// <nil>) and DriveShares as the list of share names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/box.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "drive/drive.h"
#include "types/opt/opt.h"
#include "types/persist/persist.h"
#include "types/preftype/preftype.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vellcfg/ids.h"

namespace hollin::ipn {

// An automatic exit-node choice; "auto:" + it inside an exit-node ID.
using ExitNodeExpression = std::string;

struct AutoUpdatePrefs {
  bool Check = false;
  opt::Bool Apply;
  HOLLIN_RECORD(AutoUpdatePrefs, "ipn.AutoUpdatePrefs", HOLLIN_FIELD(Check), HOLLIN_FIELD(Apply))
  // "update=on ", "update=check " or "update=off ".
  std::string Pretty() const;
  // Apply compares by value and set-ness, so empty equals "unset".
  bool Equals(const AutoUpdatePrefs& o) const;
  bool operator==(const AutoUpdatePrefs&) const = default;
};

struct AutoUpdatePrefsMask {
  bool CheckSet = false;
  bool ApplySet = false;
  HOLLIN_RECORD(AutoUpdatePrefsMask, "ipn.AutoUpdatePrefsMask",
                HOLLIN_FIELD(CheckSet, json::OmitEmpty), HOLLIN_FIELD(ApplySet, json::OmitEmpty))
  bool empty() const { return !CheckSet && !ApplySet; }
  // "Check=%v" and "Apply=%v" for the set members, joined by a blank.
  std::string Pretty(const AutoUpdatePrefs& v) const;
  bool operator==(const AutoUpdatePrefsMask&) const = default;
};

struct AppConnectorPrefs {
  bool Advertise = false;
  HOLLIN_RECORD(AppConnectorPrefs, "ipn.AppConnectorPrefs", HOLLIN_FIELD(Advertise))
  std::string Pretty() const { return Advertise ? "appconnector=advertise " : ""; }
  bool operator==(const AppConnectorPrefs&) const = default;
};

struct Prefs {
  std::string ControlURL;
  bool RouteAll = false;
  vellcfg::StableNodeID ExitNodeID;
  netip::Addr ExitNodeIP;
  ExitNodeExpression AutoExitNode;
  vellcfg::StableNodeID InternalExitNodePrior;
  bool ExitNodeAllowLANAccess = false;
  bool CorpDNS = false;
  bool RunSSH = false;
  bool RunWebClient = false;
  bool WantRunning = false;
  bool LoggedOut = false;
  bool ShieldsUp = false;
  std::optional<std::vector<std::string>> AdvertiseTags;
  std::string Hostname;
  bool NotepadURLs = false;
  bool ForceDaemon = false;
  bool Egg = false;
  std::optional<std::vector<netip::Prefix>> AdvertiseRoutes;
  std::optional<std::vector<std::string>> AdvertiseServices;
  opt::Bool Sync;
  bool NoSNAT = false;
  opt::Bool NoStatefulFiltering;
  preftype::NetfilterMode NetfilterMode = preftype::NetfilterMode::Off;
  std::string OperatorUser;
  std::string ProfileName;
  AutoUpdatePrefs AutoUpdate;
  AppConnectorPrefs AppConnector;
  bool PostureChecking = false;
  std::string NetfilterKind;
  bool RemoteConfig = false;
  std::optional<std::vector<Box<drive::Share>>> DriveShares;
  std::optional<uint16_t> RelayServerPort;
  std::optional<std::vector<netip::AddrPort>> RelayServerStaticEndpoints;
  Box<persist::Persist> Persist;

  HOLLIN_RECORD(Prefs, "ipn.Prefs", HOLLIN_FIELD(ControlURL), HOLLIN_FIELD(RouteAll),
                HOLLIN_FIELD(ExitNodeID), HOLLIN_FIELD(ExitNodeIP),
                HOLLIN_FIELD(AutoExitNode, json::OmitEmpty), HOLLIN_FIELD(InternalExitNodePrior),
                HOLLIN_FIELD(ExitNodeAllowLANAccess), HOLLIN_FIELD(CorpDNS), HOLLIN_FIELD(RunSSH),
                HOLLIN_FIELD(RunWebClient), HOLLIN_FIELD(WantRunning), HOLLIN_FIELD(LoggedOut),
                HOLLIN_FIELD(ShieldsUp), HOLLIN_FIELD(AdvertiseTags), HOLLIN_FIELD(Hostname),
                HOLLIN_FIELD(NotepadURLs), HOLLIN_FIELD(ForceDaemon, json::OmitEmpty),
                HOLLIN_FIELD(Egg, json::OmitEmpty), HOLLIN_FIELD(AdvertiseRoutes),
                HOLLIN_FIELD(AdvertiseServices), HOLLIN_FIELD(Sync), HOLLIN_FIELD(NoSNAT),
                HOLLIN_FIELD(NoStatefulFiltering, json::OmitEmpty), HOLLIN_FIELD(NetfilterMode),
                HOLLIN_FIELD(OperatorUser, json::OmitEmpty),
                HOLLIN_FIELD(ProfileName, json::OmitEmpty), HOLLIN_FIELD(AutoUpdate),
                HOLLIN_FIELD(AppConnector), HOLLIN_FIELD(PostureChecking),
                HOLLIN_FIELD(NetfilterKind), HOLLIN_FIELD(RemoteConfig), HOLLIN_FIELD(DriveShares),
                HOLLIN_FIELD(RelayServerPort, json::OmitEmpty),
                HOLLIN_FIELD(RelayServerStaticEndpoints, json::OmitEmpty),
                HOLLIN_FIELD(Persist, json::Key("Config")))

  // Tab-indented JSON.
  std::string ToBytes() const;
  // Every field but Egg; Sync's "unset" counts as empty; absent and empty lists are equal.
  bool Equals(const Prefs& o) const;
  // A deep copy (the record's copy is one).
  Prefs Clone() const { return *this; }
  // The one-line summary for logs (OS "linux").
  std::string Pretty() const { return pretty("linux"); }
  std::string pretty(std::string_view goos) const;

  // The policy's "LoginURL", else ControlURL; empty and the server's synonyms give the default.
  std::string ControlURLOrDefault(const policyclient::Client& polc) const;
  std::string AdminPageURL(const policyclient::Client& polc) const;
  // Drops every /0 route, then appends 0.0.0.0/0 and ::/0 when run.
  void SetAdvertiseExitNode(bool run);
  bool AdvertisesExitNode() const;
  bool ShouldSSHBeRunning() const { return WantRunning && RunSSH; }
};

// The defaults: DNS accepted, netfilter on, stateful filtering off, update checks on.
Prefs NewPrefs();
// Decodes data onto base (present keys overwrite); empty data changes nothing.
Error PrefsFromBytes(std::string_view data, Prefs& base);

struct MaskedPrefs {
  ipn::Prefs Prefs;
  bool ControlURLSet = false;
  bool RouteAllSet = false;
  bool ExitNodeIDSet = false;
  bool ExitNodeIPSet = false;
  bool AutoExitNodeSet = false;
  bool InternalExitNodePriorSet = false;
  bool ExitNodeAllowLANAccessSet = false;
  bool CorpDNSSet = false;
  bool RunSSHSet = false;
  bool RunWebClientSet = false;
  bool WantRunningSet = false;
  bool LoggedOutSet = false;
  bool ShieldsUpSet = false;
  bool AdvertiseTagsSet = false;
  bool HostnameSet = false;
  bool NotepadURLsSet = false;
  bool ForceDaemonSet = false;
  bool EggSet = false;
  bool AdvertiseRoutesSet = false;
  bool AdvertiseServicesSet = false;
  bool SyncSet = false;
  bool NoSNATSet = false;
  bool NoStatefulFilteringSet = false;
  bool NetfilterModeSet = false;
  bool OperatorUserSet = false;
  bool ProfileNameSet = false;
  AutoUpdatePrefsMask AutoUpdateSet;
  bool AppConnectorSet = false;
  bool PostureCheckingSet = false;
  bool NetfilterKindSet = false;
  bool RemoteConfigSet = false;
  bool DriveSharesSet = false;
  bool RelayServerPortSet = false;
  bool RelayServerStaticEndpointsSet = false;

#define HOLLIN_MP_FLAG(f) HOLLIN_FIELD(f, json::OmitEmpty)
  HOLLIN_RECORD(MaskedPrefs, "ipn.MaskedPrefs", HOLLIN_FIELD(Prefs, json::Embed),
                HOLLIN_MP_FLAG(ControlURLSet), HOLLIN_MP_FLAG(RouteAllSet),
                HOLLIN_MP_FLAG(ExitNodeIDSet), HOLLIN_MP_FLAG(ExitNodeIPSet),
                HOLLIN_MP_FLAG(AutoExitNodeSet), HOLLIN_MP_FLAG(InternalExitNodePriorSet),
                HOLLIN_MP_FLAG(ExitNodeAllowLANAccessSet), HOLLIN_MP_FLAG(CorpDNSSet),
                HOLLIN_MP_FLAG(RunSSHSet), HOLLIN_MP_FLAG(RunWebClientSet),
                HOLLIN_MP_FLAG(WantRunningSet), HOLLIN_MP_FLAG(LoggedOutSet),
                HOLLIN_MP_FLAG(ShieldsUpSet), HOLLIN_MP_FLAG(AdvertiseTagsSet),
                HOLLIN_MP_FLAG(HostnameSet), HOLLIN_MP_FLAG(NotepadURLsSet),
                HOLLIN_MP_FLAG(ForceDaemonSet), HOLLIN_MP_FLAG(EggSet),
                HOLLIN_MP_FLAG(AdvertiseRoutesSet), HOLLIN_MP_FLAG(AdvertiseServicesSet),
                HOLLIN_MP_FLAG(SyncSet), HOLLIN_MP_FLAG(NoSNATSet),
                HOLLIN_MP_FLAG(NoStatefulFilteringSet), HOLLIN_MP_FLAG(NetfilterModeSet),
                HOLLIN_MP_FLAG(OperatorUserSet), HOLLIN_MP_FLAG(ProfileNameSet),
                HOLLIN_FIELD(AutoUpdateSet, json::OmitZero), HOLLIN_MP_FLAG(AppConnectorSet),
                HOLLIN_MP_FLAG(PostureCheckingSet), HOLLIN_MP_FLAG(NetfilterKindSet),
                HOLLIN_MP_FLAG(RemoteConfigSet), HOLLIN_MP_FLAG(DriveSharesSet),
                HOLLIN_MP_FLAG(RelayServerPortSet),
                HOLLIN_MP_FLAG(RelayServerStaticEndpointsSet))
#undef HOLLIN_MP_FLAG

  // The deep copy of the embedded preferences.
  ipn::Prefs Clone() const { return Prefs; }
  // Whether the edit sets an internal field (InternalExitNodePrior).
  bool SetsInternal() const { return InternalExitNodePriorSet; }
  // "MaskedPrefs{Field=value ...}" for the set flags, in flag order.
  std::string Pretty() const;
};

// Copies each flagged field from the edit; Persist is never edited.
void ApplyEdits(Prefs& p, const MaskedPrefs& m);

// The expression after "auto:", and true; empty and false otherwise.
std::pair<ExitNodeExpression, bool> ParseAutoExitNodeString(std::string_view s);
// The default coordination server's URL or its legacy name.
bool IsLoginServerSynonym(std::string_view url);
// The built-in default coordination-server URL (a build setting; empty by default).
std::string_view DefaultControlURL();

}  // namespace hollin::ipn
