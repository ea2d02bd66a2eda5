#include "net/netutil/netutil.h"

#include "base/net/sock.h"

namespace hollin::netutil {

std::shared_ptr<http::Transport> NewDefaultTransport() {
  auto tr = std::make_shared<http::Transport>();
  tr->Proxy = http::ProxyFromEnvironment();
  tr->DialContext = [](const Context& ctx, std::string_view network, std::string_view addr) {
    net::Dialer d;
    d.Timeout = std::chrono::seconds(30);
    d.KeepAlive = std::chrono::seconds(30);
    return d.DialContext(ctx, network, addr);
  };
  tr->ForceAttemptHTTP2 = true;
  tr->MaxIdleConns = 100;
  tr->IdleConnTimeout = std::chrono::seconds(90);
  tr->TLSHandshakeTimeout = std::chrono::seconds(10);
  return tr;
}

}  // namespace hollin::netutil
