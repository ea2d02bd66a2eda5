// The port mapper as the rest of the node sees it: the client interface, the event it publishes
// when it holds a mapping, the result of a gateway probe, and the hook through which the
// port-mapping feature supplies the constructor. Without the feature no port mapper exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "feature/feature.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/eventbus.h"

namespace hollin::portmappertype {

// Which protocols the gateway answered.
struct ProbeResult {
  bool PCP = false;
  bool PMP = false;
  bool UPnP = false;
  HOLLIN_RECORD(ProbeResult, "portmappertype.ProbeResult", HOLLIN_FIELD(PCP), HOLLIN_FIELD(PMP),
                HOLLIN_FIELD(UPnP))
  bool operator==(const ProbeResult&) const = default;
};

// Published on the bus after every successful mapping creation, a reused mapping included.
struct Mapping {
  netip::AddrPort External;
  std::string Type;  // "pmp", "pcp" or "upnp"
  Time GoodUntil;
  HOLLIN_RECORD(Mapping, "portmappertype.Mapping", HOLLIN_FIELD(External), HOLLIN_FIELD(Type),
                HOLLIN_FIELD(GoodUntil))
};

// The gateway and this host's address on its subnet.
using GatewayLookupFunc = std::function<netmon::HomeRouter()>;

class Client {
 public:
  virtual ~Client() = default;
  // Releases the mapping; always succeeds.
  virtual Error Close() = 0;
  // The held mapping's external address, starting a creation when there is none or it is due
  // for renewal.
  virtual std::pair<netip::AddrPort, bool> GetCachedMappingOrStartCreatingOne() = 0;
  virtual bool HaveMapping() = 0;
  virtual void NoteNetworkDown() = 0;
  virtual std::pair<ProbeResult, Error> Probe(const Context& ctx) = 0;
  virtual void SetGatewayLookupFunc(GatewayLookupFunc f) = 0;
  virtual void SetLocalPort(uint16_t port) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The constructor the feature installs: (log function, bus, monitor, disable-UPnP function or
// none, disable-all function).
using NewPortMapperFunc = ClientPtr(Logf logf, const eventbus::Bus& bus, netmon::Monitor* netMon,
                                    std::function<bool()> disableUPnP, std::function<bool()> onlyTCP443);
inline constinit feature::Hook<NewPortMapperFunc> PortMapperHook;

}  // namespace hollin::portmappertype
