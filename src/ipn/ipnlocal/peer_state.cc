// Peer session state and intercepted ports. Stand-in: states are dropped; no port is intercepted.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

void LocalBackend::onPeerWireGuardState(const key::NodePublic&, wgengine::PeerWireGuardState) {}

void LocalBackend::setTCPPortsIntercepted(const std::vector<uint16_t>&) {
  shouldInterceptTCPPortAtomic.Store(
      std::make_shared<const std::function<bool(uint16_t)>>([](uint16_t) { return false; }));
}

}  // namespace hollin::ipnlocal
