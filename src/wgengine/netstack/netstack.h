// The glue between the user-space TCP/IP stack and the TUN wrapper: every tunnel flow that ends
// at this node ends here. Packets that pass the wrapper's inbound filter go into the stack; what
// the stack sends is routed to WireGuard, to the host, or straight back into the stack. New
// inbound flows go to the DNS service on the service addresses, to the backend's handlers, to
// the host's flow callbacks, or are refused. The node's own dials to the private network leave
// through DialContextTCPWithBind and DialContextUDPWithBind.
//
//   auto ns = netstack::Impl::Create(logf, wrapper, engine, magic, dialer, dns, proxyMap);
//   (*ns)->ProcessLocalIPs = (*ns)->ProcessSubnets = true;
//   (*ns)->GetTCPHandlerForFlow = ...;
//   (void)(*ns)->Start(backend);
//   ...
//   (*ns)->Close();
//
// One stack per process: one Impl is open at a time. Hooks, flags and callbacks are set before
// Start and not changed after. The wrapper must stop calling the hooks (the engine closes it)
// before the Impl is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "cvd/cvd.h"
#include "net/cvtun/cvtun.h"
#include "net/ipset/ipset.h"
#include "net/packet/packet.h"
#include "net/ustack/stack.h"
#include "types/netmap/netmap.h"

namespace hollin::cvdial {
class Dialer;
}
namespace hollin::dns {
class Manager;
}
namespace hollin::proxymap {
class Mapper;
}
namespace hollin::wgengine {
class Engine;
class MagicConn;
}  // namespace hollin::wgengine

namespace hollin::netstack {

// Serves one accepted inbound TCP connection; returns when done with it.
using ConnHandler = std::function<void(net::ConnPtr)>;
// Serves one accepted inbound UDP flow.
using PacketConnHandler = std::function<void(std::shared_ptr<net::PacketConn>)>;
// (client, destination) → (handler or none, claimed).
using TCPFlowFunc = std::function<std::pair<ConnHandler, bool>(netip::AddrPort, netip::AddrPort)>;
using UDPFlowFunc =
    std::function<std::pair<PacketConnHandler, bool>(netip::AddrPort, netip::AddrPort)>;
// Pings addr once from the host, within timeout; an error when no reply came.
using PingFunc = std::function<Error(netip::Addr addr, Duration timeout)>;

// What the glue asks of the local backend. Every method is called on the packet path or a
// flow's task and must not block.
class Backend {
 public:
  virtual ~Backend() = default;
  // The peer API port the node listens on at addr, if any.
  virtual std::pair<uint16_t, bool> GetPeerAPIPort(netip::Addr addr) = 0;
  virtual bool ShouldInterceptTCPPort(uint16_t port) = 0;
  virtual bool ShouldInterceptVIPServiceTCPPort(netip::AddrPort dst) = 0;
  // Whether this node handles the 4via6 address (it advertises its site's route).
  virtual bool ShouldHandleViaIP(netip::Addr addr) = 0;
  // Whether a flow to the 4via6 address may be forwarded to the IPv4 target it carries.
  virtual bool ShouldForwardToVia(netip::Addr addr) = 0;
  // A handler of the node's local services for the destination, or none.
  virtual ConnHandler TCPHandlerForDst(netip::AddrPort client, netip::AddrPort dst) = 0;
};

// Where a packet the stack sends goes.
enum class OutboundQueue : uint8_t { Invalid = 0, ToWireGuard = 1, ToHost = 2, Loopback = 3 };

inline constexpr int kMaxInFlightConnectionAttempts = 8192;
inline constexpr int kMaxInFlightConnectionAttemptsPerClient = kMaxInFlightConnectionAttempts * 2 / 3;
inline constexpr size_t kQueueLen = 512;
// The UDP loops' 64 KiB buffers kept for reuse once their flows ended (process-wide).
inline constexpr size_t kIdleUDPBuffersKept = 4;
// How many are kept now.
size_t IdleUDPBuffersForTest();

struct CreateOptions {
  Clock* clock = nullptr;  // DefaultClock() when null; the flows' idle timers run on it
  // The host ping; an unprivileged ICMP datagram socket when unset.
  PingFunc ping;
};

class Impl final : public cvd::NetstackImpl, public std::enable_shared_from_this<Impl> {
 public:
  // Refuses missing collaborators with "nil magicsock.Conn", "nil tundev", "nil logger",
  // "nil Engine", "nil proxymap.Mapper", "nil Dialer", in that order; dnsMgr may be null.
  static Result<std::shared_ptr<Impl>> Create(Logf logf, cvtun::Wrapper* tundev,
                                              wgengine::Engine* e, wgengine::MagicConn* mc,
                                              cvdial::Dialer* dialer, dns::Manager* dnsMgr,
                                              proxymap::Mapper* pm, CreateOptions opts = {});
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Host callbacks and mode flags, set before Start.
  TCPFlowFunc GetTCPHandlerForFlow;
  UDPFlowFunc GetUDPHandlerForFlow;
  bool CheckLocalTransportEndpoints = false;
  bool ProcessLocalIPs = false;
  bool ProcessSubnets = false;
  // Dialer of forwarded TCP connections; a plain system dial when unset.
  std::function<Result<net::ConnPtr>(const Context&, std::string_view, std::string_view)>
      forwardDialFunc;

