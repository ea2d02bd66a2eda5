/*
 * Runs a userspace TCP/IP stack beside a WireGuard tunnel device. Hooks on the device choose which
 * packets the stack takes; flows it accepts go to a handler, to the DNS manager, or are proxied to
 * host sockets. Packets the stack emits are sorted by address: back into the stack, to WireGuard
 * (inline when possible, queued otherwise), or queued to the host. Create installs the hooks, but
 * they drop packets until Start has stored the backend, set the forwarders and raised ready_.
 * Close cancels the contexts, closes the stack and waits for the tasks before it drains the
 * queues.
 */
#include "wgengine/netstack/netstack.h"

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/io/io.h"
#include "base/net/errors.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/cvdial/cvdial.h"
#include "net/dns/manager.h"
#include "proxymap/proxymap.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/wgengine.h"

namespace hollin::netstack {

namespace {

constinit envknob::BoolKnob debugNetstack("CV_DEBUG_NETSTACK");
constinit envknob::DurationKnob keepaliveIdle("CV_NETSTACK_KEEPALIVE_IDLE");
constinit envknob::DurationKnob keepaliveInterval("CV_NETSTACK_KEEPALIVE_INTERVAL");
constinit envknob::StringKnob loopbackPortKnob("CV_DEBUG_NETSTACK_LOOPBACK_PORT");

constexpr size_t kUDPBufSize = 65495;
constexpr int kMaxHostPings = 20;
constexpr Duration kDNSFlowIdle = std::chrono::milliseconds(150);

// The static local registers the counter on the first call and returns the same pointer
// afterwards, so callers need no setup step. viaDroppedMetric works the same way.
clientmetric::Metric* perClientDroppedMetric() {
  static clientmetric::Metric* m =
      clientmetric::NewCounter("netstack_tcp_forward_dropped_attempts_per_client");
  return m;
}
clientmetric::Metric* viaDroppedMetric() {
  static clientmetric::Metric* m = clientmetric::NewCounter("netstack_via_host_scoped_dropped");
  return m;
}

// The one live Impl's stack, for the summed drop counter.
Mutex liveMu;
// Create points this at the newest Impl. Close clears it only while it still points at the Impl
// being closed, so closing an older one leaves the newer one's count in place.
Impl* live HOLLIN_GUARDED_BY(liveMu) = nullptr;

// Registration happens once per process even if Create runs again, so the callback finds the
// current stack through live. It holds liveMu while it reads the stats, and Close needs that lock
// to clear live before it closes the stack, so the stack cannot go away in mid-read. With no live
// Impl the counter reads 0.
void registerDroppedAttempts() {
  static Once once;
  once.Do([] {
    clientmetric::NewCounterFunc("netstack_tcp_forward_dropped_attempts", [] {
      MutexLock l(liveMu);
      if (!live) return int64_t{0};
      uint64_t n = live->stack().GetStats().tcpForwardDropped;
      // The metric is signed, so a count above INT64_MAX is held at that value instead of turning
      // negative in the cast.
      return n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n);
    });
  });
}

bool isServiceIP(netip::Addr a) {
  return a == cvaddr::CorvaneServiceIP() || a == cvaddr::CorvaneServiceIPv6();
}

// Source and destination of an IP packet from its header on; invalid when it is neither.
struct Ends {
  netip::Addr src, dst;
  uint8_t version = 0;
};
// The version is the high half of the first byte: 0x45 gives 4, 0x60 gives 6. The addresses are
// copied from their fixed header offsets. A header cut short, such as an IPv4 packet of 19 bytes,
// or another version number leaves version 0 and both addresses unset, so version must be tested
// before src or dst is used.
Ends endsOf(std::span<const uint8_t> p) {
  Ends e;
  if (p.empty()) return e;
  e.version = p[0] >> 4;
  if (e.version == 4 && p.size() >= 20) {
    std::array<uint8_t, 4> s, d;
    std::memcpy(s.data(), p.data() + 12, 4);
    std::memcpy(d.data(), p.data() + 16, 4);
    e.src = netip::AddrFrom4(s);
    e.dst = netip::AddrFrom4(d);
  } else if (e.version == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    e.src = netip::AddrFrom16(s);
    e.dst = netip::AddrFrom16(d);
  } else {
    e.version = 0;
  }
  return e;
}

// One echo from an unprivileged ICMP datagram socket (net.ipv4.ping_group_range must admit us).
Error defaultPing(netip::Addr addr, Duration timeout) {
  const bool v6 = addr.Is6();
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  if (fd < 0) return ErrnoErr(errno);
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    auto b = addr.As16();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    sl = sizeof(*s6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    auto b = addr.As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    sl = sizeof(*s4);
  }
  // Echo request: type 128 for ICMPv6 or 8 for ICMPv4, code 0, sequence number 1, then a short
  // payload. Checksum and identifier stay zero because Linux fills them in on datagram ICMP
  // sockets.
  uint8_t req[16] = {uint8_t(v6 ? 128 : 8), 0, 0, 0, 0, 0, 0, 1, 'h', 'o', 'l', 'l', 'i', 'n', 0, 0};
  Error err;
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0) {
    err = ErrnoErr(errno);
  } else {
    pollfd pf{fd, POLLIN, 0};
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    int r = poll(&pf, 1, ms);
    uint8_t rep[256];
    // poll returns 0 on a timeout and sets no errno then, so that case has its own message.
    // Otherwise the first byte received must be the echo reply type, 129 for IPv6 or 0 for IPv4;
    // Linux delivers the ICMP message on this kind of socket without an IP header in front.
    if (r <= 0) {
      err = r == 0 ? Errorf("ping %v: timed out", addr) : ErrnoErr(errno);
    } else if (recv(fd, rep, sizeof rep, 0) < 1 || rep[0] != (v6 ? 129 : 0)) {
      err = Errorf("ping %v: no echo reply", addr);
    }
  }
  // Send, poll and receive failures all fall through to here with err set, so the descriptor is
  // closed once on success and failure alike.
  close(fd);
  return err;
}

// Copies src to dst until src ends or one side fails. End of stream is the normal finish and gives
// an empty Error, while a read of zero bytes without an error is just tried again. Neither
// connection is closed here; the caller does the half-close, because the other direction may still
// be running.
Error copyStream(net::Conn& dst, net::Conn& src) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) return Is(n.err(), io::ErrEOF()) ? Error() : n.err();
    if (*n == 0) continue;
    auto w = dst.Write(std::span(buf.data(), *n));
    if (!w.ok()) return w.err();
  }
}

// Buffers of kUDPBufSize for the UDP loops, taken for a loop's life. Only a few are kept: each
// DNS query opens a flow that holds one for 150 ms, so a burst of queries would otherwise leave
// its high-water mark (64 KiB a flow) held for good. A new one is not zeroed: a query fills a
// page or two of it.
class UDPBufPool {
 public:
  std::unique_ptr<uint8_t[]> Get() {
    MutexLock l(mu_);
    if (free_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kUDPBufSize]);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<uint8_t[]> b) {
    MutexLock l(mu_);
    // A buffer beyond the limit is not stored: b still owns it and frees it when the call ends.
    if (free_.size() < kIdleUDPBuffersKept) free_.push_back(std::move(b));
  }
  size_t Idle() {
    MutexLock l(mu_);
    return free_.size();
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_ HOLLIN_GUARDED_BY(mu_);
};
// Allocated once and never deleted, so the pool outlives static destruction and a loop still
// running at process exit can return its buffer.
UDPBufPool& udpBufs() {
  static auto* p = new UDPBufPool();
  return *p;
}

}  // namespace

