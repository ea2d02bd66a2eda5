/*
 * Turns a capability map into switches through one table that ties a field name, an attribute and
 * a member pointer together. The update and the debug dump both walk that table, so a boolean knob
 * is added there and not in either loop. OneCGNAT has three states and is handled by hand in both.
 * The free functions add tolerance for a null record.
 */
#include "control/controlknobs/controlknobs.h"

#include <array>

namespace hollin::controlknobs {

// Stringizing the field keeps the debug name equal to the member's name.
#define KNOB(F, A) BoolKnob{#F, A, &Knobs::F}

const std::array<BoolKnob, 26>& BoolKnobs() {
  // The order matters, as the update addresses the first two entries by index. The size must match
  // the entries: a missing one would leave null pointers that both loops use.
  static const std::array<BoolKnob, 26> knobs{{
      KNOB(DisableUPnP, "debug-disable-upnp"),
      KNOB(RandomizeClientPort, "randomize-client-port"),
      KNOB(ForceBackgroundSTUN, "debug-always-stun"),
      KNOB(DisableDeltaUpdates, "disable-delta-updates"),
      KNOB(PeerMTUEnable, "peer-mtu-enable"),
      KNOB(DisableDNSForwarderTCPRetries, "dns-forwarder-disable-tcp-retries"),
      KNOB(SilentDisco, "silent-disco"),
      KNOB(LinuxForceIPTables, "linux-netfilter?v=iptables"),
      KNOB(LinuxForceNfTables, "linux-netfilter?v=nftables"),
      KNOB(ProbeUDPLifetime, "probe-udp-lifetime"),
      KNOB(AppCStoreRoutes, "store-appc-routes"),
      KNOB(UserDialUseRoutes, "user-dial-routes"),
      KNOB(DisableSplitDNSWhenNoCustomResolvers, "disable-split-dns-when-no-custom-resolvers"),
      KNOB(DisableLocalDNSOverrideViaNRPT, "disable-local-dns-override-via-nrpt"),
      KNOB(DisableCaptivePortalDetection, "disable-captive-portal-detection"),
      KNOB(DisableSkipStatusQueue, "disable-skip-status-queue"),
      KNOB(DisableHostsFileUpdates, "disable-hosts-file-updates"),
      KNOB(ForceRegisterQuillDNSIPv4Only, "force-register-quilldns-ipv4-only"),
      KNOB(EmitRuntimeMetrics, "emit-runtime-metrics"),
      KNOB(DisableUDPGRO, "disable-udp-gro"),
      KNOB(DisableUDPGSO, "disable-udp-gso"),
      KNOB(DisableTUNUDPGRO, "disable-tun-udp-gro"),
      KNOB(DisableTUNTCPGRO, "disable-tun-tcp-gro"),
      KNOB(NeverGSOEqualTail, "never-gso-equal-tail"),
      KNOB(CacheNetworkMaps, "cache-network-maps"),
      KNOB(ScopeQuad100OnMacOS, "scope-quad100-macos"),
  }};
  return knobs;
}

#undef KNOB

// Each update replaces everything: a knob whose attribute is gone from the map is stored as false.
void Knobs::UpdateFromNodeAttributes(const vellcfg::NodeCapMap& capMap) {
  const auto& knobs = BoolKnobs();
  auto set = [&](const BoolKnob& b) {
    (this->*b.member).store(vellcfg::Contains(capMap, b.attr), std::memory_order_release);
  };
  set(knobs[0]);
  set(knobs[1]);
  // Starts unset, so a map with neither attribute clears an earlier choice; with both present,
  // true wins.
  opt::Bool cgnat;
  if (vellcfg::Contains(capMap, "one-cgnat?v=true")) {
    cgnat.Set(true);
  } else if (vellcfg::Contains(capMap, "one-cgnat?v=false")) {
    cgnat.Set(false);
  }
  OneCGNAT.Store(cgnat);
  // Continues at 2 because entries 0 and 1 were stored before OneCGNAT, which follows record
  // order.
  for (size_t i = 2; i < knobs.size(); ++i) set(knobs[i]);
}

std::map<std::string, std::optional<bool>> Knobs::AsDebugJSON() const {
  std::map<std::string, std::optional<bool>> out;
  for (const BoolKnob& b : BoolKnobs()) out[b.field] = (this->*b.member).load();
  // The second value says whether the knob was set, so an explicit false stays distinct from null.
  auto [v, ok] = OneCGNAT.Load().Get();
  out["OneCGNAT"] = ok ? std::optional<bool>(v) : std::nullopt;
  return out;
}

void UpdateFromNodeAttributes(Knobs* k, const vellcfg::NodeCapMap& capMap) {
  if (k) k->UpdateFromNodeAttributes(capMap);
}

std::optional<std::map<std::string, std::optional<bool>>> AsDebugJSON(const Knobs* k) {
  if (!k) return std::nullopt;
  return k->AsDebugJSON();
}

}  // namespace hollin::controlknobs
