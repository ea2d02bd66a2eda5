// The process-wide lwIP instance: initialisation, the hooks lwIP calls, the output queue, the
// timers and the core lock.
//
// How flows to any destination are taken: lwIP accepts an inbound packet only when its
// destination is an address of the interface, and it has room for one IPv4 and a few IPv6
// addresses per interface. The stack keeps its own address table instead and, in the IP input
// hooks, writes the destination of the packet being processed into the interface (one IPv4 slot,
// one IPv6 slot) so that lwIP takes every unicast packet that is injected; the slots are cleared
// again after each packet. Every PCB the stack creates is bound to an explicit local address, so
// nothing else ever reads those slots. Raw PCBs for TCP and UDP then see each packet before
// lwIP's transport layer: a SYN or a datagram that matches no PCB goes to the forwarders.
#include "net/ustack/core.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/clock.h"
#include "base/mono.h"
#include "base/net/errors.h"
#include "base/output_batch.h"
#include "base/sanitizer.h"
#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/icmp.h"
#include "lwip/prot/icmp6.h"
#include "net/packet/checksum/checksum.h"
#include "ustack_lwip_hooks.h"

// lwIP's heap. Blocks up to kMemPoolSizes[i] bytes come from free lists kept up to kMemPoolKeep[i]
// blocks, larger ones straight from malloc; a header before each block says which. The limits hold
// a full send window's segments and pbufs (and a receive window's) several times, so a stream's
// queues can drain and refill without reaching malloc; once a class is left alone for a whole trim
// tick, its blocks go back to malloc down to kMemPoolIdle[i]. lwIP runs under the core lock, and
// so does every use of the pool (checked in builds with assertions): a lock of its own cost a
// locked instruction on a line the other core wrote, four times a packet.
// Sanitizer builds pass everything to malloc so that they still see lwIP's frees.
static_assert(TCP_WND == hollin::ustack::kTcpWindow && TCP_SND_BUF == hollin::ustack::kTcpWindow);

namespace {
constexpr size_t kMemPoolHeader = 16;  // keeps malloc's alignment
constexpr size_t kMemPoolSizes[] = {256, 2048};
constexpr size_t kMemPoolKeep[] = {16384, 8192};
constexpr size_t kMemPoolIdle[] = {512, 256};
constexpr uint32_t kMemPoolDirect = 2;
struct MemPoolBlock {
  MemPoolBlock* next;
};
struct MemPool {
  MemPoolBlock* head[2] = {};
  size_t kept[2] = {};
  bool used[2] = {};   // a block was taken since the last trim
  std::atomic<bool> over{false};  // more than kMemPoolIdle kept in a class
};
MemPool& TheMemPool() {
  static auto* p = new MemPool;  // lwIP may free during exit
  return *p;
}
constexpr bool kMemPoolOn = !hollin::kSanitized;

void CheckCoreLocked() {
#ifndef NDEBUG
  hollin_ustack_assert_core_locked();
#endif
}

bool MemPoolOver() { return TheMemPool().over.load(std::memory_order_relaxed); }

// Frees the blocks above the idle counts once a class saw a whole tick without a block taken (or
// with toIdle). Not while a stream runs: its queues swing with each loss and recovery by more
// than any one tick shows, and each swing past what is kept goes to malloc block by block.
void TrimMemPool(bool toIdle) {
  if (!kMemPoolOn) return;
  auto& pool = TheMemPool();
  MemPoolBlock* drop = nullptr;
  {
    CheckCoreLocked();
    bool over = false;
    for (int c = 0; c < 2; c++) {
      const size_t excess = pool.kept[c] > kMemPoolIdle[c] ? pool.kept[c] - kMemPoolIdle[c] : 0;
      for (size_t n = toIdle || !pool.used[c] ? excess : 0; n > 0; n--) {
        MemPoolBlock* b = pool.head[c];
        pool.head[c] = b->next;
        pool.kept[c]--;
        b->next = drop;
        drop = b;
      }
      pool.used[c] = false;
      over = over || pool.kept[c] > kMemPoolIdle[c];
    }
    pool.over.store(over, std::memory_order_relaxed);
  }
  while (drop) {
    MemPoolBlock* next = drop->next;
    free(drop);
    drop = next;
  }
}
}  // namespace