  // A null backend means none. A second Start aborts with "already started".
  Error Start(std::shared_ptr<Backend> lb);
  template <class B>
    requires std::is_base_of_v<Backend, B>
  Error Start(std::shared_ptr<B> lb) {
    return Start(std::shared_ptr<Backend>(std::move(lb)));
  }
  // The registry's form: the value is a std::shared_ptr<Backend> or null.
  Error Start(std::shared_ptr<void> lb) override;
  // Closes the queues, then the stack (every flow ends), and waits for every task. Idempotent.
  void Close();

  void UpdateNetstackIPs(const netmap::NetworkMap& nm) override;
  // No network map: no own address, no VIP service.
  void UpdateNetstackIPs(std::nullptr_t);
  void UpdateIPServiceMappings(const netmap::NetworkMap& nm) override;
  void UpdateActiveVIPServices(const std::vector<std::string>& names) override;

  Result<std::shared_ptr<ustack::TcpConn>> DialContextTCPWithBind(const Context& ctx,
                                                                  netip::Addr local,
                                                                  netip::AddrPort remote);
  Result<std::shared_ptr<ustack::UdpConn>> DialContextUDPWithBind(const Context& ctx,
                                                                  netip::Addr local,
                                                                  netip::AddrPort remote);

  // ---- the decisions, exposed for tests ----
  bool shouldProcessInbound(const packet::Parsed& p);
  std::pair<netip::Addr, bool> shouldHandlePing(const packet::Parsed& p);
  // pkt is an IP packet from its header on.
  OutboundQueue outboundQueueForPacket(std::span<const uint8_t> pkt);
  // The stack's link output: sends pkt on to its queue.
  void output(std::span<const uint8_t> pkt);
  // The same for a burst, in order; a run of packets for WireGuard goes to the device in as few
  // hand-overs as it takes.
  void outputBatch(std::span<const std::span<const uint8_t>> pkts);
  void route(std::span<const uint8_t> pkt, OutboundQueue q);
  void injectToWireGuardRun(std::span<const std::span<const uint8_t>> run);
  bool isLocalIP(netip::Addr a) const { return (*isLocalIP_.Read())(a); }
  bool isVIPServiceIP(netip::Addr a) const { return (*isVIPServiceIP_.Read())(a); }
  std::optional<uint16_t> loopbackPort() const { return loopbackPort_; }
  ustack::Stack& stack() { return *stack_; }
  // Clients with TCP attempts in flight.
  size_t inFlightClientsForTest();
  // TCP attempts refused by the per-client limit.
  int64_t forwardInFlightPerClientDropped() const { return perClientDropped_.load(); }
  // Packet buffers handed out and not returned.
  int64_t outstandingPacketBuffers() const { return pool_->Outstanding(); }

 private:
  struct Queue {
    Chan<cvtun::PacketBuffer> c{kQueueLen};
    Context ctx;
    CancelFunc cancel;
    Error Write(cvtun::PacketBuffer pb);
    size_t Drain();
  };
  class Batch;

  Impl(Logf logf, cvtun::Wrapper* tundev, wgengine::Engine* e, wgengine::MagicConn* mc,
       cvdial::Dialer* dialer, dns::Manager* dnsMgr, proxymap::Mapper* pm, CreateOptions opts);

