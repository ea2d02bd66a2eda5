// The node configuration file's record (format "alpha0") and its conversion into a masked edit of
// the preferences. Nearly every field is optional, so a file changes only what it names; the
// loader (ipn/conffile) decodes strictly, so a key the record lacks is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "types/opt/opt.h"

namespace hollin::ipn {

struct ConfigVAlpha {
  std::string Version;  // the loader requires "alpha0"
  opt::Bool Locked;
  std::optional<std::string> ServerURL;
  std::optional<std::string> AuthKey;
  opt::Bool Enabled;  // WantRunning, false only for "false"
  std::optional<std::string> OperatorUser;
  std::optional<std::string> Hostname;
  opt::Bool AcceptDNS;     // "unset" (a null in the file) counts as set
  opt::Bool AcceptRoutes;
  std::optional<std::string> ExitNode;  // an IP address, else a stable node ID
  opt::Bool AllowLANWhileUsingExitNode;
  std::optional<std::vector<netip::Prefix>> AdvertiseRoutes;  // each in canonical form
  opt::Bool AdvertiseExitNode;
  opt::Bool DisableSNAT;
  std::optional<std::vector<std::string>> AdvertiseServices;
  std::optional<AppConnectorPrefs> AppConnector;
  std::optional<std::string> NetfilterMode;
  opt::Bool NoStatefulFiltering;
  opt::Bool PostureChecking;
  opt::Bool RunSSHServer;
  opt::Bool RunWebClient;
  opt::Bool ShieldsUp;
  opt::Bool RemoteConfig;
  std::optional<AutoUpdatePrefs> AutoUpdate;
  std::optional<ServeConfig> ServeConfigTemp;  // not part of the preferences
  std::vector<netip::AddrPort> StaticEndpoints;  // extra endpoints for the peer layer
  std::optional<uint16_t> RelayServerPort;
  std::optional<std::vector<netip::AddrPort>> RelayServerStaticEndpoints;

  HOLLIN_RECORD(ConfigVAlpha, "ipn.ConfigVAlpha", HOLLIN_FIELD(Version),
                HOLLIN_FIELD(Locked, json::OmitEmpty), HOLLIN_FIELD(ServerURL, json::OmitEmpty),
                HOLLIN_FIELD(AuthKey, json::OmitEmpty), HOLLIN_FIELD(Enabled, json::OmitEmpty),
                HOLLIN_FIELD(OperatorUser, json::OmitEmpty),
                HOLLIN_FIELD(Hostname, json::OmitEmpty),
                HOLLIN_FIELD(AcceptDNS, json::Key("acceptDNS"), json::OmitEmpty),
                HOLLIN_FIELD(AcceptRoutes, json::Key("acceptRoutes"), json::OmitEmpty),
                HOLLIN_FIELD(ExitNode, json::Key("exitNode"), json::OmitEmpty),
                HOLLIN_FIELD(AllowLANWhileUsingExitNode, json::Key("allowLANWhileUsingExitNode"),
                             json::OmitEmpty),
                HOLLIN_FIELD(AdvertiseRoutes, json::OmitEmpty),
                HOLLIN_FIELD(AdvertiseExitNode, json::OmitZero),
                HOLLIN_FIELD(DisableSNAT, json::OmitZero),
                HOLLIN_FIELD(AdvertiseServices, json::OmitEmpty),
                HOLLIN_FIELD(AppConnector, json::OmitEmpty),
                HOLLIN_FIELD(NetfilterMode, json::OmitEmpty),
                HOLLIN_FIELD(NoStatefulFiltering, json::OmitEmpty),
                HOLLIN_FIELD(PostureChecking, json::OmitEmpty),
                HOLLIN_FIELD(RunSSHServer, json::OmitEmpty),
                HOLLIN_FIELD(RunWebClient, json::OmitEmpty),
                HOLLIN_FIELD(ShieldsUp, json::OmitEmpty),
                HOLLIN_FIELD(RemoteConfig, json::OmitZero),
                HOLLIN_FIELD(AutoUpdate, json::OmitEmpty),
                HOLLIN_FIELD(ServeConfigTemp, json::OmitEmpty),
                HOLLIN_FIELD(StaticEndpoints, json::OmitEmpty),
                HOLLIN_FIELD(RelayServerPort, json::OmitZero),
                HOLLIN_FIELD(RelayServerStaticEndpoints, json::OmitEmpty))

  // The masked edit the file asks for. It always sets WantRunning, AdvertiseServices,
  // RelayServerPort and RelayServerStaticEndpoints, so applying it overwrites those four. On error
  // (non-canonical routes, all of them named; an unknown netfilter mode) there is no edit.
  Result<MaskedPrefs> ToPrefs() const;
};

// An absent record gives the empty edit.
Result<MaskedPrefs> ToPrefs(const ConfigVAlpha* c);

}  // namespace hollin::ipn