namespace hollin::ustack::detail {
namespace {

Core* gCore = nullptr;

}  // namespace

size_t HeapBlocksKept() {
  auto& pool = TheMemPool();
  CheckCoreLocked();
  return pool.kept[0] + pool.kept[1];
}

namespace {

constexpr auto kTcpTick = std::chrono::milliseconds(TCP_TMR_INTERVAL);
constexpr auto kReassTick = std::chrono::seconds(1);
constexpr auto kTrimTick = std::chrono::seconds(2);
// A forwarded flow keeps at most this many early datagrams while its handler decides.
constexpr size_t kMaxEarlyDatagrams = 64;

uint16_t Be16(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }
uint32_t Be32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// ---- SipHash-2-4, for initial sequence numbers (RFC 6528) ----

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t SipHash(const uint64_t key[2], const uint8_t* m, size_t len) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, m + i, 8);
    v3 ^= w; round(); round(); v0 ^= w;
  }
  uint64_t last = uint64_t(len & 0xff) << 56;
  for (size_t j = 0; i + j < len; j++) last |= uint64_t(m[i + j]) << (8 * j);
  v3 ^= last; round(); round(); v0 ^= last;
  v2 ^= 0xff;
  round(); round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t Random64() {
  uint64_t v = 0;
  while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
  }
  return v;
}

uint64_t gIsnKey[2];
uint64_t gRandState;

// ---- interface ----

// ERR_MEM makes lwIP keep the segment unsent, as if never tried; anything dropped further on
// is a loss it recovers from.
err_t Output4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  return gCore->Enqueue(p) ? ERR_OK : ERR_MEM;
}

err_t Output6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
  return gCore->Enqueue(p) ? ERR_OK : ERR_MEM;
}

// Bytes of TCP payload in a packet the stack sends; 0 for any other packet.
size_t TcpPayload(const pbuf* p) {
  const auto* h = static_cast<const uint8_t*>(p->payload);
  size_t ip = 0;
  if (p->len >= IP_HLEN && (h[0] >> 4) == 4 && h[9] == IP_PROTO_TCP) {
    ip = size_t(h[0] & 0xf) * 4;
  } else if (p->len >= IP6_HLEN && (h[0] >> 4) == 6 && h[6] == IP6_NEXTH_TCP) {
    ip = IP6_HLEN;
  } else {
    return 0;
  }
  if (p->len < ip + TCP_HLEN) return 0;
  const size_t headers = ip + size_t(h[ip + 12] >> 4) * 4;
  return p->tot_len > headers ? p->tot_len - headers : 0;
}

err_t NetifInit(struct netif* n) {
  n->name[0] = 'u';
  n->name[1] = 's';
  n->mtu = 1280;
  n->output = Output4;
  n->output_ip6 = Output6;
  n->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

bool TcpPcbMatches(const tcp_pcb* pcb, const FlowKey& k, const ip_addr_t* src,
                   const ip_addr_t* dst) {
  return pcb->remote_port == k.remote.Port() && pcb->local_port == k.local.Port() &&
         ip_addr_cmp(&pcb->remote_ip, src) && ip_addr_cmp(&pcb->local_ip, dst);
}

// A listen PCB that a user listens on, as opposed to one of the forwarder's.
bool UserListenerTakes(const ip_addr_t* dst, uint16_t port) {
  for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l; l = l->next) {
    if (l->local_port != port || l->accept == FwdAccept) continue;
    if (IP_IS_ANY_TYPE_VAL(l->local_ip)) return true;
    if (IP_ADDR_PCB_VERSION_MATCH_EXACT(l, dst) &&
        (ip_addr_isany(&l->local_ip) || ip_addr_cmp(&l->local_ip, dst))) {
      return true;
    }
  }
  return false;
}

// Whether a UDP PCB would receive a datagram (as udp_input matches).
bool UdpPcbTakes(const ip_addr_t* dst, uint16_t dport, const ip_addr_t* src, uint16_t sport) {
  for (udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
    if (pcb->local_port != dport) continue;
    bool localOk = IP_IS_ANY_TYPE_VAL(pcb->local_ip) ||
                   (IP_ADDR_PCB_VERSION_MATCH_EXACT(pcb, dst) &&
                    (ip_addr_isany(&pcb->local_ip) || ip_addr_cmp(&pcb->local_ip, dst)));
    if (!localOk) continue;
    if (!(pcb->flags & UDP_FLAGS_CONNECTED)) return true;
    if (pcb->remote_port == sport && ip_addr_cmp(&pcb->remote_ip, src)) return true;
  }
  return false;
}

bool ChecksumOk(pbuf* p, uint16_t hl, uint8_t proto, const ip_addr_t* src, const ip_addr_t* dst) {
  pbuf_remove_header(p, hl);
  uint16_t sum = ip_chksum_pseudo(p, proto, p->tot_len, src, dst);
  pbuf_add_header_force(p, hl);
  return sum == 0;
}

