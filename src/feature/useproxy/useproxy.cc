#include "feature/useproxy/useproxy.h"

#include "base/http/request.h"
#include "feature/feature.h"
#include "net/cvhttpproxy/cvhttpproxy.h"
#include "net/netmon/netmon.h"

namespace hollin::useproxy {

void Init() {
  feature::Registration r = feature::Register("useproxy");
  if (!r) return;
  r.Set(feature::HookProxyFromEnvironment, cvhttpproxy::ProxyFromEnvironment);
  r.Set(feature::HookProxyInvalidateCache, cvhttpproxy::InvalidateCache);
  r.Set(feature::HookProxyGetAuthHeader, cvhttpproxy::GetAuthHeader);
  r.Set(feature::HookProxySetSelfProxy, cvhttpproxy::SetSelfProxy);
  r.Set(feature::HookProxySetTransportGetProxyConnectHeader, cvhttpproxy::SetTransportGetProxyConnectHeader);
  netmon::GetHooks().ProxyFromEnvironment = [](std::string_view url) -> Result<std::string> {
    auto req = http::NewRequest(Background(), "GET", url);
    if (!req) return req.err();
    auto p = cvhttpproxy::ProxyFromEnvironment(**req);
    if (!p) return p.err();
    return *p ? (*p)->String() : std::string();
  };
}

}  // namespace hollin::useproxy
