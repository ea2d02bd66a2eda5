// Certificates for the node's own DNS names: the pair every caller receives and the hooks through
// which the backend reaches the certificate feature ("acme"), filled when the program loads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/http/server.h"
#include "base/result.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "feature/feature.h"
#include "ipn/backend.h"
#include "ipn/serve.h"

namespace hollin::ipnlocal {

class LocalBackend;

struct TLSCertKeyPair {
  std::string CertPEM;  // the chain, leaf first
  std::string KeyPEM;
  bool Cached = false;  // read from the store, not issued by this call
};

// A substitute certificate source (tests only).
using CertSourceForTest = std::function<Result<TLSCertKeyPair>(std::string_view domain)>;

inline constinit feature::Hook<Result<TLSCertKeyPair>(LocalBackend&, const Context&,
                                                      std::string_view domain, Duration minValidity)>
    HookGetCertPEM;
inline constinit feature::Hook<std::pair<tls::KeyPairPtr, bool>(LocalBackend&,
                                                                const tls::ClientHelloInfo&)>
    HookGetACMETLSALPNCert;
inline constinit feature::Hook<std::pair<std::string, bool>(LocalBackend&,
                                                            const tls::ClientHelloInfo&)>
    HookGetACMETLSALPNProto;
inline constinit feature::Hook<void(LocalBackend&, ipn::State,
                                    std::shared_ptr<const ipn::ServeConfig>)>
    HookUpdateCertRefreshLoop;
inline constinit feature::Hook<void(LocalBackend&)> HookShutdownCertRefreshLoop;
inline constinit feature::Hook<void(LocalBackend&, CertSourceForTest)> HookConfigureCertsForTest;
inline constinit feature::Hook<void(LocalBackend&, http::ResponseWriter&, http::Request&)>
    HookHandleC2NTLSCertStatus;

// Registers "GET /tls-cert-status" among the control-to-node routes of later modules.
void registerCertC2NRoutes();

}  // namespace hollin::ipnlocal
