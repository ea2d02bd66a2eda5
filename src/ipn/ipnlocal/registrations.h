// The package's registered warnings, metrics and knobs.
#pragma once

#include "envknob/envknob.h"
#include "health/health.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnlocal {

struct packageWarnables {
  const health::Warnable* invalidPacketFilter;
  const health::Warnable* syncDisabled;
  const health::Warnable* sshUnavailableSELinux;
  const health::Warnable* noSNATWithExitNode;
  const health::Warnable* noVKAStateDir;
};
// Registered on first use (and by Init).
const packageWarnables& warnables();

struct packageMetrics {
  clientmetric::Metric* currentWatchIPNBus;
  clientmetric::Metric* ipForwardingCheckError;
  clientmetric::Metric* peerWGStateHandshake;
  clientmetric::Metric* peerWGStateEstablished;
  clientmetric::Metric* peerWGStateExpired;
  clientmetric::Metric* netmapDeltaPeerUpserted;
  clientmetric::Metric* netmapDeltaPeerRemoved;
  clientmetric::Metric* netmapDeltaPeerPatched;
  clientmetric::Metric* updatePacketFilter;
  clientmetric::Metric* updateUserProfiles;
  clientmetric::Metric* peerAPIInvalidRequests;
  clientmetric::Metric* peerAPIDNS;
  clientmetric::Metric* peerAPIIngress;
  clientmetric::Metric* prefsExitNodeEnabled;
  clientmetric::Metric* prefsExitNodeEnabledSuggested;
  clientmetric::Metric* prefsExitNodeEnabledWireguardOnly;
  clientmetric::Metric* prefsWantRunningEnabled;
  clientmetric::Metric* prefsWantRunningDisabled;
  clientmetric::Metric* profilesNew;
  clientmetric::Metric* profilesSwitch;
  clientmetric::Metric* profilesDelete;
  clientmetric::Metric* profilesDeleteAll;
  clientmetric::Metric* profilesMigration;
  clientmetric::Metric* profilesMigrationError;
  clientmetric::Metric* profilesMigrationSuccess;
  clientmetric::Metric* profilesCount;
};
const packageMetrics& pkgMetrics();

inline constinit envknob::BoolKnob knobDebugWhois("CV_DEBUG_WHOIS");
inline constinit envknob::BoolKnob knobDebugPanicMachineKey("CV_DEBUG_PANIC_MACHINE_KEY");
inline constinit envknob::BoolKnob knobAllowSelfIngress("CV_ALLOW_SELF_INGRESS");
inline constinit envknob::BoolKnob knobDebugProfiles("CV_DEBUG_PROFILES");
inline constinit envknob::BoolKnob knobServeAllowAllInterfaces("CV_SERVE_ALLOW_ALL_INTERFACES");

}  // namespace hollin::ipnlocal
