// Small network operations several subsystems share: the IP-forwarding check, the default HTTP
// transport of the node's own clients, and the parsing of advertised routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/netip/netip.h"
#include "base/result.h"

namespace hollin::netmon {
struct State;
}

namespace hollin::netutil {

// (warning, error): the node runs under a warning; an error means the check failed or IPv6
// forwarding is needed and off.
std::pair<Error, Error> CheckIPForwarding(const std::vector<netip::Prefix>& routes, const netmon::State* state);

// A transport with the node's defaults: proxy from the environment, 30 s dial timeout and
// keep-alive, HTTP/2 attempted, 100 idle connections closed after 90 s, 10 s TLS handshakes.
std::shared_ptr<http::Transport> NewDefaultTransport();

Error ValidateViaPrefix(netip::Prefix p);
// Parses "a/b,c/d" into prefixes sorted by length, then address.
Result<std::vector<netip::Prefix>> CalcAdvertiseRoutes(std::string_view advertiseRoutes, bool advertiseDefaultRoute);

// Where /proc/sys lives (tests point it at a directory of their own).
void SetProcSysRootForTest(std::string root);

}  // namespace hollin::netutil