// Sees every inbound TCP segment before tcp_input; p points at the IP header.
u8_t RawTcp(void*, raw_pcb*, pbuf* p, const ip_addr_t* src) {
  StackImpl* s = gCore->active;
  uint16_t hl = ip_current_header_tot_len();
  uint8_t h[20];
  if (!s || pbuf_copy_partial(p, h, sizeof h, hl) != sizeof h) return 0;
  uint8_t flags = h[13] & (TCP_SYN | TCP_ACK | TCP_RST);
  if (flags != TCP_SYN && flags != TCP_RST) return 0;
  const ip_addr_t* dst = ip_current_dest_addr();
  FlowKey key{netip::AddrPortFrom(FromLwip(dst), Be16(h + 2)),
              netip::AddrPortFrom(FromLwip(src), Be16(h))};
  uint32_t seq = Be32(h + 4);
  if (flags == TCP_RST) {
    // The client gives up on an attempt not answered yet: no PCB would see this reset.
    auto it = s->tcpAttempts.find(key);
    if (it == s->tcpAttempts.end()) return 0;
    TcpAttempt& a = *it->second;
    const bool undecided = a.st == TcpAttempt::St::kFiltering || a.st == TcpAttempt::St::kQueued;
    if (!undecided || (seq != a.seq && seq != a.seq + 1)) return 0;
    a.err = ErrnoErr(ECONNRESET);
    s->EndAttempt(a);
    pbuf_free(p);
    return 1;
  }
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (TcpPcbMatches(pcb, key, src, dst)) return 0;
  }
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
    if (!TcpPcbMatches(pcb, key, src, dst)) continue;
    // A SYN beyond the old connection starts a new one (RFC 1122 4.2.2.13).
    if (!TCP_SEQ_GT(seq, pcb->rcv_nxt)) return 0;
    tcp_abort(pcb);
    break;
  }
  if (auto it = s->tcpAttempts.find(key); it != s->tcpAttempts.end()) {
    if (it->second->st == TcpAttempt::St::kAccepting) return 0;
    pbuf_free(p);  // a repeat of a SYN that is being decided
    return 1;
  }
  if (UserListenerTakes(dst, key.local.Port()) || !s->tcpFwd) return 0;
  return s->OnUnmatchedSyn(p, key, seq, ChecksumOk(p, hl, IP_PROTO_TCP, src, dst)) ? 1 : 0;
}

// Sees every inbound UDP datagram before udp_input.
u8_t RawUdp(void*, raw_pcb*, pbuf* p, const ip_addr_t* src) {
  StackImpl* s = gCore->active;
  uint16_t hl = ip_current_header_tot_len();
  uint8_t h[8];
  if (!s || pbuf_copy_partial(p, h, sizeof h, hl) != sizeof h) return 0;
  const ip_addr_t* dst = ip_current_dest_addr();
  uint16_t sport = Be16(h), dport = Be16(h + 2);
  if (UdpPcbTakes(dst, dport, src, sport)) return 0;
  FlowKey key{netip::AddrPortFrom(FromLwip(dst), dport), netip::AddrPortFrom(FromLwip(src), sport)};
  if (auto it = s->udpAttempts.find(key); it != s->udpAttempts.end()) {
    auto& a = *it->second;
    if (a.datagrams.size() < kMaxEarlyDatagrams) {
      if ((p = pbuf_free_header(p, u16_t(hl + 8)))) a.datagrams.push_back({p, key.remote});
    } else {
      s->stats.udpForwardDropped++;
      pbuf_free(p);
    }
    return 1;
  }
  if (!s->udpFwd) return 0;
  bool ok = (IP_IS_V4(dst) && Be16(h + 6) == 0) || ChecksumOk(p, hl, IP_PROTO_UDP, src, dst);
  return s->OnUnmatchedDatagram(p, key, hl, ok) ? 1 : 0;
}

bool OwnAddress(StackImpl* s, const ip_addr_t* a) { return s->addrs.count(FromLwip(a)) != 0; }

// Echo requests are answered for the stack's own addresses only.
u8_t RawIcmp4(void*, raw_pcb*, pbuf* p, const ip_addr_t*) {
  StackImpl* s = gCore->active;
  uint8_t type;
  if (!s || pbuf_copy_partial(p, &type, 1, ip_current_header_tot_len()) != 1) return 0;
  if (type != ICMP_ECHO || OwnAddress(s, ip_current_dest_addr())) return 0;
  s->stats.droppedNotTaken++;
  pbuf_free(p);
  return 1;
}

// The same for ICMPv6; neighbour discovery and MLD have no meaning on this link.
u8_t RawIcmp6(void*, raw_pcb*, pbuf* p, const ip_addr_t*) {
  StackImpl* s = gCore->active;
  uint8_t type;
  if (!s || pbuf_copy_partial(p, &type, 1, ip_current_header_tot_len()) != 1) return 0;
  bool link = (type >= ICMP6_TYPE_MLQ && type <= ICMP6_TYPE_MLD) || type == 143 ||
              (type >= ICMP6_TYPE_RS && type <= ICMP6_TYPE_RD);
  if (!link && (type != ICMP6_TYPE_EREQ || OwnAddress(s, ip_current_dest_addr()))) return 0;
  s->stats.droppedNotTaken++;
  pbuf_free(p);
  return 1;
}

}  // namespace

// ---- conversions ----

