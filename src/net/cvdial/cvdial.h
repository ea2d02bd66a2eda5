// The node's one dialer. System dials leave through the device's own network under the socket
// policy and are tracked, so a network change that breaks them closes them; user dials resolve
// the target and go into the user-space stack, through the peer dialer, or out through the device;
// peer-API dials reach other nodes by address only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/net/conn.h"
#include "base/net/sock.h"
#include "base/netip/netip.h"
#include "base/netip/prefix_table.h"
#include "base/sync.h"
#include "net/dnscache/message_cache.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "util/eventbus/eventbus.h"

namespace hollin::cvdial {

using DialFunc = std::function<Result<net::ConnPtr>(const Context&, std::string_view network, std::string_view address)>;
using StackDialFunc = std::function<Result<net::ConnPtr>(const Context&, netip::AddrPort)>;

// The user-space stack's hooks, filled by the embedded-node server once the stack exists.
struct StackHooks {
  std::function<bool(netip::Addr)> UseNetstackForIP;
  StackDialFunc NetstackDialTCP;
  StackDialFunc NetstackDialUDP;
};

// Resolves a peer name (lower case, no trailing dot): the address and whether one was found.
using ResolveFunc = std::function<std::pair<netip::Addr, bool>(std::string_view host, std::string_view network)>;

struct Plan {
  netip::AddrPort Addr;
  bool ViaNode = false;
};

// Whether ip, unmapped, is one of the node's service addresses (DNS, web interface and the like
// on 100.100.100.100 and fd7a:115c:a1e0::53).
bool IsServiceIP(netip::Addr ip);

// A user dial refused because it would reach the node itself on behalf of an outside party (see
// RefuseNodeTargets). Compared with Is.
const Error& ErrNodeTarget();

// Marks ctx for dials made for outside parties (the host's proxy): a user dial under it whose
// target is or resolves to a service address, or to an address alsoRefuse accepts (the node's
// own), fails with ErrNodeTarget() instead of reaching the node.
Context RefuseNodeTargets(const Context& ctx, std::function<bool(netip::Addr)> alsoRefuse = nullptr);
// Whether ctx carries that mark.
bool RefusesNodeTargets(const Context& ctx);

// Replaceable in tests: the OS dial of every connection that leaves on the device's network.
struct OSDialSeam {
  DialFunc Dial;
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer();
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  ::hollin::Logf Logf;
  Clock* clock = nullptr;  // DefaultClock() when null

  void SetStackHooks(StackHooks h) { hooks_.Store(std::make_shared<const StackHooks>(std::move(h))); }
  // Null until the stack sets its hooks.
  std::shared_ptr<const StackHooks> GetStackHooks() const { return hooks_.Load(); }
  void SetTUNName(std::string name);
  void SetNetMon(netmon::Monitor* m);
  netmon::Monitor* NetMon();
  void SetBus(const eventbus::Bus& bus);
  void SetRoutes(const std::vector<netip::Prefix>& nodeRoutes, const std::vector<netip::Prefix>& localRoutes);
  void SetExitDNSDoH(std::string baseURL);
  void SetResolveQuillDNS(ResolveFunc f);

  Result<net::ConnPtr> SystemDial(const Context& ctx, std::string_view network, std::string_view address);
  Result<net::ConnPtr> UserDial(const Context& ctx, std::string_view network, std::string_view address);
  Result<Plan> UserDialPlan(const Context& ctx, std::string_view network, std::string_view address);
  std::shared_ptr<http::Client> PeerAPIHTTPClient();
  std::shared_ptr<http::Transport> PeerAPITransport();
  Error Close();
  void ProbeLocks();

  // Bound forms for components that take a plain dial function.
  DialFunc SystemDialFunc() {
    return [this](const Context& c, std::string_view n, std::string_view a) { return SystemDial(c, n, a); };
  }
  DialFunc UserDialFunc() {
    return [this](const Context& c, std::string_view n, std::string_view a) { return UserDial(c, n, a); };
  }

  // Name resolution of user dials (exposed for tests).
  Result<std::vector<netip::AddrPort>> userDialResolveAll(const Context& ctx, std::string_view network,
                                                          std::string_view address);
  Result<net::ConnPtr> dialPeerAPI(const Context& ctx, std::string_view network, std::string_view address);
  void linkChanged(const netmon::ChangeDelta& d);
  size_t numTrackedForTest();
  static OSDialSeam& Seam();

  // Forgets a tracked system connection and closes it on a task of its own.
  void closeSysConn(int64_t id);

 private:
  Result<netip::AddrPort> resolveAddr(std::string_view network, std::string_view address);
  Result<net::ConnPtr> dialOneUser(const Context& ctx, std::string_view network, netip::AddrPort ap);
  Result<net::ConnPtr> osDial(const Context& ctx, std::string_view network, std::string_view address,
                              const net::Dialer& d);
  Result<net::ConnPtr> peerDial(const Context& ctx, std::string_view network, std::string_view address);
  Result<net::ConnPtr> serviceDial(const Context& ctx, std::string_view network, netip::AddrPort ap);
  void closeBusMonitor();

  AtomicCell<StackHooks> hooks_;
  AtomicCell<netip::PrefixTable<uint8_t>> routes_;  // 1: through the node
  AtomicCell<ResolveFunc> resolveQuillDNS_;
  Once peerClientOnce_;
  std::shared_ptr<http::Client> peerClient_;
  std::shared_ptr<http::Transport> peerTransport_;
  Once netnsOnce_;
  netns::DialerPtr netnsDialer_;

  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  std::string tunName_ HOLLIN_GUARDED_BY(mu_);
  netmon::Monitor* netMon_ HOLLIN_GUARDED_BY(mu_) = nullptr;
  std::function<void()> netMonUnregister_ HOLLIN_GUARDED_BY(mu_);
  std::string exitDNSDoHBase_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<dnscache::MessageCache> dnsCache_ HOLLIN_GUARDED_BY(mu_);
  int64_t nextSysConnID_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::map<int64_t, net::ConnPtr> activeSysConns_ HOLLIN_GUARDED_BY(mu_);
  eventbus::Bus bus_ HOLLIN_GUARDED_BY(mu_);
  eventbus::Client eventClient_ HOLLIN_GUARDED_BY(mu_);
  eventbus::Monitor eventBusSubs_ HOLLIN_GUARDED_BY(mu_);
  WaitGroup closers_;
};

// The DNS-over-HTTPS exchange the stub resolver talks through: each query written becomes one
// POST to baseURL, answered from cache when it can be.
net::ConnPtr NewDoHConn(const Context& ctx, std::string baseURL, std::shared_ptr<http::Client> client,
                        std::shared_ptr<dnscache::MessageCache> cache);

}  // namespace hollin::cvdial
