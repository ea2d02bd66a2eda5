// Records and interfaces of neighbouring packages that do not exist yet. Each moves to its own
// package when that lands; until then this is their one declaration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "base/time.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "vellcfg/derp.h"

namespace hollin::router {

// Published after a system UDP socket is bound.
struct PortUpdate {
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;  // "udp4" or "udp6"
  HOLLIN_RECORD(PortUpdate, "router.PortUpdate", HOLLIN_FIELD(UDPPort),
                HOLLIN_FIELD(EndpointNetwork))
};

}  // namespace hollin::router