SteadyTime ToSteady(const Time& t) {
  if (t.IsZero()) return kNoDeadline;
  Duration d = DefaultClock().Until(t);
  auto now = SteadyClock::now();
  if (d <= Duration::zero()) return now;
  if (d > std::chrono::hours(24 * 365 * 100)) return kNoDeadline;
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

void ToLwip(netip::Addr a, ip_addr_t* out) {
  a = a.Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    ip_addr_set_zero_ip4(out);
    std::memcpy(&ip_2_ip4(out)->addr, b.data(), 4);
  } else {
    auto b = a.As16();
    ip_addr_set_zero_ip6(out);
    std::memcpy(ip_2_ip6(out)->addr, b.data(), 16);
  }
}

netip::Addr FromLwip4(const ip4_addr_t* a) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &a->addr, 4);
  return netip::AddrFrom4(b);
}

netip::Addr FromLwip6(const ip6_addr_t* a) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), a->addr, 16);
  return netip::AddrFrom16(b).Unmap();
}

netip::Addr FromLwip(const ip_addr_t* a) {
  return IP_IS_V6(a) ? FromLwip6(ip_2_ip6(a)) : FromLwip4(ip_2_ip4(a));
}

// ---- errors ----

const Error& ErrStackClosed() { return net::ErrClosed(); }

Error ErrnoFromLwip(err_t e) {
  switch (e) {
    case ERR_OK: return {};
    case ERR_MEM:
    case ERR_BUF: return ErrnoErr(ENOBUFS);
    case ERR_TIMEOUT:
    case ERR_ABRT: return ErrnoErr(ETIMEDOUT);
    case ERR_RTE: return ErrnoErr(EHOSTUNREACH);
    case ERR_USE: return ErrnoErr(EADDRINUSE);
    case ERR_ALREADY:
    case ERR_ISCONN: return ErrnoErr(EISCONN);
    case ERR_CONN:
    case ERR_CLSD: return ErrnoErr(ENOTCONN);
    case ERR_RST: return ErrnoErr(ECONNRESET);
    case ERR_VAL:
    case ERR_ARG: return ErrnoErr(EINVAL);
    default: return ErrnoErr(EIO);
  }
}

// ---- PbufQueue ----

PbufQueue::~PbufQueue() {
  if (n_ != 0) Fatal("ustack: pbufs left in a queue outside the core lock");
}

void PbufQueue::Push(pbuf* p) {
  if (n_ == ring_.size()) {
    std::vector<pbuf*> bigger(ring_.empty() ? 16 : ring_.size() * 2);
    for (size_t i = 0; i < n_; i++) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + n_) % ring_.size()] = p;
  n_++;
}

pbuf* PbufQueue::Pop() {
  pbuf* p = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  n_--;
  return p;
}

void PbufQueue::FreeAll() {
  while (n_ > 0) pbuf_free(Pop());
  std::vector<pbuf*>().swap(ring_);
  head_ = 0;
}

// ---- Core ----

Core& Core::Get() {
  static Core* c = new Core();  // never destroyed: lwIP's state lives as long as the process
  return *c;
}

Core::Core() {
  gCore = this;
  gIsnKey[0] = Random64();
  gIsnKey[1] = Random64();
  gRandState = Random64() | 1;
  MutexLock l(mu);
  lwip_init();
  ip4_addr_t any, mask;
  ip4_addr_set_zero(&any);
  ip4_addr_set_u32(&mask, IPADDR_NONE);
  netif_add(&nif, &any, &mask, &any, nullptr, NetifInit, ip_input);
  ip_addr_set_zero_ip6(&nif.ip6_addr[0]);
  nif.ip6_addr_state[0] = IP6_ADDR_INVALID;
  netif_set_up(&nif);
  netif_set_link_up(&nif);
  rawTcp = raw_new_ip_type(IPADDR_TYPE_ANY, IP_PROTO_TCP);
  rawUdp = raw_new_ip_type(IPADDR_TYPE_ANY, IP_PROTO_UDP);
  rawIcmp = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
  rawIcmp6 = raw_new_ip_type(IPADDR_TYPE_V6, IP6_NEXTH_ICMP6);
  if (!rawTcp || !rawUdp || !rawIcmp || !rawIcmp6) Fatal("ustack: cannot create raw PCBs");
  raw_recv(rawTcp, RawTcp, nullptr);
  raw_recv(rawUdp, RawUdp, nullptr);
  raw_recv(rawIcmp, RawIcmp4, nullptr);
  raw_recv(rawIcmp6, RawIcmp6, nullptr);
}

void Core::ClearScratch() {
  ip4_addr_set_zero(ip_2_ip4(&nif.ip_addr));
  nif.ip6_addr_state[0] = IP6_ADDR_INVALID;
}

