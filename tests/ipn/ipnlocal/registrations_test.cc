// The package's registered warnings, client metrics and knobs.
#include <gtest/gtest.h>

#include <set>

#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/registrations.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnlocal {
namespace {

// Both tests call Init and then read back what it registered: the first compares warning fields
// through warnables(), the second looks names up in the process-wide metric list. Expected strings
// are spelled out here, so changing a code, title, severity or metric name in the registrations
// means changing it here too.
TEST(Registrations, Warnables) {
  Init();
  Init();  // idempotent
  struct Row {
    const health::Warnable* w;
    std::string code, title, severity, textPrefix;
  };
  const auto& w = warnables();
  for (const Row& r : std::vector<Row>{
           {w.invalidPacketFilter, "invalid-packet-filter", "Invalid packet filter", "high",
            "The coordination server sent an invalid packet filter permitting traffic to unlocked "
            "nodes; rejecting all packets for safety"},
           {w.syncDisabled, "sync-disabled", "Corvane Sync is Disabled", "high",
            "Corvane control plane syncing is disabled; run `corvane set --sync` to restore"},
           {w.sshUnavailableSELinux, "ssh-unavailable-selinux-enabled", "Corvane SSH and SELinux", "low",
            "SELinux is enabled; Corvane SSH may not work. See "},
           {w.noSNATWithExitNode, "nosnat-with-advertised-exit-node",
            "Exit node advertising may not work correctly", "medium",
            "snat-subnet-routes is disabled while advertising as an exit node; internet traffic "
            "through this exit node may not work as expected"},
           {w.noVKAStateDir, "no-vellnet-lock-state-dir", "No statedir for Vellnet Lock", "medium",
            "Vellnet Lock state is only being stored in-memory. Set --statedir to store state on "
            "disk, which is more secure. See "},
       }) {
    SCOPED_TRACE(r.code);
    // Fatal on purpose: the lines below dereference the pointer. A null entry therefore ends the
    // whole test, and later rows go unchecked.
    ASSERT_NE(r.w, nullptr);
    EXPECT_EQ(r.w->Code, r.code);
    EXPECT_EQ(r.w->Title, r.title);
    EXPECT_EQ(r.w->Severity, r.severity);
    // rfind with position 0 can match only at the start, so it yields 0 for a matching prefix and
    // npos otherwise. Comparing just the prefix lets a text continue freely, as after the rows
    // ending in "See ".
    EXPECT_EQ(r.w->Text({}).rfind(r.textPrefix, 0), 0u) << r.w->Text({});
  }
}

TEST(Registrations, ClientMetrics) {
  // Repeated here because a test filter may run this test without the one above.
  Init();
  std::set<std::string> names;
  // The set keeps one entry per name, so the count below is 1 for present and 0 for absent;
  // metrics not listed are ignored.
  for (const auto* m : clientmetric::Metrics()) names.insert(m->Name());
  for (const char* n :
       {"localbackend_current_watch_ipn_bus", "localbackend_ip_forwarding_check_error",
        "localbackend_peer_wireguard_state_handshake", "localbackend_peer_wireguard_state_established",
        "localbackend_peer_wireguard_state_expired", "localbackend_netmap_delta_peer_upserted",
        "localbackend_netmap_delta_peer_removed", "localbackend_netmap_delta_peer_patched",
        "localbackend_update_packet_filter", "localbackend_update_user_profiles",
        "peerapi_invalid_requests", "peerapi_dns", "peerapi_ingress", "prefs_exit_node_enabled",
        "prefs_exit_node_enabled_suggested", "prefs_exit_node_enabled_wireguard_only",
        "prefs_want_running_enabled", "prefs_want_running_disabled", "profiles_new",
        "profiles_switch", "profiles_delete", "profiles_delete_all", "profiles_migration",
        "profiles_migration_error", "profiles_migration_success", "profiles_count"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
