// Stand-ins for features that come later: the disk cache (never loads),
// certificate refresh, and no device web interface.
#include "base/http/server.h"
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

std::pair<std::shared_ptr<const netmap::NetworkMap>, bool> LocalBackend::loadDiskCacheLocked() {
  return {nullptr, false};
}
Error LocalBackend::writeNetmapToDiskLockedWithoutPeers(const netmap::NetworkMap*) { return {}; }
void LocalBackend::discardDiskCacheLocked() {}


std::shared_ptr<const ipn::ServeConfig> LocalBackend::certServeConfigLocked() {
  return serveConfig.Valid() ? serveConfig.Ptr() : nullptr;
}
void LocalBackend::updateWebClientListenersLocked() {}
void LocalBackend::webClientShutdown() {}

}  // namespace hollin::ipnlocal
