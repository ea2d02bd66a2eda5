// The backend's side of certificates: every operation goes through a hook the "acme" feature
// fills; without it the operations fail or answer "nothing".
#include "ipn/ipnlocal/cert.h"

#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local_impl.h"

namespace hollin::ipnlocal {

Result<TLSCertKeyPair> localBackendImpl::GetCertPEM(const Context& ctx, std::string_view domain) {
  return GetCertPEMWithValidity(ctx, domain, Duration(0));
}

Result<TLSCertKeyPair> localBackendImpl::GetCertPEMWithValidity(const Context& ctx,
                                                            std::string_view domain,
                                                            Duration minValidity) {
  auto [f, ok] = HookGetCertPEM.GetOk();
  if (!ok) return NewError("cert support not compiled in this build");
  return f(*this, ctx, domain, minValidity);
}

std::pair<tls::KeyPairPtr, bool> localBackendImpl::getACMETLSALPNCert(
    const tls::ClientHelloInfo& hello) {
  auto [f, ok] = HookGetACMETLSALPNCert.GetOk();
  if (!ok) return {nullptr, false};
  return f(*this, hello);
}

std::pair<std::string, bool> localBackendImpl::getACMETLSALPNProto(const tls::ClientHelloInfo& hello) {
  auto [f, ok] = HookGetACMETLSALPNProto.GetOk();
  if (!ok) return {"", false};
  return f(*this, hello);
}

// What the refresh loop and the ingress check read: the current configuration, none when unset.
std::shared_ptr<const ipn::ServeConfig> localBackendImpl::certServeConfigLocked() {
  return serveConfig.Valid() ? serveConfig.Ptr() : nullptr;
}

std::shared_ptr<const ipn::ServeConfig> localBackendImpl::certServeConfig() {
  MutexLock l(mu);
  return certServeConfigLocked();
}

bool localBackendImpl::certHasIngrailForHostPort(std::string_view hostPort) {
  auto sc = certServeConfig();
  return sc && sc->HasIngrailForTarget(std::string(hostPort));
}

void localBackendImpl::updateCertRefreshLoopLocked() {
  if (shutdownCalled) return;
  auto [f, ok] = HookUpdateCertRefreshLoop.GetOk();
  if (!ok) return;
  f(*this, state, certServeConfigLocked());
}

void localBackendImpl::certShutdown() {
  if (auto [f, ok] = HookShutdownCertRefreshLoop.GetOk(); ok) f(*this);
}

void registerCertC2NRoutes() {
  RegisterC2N("GET /tls-cert-status", [](LocalBackend& b, http::ResponseWriter& w,
                                         http::Request& r) {
    auto [f, ok] = HookHandleC2NTLSCertStatus.GetOk();
    if (ok) return f(b, w, r);
    w.Header().Set("Content-Type", "application/json");
    static constexpr std::string_view kMissing = R"({"Missing":true})";
    (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(kMissing.data()), kMissing.size()));
  });
}

}  // namespace hollin::ipnlocal
