/*
 * Decides from a debug knob and two node capabilities whether the check is on, and registers its
 * knobs and counters at load.
 */
#include "net/routecheck/routecheck.h"

#include "envknob/envknob.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::routecheck {

namespace {

const envknob::OptBoolKnob& ForceKnob() {
  static const envknob::OptBoolKnob k =
      envknob::RegisterOptBool("CV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK");
  return k;
}

// Registered when the package loads; nothing in this node moves the counters.
[[maybe_unused]] const bool registered = [] {
  ForceKnob().Register();
  envknob::RegisterBool("CV_DEBUG_ROUTECHECK").Register();
  for (const char* name : {"routecheck_ping", "routecheck_ping_error", "routecheck_ping_reachable",
                           "routecheck_ping_timeout", "routecheck_probe", "routecheck_report",
                           "routecheck_needs_refresh", "routecheck_refresh"}) {
    clientmetric::NewCounter(name);
  }
  return true;
}();

}  // namespace

bool IsEnabled(const vellcfg::NodeView& self) {
  // A knob that is set wins either way, false included, and applies even to an invalid self node.
  if (auto [v, ok] = ForceKnob()().Get(); ok) return v;
  // Valid comes first so that HasCap is not called on an invalid view.
  return self.Valid() && self.HasCap("client-side-reachability") &&
         self.HasCap("client-side-reachability-routecheck");
}

}  // namespace hollin::routecheck
