// Switches the coordination server sets for this node through its self node's capabilities. One
// record per node, read lock-free by every component at the moment it needs a switch.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "syncs/atomic_value.h"
#include "types/opt/opt.h"
#include "vellcfg/caps.h"

namespace hollin::controlknobs {

struct Knobs {
  std::atomic<bool> DisableUPnP{false};
  std::atomic<bool> RandomizeClientPort{false};
  syncs::AtomicValue<opt::Bool> OneCGNAT;
  std::atomic<bool> ForceBackgroundSTUN{false};
  std::atomic<bool> DisableDeltaUpdates{false};
  std::atomic<bool> PeerMTUEnable{false};
  std::atomic<bool> DisableDNSForwarderTCPRetries{false};
  std::atomic<bool> SilentDisco{false};
  std::atomic<bool> LinuxForceIPTables{false};
  std::atomic<bool> LinuxForceNfTables{false};
  std::atomic<bool> ProbeUDPLifetime{false};
  std::atomic<bool> AppCStoreRoutes{false};
  std::atomic<bool> UserDialUseRoutes{false};
  std::atomic<bool> DisableSplitDNSWhenNoCustomResolvers{false};
  std::atomic<bool> DisableLocalDNSOverrideViaNRPT{false};
  std::atomic<bool> DisableCaptivePortalDetection{false};
  std::atomic<bool> DisableSkipStatusQueue{false};
  std::atomic<bool> DisableHostsFileUpdates{false};
  std::atomic<bool> ForceRegisterQuillDNSIPv4Only{false};
  std::atomic<bool> EmitRuntimeMetrics{false};
  std::atomic<bool> DisableUDPGRO{false};
  std::atomic<bool> DisableUDPGSO{false};
  std::atomic<bool> DisableTUNUDPGRO{false};
  std::atomic<bool> DisableTUNTCPGRO{false};
  std::atomic<bool> NeverGSOEqualTail{false};
  std::atomic<bool> CacheNetworkMaps{false};
  std::atomic<bool> ScopeQuad100OnMacOS{false};

  // Every knob from the self node's capability map: a boolean is on exactly when its attribute
  // is a key (values are not looked at). Each knob is stored on its own, so a reader during an
  // update may see a mix of old and new.
  void UpdateFromNodeAttributes(const vellcfg::NodeCapMap& capMap);

  // Field name to value; OneCGNAT is null while unset.
  std::map<std::string, std::optional<bool>> AsDebugJSON() const;
};

// Nothing on a missing record.
void UpdateFromNodeAttributes(Knobs* k, const vellcfg::NodeCapMap& capMap);
// None (JSON null) for a missing record.
std::optional<std::map<std::string, std::optional<bool>>> AsDebugJSON(const Knobs* k);

// The 26 boolean knobs in record order, with the attribute that sets each (OneCGNAT, the one
// optional knob, sits between the second and the third).
struct BoolKnob {
  const char* field;
  const char* attr;
  std::atomic<bool> Knobs::*member;
};
const std::array<BoolKnob, 26>& BoolKnobs();

// k's knob, false for an absent k.
inline bool Get(const Knobs* k, const std::atomic<bool> Knobs::*knob) {
  return k != nullptr && (k->*knob).load(std::memory_order_relaxed);
}

}  // namespace hollin::controlknobs
