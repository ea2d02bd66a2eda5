// Installs the serving hooks and routes when the program loads.
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/tcp_dispatch.h"

namespace hollin::ipnlocal {

void registerVIPServicesRoute();
void registerIngressRoute();

std::shared_ptr<serveProxyMap> newServeProxyMap() { return std::make_shared<serveProxyMap>(); }
std::shared_ptr<webClientState> newWebClientState() { return std::make_shared<webClientState>(); }

void serveInit() {
  static Once once;
  once.Do([] {
    SetVIPServiceTCPHook([](LocalBackend& b, netip::AddrPort dst, netip::AddrPort src) {
      return b.tcpHandlerForVIPService(dst, src);
    });
    SetServeTCPHook([](LocalBackend& b, uint16_t dport, netip::AddrPort src) {
      return b.tcpHandlerForServe(dport, src, nullptr);
    });
    registerVIPServicesRoute();
    registerIngressRoute();
  });
}

}  // namespace hollin::ipnlocal
