#include "ipn/ipnlocal/registrations.h"

#include <string>

#include "ipn/build_settings.h"
#include "ipn/ipnlocal/build_settings.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"

namespace hollin::ipnlocal {
namespace {

const health::Warnable* reg(std::string code, std::string title, std::string_view severity,
                            std::string text) {
  return health::Register({
      .Code = std::move(code),
      .Title = std::move(title),
      .Text = health::StaticMessage(std::move(text)),
      .Severity = std::string(severity),
  });
}

}  // namespace

const packageWarnables& warnables() {
  static const packageWarnables w{
      reg("invalid-packet-filter", "Invalid packet filter", health::SeverityHigh,
          "The coordination server sent an invalid packet filter permitting traffic to unlocked "
          "nodes; rejecting all packets for safety"),
      reg("sync-disabled", "Corvane Sync is Disabled", health::SeverityHigh,
          "Corvane control plane syncing is disabled; run `corvane set --sync` to restore"),
      reg("ssh-unavailable-selinux-enabled", "Corvane SSH and SELinux", health::SeverityLow,
          "SELinux is enabled; Corvane SSH may not work. See " + std::string(settings::SELinuxHelpURL)),
      reg("nosnat-with-advertised-exit-node", "Exit node advertising may not work correctly",
          health::SeverityMedium,
          "snat-subnet-routes is disabled while advertising as an exit node; internet traffic "
          "through this exit node may not work as expected"),
      reg("no-vellnet-lock-state-dir", "No statedir for Vellnet Lock", health::SeverityMedium,
          "Vellnet Lock state is only being stored in-memory. Set --statedir to store state on "
          "disk, which is more secure. See " +
              std::string(settings::VKAStateDirHelpURL)),
  };
  return w;
}

const packageMetrics& pkgMetrics() {
  using clientmetric::NewCounter;
  using clientmetric::NewGauge;
  static const packageMetrics m{
      NewGauge("localbackend_current_watch_ipn_bus"),
      NewCounter("localbackend_ip_forwarding_check_error"),
      NewGauge("localbackend_peer_wireguard_state_handshake"),
      NewGauge("localbackend_peer_wireguard_state_established"),
      NewGauge("localbackend_peer_wireguard_state_expired"),
      NewCounter("localbackend_netmap_delta_peer_upserted"),
      NewCounter("localbackend_netmap_delta_peer_removed"),
      NewCounter("localbackend_netmap_delta_peer_patched"),
      NewCounter("localbackend_update_packet_filter"),
      NewCounter("localbackend_update_user_profiles"),
      NewCounter("peerapi_invalid_requests"),
      NewCounter("peerapi_dns"),
      NewCounter("peerapi_ingress"),
      NewCounter("prefs_exit_node_enabled"),
      NewCounter("prefs_exit_node_enabled_suggested"),
      NewCounter("prefs_exit_node_enabled_wireguard_only"),
      NewCounter("prefs_want_running_enabled"),
      NewCounter("prefs_want_running_disabled"),
      NewCounter("profiles_new"),
      NewCounter("profiles_switch"),
      NewCounter("profiles_delete"),
      NewCounter("profiles_delete_all"),
      NewCounter("profiles_migration"),
      NewCounter("profiles_migration_error"),
      NewCounter("profiles_migration_success"),
      NewGauge("profiles_count"),
  };
  return m;
}

void Init() {
  static Once once;
  once.Do([] {
    (void)getControlDebugFlags();
    knobDebugWhois.Register();
    knobDebugPanicMachineKey.Register();
    knobAllowSelfIngress.Register();
    knobDebugProfiles.Register();
    knobServeAllowAllInterfaces.Register();
    (void)warnables();
    (void)pkgMetrics();
    (void)defaultPrefs();
    serveInit();
    registerDrivePeerAPIRoutes();
  });
}

}  // namespace hollin::ipnlocal