// The packets of one wrapper call, handed to the stack in one injection when the call ends.
class Impl::Batch final : public cvtun::InboundBatch {
 public:
  explicit Batch(Impl* ns) : ns_(ns) {}
  // Keeps a view, not a copy, so the packet's memory must stay valid and unchanged until Flush.
  void Add(std::span<const uint8_t> p) { pkts_.push_back(p); }
  // Ends the batch's use by the wrapper: freeBatches_ becomes its owner again and another thread
  // may pick it up at once, so the pointer must not be used after this call. The injection comes
  // before batchMu_ is taken, since the stack may emit packets on this same thread and other
  // deliver calls should not wait for that.
  void Flush() override {
    if (!pkts_.empty()) ns_->stack_->InjectInbound(pkts_);
    pkts_.clear();
    MutexLock l(ns_->batchMu_);
    ns_->freeBatches_.emplace_back(this);
  }

 private:
  Impl* ns_;
  std::vector<std::span<const uint8_t>> pkts_;
};

// ---- queues ----

Error Impl::Queue::Write(cvtun::PacketBuffer pb) {
  // Tested first so that a closed queue takes nothing more even when it has room. Send can wait
  // for room, and cancelling ctx is what frees a blocked writer; whatever error it gives is
  // reported as closed.
  if (ctx.Err()) return net::ErrClosed();
  if (Error e = c.Send(std::move(pb), ctx)) return net::ErrClosed();
  return {};
}

// Empties the queue without waiting and returns how many packets were discarded, each one being
// destroyed as the loop moves on.
size_t Impl::Queue::Drain() {
  size_t n = 0;
  while (auto pb = c.TryRecv()) n++;
  return n;
}

// ---- creation ----

Impl::Impl(Logf logf, cvtun::Wrapper* tundev, wgengine::Engine* e, wgengine::MagicConn* mc,
           cvdial::Dialer* dialer, dns::Manager* dnsMgr, proxymap::Mapper* pm, CreateOptions opts)
    : logf_(std::move(logf)),
      tundev_(tundev),
      e_(e),
      mc_(mc),
      dialer_(dialer),
      dns_(dnsMgr),
      pm_(pm),
      clock_(opts.clock ? opts.clock : &DefaultClock()),
      ping_(opts.ping ? std::move(opts.ping) : PingFunc(defaultPing)) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The queue contexts are not children of ctx_, so cancelling ctx_ stops the injector tasks but
  // not a blocked writer; Close has to cancel each queue as well.
  for (auto& q : queues_) {
    auto [qc, qcancel] = WithCancel(Background());
    q.ctx = qc;
    q.cancel = qcancel;
  }
  setAddressSets(ipset::EmptySet(), ipset::EmptySet());
  // Empty maps are stored up front because the packet path dereferences what Read returns without
  // a null test, and packets may arrive before the first update.
  ipVIPServiceMap_.Store(std::make_shared<const netmap::IPServiceMappings>());
  activeVIPServices_.Store(std::make_shared<const std::set<std::string>>());
  std::string lp = loopbackPortKnob();
  if (!lp.empty()) {
    char* end = nullptr;
    long v = std::strtol(lp.c_str(), &end, 10);
    // The whole string must be a decimal number from 0 to 65535. "8080" is taken; "8080x" stops at
    // the x and "70000" is out of range, and both leave loopbackPort_ as it was.
    if (end && *end == '\0' && v >= 0 && v <= 65535) loopbackPort_ = uint16_t(v);
  }
}