void Core::Defer(StackImpl* s, std::function<void()> fn) {
  s->callbacks++;
  deferred.push_back([s, fn = std::move(fn)]() mutable {
    // What fn holds goes before the stack can be seen idle and freed.
    {
      std::function<void()> f;
      f.swap(fn);
      f();
    }
    Section sec;
    if (--s->callbacks == 0) s->idle.Notify();
  });
}

std::vector<uint8_t> Core::TakeBuffer(size_t n) {
  std::vector<uint8_t> b;
  if (!outFree.empty()) {
    b = std::move(outFree.back());
    outFree.pop_back();
    outFreeLow = std::min(outFreeLow, outFree.size());
  }
  // Room for any packet up to the MTU, so a buffer that once held an ACK can take a segment.
  if (b.capacity() < n) b.reserve(std::max<size_t>(n, nif.mtu));
  b.resize(n);
  return b;
}

void Core::ReleaseRefs(std::span<const OutPacket> q) {
  for (const OutPacket& b : q) {
    if (b.ref) pbuf_free(b.ref);
  }
}

bool Core::Enqueue(pbuf* p) {
  size_t n = p->tot_len;
  StackImpl* s = active;
  // lwIP fills in the interface's address for a packet it sends without a source of its own (an
  // ICMP error from a timer); outside packet processing that is 0.0.0.0, which must not go out.
  const auto* h = static_cast<const uint8_t*>(p->payload);
  if (p->len >= IP_HLEN && (h[0] >> 4) == 4 && h[12] == 0 && h[13] == 0 && h[14] == 0 &&
      h[15] == 0) {
    return true;
  }
  MutexLock l(outMu);
  const size_t data = output ? TcpPayload(p) : 0;
  if (data > 0) {
    const bool busy = LinkBusyLocked();
    const size_t queued = outTcpQueued + outTcpFlushing;
    if (busy || (queued > 0 && queued + n > kMaxQueuedTcp)) {
      if (s) s->stats.tcpHeldBack++;
      outHeld = true;
      if (busy && outBusySince == kNoDeadline) {
        outBusySince = SteadyClock::now();
        holdNext = outBusySince + kMaxHold;
        if (holdNext < timerNext) timerEv.Notify();
      }
      return false;
    }
  }
  if (!output || outBytes + n > outLimit) {
    if (s) s->stats.droppedOutputQueue++;
    return true;
  }
  if (data > 0 && p->next == nullptr && pbuf_get_allocsrc(p) == PBUF_TYPE_ALLOC_SRC_MASK_STD_HEAP) {
    pbuf_ref(p);
    outQueue.push_back({p, {h, n}, {}});
  } else {
    outQueue.push_back({nullptr, {}, TakeBuffer(n)});
    OutPacket& q = outQueue.back();
    pbuf_copy_partial(p, q.copy.data(), uint16_t(n), 0);
    q.bytes = q.copy;
  }
  outBytes += n;
  if (data > 0) outTcpQueued += n;
  outPending.store(true, std::memory_order_release);
  if (s) {
    s->stats.packetsOut++;
    s->stats.bytesOut += n;
  }
  return true;
}

void Core::SetOutputBusy(bool busy) {
  {
    MutexLock l(outMu);
    outBusy = busy;
    if (busy) return;
    outBusyIgnored = false;
    outBusySince = kNoDeadline;
    if (!std::exchange(outHeld, false)) return;
  }
  outKick = true;
  timerEv.Notify();
}

void Core::ResetOutputHold() {
  MutexLock l(outMu);
  outBusy = outBusyIgnored = outHeld = false;
  outBusySince = kNoDeadline;
  outKick = false;
  holdNext = kNoDeadline;
}

void Core::SendHeld(SteadyTime now) {
  {
    MutexLock l(outMu);
    if (outBusySince != kNoDeadline && now >= outBusySince + kMaxHold) {
      outBusySince = kNoDeadline;
      if (LinkBusyLocked()) {
        if (active) active->stats.outputBusyIgnored++;
        outBusyIgnored = true;
        outHeld = false;
        outKick = true;
      }
    }
    holdNext = outBusySince == kNoDeadline ? kNoDeadline : outBusySince + kMaxHold;
  }
  if (!std::exchange(outKick, false)) return;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->unsent) tcp_output(pcb);
  }
}

