// Stand-ins for features that come later: certificate refresh.
#include "base/http/server.h"
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {


std::shared_ptr<const ipn::ServeConfig> LocalBackend::certServeConfigLocked() {
  return serveConfig.Valid() ? serveConfig.Ptr() : nullptr;
}

}  // namespace hollin::ipnlocal
