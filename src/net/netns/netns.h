// The node's own sockets carry a policy that keeps them off the node's tunnel routes: a fixed
// routing mark that the node's rules exempt, or else a bind to the default-route device.
// Loopback destinations are left alone; failures are forgiven when not running as root.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/net/conn.h"
#include "base/net/sock.h"
#include "base/netip/netip.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::netns {

inline constexpr uint32_t kBypassMark = 0x80000;

// A dialer with the socket policy.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                           std::string_view address) const = 0;
  Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) const {
    return DialContext(Background(), network, address);
  }
  // True when a SOCKS proxy carries the dials.
  virtual bool IsSOCKS() const { return false; }
};
using DialerPtr = std::shared_ptr<const Dialer>;

// An OS dialer with 30 s keep-alive and the policy. Aborts without a monitor.
DialerPtr NewDialer(Logf logf, netmon::Monitor* netMon);
// The policy on a given OS dialer; the SOCKS wrap hook may replace it.
DialerPtr FromDialer(Logf logf, netmon::Monitor* netMon, net::Dialer d);
bool IsSOCKSDialer(const Dialer& d);
// A listen configuration with the policy.
net::ListenConfig Listener(Logf logf, netmon::Monitor* netMon);

bool UseSocketMark();
// Binds every socket of lc to the interface.
Error SetListenConfigInterfaceName(net::ListenConfig* lc, std::string ifName);
void SetBindToInterfaceByRoute(Logf logf, bool v);
void SetDisableBindConnToInterface(Logf logf, bool v);

// The socket control function of the policy.
Error ControlC(std::string_view network, std::string_view address, int fd);

// Replaceable for tests: the real user id and the default-route interface.
struct OSInputs {
  std::function<unsigned()> Getuid;
  std::function<std::string()> DefaultRouteInterface;
};
OSInputs& GetOSInputs();

// Wraps the policy's OS dialer in a SOCKS dialer; WrapSocks unless replaced.
using SocksWrap = std::function<DialerPtr(DialerPtr)>;
void SetSocksWrap(SocksWrap w);
// The SOCKS5 proxy ALL_PROXY (or all_proxy) names, "socks5://[user:pass@]host[:port]" (or
// socks5h), over forward; hosts NO_PROXY lists go straight to forward. forward itself when no
// SOCKS proxy is named.
DialerPtr WrapSocks(DialerPtr forward);

// A NO_PROXY list: host names, ".zone" or "*.zone" (the zone and every name under it), IP
// addresses and CIDR prefixes, comma-separated.
class NoProxy {
 public:
  explicit NoProxy(std::string_view list);
  bool Matches(std::string_view host) const;

 private:
  std::vector<netip::Prefix> prefixes_;
  std::vector<netip::Addr> ips_;
  std::vector<std::string> zones_, hosts_;
};

// Turns the whole policy off (nothing in this system does).
void SetEnabled(bool on);

}  // namespace hollin::netns