void Core::Flush() {
  if (!outPending.load(std::memory_order_acquire)) return;
  MutexLock l(outMu);
  if (flushing) return;  // the thread that is flushing takes our packets too
  flushing = true;
  // The batch's own storage is kept between flushes, so a steady stream allocates nothing.
  std::vector<OutPacket> batch = std::move(outSpare);
  while (!outQueue.empty()) {
    batch.swap(outQueue);
    outBytes = 0;
    outTcpFlushing = std::exchange(outTcpQueued, 0);
    outPending.store(false, std::memory_order_relaxed);
    // output stays set while flushing: detaching waits for the flush to end.
    l.Unlock();
    {
      // A burst leaves the link in as few writes as it allows; a lone packet goes at once.
      std::optional<OutputBatch> burst;
      if (batch.size() > 1) burst.emplace();
      ClockHold held;
      if (outputBatch) {
        outViews.clear();
        for (auto& b : batch) outViews.push_back(b.bytes);
        outputBatch(outViews);
      } else {
        for (auto& b : batch) output(b.bytes);
      }
    }
    if (std::any_of(batch.begin(), batch.end(), [](const OutPacket& b) { return b.ref; })) {
      MutexLock m(mu);
      ReleaseRefs(batch);
    }
    l.Lock();
    for (auto& b : batch) {
      if (!b.ref && outFree.size() < kOutFreeMax) outFree.push_back(std::move(b.copy));
    }
    if (outFree.size() > kOutFreeIdle) outFreeOver.store(true, std::memory_order_relaxed);
    batch.clear();
    outTcpFlushing = 0;
  }
  outSpare = std::move(batch);
  flushing = false;
  outIdle.Broadcast();
  // Held for the flush alone: the rest of the burst may follow now.
  if (!outHeld || LinkBusyLocked()) return;
  outHeld = false;
  l.Unlock();
  MutexLock m(mu);
  outKick = true;
  timerEv.Notify();
}

void Core::BeginBatch() { batching = true; }

void Core::EndBatch() {
  batching = false;
  if (ackPending.empty()) return;
  const std::less<tcp_pcb*> less;
  std::sort(ackPending.begin(), ackPending.end(), less);
  ackPending.erase(std::unique(ackPending.begin(), ackPending.end()), ackPending.end());
  // A PCB is live while it is on one of lwIP's lists (a FIN may have moved it to TIME-WAIT); a
  // new PCB at a freed one's address is harmless, since only a pending ACK is sent.
  size_t left = ackPending.size();
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb && left > 0; pcb = pcb->next) {
      if (!std::binary_search(ackPending.begin(), ackPending.end(), pcb, less)) continue;
      left--;
      if (pcb->flags & TF_ACK_NOW) tcp_output(pcb);
    }
  }
  ackPending.clear();
}

void Core::KickTimers() {
  if (!active) return;
  if (trimNext == kNoDeadline && (outFreeOver.load(std::memory_order_relaxed) || MemPoolOver())) {
    trimNext = SteadyClock::now() + kTrimTick;
    if (trimNext < timerNext) timerEv.Notify();
  }
  if (tcpNext != kNoDeadline || (!tcp_active_pcbs && !tcp_tw_pcbs)) return;
  tcpNext = SteadyClock::now() + kTcpTick;
  if (tcpNext < timerNext) timerEv.Notify();
}

void Core::TrimOutFree() {
  std::vector<std::vector<uint8_t>> drop;
  MutexLock l(outMu);
  // Only once no buffer was taken for a whole tick: while a stream runs, its bursts (an ACK for
  // each segment of a recovered window) outgrow any one tick's low-water mark.
  const bool quiet = outFreeLow == outFree.size();
  const size_t n = quiet && outFreeLow > kOutFreeIdle ? outFreeLow - kOutFreeIdle : 0;
  drop.reserve(n);
  for (size_t i = 0; i < n; i++) {
    drop.push_back(std::move(outFree.back()));
    outFree.pop_back();
  }
  if (outFree.size() <= kOutFreeIdle) {
    outFree.shrink_to_fit();
    outFreeOver.store(false, std::memory_order_relaxed);
  }
  outFreeLow = outFree.size();
}

void Core::NoteFragment() {
  auto now = SteadyClock::now();
  reassUntil = now + std::chrono::seconds(IP_REASS_MAXAGE + 1);
  if (reassNext == kNoDeadline) {
    reassNext = now + kReassTick;
    if (reassNext < timerNext) timerEv.Notify();
  }
}

namespace {

// TIME-WAIT connections kept at most, the oldest dropped first as lwIP does when its pool runs
// out. On the heap nothing else bounds them, and every dial walks them all (for a free port and
// a unique address pair): a client opening a connection a millisecond would hold 60,000, and
// even 1,024 kept the walks at 6.6% of a proxy's time under new requests. Ports are taken in
// turn from 16,384, so a dropped one's pair comes back only after thousands of dials.
constexpr size_t kMaxTimeWait = 256;

void TrimTimeWait() {
  tcp_pcb* keep = tcp_tw_pcbs;
  for (size_t n = 1; keep && n < kMaxTimeWait; n++) keep = keep->next;
  if (!keep) return;
  // Newest first (lwIP registers at the head): everything after the last kept one is older.
  while (tcp_pcb* old = keep->next) tcp_abort(old);  // a TIME-WAIT abort sends nothing
}

}  // namespace

