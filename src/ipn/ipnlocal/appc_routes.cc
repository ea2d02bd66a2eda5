// Advertised routes and the app connector. Stand-in: routes are neither advertised nor stored.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

Error LocalBackend::AdvertiseRoute(const std::vector<netip::Prefix>&) { return {}; }
Error LocalBackend::UnadvertiseRoute(const std::vector<netip::Prefix>&) { return {}; }
Error LocalBackend::storeRouteInfo(const appctype::RouteInfo&) { return {}; }
Result<appctype::RouteInfo> LocalBackend::ReadRouteInfo() { return ipn::ErrStateNotExist(); }

}  // namespace hollin::ipnlocal
