// Switches the coordination server sets through the self node's capabilities. Until the control
// client fills them, every knob reads false; an absent Knobs reads the same.
#pragma once

#include <atomic>

namespace hollin::controlknobs {

struct Knobs {
  std::atomic<bool> ForceRegisterQuillDNSIPv4Only{false};
  std::atomic<bool> ScopeQuad100OnMacOS{false};
  std::atomic<bool> DisableSplitDNSWhenNoCustomResolvers{false};
  std::atomic<bool> DisableDNSForwarderTCPRetries{false};
};

// k's knob, false for an absent k.
inline bool Get(const Knobs* k, const std::atomic<bool> Knobs::*knob) {
  return k != nullptr && (k->*knob).load(std::memory_order_relaxed);
}

}  // namespace hollin::controlknobs