void Core::TimerLoop() {
  Section s;
  while (!timerStop) {
    auto now = SteadyClock::now();
    if (outKick || now >= holdNext) SendHeld(now);
    if (tcpNext != kNoDeadline && now >= tcpNext) {
      if (tcp_active_pcbs || tcp_tw_pcbs) tcp_tmr();
      TrimTimeWait();
      tcpNext = (tcp_active_pcbs || tcp_tw_pcbs) ? std::max(tcpNext + kTcpTick, now) : kNoDeadline;
    }
    if (reassNext != kNoDeadline && now >= reassNext) {
      ip_reass_tmr();
      ip6_reass_tmr();
      reassNext = now < reassUntil ? now + kReassTick : kNoDeadline;
    }
    if (trimNext != kNoDeadline && now >= trimNext) {
      TrimOutFree();
      TrimMemPool(false);
      trimNext = outFreeOver.load(std::memory_order_relaxed) || MemPoolOver() ? now + kTrimTick : kNoDeadline;
    }
    timerNext = std::min({tcpNext, reassNext, trimNext, holdNext});
    s.Wait(timerEv, timerNext);
  }
  timerNext = kNoDeadline;
  tcpNext = kNoDeadline;
  reassNext = kNoDeadline;
  trimNext = kNoDeadline;
  TrimMemPool(true);  // the stack is closing: nothing refills the pool soon
}

// ---- Section ----

Section::Section() : core_(Core::Get()) { Acquire(); }

void Section::Acquire() {
  core_.mu.Lock();
  held_ = true;
}

void Section::Release() {
  if (!held_) return;
  core_.KickTimers();
  std::vector<std::function<void()>> work;
  work.swap(core_.deferred);
  held_ = false;
  core_.Wake();
  core_.mu.Unlock();
  core_.Flush();
  for (auto& fn : work) fn();
}

bool Section::Wait(Waitable& w, SteadyTime deadline) {
  uint64_t g = w.gen;
  if (core_.outPending.load(std::memory_order_acquire) || !core_.deferred.empty()) {
    Release();
    Acquire();
    if (w.gen != g) return true;
  }
  core_.KickTimers();
  core_.Wake();
  w.sleepers++;
  bool woken = true;
  while (w.gen == g) {
    if (deadline == kNoDeadline) {
      w.cv.Wait(core_.mu);
    } else if (!w.cv.WaitUntil(core_.mu, deadline)) {
      woken = w.gen != g;
      break;
    }
  }
  w.sleepers--;
  return woken;
}

ContextWake::ContextWake(const Context& ctx, std::shared_ptr<void> owner, Waitable& w) {
  if (ctx.Done().IsNever()) return;
  stop_ = AfterFunc(ctx, [owner = std::move(owner), &w] {
    Section s;
    w.Notify();
  });
}

ContextWake::~ContextWake() {
  if (stop_) stop_();
}

}  // namespace hollin::ustack::detail

// ---- hooks called by lwIP (all under the core lock) ----

using hollin::ustack::detail::gCore;

extern "C" {

int hollin_ustack_ip4_input(struct pbuf* p, struct netif* inp) {
  auto* s = gCore->active;
  if (p->len < IP_HLEN) return 0;  // lwIP drops it
  const auto* h = static_cast<const uint8_t*>(p->payload);
  ip4_addr_t d;
  std::memcpy(&d.addr, h + 16, 4);
  if (!s || ip4_addr_ismulticast(&d) || ip4_addr_isbroadcast_u32(d.addr, inp) ||
      ip4_addr_isany_val(d) || ip4_addr_isloopback(&d)) {
    if (s) s->stats.droppedNotTaken++;
    pbuf_free(p);
    return 1;
  }
  if ((h[6] & 0x3f) != 0 || h[7] != 0) gCore->NoteFragment();
  ip4_addr_copy(*ip_2_ip4(&inp->ip_addr), d);
  return 0;
}

int hollin_ustack_ip6_input(struct pbuf* p, struct netif* inp) {
  auto* s = gCore->active;
  if (p->len < IP6_HLEN) return 0;
  const auto* h = static_cast<const uint8_t*>(p->payload);
  ip6_addr_t d;
  std::memcpy(d.addr, h + 24, 16);
  if (!s || ip6_addr_ismulticast(&d) || ip6_addr_isany_val(d) || ip6_addr_isloopback(&d)) {
    if (s) s->stats.droppedNotTaken++;
    pbuf_free(p);
    return 1;
  }
  if (h[6] == IP6_NEXTH_FRAGMENT) gCore->NoteFragment();
  ip6_addr_copy(*ip_2_ip6(&inp->ip6_addr[0]), d);
  inp->ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  return 0;
}

struct netif* hollin_ustack_route4(const ip4_addr_t* src, const ip4_addr_t* dest) {
  auto* s = gCore->active;
  if (s && s->Routed(hollin::ustack::detail::FromLwip4(dest))) return &gCore->nif;
  if (s && !src) s->stats.droppedNoRoute++;  // the last of lwIP's two lookups
  return nullptr;
}

struct netif* hollin_ustack_route6(const ip6_addr_t*, const ip6_addr_t* dest) {
  auto* s = gCore->active;
  if (s && s->Routed(hollin::ustack::detail::FromLwip6(dest))) return &gCore->nif;
  if (s) s->stats.droppedNoRoute++;
  return nullptr;
}

u32_t hollin_ustack_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                            u16_t remote_port) {
  uint8_t m[36];
  std::memcpy(m, IP_IS_V6(local_ip) ? (const void*)ip_2_ip6(local_ip)->addr
                                    : (const void*)&ip_2_ip4(local_ip)->addr, 16);
  std::memcpy(m + 16, IP_IS_V6(remote_ip) ? (const void*)ip_2_ip6(remote_ip)->addr
                                          : (const void*)&ip_2_ip4(remote_ip)->addr, 16);
  std::memcpy(m + 32, &local_port, 2);
  std::memcpy(m + 34, &remote_port, 2);
  if (!IP_IS_V6(local_ip)) std::memset(m + 4, 0, 12), std::memset(m + 20, 0, 12);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ticks = (uint64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) / 4000;  // 4 µs
  return u32_t(hollin::ustack::detail::SipHash(hollin::ustack::detail::gIsnKey, m, sizeof m) +
               ticks);
}