  bool shouldSendToHost(netip::Addr src, netip::Addr dst, bool v6);
  std::pair<filter::Response, cvtun::InboundBatch*> injectInbound(packet::Parsed& p,
                                                                   cvtun::InboundBatch* b);
  std::pair<filter::Response, cvtun::InboundBatch*> handleLocalPackets(packet::Parsed& p,
                                                                       cvtun::InboundBatch* b);
  // Hands p to the stack as part of the wrapper's batch b (made when null).
  cvtun::InboundBatch* deliver(packet::Parsed& p, cvtun::InboundBatch* b);
  void replyToPing(const packet::Parsed& p, netip::Addr pingIP, bool towardPeer);
  void userPing(netip::Addr addr, Bytes reply, bool towardPeer);
  void injectToWireGuard();
  void injectToHost();
  // Hands a packet for WireGuard straight to the TUN wrapper when nothing is queued ahead of it,
  // sparing the injector's wake-up; false: it must be queued.
  bool injectToWireGuardInline(std::span<const uint8_t> pkt);
  // Runs send on this thread when nothing for WireGuard is queued ahead and no other thread is
  // sending (a closed queue drops instead); false: what it would send must be queued.
  template <class F>
  bool onWireGuardTurn(const F& send);

  bool filterTCP(const ustack::FlowId& id);
  void releaseTCPAttempt(netip::Addr client);
  void acceptTCP(ustack::TcpFlowRequest& req);
  net::ConnPtr getConnOrReset(ustack::TcpFlowRequest& req, bool& released);
  bool forwardTCP(ustack::TcpFlowRequest& req, bool& released, netip::AddrPort dst,
                  bool registerIdentity);
  void acceptUDP(ustack::UdpFlowRequest& req);
  struct DNSUDPFlow;
  void startDNSUDP(netip::AddrPort client, std::shared_ptr<ustack::UdpConn> c);
  void serveDNSUDP(std::shared_ptr<DNSUDPFlow> f, bool mayWait);
  void forwardDNSUDP(std::shared_ptr<DNSUDPFlow> f, std::vector<uint8_t> query);
  void forwardUDP(std::shared_ptr<ustack::UdpConn> c, netip::AddrPort client, netip::AddrPort dst);
  bool shouldForwardToVia(netip::Addr a) const { return lb_ && lb_->ShouldForwardToVia(a); }
  bool isLoopbackPort(uint16_t port) const { return loopbackPort_ && *loopbackPort_ == port; }
  std::atomic<uint32_t>& peerAPIPortAtomic(netip::Addr a) {
    return a.Is4() ? peerapiPort4_ : peerapiPort6_;
  }
  void setAddressSets(ipset::ContainsFunc local, ipset::ContainsFunc vip);

  Logf logf_;
  cvtun::Wrapper* tundev_;
  wgengine::Engine* e_;
  wgengine::MagicConn* mc_;
  cvdial::Dialer* dialer_;
  dns::Manager* dns_;
  proxymap::Mapper* pm_;
  Clock* clock_;
  PingFunc ping_;
  std::unique_ptr<ustack::Stack> stack_;
  std::shared_ptr<cvtun::PacketBufferPool> pool_;
  // Index 0 unused, as OutboundQueue numbers them.
  std::array<Queue, 3> queues_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Backend> lb_;
  std::atomic<bool> ready_{false};
  std::optional<uint16_t> loopbackPort_;
  std::atomic<uint32_t> peerapiPort4_{0}, peerapiPort6_{0};
  AtomicCell<ipset::ContainsFunc> isLocalIP_;
  AtomicCell<ipset::ContainsFunc> isVIPServiceIP_;
  AtomicCell<netmap::IPServiceMappings> ipVIPServiceMap_;
  AtomicCell<std::set<std::string>> activeVIPServices_;
  std::atomic<int64_t> perClientDropped_{0};
  std::atomic<int> pingsRunning_{0};

  Mutex batchMu_;
  std::vector<std::unique_ptr<Batch>> freeBatches_ HOLLIN_GUARDED_BY(batchMu_);

  Mutex mu_;
  std::unordered_map<netip::Addr, int> connsInFlightByClient_ HOLLIN_GUARDED_BY(mu_);

  // Held while a packet for WireGuard is handed to the wrapper, by the injector or inline; an
  // inline hand-over happens only while wgQueued_ is 0, so it never passes a queued packet.
  Mutex wgTurn_;
  std::atomic<int64_t> wgQueued_{0};

  Once closeOnce_;
  WaitGroup injectWG_;
  WaitGroup flows_;
};

}  // namespace hollin::netstack
