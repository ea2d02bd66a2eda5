// The serving files' reach into the backend's private state.
#pragma once

#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/serve.h"

namespace hollin::ipnlocal {

struct serveAccess {
  using Counter = std::shared_ptr<metrics::MultiLabelMap<serviceLabel>>;
  static std::pair<Counter, Counter> counters(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return {b.metrics.serveBytesInbound, b.metrics.serveBytesOutbound};
  }
  static const std::string& socketPath(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.sys_->SocketPath;
  }
  static ipn::ServeConfigView config(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.serveConfig;
  }
  static std::shared_ptr<serveProxyMap> proxies(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.serveProxyHandlers;
  }
  // The web server configuration of host (or of the VIP service svc) and port.
  static std::pair<ipn::WebServerConfigView, bool> webServerConfig(LocalBackend& base,
                                                                   std::string_view host,
                                                                   const std::string& svc,
                                                                   uint16_t port);
  // The handler of every serve web server.
  static http::HandlerPtr webHandler(LocalBackend& base);
  static bool interfaceHasIP(LocalBackend& base, netip::Addr ip) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.interfaceState && b.interfaceState->HasIP(ip);
  }
  static std::shared_ptr<webClientState> webClient(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.webClient;
  }
};

}  // namespace hollin::ipnlocal
