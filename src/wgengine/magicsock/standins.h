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
#include "vellcfg/derp.h"

namespace hollin::portmappertype {

// A new port mapping, published on the bus by the port mapper.
struct Mapping {
  netip::AddrPort External;
  std::string Type;
  Time GoodUntil;
  HOLLIN_RECORD(Mapping, "portmappertype.Mapping", HOLLIN_FIELD(External), HOLLIN_FIELD(Type),
                HOLLIN_FIELD(GoodUntil))
};

// The port-mapping client.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::pair<netip::AddrPort, bool> GetCachedMappingOrStartCreatingOne() = 0;
  virtual bool HaveMapping() = 0;
  virtual void SetLocalPort(uint16_t port) = 0;
  virtual void NoteNetworkDown() = 0;
  virtual Error Close() = 0;
};

}  // namespace hollin::portmappertype

namespace hollin::router {

// Published after a system UDP socket is bound.
struct PortUpdate {
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;  // "udp4" or "udp6"
  HOLLIN_RECORD(PortUpdate, "router.PortUpdate", HOLLIN_FIELD(UDPPort),
                HOLLIN_FIELD(EndpointNetwork))
};

}  // namespace hollin::router
