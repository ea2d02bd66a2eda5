// Hooks the serving feature fills at start-up; the inbound dispatch asks them in its order.
#pragma once

#include <functional>

#include "base/netip/netip.h"
#include "ipn/ipnlocal/local_impl.h"
#include "base/sync.h"

namespace hollin::ipnlocal {

// (backend, destination, source) → a handler for a VIP service's address, or none.
using VIPServiceTCPHook =
    std::function<TCPConnHandler(LocalBackend&, netip::AddrPort dst, netip::AddrPort src)>;
// (backend, destination port, source) → a handler for a served port, or none.
using ServeTCPHook = std::function<TCPConnHandler(LocalBackend&, uint16_t dstPort, netip::AddrPort src)>;

void SetVIPServiceTCPHook(VIPServiceTCPHook h);
void SetServeTCPHook(ServeTCPHook h);

// The keep-alive idle time of SSH streams.
inline constexpr Duration kSSHKeepAliveIdle = std::chrono::hours(72);

}  // namespace hollin::ipnlocal
