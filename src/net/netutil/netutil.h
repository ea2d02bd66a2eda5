// Network helpers. The log pipeline starts this package with the default transport; the network
// environment adds the rest.
#pragma once

#include <memory>

#include "base/http/client.h"

namespace hollin::netutil {

// A new HTTP transport with the process's default settings: the proxy from the environment, a
// 30 s dial limit with 30 s keep-alive, HTTP/2 attempted, at most 100 idle connections kept 90 s,
// a 10 s TLS handshake limit. Callers change what they need before the first request.
std::shared_ptr<http::Transport> NewDefaultTransport();

}  // namespace hollin::netutil