int hollin_ustack_tcp_input_output(struct tcp_pcb* pcb) {
  auto* c = gCore;
  if (!c->batching || pcb->unsent || !(pcb->flags & TF_ACK_NOW)) return 0;
  if (c->ackPending.empty() || c->ackPending.back() != pcb) c->ackPending.push_back(pcb);
  return 1;
}

void hollin_ustack_assert_core_locked(void) {
  if (gCore) gCore->mu.AssertHeld();
}

void hollin_ustack_lwip_assert(const char* msg, const char* file, int line) {
  hollin::Fatal(std::string("lwIP assertion \"") + msg + "\" failed at " + file + ":" +
                std::to_string(line));
}

uint16_t hollin_ustack_chksum(const void* dataptr, int len) {
  // Sum reads big-endian words; the host-order sum is the same bytes swapped (RFC 1071 2(B)).
  const auto* p = static_cast<const uint8_t*>(dataptr);
  return lwip_htons(hollin::checksum::Sum(std::span<const uint8_t>(p, size_t(len))));
}

uint32_t hollin_ustack_rand(void) {
  // xorshift64*, under the core lock; only used for ephemeral port starts.
  auto& x = hollin::ustack::detail::gRandState;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return uint32_t((x * 0x2545F4914F6CDD1Dull) >> 32);
}

void* hollin_ustack_mem_malloc(size_t size) {
  if (!kMemPoolOn) return malloc(size);
  uint32_t c = size <= kMemPoolSizes[0] ? 0 : size <= kMemPoolSizes[1] ? 1 : kMemPoolDirect;
  if (c != kMemPoolDirect) {
    auto& pool = TheMemPool();
    CheckCoreLocked();
    if (MemPoolBlock* b = pool.head[c]) {
      pool.head[c] = b->next;
      pool.kept[c]--;
      pool.used[c] = true;
      auto* base = reinterpret_cast<uint8_t*>(b);
      return base + kMemPoolHeader;
    }
  }
  const size_t block = c == kMemPoolDirect ? size : kMemPoolSizes[c];
  auto* base = static_cast<uint8_t*>(malloc(kMemPoolHeader + block));
  if (!base) return nullptr;
  memcpy(base + sizeof(MemPoolBlock*), &c, sizeof c);
  return base + kMemPoolHeader;
}

void* hollin_ustack_mem_calloc(size_t n, size_t size) {
  if (!kMemPoolOn) return calloc(n, size);
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = hollin_ustack_mem_malloc(n * size);
  if (p) memset(p, 0, n * size);
  return p;
}

void hollin_ustack_mem_free(void* p) {
  if (!kMemPoolOn) return free(p);
  if (!p) return;
  auto* base = static_cast<uint8_t*>(p) - kMemPoolHeader;
  uint32_t c;
  memcpy(&c, base + sizeof(MemPoolBlock*), sizeof c);
  if (c != kMemPoolDirect) {
    auto& pool = TheMemPool();
    CheckCoreLocked();
    if (pool.kept[c] < kMemPoolKeep[c]) {
      auto* b = reinterpret_cast<MemPoolBlock*>(base);
      b->next = pool.head[c];
      pool.head[c] = b;
      pool.kept[c]++;
      if (pool.kept[c] > kMemPoolIdle[c] && !pool.over.load(std::memory_order_relaxed)) {
        pool.over.store(true, std::memory_order_relaxed);
      }
      return;
    }
  }
  free(base);
}

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u32_t(uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

}  // extern "C"
