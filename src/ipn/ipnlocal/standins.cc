// Stand-ins for features that come later: certificate refresh and no device web interface.
#include "base/http/server.h"
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {


std::shared_ptr<const ipn::ServeConfig> LocalBackend::certServeConfigLocked() {
  return serveConfig.Valid() ? serveConfig.Ptr() : nullptr;
}
void LocalBackend::updateWebClientListenersLocked() {}
void LocalBackend::webClientShutdown() {}

}  // namespace hollin::ipnlocal
