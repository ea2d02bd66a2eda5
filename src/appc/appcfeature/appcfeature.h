// The "appconnectors" feature: the backend makes its app connector with the connector package,
// which the backend cannot depend on directly.
#pragma once

#include <memory>

#include "ipn/ipnlocal/appc_routes.h"

namespace hollin::appcfeature {

// A connector for the backend: routes go out as bus events only.
std::shared_ptr<ipnlocal::AppConnector> NewConnector(ipnlocal::AppConnectorConfig c);

// Registers the feature and installs the backend's maker. Called once at load.
void Init();

}  // namespace hollin::appcfeature
