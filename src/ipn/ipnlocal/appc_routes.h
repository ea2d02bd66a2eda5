// What the backend needs of an app connector, and the slot its maker is installed in. The
// connector package installs its maker at start; tests install a fake. Without a maker the
// backend runs no connector.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "types/appctype/appctype.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {

class AppConnector {
 public:
  virtual ~AppConnector() = default;
  // Queues the replacement of the control routes, then of the domains; returns at once.
  virtual void UpdateDomainsAndRoutes(std::vector<std::string> domains,
                                      std::vector<netip::Prefix> routes) = 0;
  // A copy of the learned addresses by domain.
  virtual std::map<std::string, std::vector<netip::Addr>> DomainRoutes() = 0;
  virtual Error ObserveDNSResponse(std::span<const uint8_t> res) = 0;
  virtual Error ClearRoutes() = 0;
  virtual bool ShouldStoreRoutes() = 0;
  virtual void Close() = 0;
};

struct AppConnectorConfig {
  Logf logf;
  eventbus::Bus bus;
  std::optional<appctype::RouteInfo> routeInfo;  // none: start empty
  bool storeRoutes = false;
};

using AppConnectorFactory = std::function<std::shared_ptr<AppConnector>(AppConnectorConfig)>;

// Installs the maker of app connectors (process-wide; a later call replaces it).
void SetAppConnectorFactory(AppConnectorFactory f);

// Whether prefix p may be advertised on behalf of learned DNS answers: no default, loopback,
// multicast, link-local, overlay or broadcast ranges.
bool allowedAutoRoute(const netip::Prefix& p);
// Whether a route of routes other than a default route covers p.
bool coveredRouteRangeNoDefault(const std::vector<netip::Prefix>& routes, const netip::Prefix& p);

}  // namespace hollin::ipnlocal
