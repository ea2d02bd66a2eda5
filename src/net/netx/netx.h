// A staggered parallel connect over several addresses of one host.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"

namespace hollin::netx {

using DialFunc = std::function<Result<net::ConnPtr>(const Context&, std::string_view network, std::string_view address)>;

// Tries the addresses IPv6 and IPv4 interleaved (IPv6 first), one more every delay or at once
// after a failure. The first connection wins and later ones are closed; when all fail, the first
// error. addrs must not be empty. Returns only once every attempt it started has ended.
Result<net::ConnPtr> RaceDial(const Context& ctx, const std::vector<netip::AddrPort>& addrs, DialFunc dial,
                              Duration delay, Clock* clock = nullptr);

}  // namespace hollin::netx