Result<std::shared_ptr<Impl>> Impl::Create(Logf logf, cvtun::Wrapper* tundev,
                                           wgengine::Engine* e, wgengine::MagicConn* mc,
                                           cvdial::Dialer* dialer, dns::Manager* dnsMgr,
                                           proxymap::Mapper* pm, CreateOptions opts) {
  // The constructor stores these pointers unchecked, so they are refused here. dnsMgr may be null:
  // DNS over TCP is then reset and DNS over UDP is left unaccepted.
  if (!mc) return Errorf("nil magicsock.Conn");
  if (!tundev) return Errorf("nil tundev");
  if (!logf) return Errorf("nil logger");
  if (!e) return Errorf("nil Engine");
  if (!pm) return Errorf("nil proxymap.Mapper");
  if (!dialer) return Errorf("nil Dialer");
  std::shared_ptr<Impl> ns(new Impl(std::move(logf), tundev, e, mc, dialer, dnsMgr, pm, std::move(opts)));
  const uint32_t mtu = cvtun::DefaultTUNMTU();
  ns->pool_ = cvtun::PacketBufferPool::New(mtu + 64);
  ustack::Options so;
  so.mtu = mtu;
  // These callbacks hold a raw pointer because the stack that stores them belongs to Impl; a
  // shared_ptr captured here would form a cycle and the destructor would never run.
  so.output = [p = ns.get()](std::span<const uint8_t> pkt) { p->output(pkt); };
  so.outputBatch = [p = ns.get()](std::span<const std::span<const uint8_t>> pkts) { p->outputBatch(pkts); };
  auto st = ustack::Stack::Open(std::move(so));
  if (!st.ok()) return Errorf("could not create netstack NIC: %v", st.err());
  ns->stack_ = std::move(*st);
  ns->stack_->SetRoutes({netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")});
  // A stream through a relay waits in its connection while the relay's queue is backed up,
  // rather than have the queue drop segments and halve its window.
  mc->SetRelayBusyFunc([s = ns->stack_.get()](bool busy) { s->SetOutputBusy(busy); });
  Impl* p = ns.get();
  // The device can call in as soon as the hooks are set, before Start has run. Both hooks test
  // ready_ first, so such packets are dropped before lb_ is touched.
  tundev->PostFilterPacketInboundFromWireGuard.Set(
      [p](packet::Parsed& pkt, cvtun::Wrapper&, cvtun::InboundBatch* b) {
        return p->injectInbound(pkt, b);
      });
  tundev->PreFilterPacketOutboundToWireGuardNetstackIntercept.Set(
      [p](packet::Parsed& pkt, cvtun::Wrapper&, cvtun::InboundBatch* b) {
        return p->handleLocalPackets(pkt, b);
      });
  registerDroppedAttempts();
  {
    MutexLock l(liveMu);
    live = p;
  }
  return ns;
}

Impl::~Impl() { Close(); }

// The cast is unchecked: the pointer must have started out as a shared_ptr<Backend>, or using it
// is undefined behaviour.
Error Impl::Start(std::shared_ptr<void> lb) { return Start(std::static_pointer_cast<Backend>(lb)); }

Error Impl::Start(std::shared_ptr<Backend> lb) {
  // Catches a plain second call before it can replace lb_ under running tasks. The exchange at the
  // end catches two calls that got past this test together.
  if (ready_.load()) Fatal("already started");
  lb_ = std::move(lb);
  ustack::TcpForwarderOptions to;
  // Caps attempts over all clients, while the filter caps them per client, so one client cannot
  // use up the whole allowance as long as its own limit is the lower one.
  to.maxInFlight = kMaxInFlightConnectionAttempts;
  to.filter = [this](const ustack::FlowId& id) { return filterTCP(id); };
  to.handler = [this](ustack::TcpFlowRequest& r) { acceptTCP(r); };
  stack_->SetTcpForwarder(std::move(to));
  ustack::UdpForwarderOptions uo;
  uo.handler = [this](ustack::UdpFlowRequest& r) { acceptUDP(r); };
  stack_->SetUdpForwarder(std::move(uo));
  injectWG_.Go("netstack.injectToHost", [this] { injectToHost(); });
  injectWG_.Go("netstack.injectToWireGuard", [this] { injectToWireGuard(); });
  // Raised last on purpose: the hooks load ready_ with acquire, so a thread that sees it true also
  // sees lb_ and the forwarders set above.
  if (ready_.exchange(true)) Fatal("already started");
  return {};
}

void Impl::Close() {
  // Runs once, so an explicit Close followed by the destructor is fine. The steps depend on their
  // order: contexts are cancelled first so that blocked work can end, then the stack closes, then
  // the tasks are waited for, and the queues are emptied last, when no injector reads them.
  closeOnce_.Do([this] {
    {
      MutexLock l(liveMu);
      if (live == this) live = nullptr;
    }
    cancel_();
    // The callback holds a raw pointer to the stack, so it is removed before the stack closes.
    mc_->SetRelayBusyFunc(nullptr);
    // An output call blocked on a full queue returns, so the stack can close.
    for (auto& q : queues_) q.cancel();
    // stack_ is null when Create failed to open it, since the half-built Impl is still destroyed
    // through Close.
    if (stack_) stack_->Close();
    injectWG_.Wait();
    // An inline hand-over in progress ends before Close returns; later ones see the queue closed.
    { MutexLock l(wgTurn_); }
    // Pings, UDP flows and DNS forwards run in this group and use this object, so it has to
    // outlive them. Close therefore lasts as long as the slowest one, for instance a ping with its
    // 3 second limit.
    flows_.Wait();
    for (auto& q : queues_) q.Drain();
  });
}

// ---- addresses ----

void Impl::setAddressSets(ipset::ContainsFunc local, ipset::ContainsFunc vip) {
  // Each predicate is replaced as a whole behind a shared pointer, so a packet being sorted at
  // that moment uses either the old set or the new one, never a half-built one.
  isLocalIP_.Store(std::make_shared<const ipset::ContainsFunc>(std::move(local)));
  isVIPServiceIP_.Store(std::make_shared<const ipset::ContainsFunc>(std::move(vip)));
}

// Used when there is no network map: nothing counts as local or as a VIP service any more, and the
// stack gives up its addresses. A failed removal is logged and the loop goes on with the rest.
void Impl::UpdateNetstackIPs(std::nullptr_t) {
  setAddressSets(ipset::EmptySet(), ipset::EmptySet());
  for (const auto& p : stack_->Addresses()) {
    // The limited broadcast address is the stack's own entry and not from a network map, so it is
    // neither removed here nor counted as present in the other overload.
    if (p == netip::MustParsePrefix("255.255.255.255/32")) continue;
    if (Error e = stack_->RemoveAddress(p.Addr())) {
      logf_("netstack: could not deregister IP %s: %v", p, e);
    }
  }
}

// Brings the stack's addresses in line with the map by difference. want is built from the node's
// own addresses, its routes when ProcessSubnets is set, and the VIP service addresses; have is
// what the stack holds. Prefixes found in both are not touched.
void Impl::UpdateNetstackIPs(const netmap::NetworkMap& nm) {
  std::vector<netip::Prefix> self;
  if (nm.SelfNode && nm.SelfNode->Addresses) self = *nm.SelfNode->Addresses;
  std::vector<netip::Prefix> vips;
  if (auto m = nm.GetVIPServiceIPMap()) {
    for (const auto& [name, addrs] : *m) {
      for (auto a : addrs) vips.push_back(netip::PrefixFrom(a, a.BitLen()));
    }
  }
  setAddressSets(ipset::NewContainsIPFunc(self), ipset::NewContainsIPFunc(vips));

  std::set<netip::Prefix> want(self.begin(), self.end());
  // Routed prefixes are registered with the stack but were left out of the isLocalIP set above, so
  // a subnet address is still treated as not local when packets are sorted. The set merges a
  // prefix listed in both Addresses and AllowedIPs.
  if (ProcessSubnets && nm.SelfNode && nm.SelfNode->AllowedIPs) {
    want.insert(nm.SelfNode->AllowedIPs->begin(), nm.SelfNode->AllowedIPs->end());
  }
  want.insert(vips.begin(), vips.end());
  std::set<netip::Prefix> have;
  for (const auto& p : stack_->Addresses()) {
    if (p == netip::MustParsePrefix("255.255.255.255/32")) continue;
    have.insert(p);
  }
  // Adds first: an address that only changes its length is never missing.
  for (const auto& p : want) {
    if (have.count(p)) continue;
    if (!p.IsValid()) {
      logf_("netstack: [unexpected] skipping invalid IP (%v/%v)", p.Addr(), -1);
      continue;
    }
    if (Error e = stack_->AddAddress(p)) {
      logf_("netstack: could not register IP %s: %v", p, e);
    } else if (debugNetstack()) {
      logf_("[v2] netstack: registered IP %s", p);
    }
  }
  for (const auto& p : have) {
    if (want.count(p)) continue;
    bool readded = false;
    for (const auto& w : want) readded = readded || w.Addr() == p.Addr();
    if (readded) continue;  // the add above replaced its length
    if (Error e = stack_->RemoveAddress(p.Addr())) {
      logf_("netstack: could not deregister IP %s: %v", p, e);
    } else if (debugNetstack()) {
      logf_("[v2] netstack: deregistered IP %s", p);
    }
  }
}

void Impl::UpdateIPServiceMappings(const netmap::NetworkMap& nm) {
  auto m = nm.GetIPVIPServiceMap();
  // mu_ orders the writers only. handleLocalPackets reads the map without it, which works because
  // a stored map is never changed, just replaced.
  MutexLock l(mu_);
  ipVIPServiceMap_.Store(std::make_shared<const netmap::IPServiceMappings>(
      m ? std::move(*m) : netmap::IPServiceMappings{}));
}

void Impl::UpdateActiveVIPServices(const std::vector<std::string>& names) {
  std::set<std::string> s;
  for (const auto& n : names) {
    s.insert(vellcfg::ServiceName(n).Validate() ? std::string() : n);
  }
  MutexLock l(mu_);
  activeVIPServices_.Store(std::make_shared<const std::set<std::string>>(std::move(s)));
}

// ---- outbound ----

bool Impl::shouldSendToHost(netip::Addr src, netip::Addr dst, bool v6) {
  if (src == (v6 ? cvaddr::CorvaneServiceIPv6() : cvaddr::CorvaneServiceIP())) return true;
  if (isVIPServiceIP(src) && isLocalIP(dst)) {
    if (debugNetstack()) logf_("netstack: sending VIP service packet to host: src=%v dst=%v", src, dst);
    return true;
  }
  if (v6 && cvaddr::CorvaneViaRange().Contains(src) && lb_ && lb_->ShouldHandleViaIP(src) &&
      isLocalIP(dst)) {
    return true;
  }
  return false;
}

OutboundQueue Impl::outboundQueueForPacket(std::span<const uint8_t> pkt) {
  // A packet whose header cannot be read still goes to WireGuard. The loopback test comes before
  // the host test, so a packet from a service address to the node's own address returns to the
  // stack, although shouldSendToHost would say yes to it too.
  Ends e = endsOf(pkt);
  if (e.version == 0) {
    if (debugNetstack()) logf_("netstack: unexpected packet in shouldSendToHost: %v", "unknown");
    return OutboundQueue::ToWireGuard;
  }
  // Packets to the node's own or the service addresses stay in the stack: there is no host TUN
  // to carry them, so the node's own queries to the service addresses and their answers would
  // die there.
  if (isLocalIP(e.dst) || isServiceIP(e.dst)) return OutboundQueue::Loopback;
  if (shouldSendToHost(e.src, e.dst, e.version == 6)) return OutboundQueue::ToHost;
  return OutboundQueue::ToWireGuard;
}

// Runs send on the calling thread if that cannot overtake a queued packet. False means the caller
// must queue instead: something is already waiting, or another thread holds the turn. It never
// blocks, since output may be called from deep within the stack. True means the packets are dealt
// with, which includes being dropped after Close.
template <class F>
bool Impl::onWireGuardTurn(const F& send) {
  if (wgQueued_.load() != 0) return false;
  if (!wgTurn_.TryLock()) return false;
  // Another thread may have queued a packet between the first test and the lock. The injector task
  // lowers the count only after its hand-over and while holding wgTurn_, so zero seen here means
  // that each earlier queued packet has reached the device.
  if (wgQueued_.load() != 0) {
    wgTurn_.Unlock();
    return false;
  }
  // Closed: dropped, as the queue's write would drop it.
  if (!queues_[1].ctx.Err()) send();
  wgTurn_.Unlock();
  return true;
}

void Impl::output(std::span<const uint8_t> pkt) { route(pkt, outboundQueueForPacket(pkt)); }

// Sends neighbouring WireGuard packets together without changing the order. For W W H W, where H
// is for the host, the loop stops at index 2, sends packets 0 and 1 as a run, routes H, and sets
// run to 3; the call after the loop sends the last W. Two special packets in a row give an empty
// run, which sends nothing.
void Impl::outputBatch(std::span<const std::span<const uint8_t>> pkts) {
  size_t run = 0;  // the first of the packets for WireGuard not yet sent
  for (size_t i = 0; i < pkts.size(); i++) {
    const OutboundQueue q = outboundQueueForPacket(pkts[i]);
    if (q == OutboundQueue::ToWireGuard) continue;
    injectToWireGuardRun(pkts.subspan(run, i - run));
    route(pkts[i], q);
    run = i + 1;
  }
  injectToWireGuardRun(pkts.subspan(run));
}

void Impl::injectToWireGuardRun(std::span<const std::span<const uint8_t>> run) {
  size_t done = 0;
  // A single packet gains nothing from a batch and goes straight to the loop below.
  // InjectOutboundDirect returns how many packets it took from the front, so with 5 packets and
  // answers of 3 and then 0, done stops at 3 and packets 3 and 4 are routed singly. If the turn
  // was not free, done stays 0 and each packet takes that path.
  if (run.size() > 1) {
    (void)onWireGuardTurn([&] {
      while (done < run.size()) {
        const size_t n = tundev_->InjectOutboundDirect(run.subspan(done));
        if (n == 0) break;
        done += n;
      }
    });
  }
  // What no hand-over took goes one by one, behind what did.
  for (; done < run.size(); done++) route(run[done], OutboundQueue::ToWireGuard);
}

void Impl::route(std::span<const uint8_t> pkt, OutboundQueue q) {
  switch (q) {
    case OutboundQueue::Invalid:
      return;
    case OutboundQueue::Loopback:
      // The stack calls us on the injecting thread: an injector task of our own could block on
      // its own full queue. A nested injection returns at once; the running flush sends what it
      // queued.
      stack_->InjectInbound(pkt);
      return;
    case OutboundQueue::ToWireGuard:
      if (injectToWireGuardInline(pkt)) return;
      // Counted before the write, so from this moment no other thread can send inline ahead of
      // this packet. If the write fails because the queue closed, the count is taken back, as the
      // injector will never see the packet.
      wgQueued_.fetch_add(1);
      if (queues_[1].Write(pool_->Get(pkt))) wgQueued_.fetch_sub(1);
      return;
    case OutboundQueue::ToHost:
      (void)queues_[2].Write(pool_->Get(pkt));
      return;
  }
}

// True means no queueing is needed, even when the device reported an error: the failure is logged
// and the packet is lost, as in the injector task.
bool Impl::injectToWireGuardInline(std::span<const uint8_t> pkt) {
  return onWireGuardTurn([&] {
    if (Error e = tundev_->InjectOutboundPacketBuffer(pool_->Get(pkt))) {
      logf_("netstack injectToWireGuard err: %v", e);
    }
  });
}

void Impl::injectToWireGuard() {
  for (;;) {
    auto pb = queues_[1].c.Recv(ctx_);
    if (!pb) return;
    Error e;
    {
      // Hand-over and count change happen under one lock. Lowering the count earlier would let an
      // inline sender see zero and pass this packet before it reached the device.
      MutexLock l(wgTurn_);
      e = tundev_->InjectOutboundPacketBuffer(std::move(*pb));
      wgQueued_.fetch_sub(1);
    }
    if (e) {
      logf_("netstack injectToWireGuard err: %v", e);
      if (ctx_.Err()) return;
    }
  }
}

void Impl::injectToHost() {
  // One buffer serves every packet, which works because this task alone uses it. It leaves
  // PacketStartOffset bytes of headroom before the packet and grows when a larger one turns up; it
  // never shrinks.
  std::vector<uint8_t> slab(cvtun::PacketStartOffset + pool_->Capacity() + 32);
  for (;;) {
    auto pb = queues_[2].c.Recv(ctx_);
    if (!pb) return;
    if (pb->Size() + cvtun::PacketStartOffset > slab.size()) slab.resize(pb->Size() + cvtun::PacketStartOffset);
    if (Error e = tundev_->InjectInboundPacketBuffer(std::move(*pb), slab)) {
      logf_("netstack injectToHost err: %v", e);
      if (ctx_.Err()) return;
    }
  }
}

Result<std::shared_ptr<ustack::TcpConn>> Impl::DialContextTCPWithBind(const Context& ctx,
                                                                      netip::Addr local,
                                                                      netip::AddrPort remote) {
  return stack_->DialTcp(ctx, local, remote);
}

// The context goes unused: opening a UDP endpoint has no handshake to wait for.
Result<std::shared_ptr<ustack::UdpConn>> Impl::DialContextUDPWithBind(const Context&,
                                                                      netip::Addr local,
                                                                      netip::AddrPort remote) {
  return stack_->DialUdp(local, remote);
}

// ---- inbound ----

cvtun::InboundBatch* Impl::deliver(packet::Parsed& p, cvtun::InboundBatch* b) {
  // Adds the packet to the wrapper's current batch, or starts one when b is null. A used batch is
  // taken from the free list if there is one. The returned pointer has to travel back to the
  // wrapper, whose Flush both injects the packets and returns the batch.
  if (!b) {
    std::unique_ptr<Batch> nb;
    {
      MutexLock l(batchMu_);
      if (!freeBatches_.empty()) {
        nb = std::move(freeBatches_.back());
        freeBatches_.pop_back();
      }
    }
    if (!nb) nb = std::make_unique<Batch>(this);
    b = nb.release();  // Flush hands it back
  }
  // Only our own batches reach us: the wrapper carries what we returned.
  static_cast<Batch*>(b)->Add(p.Buffer());
  return b;
}

std::pair<filter::Response, cvtun::InboundBatch*> Impl::injectInbound(packet::Parsed& p,
                                                                      cvtun::InboundBatch* b) {
  // Until Start has finished, and again once Close has begun, packets are dropped here instead of
  // being passed on to the host.
  if (!ready_.load(std::memory_order_acquire) || ctx_.Err()) return {filter::Response::DropSilently, b};
  // Accept leaves the packet to the wrapper. DropSilently is also the answer for packets taken
  // here, so that they are not handled a second time outside the stack.
  if (!shouldProcessInbound(p)) return {filter::Response::Accept, b};
  auto [pingIP, ok] = shouldHandlePing(p);
  if (!ok) return {filter::Response::DropSilently, deliver(p, b)};
  replyToPing(p, pingIP, true);
  return {filter::Response::DropSilently, b};
}

// Decides whether the stack takes a packet from a peer. The order counts: ports claimed by the
// backend come first, so they are taken even when ProcessLocalIPs is off, then VIP services, 4via6
// targets, the node's own addresses and finally subnets.
bool Impl::shouldProcessInbound(const packet::Parsed& p) {
  const netip::Addr dst = p.Dst.Addr();
  const bool local = isLocalIP(dst);
  const bool service = isVIPServiceIP(dst);
  if (lb_ && p.IPProto == ipproto::TCP && local) {
    uint16_t port = 0;
    // The backend is asked for the peer API port on a SYN only. Later segments of the connection
    // use the port remembered for that address, which spares a backend call per packet. Port 0
    // means none is known and matches nothing.
    if (p.IsTCPSyn()) {
      auto [pp, found] = lb_->GetPeerAPIPort(dst);
      if (found) {
        peerAPIPortAtomic(dst).store(pp, std::memory_order_relaxed);
        port = pp;
      }
    } else {
      port = uint16_t(peerAPIPortAtomic(dst).load(std::memory_order_relaxed));
    }
    if ((port != 0 && p.Dst.Port() == port) || lb_->ShouldInterceptTCPPort(p.Dst.Port())) return true;
  }
  if (service) {
    if (p.IsEchoRequest()) return true;
    if (p.IPProto == ipproto::TCP) return lb_ && lb_->ShouldInterceptVIPServiceTCPPort(p.Dst);
    // UDP to a VIP service is taken only for a flow the stack already has an endpoint for. The
    // flow id is seen from the stack's side, so the packet's destination comes first as the local
    // end and its source second as the remote end.
    if (p.IPProto == ipproto::UDP) {
      return stack_->HasEndpoint(ustack::Proto::kUdp, ustack::FlowId{p.Dst, p.Src});
    }
    return false;
  }
  if (p.IPVersion == 6 && !local && cvaddr::CorvaneViaRange().Contains(dst)) {
    return lb_ && lb_->ShouldHandleViaIP(dst);
  }
  if (ProcessLocalIPs && local) return true;
  if (!local) return ProcessSubnets;
  // With ProcessLocalIPs off, local traffic normally belongs to the host. The exception is a
  // packet for an endpoint the stack opened itself, such as the answer to a connection made
  // through DialContextTCPWithBind.
  if (CheckLocalTransportEndpoints && (p.IPProto == ipproto::TCP || p.IPProto == ipproto::UDP)) {
    auto proto = p.IPProto == ipproto::TCP ? ustack::Proto::kTcp : ustack::Proto::kUdp;
    bool found = stack_->HasEndpoint(proto, ustack::FlowId{p.Dst, p.Src});
    if (debugNetstack()) logf_("[v2] FindTransportEndpoint: id=%v found=%v", p.String(), found);
    return found;
  }
  return false;
}

// Tells whether an echo request needs a real ping from the host, and to which address. A 4via6
// destination yields the IPv4 address embedded in it, since that is what the host can reach. Mesh
// addresses are not pinged; they are left to the caller.
std::pair<netip::Addr, bool> Impl::shouldHandlePing(const packet::Parsed& p) {
  if (!p.IsEchoRequest()) return {{}, false};
  const netip::Addr dst = p.Dst.Addr();
  if (cvaddr::CorvaneViaRange().Contains(dst)) {
    netip::Addr v4 = cvaddr::UnmapVia(dst);
    if (shouldForwardToVia(dst)) return {v4, true};
    viaDroppedMetric()->Add(1);
    return {{}, false};
  }
  if (ProcessSubnets && !cvaddr::IsCorvaneIP(dst)) return {dst, true};
  return {{}, false};
}

// Takes over an echo request. The answer is built now from the request, because p is only borrowed
// and the task runs after this call returns, but it is sent only if the host's own ping succeeds,
// so the sender never hears from a target that is down.
void Impl::replyToPing(const packet::Parsed& p, netip::Addr pingIP, bool towardPeer) {
  Result<Bytes> reply = [&]() -> Result<Bytes> {
    if (p.IPVersion == 4) {
      packet::ICMP4Header h = p.ICMP4Header();
      h.ToResponse();
      return packet::Generate(h, p.Payload());
    }
    packet::ICMP6Header h = p.ICMP6Header();
    h.ToResponse();
    return packet::Generate(h, p.Payload());
  }();
  if (!reply.ok()) return;
  // A slot is taken here, so a 21st request is consumed without a task.
  if (pingsRunning_.fetch_add(1) >= kMaxHostPings) {
    pingsRunning_.fetch_sub(1);
    return;
  }
  flows_.Go("netstack.userPing", [this, pingIP, r = std::move(*reply), towardPeer]() mutable {
    userPing(pingIP, std::move(r), towardPeer);
    pingsRunning_.fetch_sub(1);
  });
}

void Impl::userPing(netip::Addr addr, Bytes reply, bool towardPeer) {
  const int64_t start = clock_->Mono();
  if (Error e = ping_(addr, std::chrono::seconds(3))) {
    Duration took = Duration(clock_->Mono() - start);
    // Only quick failures are logged, as they point to a local problem such as a socket that could
    // not be opened. A target that is simply silent uses up the 3 seconds and is not logged.
    if (took < std::chrono::milliseconds(500)) logf_("exec ping of %v failed in %v: %v", addr, took, e);
    return;
  }
  if (debugNetstack()) logf_("exec pinged %v in %v", addr, Duration(clock_->Mono() - start));
  if (ctx_.Err()) return;
  // The answer returns the way the request came: injectInbound passes true for a peer's request,
  // and handleLocalPackets passes false for one sent by this host.
  if (towardPeer) {
    if (Error e = tundev_->InjectOutbound(std::move(reply))) logf_("InjectOutbound ping response: %v", e);
  } else if (Error e = tundev_->InjectInboundCopy(reply)) {
    logf_("InjectInboundCopy ping response: %v", e);
  }
}

// Picks out packets from the host that the stack must answer instead of WireGuard: those to the
// service addresses, to active VIP services and to 4via6 targets this node serves. Accept lets the
// packet go on towards the tunnel.
std::pair<filter::Response, cvtun::InboundBatch*> Impl::handleLocalPackets(packet::Parsed& p,
                                                                          cvtun::InboundBatch* b) {
  if (!ready_.load(std::memory_order_acquire) || ctx_.Err()) return {filter::Response::DropSilently, b};
  const netip::Addr dst = p.Dst.Addr();
  if (isServiceIP(dst)) return {filter::Response::DropSilently, deliver(p, b)};
  auto m = ipVIPServiceMap_.Read();
  if (auto it = m->find(dst); it != m->end()) {
    auto active = activeVIPServices_.Read();
    // A VIP service this node knows but does not serve at the moment may be served by a peer, so
    // its packets go on. For an active one TCP is intercepted and other protocols are dropped, so
    // they do not leave for a peer.
    if (!active->count(it->second.String())) return {filter::Response::Accept, b};
    if (p.IPProto != ipproto::TCP) return {filter::Response::DropSilently, b};
    if (debugNetstack()) {
      logf_("netstack: intercepting local VIP service packet: proto=%v dst=%v src=%v", p.IPProto, p.Dst, p.Src);
    }
    return {filter::Response::DropSilently, deliver(p, b)};
  }
  if (!cvaddr::CorvaneViaRange().Contains(dst) || p.IPVersion != 6 || isLocalIP(dst)) {
    return {filter::Response::Accept, b};
  }
  if (!lb_ || !lb_->ShouldHandleViaIP(dst)) return {filter::Response::Accept, b};
  if (auto [pingIP, ok] = shouldHandlePing(p); ok) {
    logf_("netstack: handling local 4via6 ping: dst=%v pingIP=%v", dst, pingIP);
    replyToPing(p, pingIP, false);
    return {filter::Response::DropSilently, b};
  }
  return {filter::Response::DropSilently, deliver(p, b)};
}

// ---- TCP ----

size_t IdleUDPBuffersForTest() { return udpBufs().Idle(); }

size_t Impl::inFlightClientsForTest() {
  MutexLock l(mu_);
  return connsInFlightByClient_.size();
}

// Asked before a TCP attempt reaches acceptTCP. n is the client's count before this attempt, so
// the attempt is refused once n has reached the limit, and a refused one is not counted. A true
// answer holds a slot that getConnOrReset or the guard in acceptTCP gives back.
bool Impl::filterTCP(const ustack::FlowId& id) {
  const netip::Addr client = id.remote.Addr();
  int n;
  {
    MutexLock l(mu_);
    auto& c = connsInFlightByClient_[client];
    n = c;
    if (c < kMaxInFlightConnectionAttemptsPerClient) c++;
  }
  if (debugNetstack()) logf_("[v2] netstack: in-flight connections for client %v: %d", client, n);
  if (n >= kMaxInFlightConnectionAttemptsPerClient) {
    logf_("netstack: ignoring a new TCP connection from %v to %v because the client already has %d in-flight connections",
          client, id.local.Addr(), n);
    perClientDroppedMetric()->Add(1);
    perClientDropped_.fetch_add(1);
    return false;
  }
  return true;
}

void Impl::releaseTCPAttempt(netip::Addr client) {
  MutexLock l(mu_);
  auto it = connsInFlightByClient_.find(client);
  if (it == connsInFlightByClient_.end()) return;
  // Clients with no open attempt are erased, so the map grows with the clients now connecting and
  // not with all those ever seen.
  if (--it->second <= 0) connsInFlightByClient_.erase(it);
}

// Completes the handshake and gives back the client's in-flight slot; released tells the guard in
// acceptTCP that this is done, so the slot is not returned twice. An established connection no
// longer counts, however long it lasts. The result is null when Accept fails, and callers then
// just drop the flow.
net::ConnPtr Impl::getConnOrReset(ustack::TcpFlowRequest& req, bool& released) {
  auto c = req.Accept(ctx_);
  // Whatever Accept answered, the attempt is no longer in flight.
  if (!released) {
    released = true;
    releaseTCPAttempt(req.Id().remote.Addr());
  }
  if (!c.ok()) {
    logf_("CreateEndpoint error for %s: %v", req.Id().String(), c.err());
    return nullptr;
  }
  auto& conn = *c;
  // Zero or negative means the knob is unset and the stack keeps its default. Idle time and
  // interval are set in separate calls, so either can be changed alone, and a failure is logged
  // without giving up the connection.
  if (Duration d = keepaliveIdle(); d > Duration(0)) {
    if (Error e = conn->SetKeepAlive(true, d)) logf_("netstack: SetSockOpt(KeepaliveIdle=%v) failed: %v", d, e);
  }
  if (Duration d = keepaliveInterval(); d > Duration(0)) {
    if (Error e = conn->SetKeepAlive(true, {}, d)) {
      logf_("netstack: SetSockOpt(KeepaliveInterval=%v) failed: %v", d, e);
    }
  }
  (void)conn->SetKeepAlive(true);
  return conn;
}

// Finds who answers a new TCP flow, the first match winning: DNS on a service address, the
// backend's handler, GetTCPHandlerForFlow, the loopback port on a service address, and last a
// proxied connection for addresses outside the mesh. The client's handshake stays open until
// Accept or Reset, so a flow nobody wants is refused instead of opened and closed.
void Impl::acceptTCP(ustack::TcpFlowRequest& req) {
  const ustack::FlowId id = req.Id();
  if (debugNetstack()) logf_("[v2] TCP ForwarderRequest: %s", id.String());
  const netip::AddrPort client = id.remote;
  bool released = false;
  // Covers the paths that never call getConnOrReset, such as resets and failed dials. Without it
  // each of them would use up one of the client's slots for good.
  struct Release {
    Impl* ns;
    bool& released;
    netip::Addr client;
    ~Release() {
      if (!released) ns->releaseTCPAttempt(client);
    }
  } guard{this, released, client.Addr()};

  netip::Addr dial = id.local.Addr();
  const uint16_t port = id.local.Port();
  bool mesh = cvaddr::IsCorvaneIP(dial);
  const bool isLocal = isLocalIP(dial);
  if (cvaddr::CorvaneViaRange().Contains(dial)) {
    netip::Addr v4 = cvaddr::UnmapVia(dial);
    if (!shouldForwardToVia(dial)) {
      viaDroppedMetric()->Add(1);
      logf_("netstack: rejecting TCP connection to host-scoped 4via6 target %v from %v",
            netip::AddrPortFrom(v4, port), client);
      req.Reset();
      return;
    }
    dial = v4;
    // The flow now aims at the embedded IPv4 host, so the mesh test made on the original address
    // must not refuse it further down.
    mesh = false;
  }
  const bool service = isServiceIP(dial);
  if (service && port == 53) {
    if (!dns_) {
      req.Reset();
      return;
    }
    if (auto c = getConnOrReset(req, released)) dns_->HandleTCPConn(std::move(c), client);
    return;
  }
  if (lb_) {
    if (ConnHandler h = lb_->TCPHandlerForDst(client, netip::AddrPortFrom(dial, port))) {
      if (auto c = getConnOrReset(req, released)) h(std::move(c));
      return;
    }
  }
  if (GetTCPHandlerForFlow) {
    // Unlike the backend above, this hook gets the address the client dialled, before 4via6
    // unmapping. claimed with an empty handler means the flow is to be refused, while claimed
    // false lets the search go on.
    auto [h, claimed] = GetTCPHandlerForFlow(client, id.local);
    if (claimed) {
      if (!h) {
        req.Reset();
        return;
      }
      if (auto c = getConnOrReset(req, released)) h(std::move(c));
      return;
    }
  }
  if (service) {
    if (!isLoopbackPort(port)) {
      req.Reset();
      return;
    }
    // The service address exists only inside the stack, so the host's service is reached through
    // the loopback address of the same family. It then sees a loopback client, which is why the
    // true argument asks for the real one to be registered.
    dial = dial.Is6() ? netip::IPv6Loopback() : netip::MustParseAddr("127.0.0.1");
    if (!forwardTCP(req, released, netip::AddrPortFrom(dial, port), true)) req.Reset();
    return;
  }
  // Flows to the node's own and other mesh addresses that no handler took are refused: they
  // never reach the host's loopback services.
  if (isVIPServiceIP(dial) || mesh || isLocal) {
    req.Reset();
    return;
  }
  if (!forwardTCP(req, released, netip::AddrPortFrom(dial, port), false)) req.Reset();
}

// Connects to the backend first and accepts the client afterwards, so a client never sees an open
// connection to a dead target. False is returned only before the client has been accepted, and the
// caller may then still reset the request. Otherwise the call lasts until both copy directions are
// done.
bool Impl::forwardTCP(ustack::TcpFlowRequest& req, bool& released, netip::AddrPort dst,
                      bool registerIdentity) {
  if (debugNetstack()) logf_("[v2] netstack: forwarding incoming connection to %s", dst);
  // No time limit of its own: the dial ends when it connects, fails, or the client hangs up.
  CancelContext dc = WithCancel(ctx_);
  Signal dialed;
  WaitGroup watch;
  // Waits for whichever comes first. If the client hangs up, the dial is cancelled; once the dial
  // is over, closing dialed wakes this task so it can end. It refers to locals of this call, so
  // watch.Wait has to follow before they go out of scope.
  watch.Go("netstack.forwardTCP.hangup", [&, hung = req.Ended()] {
    if (Select({OnSignal(hung), OnSignal(dialed)}) == 0) {
      if (debugNetstack()) logf_("[v2] netstack: forwardTCP notifyCh fired; canceling context for %s", dst);
      dc.cancel();
    }
  });
  Result<net::ConnPtr> bc = forwardDialFunc ? forwardDialFunc(dc.ctx, "tcp", dst.String())
                                            : net::Dialer{}.DialContext(dc.ctx, "tcp", dst.String());
  dialed.Close();
  watch.Wait();
  dc.cancel();
  if (!bc.ok()) {
    logf_("netstack: could not connect to local backend server at %s: %v", dst, bc.err());
    return false;
  }
  net::ConnPtr backend = *bc;
  netip::AddrPort backendLocal;
  if (auto la = backend->LocalAddr()) {
    if (auto ap = netip::ParseAddrPort(la->String()); ap.ok()) {
      backendLocal = netip::AddrPortFrom(ap->Addr().Unmap(), ap->Port());
    }
  }
  const netip::Addr client = req.Id().remote.Addr();
  bool registered = false;
  // Registered before the client is accepted, so the mapping is there before the first byte
  // reaches the local service, which can then look up who is behind the loopback connection. If
  // that fails the flow is refused instead of running without an identity.
  if (registerIdentity) {
    if (Error e = pm_->RegisterIPPortIdentity("tcp", backendLocal, client)) {
      logf_("netstack: could not register TCP mapping %s: %v", backendLocal, e);
      (void)backend->Close();
      return false;
    }
    registered = true;
  }
  auto cc = getConnOrReset(req, released);
  // Close ends the copies even when the backend never closes.
  auto stopWatch = AfterFunc(ctx_, [backend] { (void)backend->Close(); });
  if (cc) {
    // Each direction half-closes on its own; both end before the connections go.
    Error up, down;
    WaitGroup copies;
    copies.Go("netstack.forwardTCP.up", [&] {
      if (Error e = copyStream(*backend, *cc)) up = Errorf("client -> backend: %w", e);
      // Passes the client's end of stream on while the answer may still be flowing the other way.
      // A backend connection without half-close support is no error here.
      if (Error ce = backend->CloseWrite(); ce && !Is(ce, net::ErrUnsupported())) {
        logf_("client -> backend close connection: %v", ce);
      }
    });
    copies.Go("netstack.forwardTCP.down", [&] {
      if (Error e = copyStream(*cc, *backend)) down = Errorf("backend -> client: %w", e);
      if (Error ce = cc->CloseWrite()) logf_("backend -> client close connection: %v", ce);
    });
    copies.Wait();
    for (const Error& e : {up, down}) {
      if (e) logf_("proxy connection closed with error: %v", e);
    }
    (void)cc->Close();
  }
  stopWatch();
  (void)backend->Close();
  // Removed only after the backend connection is closed: its port may then be used again by an
  // unrelated connection, which must not inherit this client's identity.
  if (registered) pm_->UnregisterIPPortIdentity("tcp", backendLocal);
  if (debugNetstack()) logf_("[v2] netstack: forwarder connection to %s closed", dst);
  return true;
}

// ---- UDP ----

void Impl::acceptUDP(ustack::UdpFlowRequest& req) {
  // UDP counterpart of acceptTCP. There is nothing to reset, so returning without Accept is how a
  // flow is refused. Accepted work goes to tasks of flows_, or to the DNS path, which answers what
  // it can on this thread.
  const ustack::FlowId id = req.Id();
  if (debugNetstack()) logf_("[v2] UDP ForwarderRequest: %v", id.String());
  netip::AddrPort dst = id.local;
  const netip::AddrPort client = id.remote;
  if (isServiceIP(dst.Addr())) {
    if (dst.Port() == 53) {
      if (!dns_) return;
      auto c = req.Accept();
      if (!c.ok()) {
        logf_("acceptUDP: could not create endpoint: %v", c.err());
        return;
      }
      startDNSUDP(client, *c);
      return;
    }
    // Same rule as for TCP: of the ports on a service address other than DNS, only the configured
    // loopback port reaches the host, by way of the loopback address.
    if (!isLoopbackPort(dst.Port())) return;
    dst = netip::AddrPortFrom(dst.Addr().Is6() ? netip::IPv6Loopback() : netip::MustParseAddr("127.0.0.1"),
                              dst.Port());
  } else {
    // As with TCP, claimed with no handler drops the flow. A handler gets a task of its own, since
    // it may run as long as the flow does and must not hold up the stack's thread.
    if (GetUDPHandlerForFlow) {
      auto [h, claimed] = GetUDPHandlerForFlow(client, dst);
      if (claimed) {
        if (!h) return;
        auto c = req.Accept();
        if (!c.ok()) {
          logf_("acceptUDP: could not create endpoint: %v", c.err());
          return;
        }
        flows_.Go("netstack.udpHandler", [h = std::move(h), c = *c] { h(c); });
        return;
      }
    }
    // Own and mesh addresses are never forwarded to the host.
    const netip::Addr a = dst.Addr();
    if (isLocalIP(a) || cvaddr::IsCorvaneIP(a) || isVIPServiceIP(a)) return;
    if (cvaddr::CorvaneViaRange().Contains(a)) {
      netip::Addr v4 = cvaddr::UnmapVia(a);
      if (!shouldForwardToVia(a)) {
        viaDroppedMetric()->Add(1);
        logf_("netstack: dropping UDP flow to host-scoped 4via6 target %v from %v",
              netip::AddrPortFrom(v4, dst.Port()), client);
        return;
      }
      dst = netip::AddrPortFrom(v4, dst.Port());
    }
  }
  auto c = req.Accept();
  if (!c.ok()) {
    logf_("acceptUDP: could not create endpoint: %v", c.err());
    return;
  }
  flows_.Go("netstack.forwardUDP", [this, c = *c, client, dst] { forwardUDP(c, client, dst); });
}

// A DNS flow between queries: no thread waits on it. The resolver's own answers are made on the
// thread that injected the query (a node's lookup of a peer's name comes back before its read);
// a query for an upstream moves the flow to a task until the upstream has answered.
struct Impl::DNSUDPFlow {
  netip::AddrPort client;
  std::shared_ptr<ustack::UdpConn> c;
  Timer idle;
};

void Impl::startDNSUDP(netip::AddrPort client, std::shared_ptr<ustack::UdpConn> c) {
  // The flow is shared because it passes between the readable callback and tasks. Its timer
  // captures the connection and not the flow, so the flow does not keep itself alive through its
  // own timer.
  auto f = std::make_shared<DNSUDPFlow>();
  f->client = client;
  f->c = c;
  // Reads take what is queued and never wait.
  (void)c->SetReadDeadline(Time::UnixNano(1));
  // 150 ms without a query ends the flow; the next query opens a new one.
  f->idle = clock_->AfterFunc(kDNSFlowIdle, [c] { (void)c->Close(); });
  serveDNSUDP(std::move(f), false);
}

// Answers what the flow holds. With mayWait false (on the injecting thread) only what the
// resolver answers itself: the first query for an upstream goes to a task with the rest.
void Impl::serveDNSUDP(std::shared_ptr<DNSUDPFlow> f, bool mayWait) {
  auto buf = udpBufs().Get();
  bool open = true;
  for (;;) {
    auto n = f->c->Read(std::span(buf.get(), kUDPBufSize));
    if (!n.ok()) {
      // The deadline set at the start lies in the past, so this error just means that the queue is
      // empty. The flow stays open and waits for its next query.
      if (Is(n.err(), net::ErrDeadlineExceeded())) break;
      if (!Is(n.err(), net::ErrClosed())) logf_("dns udp read: %v", n.err());
      open = false;
      break;
    }
    f->idle.Reset(kDNSFlowIdle);
    const std::span<const uint8_t> q(buf.get(), *n);
    Result<std::vector<uint8_t>> ans = std::vector<uint8_t>();
    // On a task the query may block until an upstream answers. On the injecting thread QueryLocal
    // has three outcomes: an error, an answer, or no value, meaning that an upstream is needed.
    if (mayWait) {
      ans = dns_->Query(Background(), q, "udp", f->client);
    } else if (auto local = dns_->QueryLocal(q, "udp"); !local.ok()) {
      ans = local.err();
    } else if (*local) {
      ans = std::move(**local);
    } else {
      // q points into the pooled buffer, so the query is copied before the buffer is handed back.
      // The flow moves to the task as well, and this thread leaves the loop without arming
      // NotifyReadable, so the two never read the same flow at once.
      std::vector<uint8_t> query(q.begin(), q.end());
      udpBufs().Put(std::move(buf));
      flows_.Go("netstack.dnsUDP", [this, f = std::move(f), query = std::move(query)]() mutable {
        forwardDNSUDP(std::move(f), std::move(query));
      });
      return;
    }
    if (!ans.ok()) {
      logf_("dns udp query: %v", ans.err());
      open = false;
      break;
    }
    (void)f->c->Write(*ans);
  }
  udpBufs().Put(std::move(buf));
  if (!open) {
    f->idle.Stop();
    (void)f->c->Close();
    return;
  }
  // Reached with the queue empty. The callback takes over the flow and runs this function again on
  // the next query; c holds a reference of its own because f is moved away in the same statement.
  auto c = f->c;
  c->NotifyReadable([this, f = std::move(f)]() mutable { serveDNSUDP(std::move(f), false); });
}

void Impl::forwardDNSUDP(std::shared_ptr<DNSUDPFlow> f, std::vector<uint8_t> query) {
  // The query waits for its upstream here, on a task, so the thread that injected it is free. An
  // error ends the flow.
  auto ans = dns_->QueryForward(Background(), query, "udp", f->client);
  if (!ans.ok()) {
    logf_("dns udp query: %v", ans.err());
    f->idle.Stop();
    (void)f->c->Close();
    return;
  }
  (void)f->c->Write(*ans);
  // Goes on with the queries that arrived meanwhile. As this is already a task, mayWait is true
  // and upstream queries are answered in place, one after another, instead of each starting a new
  // task.
  serveDNSUDP(std::move(f), true);
}

void Impl::forwardUDP(std::shared_ptr<ustack::UdpConn> c, netip::AddrPort client,
                      netip::AddrPort dst) {
  if (debugNetstack()) logf_("[v2] netstack: forwarding incoming UDP connection on port %v", dst.Port());
  // Carries one UDP flow between the stack's endpoint and a host socket, with one copier per
  // direction, until a side fails, the flow falls idle or Close cancels ctx_. A loopback target is
  // reached from a loopback socket; for others the socket listens on the unspecified address of
  // the target's family.
  const bool loopback = dst.Addr().IsLoopback();
  netip::Addr listenAddr = loopback ? dst.Addr() : (dst.Addr().Is4() ? netip::IPv4Unspecified() : netip::IPv6Unspecified());
  // The client's own port is tried first, so a target sees the source port the client chose, say
  // 5000. If another socket on the host holds it, port 0 lets the kernel pick a free one.
  auto sock = net::ListenUDP("udp", netip::AddrPortFrom(listenAddr, client.Port()));
  if (!sock.ok()) {
    logf_("netstack: could not bind local port %v: %v, trying again with random port", client.Port(), sock.err());
    sock = net::ListenUDP("udp", netip::AddrPortFrom(listenAddr, 0));
    if (!sock.ok()) {
      logf_("netstack: could not create UDP socket, preventing forwarding to %v: %v", dst, sock.err());
      (void)c->Close();
      return;
    }
  }
  std::shared_ptr<net::UDPConn> bs = *sock;
  const netip::AddrPort backendLocal = bs->LocalAddrPort();
  bool registered = false;
  if (loopback) {
    // As in forwardTCP, the mapping exists before the first datagram is sent, so the local service
    // can tell which client stands behind backendLocal. backendLocal is read after the bind, as
    // the port may be a random one.
    if (Error e = pm_->RegisterIPPortIdentity("udp", backendLocal, client.Addr())) {
      logf_("netstack: could not register UDP mapping %s: %v", backendLocal, e);
      (void)c->Close();
      (void)bs->Close();
      return;
    }
    registered = true;
  }
  CancelContext fc = WithCancel(ctx_);
  const Context fctx = fc.ctx;
  const CancelFunc fcancel = fc.cancel;
  // DNS exchanges are short, so port 53 flows are given up after 30 seconds and others after 120.
  // Traffic in either direction starts the time anew, so a one-way stream stays open.
  const Duration idleFor = dst.Port() == 53 ? std::chrono::seconds(30) : std::chrono::seconds(120);
  Timer idle = clock_->AfterFunc(idleFor, [logf = logf_, listenAddr, dst, fcancel = fcancel, c, bs] {
    logf("netstack: UDP session between %s and %s timed out", listenAddr, dst);
    fcancel();
    (void)c->Close();
    (void)bs->Close();
  });
  // Closing both sockets when the flow ends for any reason ends the copiers.
  auto stopWatch = AfterFunc(fctx, [c, bs] {
    (void)c->Close();
    (void)bs->Close();
  });
  WaitGroup copiers;
  // Both copiers block in reads that do not watch the context. They end because cancelling it
  // closes the two sockets through the AfterFunc above, which makes the reads fail; so when one
  // copier stops, its fcancel call stops the other.
  copiers.Go("netstack.udp.up", [&, fcancel = fcancel] {
    auto buf = udpBufs().Get();
    while (!fctx.Err()) {
      auto n = c->Read(std::span(buf.get(), kUDPBufSize));
      if (!n.ok()) break;
      if (auto w = bs->WriteToUDPAddrPort(std::span(buf.get(), *n), dst); !w.ok()) {
        if (!fctx.Err()) logf_("write packet to %s failed: %v", dst, w.err());
        break;
      }
      idle.Reset(idleFor);
    }
    udpBufs().Put(std::move(buf));
    fcancel();
  });
  copiers.Go("netstack.udp.down", [&, fcancel = fcancel] {
    auto buf = udpBufs().Get();
    while (!fctx.Err()) {
      auto r = bs->ReadFromUDPAddrPort(std::span(buf.get(), kUDPBufSize));
      if (!r.ok()) break;
      if (auto w = c->Write(std::span(buf.get(), r->n)); !w.ok()) {
        if (!fctx.Err()) logf_("write packet to %s failed: %v", client, w.err());
        break;
      }
      idle.Reset(idleFor);
    }
    udpBufs().Put(std::move(buf));
    fcancel();
  });
  // The copiers use locals of this function by reference, idle and fctx among them, so nothing may
  // be torn down before both are done. The cancel and closes that follow repeat what may already
  // have happened, so the cleanup is the same whichever way the flow ended.
  copiers.Wait();
  stopWatch();
  idle.Stop();
  fcancel();
  (void)c->Close();
  (void)bs->Close();
  // Comes after the host socket is closed, for the same reason as in forwardTCP: the port can be
  // given to someone else from then on.
  if (registered) pm_->UnregisterIPPortIdentity("udp", backendLocal);
}

}  // namespace hollin::netstack
