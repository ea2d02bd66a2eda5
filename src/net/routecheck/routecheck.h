// Whether this node checks peers' reachability itself by route probes.
#pragma once

#include "vellcfg/node.h"

namespace hollin::routecheck {

// The self node may be invalid (no network map yet).
bool IsEnabled(const vellcfg::NodeView& self);

}  // namespace hollin::routecheck
