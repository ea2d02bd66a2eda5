// Stack: attaching to the process's lwIP, packet injection, addresses, routes, forwarders and
// statistics.
#include "net/ustack/stack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/net/errors.h"
#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "net/ustack/core.h"

namespace hollin::ustack {

using detail::Core;
using detail::kNoDeadline;
using detail::Section;
using detail::StackImpl;
using detail::TcpAttempt;
using detail::UdpAttempt;

namespace {

const Error& ErrAnswered() {
  static const Error& e = *new Error(NewError("ustack: flow already answered"));
  return e;
}

const Error& ErrStackBusy() {
  static const Error& e = *new Error(NewError("ustack: the stack is already open in this process"));
  return e;
}

// Whether the bytes hold one plausible IPv4 or IPv6 packet; its length from the header.
enum class Verdict { kOk, kMalformed, kOversized };
Verdict Check(std::span<const uint8_t> b, size_t* len) {
  if (b.size() > 0xffff + 40) return Verdict::kOversized;
  if (b.empty()) return Verdict::kMalformed;
  switch (b[0] >> 4) {
    case 4: {
      if (b.size() < 20) return Verdict::kMalformed;
      size_t hl = size_t(b[0] & 0xf) * 4;
      size_t tl = size_t(b[2]) << 8 | b[3];
      if (hl < 20 || tl < hl || tl > b.size()) return Verdict::kMalformed;
      uint32_t sum = 0;
      for (size_t i = 0; i < hl; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      if (sum != 0xffff) return Verdict::kMalformed;
      *len = tl;
      return Verdict::kOk;
    }
    case 6: {
      if (b.size() < 40) return Verdict::kMalformed;
      size_t tl = 40 + (size_t(b[4]) << 8 | b[5]);
      if (tl > b.size()) return Verdict::kMalformed;
      if (tl > 0xffff) return Verdict::kOversized;  // lwIP's buffers count in 16 bits
      *len = tl;
      return Verdict::kOk;
    }
    default:
      return Verdict::kMalformed;
  }
}

// Feeds one packet to lwIP; under the lock, attached.
void Deliver(Core& c, StackImpl& s, std::span<const uint8_t> b, bool count = true) {
  size_t len = 0;
  switch (Check(b, &len)) {
    case Verdict::kMalformed: s.stats.droppedMalformed++; return;
    case Verdict::kOversized: s.stats.droppedOversized++; return;
    case Verdict::kOk: break;
  }
  if (count) {
    s.stats.packetsIn++;
    s.stats.bytesIn += len;
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(len), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, b.data(), len);
  ip_input(p, &c.nif);
  c.ClearScratch();
  if (c.tcpInput.st) FinishTcpInput(c);
}

}  // namespace

std::string FlowId::String() const { return remote.String() + " -> " + local.String(); }

// ---- StackImpl ----

namespace detail {

StackImpl::StackImpl(Options o) : opts(std::move(o)) {}

bool StackImpl::Routed(netip::Addr dst) const {
  for (const auto& r : routes) {
    if (r.Contains(dst)) return true;
  }
  return false;
}

netip::Addr StackImpl::FirstAddr(bool v6) const {
  for (const auto& [a, bits] : addrs) {
    if (a.Is6() == v6) return a;
  }
  return {};
}

bool StackImpl::OnUnmatchedSyn(pbuf* p, const FlowKey& key, uint32_t seq, bool checksumOk) {
  if (!checksumOk) {
    stats.droppedChecksum++;
  } else if (tcpAttempts.size() >= tcpFwd->maxInFlight) {
    stats.tcpForwardDropped++;
  } else {
    auto a = std::make_shared<TcpAttempt>();
    a->key = key;
    a->id = FlowId{key.local, key.remote};
    a->seq = seq;
    a->syn.resize(p->tot_len);
    pbuf_copy_partial(p, a->syn.data(), p->tot_len, 0);
    tcpAttempts.emplace(key, a);
    stats.tcpForwardAttempts++;
    Core::Get().Defer(this, [this, a, fwd = tcpFwd] { FilterTcpAttempt(a, fwd); });
  }
  pbuf_free(p);
  return true;
}

void StackImpl::FilterTcpAttempt(const std::shared_ptr<TcpAttempt>& a,
                                 const std::shared_ptr<const TcpForwarderOptions>& fwd) {
  bool ok = !fwd->filter || fwd->filter(a->id);
  Section s;
  auto it = tcpAttempts.find(a->key);
  if (closed || a->st != TcpAttempt::St::kFiltering || it == tcpAttempts.end() ||
      it->second != a) {
    // The attempt ended while the filter ran. A filter that said yes may have counted it, so
    // its handler still runs and learns the end from Accept.
    if (!ok) return;
    if (!closed) {
      tasks.Go("ustack.tcpflow", [a, fwd] {
        TcpFlowRequest req(a);
        fwd->handler(req);
      });
      return;
    }
    s.Release();
    TcpFlowRequest req(a);
    fwd->handler(req);
    return;
  }
  if (!ok) {
    stats.tcpForwardRefused++;
    ResetAttempt(*a);
    return;
  }
  a->st = TcpAttempt::St::kQueued;
  tasks.Go("ustack.tcpflow", [a, fwd] {
    TcpFlowRequest req(a);
    fwd->handler(req);
  });
}

void StackImpl::ResetAttempt(TcpAttempt& a) {
  ip_addr_t l, r;
  ToLwip(a.key.local.Addr(), &l);
  ToLwip(a.key.remote.Addr(), &r);
  tcp_rst(nullptr, 0, a.seq + 1, &l, &r, a.key.local.Port(), a.key.remote.Port());
  EndAttempt(a);
}

void StackImpl::EndAttempt(TcpAttempt& a) {
  if (auto it = tcpAttempts.find(a.key); it != tcpAttempts.end() && it->second.get() == &a) {
    tcpAttempts.erase(it);
  }
  if (a.halfOpen) {
    tcp_arg(a.halfOpen, nullptr);
    tcp_err(a.halfOpen, nullptr);
    tcp_abort(a.halfOpen);
    a.halfOpen = nullptr;
  }
  ReleaseForwardListener(a);
  if (a.st != TcpAttempt::St::kEstablished) {
    a.st = TcpAttempt::St::kDone;
    a.ended.Close();
  }
  a.ev.Notify();
}

Error StackImpl::AcquireForwardListener(TcpAttempt& a) {
  auto lkey = std::make_pair(a.key.local.Addr(), a.key.local.Port());
  auto& fl = fwdListeners[lkey];
  if (!fl.pcb) {
    tcp_pcb* pcb = tcp_new_ip_type(a.key.local.Addr().Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    err_t e = pcb ? ERR_OK : ERR_MEM;
    if (pcb) {
      ip_set_option(pcb, SOF_REUSEADDR);
      ip_addr_t l;
      ToLwip(a.key.local.Addr(), &l);
      e = tcp_bind(pcb, &l, a.key.local.Port());
      tcp_pcb* lpcb =
          e == ERR_OK ? tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e)
                      : nullptr;
      if (lpcb) {
        tcp_arg(lpcb, nullptr);
        tcp_accept(lpcb, FwdAccept);
        fl.pcb = lpcb;
      } else {
        tcp_close(pcb);
      }
    }
    if (!fl.pcb) {
      fwdListeners.erase(lkey);
      return ErrnoFromLwip(e);
    }
  }
  fl.refs++;
  a.holdsListener = true;
  return {};
}

void StackImpl::ReleaseForwardListener(TcpAttempt& a) {
  if (!a.holdsListener) return;
  a.holdsListener = false;
  auto it = fwdListeners.find(std::make_pair(a.key.local.Addr(), a.key.local.Port()));
  if (it == fwdListeners.end()) return;
  if (--it->second.refs == 0) {
    tcp_close(it->second.pcb);
    fwdListeners.erase(it);
  }
}

bool StackImpl::OnUnmatchedDatagram(pbuf* p, const FlowKey& key, size_t hdrLen, bool checksumOk) {
  if (!checksumOk) {
    stats.droppedChecksum++;
    pbuf_free(p);
    return true;
  }
  if (udpAttempts.size() >= udpFwd->maxInFlight) {
    stats.udpForwardDropped++;
    pbuf_free(p);
    return true;
  }
  auto a = std::make_shared<UdpAttempt>();
  a->key = key;
  a->id = FlowId{key.local, key.remote};
  p = pbuf_free_header(p, u16_t(hdrLen + 8));
  if (!p) return true;
  a->datagrams.push_back({p, key.remote});
  udpAttempts.emplace(key, a);
  stats.udpForwardFlows++;
  Core::Get().Defer(this, [this, a, fwd = udpFwd] { OfferUdpAttempt(a, fwd); });
  return true;
}

void StackImpl::OfferUdpAttempt(const std::shared_ptr<UdpAttempt>& a,
                                const std::shared_ptr<const UdpForwarderOptions>& fwd) {
  UdpFlowRequest req(a);
  fwd->handler(req);
}

void StackImpl::Detach() {
  Core& c = Core::Get();
  {
    Section s;
    if (closed) return;
    closed = true;
    tcpFwd.reset();
    udpFwd.reset();
    while (!tcpAttempts.empty()) {
      auto a = tcpAttempts.begin()->second;
      a->err = detail::ErrStackClosed();
      EndAttempt(*a);
    }
    for (auto& [k, fl] : fwdListeners) tcp_close(fl.pcb);
    fwdListeners.clear();
    for (auto& [k, a] : udpAttempts) {
      for (auto& d : a->datagrams) pbuf_free(d.p);
      a->datagrams.clear();
      a->open = false;
    }
    udpAttempts.clear();
    // Connections keep their received data for Read until closed; only the PCBs go.
    for (TcpState* st : std::vector<TcpState*>(tcps.begin(), tcps.end())) {
      if (tcp_pcb* pcb = st->pcb) {
        DetachTcp(*st);
        tcp_abort(pcb);
      }
      if (!st->err) st->err = detail::ErrStackClosed();
      st->stack = nullptr;
      st->NotifyBoth();
    }
    tcps.clear();
    for (ListenerState* ls : std::vector<ListenerState*>(listeners.begin(), listeners.end())) {
      if (ls->pcb) {
        tcp_arg(ls->pcb, nullptr);
        tcp_close(ls->pcb);
        ls->pcb = nullptr;
      }
      for (auto& st : ls->ready) ReleaseTcp(*st, true);
      ls->ready.clear();
      ls->stack = nullptr;
      ls->ev.Notify();
    }
    listeners.clear();
    for (UdpState* st : std::vector<UdpState*>(udps.begin(), udps.end())) {
      FireReadable(*st);
      if (st->pcb) {
        udp_recv(st->pcb, nullptr, nullptr);
        udp_remove(st->pcb);
        st->pcb = nullptr;
      }
      st->stack = nullptr;
      st->ev.Notify();
    }
    udps.clear();
    // What lwIP still holds: connections closed by their owners and finishing on their own.
    while (tcp_active_pcbs) {
      tcp_pcb* pcb = tcp_active_pcbs;
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
    }
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    while (tcp_listen_pcbs.pcbs) tcp_close(tcp_listen_pcbs.pcbs);
    while (tcp_bound_pcbs) tcp_close(tcp_bound_pcbs);
    while (udp_pcbs) udp_remove(udp_pcbs);
    c.timerStop = true;
    c.timerEv.Notify();
    c.active = nullptr;
    c.ResetOutputHold();
    addrs.clear();
    routes.clear();
  }  // the resets go out here
  std::vector<Core::OutPacket> unsent;  // its references go under the lock
  {
    MutexLock l(c.outMu);
    while (c.flushing) c.outIdle.Wait(l);
    unsent.swap(c.outQueue);
    c.outBytes = 0;
    c.outTcpQueued = 0;
    c.output = nullptr;
    c.outputBatch = nullptr;
    c.outViews = {};
    c.outFree.clear();
    c.outFree.shrink_to_fit();
    c.outFreeLow = 0;
    c.outFreeOver.store(false, std::memory_order_relaxed);
  }
  {
    Section s;
    Core::ReleaseRefs(unsent);
    while (callbacks > 0) s.Wait(idle, kNoDeadline);
  }
  tasks.Wait();
  Section s;
  if (c.owner == this) c.owner = nullptr;
}

err_t FwdAccept(void* arg, tcp_pcb* npcb, err_t err) {
  auto* a = static_cast<TcpAttempt*>(arg);
  StackImpl* s = Core::Get().active;
  if (!npcb) return ERR_VAL;
  if (!a || !s || err != ERR_OK || a->halfOpen != npcb) {
    tcp_abort(npcb);
    return ERR_ABRT;
  }
  a->halfOpen = nullptr;
  a->conn = AdoptTcp(s, npcb);
  a->st = TcpAttempt::St::kEstablished;
  s->ReleaseForwardListener(*a);
  a->ev.Notify();
  return ERR_OK;
}

namespace {

// The half-open PCB of an attempt died (the client reset it, or the handshake timed out).
void FwdHalfOpenErr(void* arg, err_t err) {
  auto* a = static_cast<TcpAttempt*>(arg);
  if (!a) return;
  a->halfOpen = nullptr;
  a->err = ErrnoFromLwip(err);
  if (StackImpl* s = Core::Get().active) s->EndAttempt(*a);
}

}  // namespace
}  // namespace detail

// ---- flow requests ----

TcpFlowRequest::TcpFlowRequest(std::shared_ptr<TcpAttempt> a) : a_(std::move(a)), id_(a_->id) {}

TcpFlowRequest::~TcpFlowRequest() { Reset(); }

Signal TcpFlowRequest::Ended() const { return a_->ended; }

void TcpFlowRequest::Reset() {
  Section s;
  StackImpl* im = s.core().active;
  if (!im || a_->st != TcpAttempt::St::kQueued) return;
  im->stats.tcpForwardRefused++;
  im->ResetAttempt(*a_);
}

Result<std::shared_ptr<TcpConn>> TcpFlowRequest::Accept(const Context& ctx) {
  Section s;
  auto& a = *a_;
  StackImpl* im = s.core().active;
  if (a.st != TcpAttempt::St::kQueued) return a.err ? a.err : ErrAnswered();
  if (!im) return detail::ErrStackClosed();
  if (Error e = im->AcquireForwardListener(a)) {
    im->ResetAttempt(a);
    return e;
  }
  a.st = TcpAttempt::St::kAccepting;
  Deliver(s.core(), *im, a.syn, false);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->state == SYN_RCVD && pcb->local_port == a.key.local.Port() &&
        pcb->remote_port == a.key.remote.Port() &&
        detail::FromLwip(&pcb->local_ip) == a.key.local.Addr() &&
        detail::FromLwip(&pcb->remote_ip) == a.key.remote.Addr()) {
      a.halfOpen = pcb;
      tcp_arg(pcb, &a);
      tcp_err(pcb, detail::FwdHalfOpenErr);
      break;
    }
  }
  if (!a.halfOpen && a.st == TcpAttempt::St::kAccepting) {
    a.err = ErrnoErr(ENOBUFS);
    im->EndAttempt(a);
  }
  detail::ContextWake wake(ctx, a_, a.ev);
  while (a.st == TcpAttempt::St::kAccepting) {
    if (Error e = ctx.Err()) {
      a.err = e;
      im->EndAttempt(a);
      break;
    }
    s.Wait(a.ev, kNoDeadline);
  }
  if (a.st != TcpAttempt::St::kEstablished || !a.conn) return a.err ? a.err : detail::ErrStackClosed();
  if (StackImpl* cur = s.core().active) {
    cur->EndAttempt(a);
    cur->stats.tcpForwardAccepted++;
  }
  auto conn = std::move(a.conn);
  a.st = TcpAttempt::St::kDone;
  return std::make_shared<TcpConn>(std::move(conn));
}

UdpFlowRequest::UdpFlowRequest(std::shared_ptr<UdpAttempt> a) : a_(std::move(a)), id_(a_->id) {}

UdpFlowRequest::~UdpFlowRequest() {
  Section s;
  if (!a_->open) return;
  StackImpl* im = s.core().active;
  if (im) {
    im->stats.udpForwardDropped += a_->datagrams.size();
    im->udpAttempts.erase(a_->key);
  }
  for (auto& d : a_->datagrams) pbuf_free(d.p);
  a_->datagrams.clear();
  a_->open = false;
}

Result<std::shared_ptr<UdpConn>> UdpFlowRequest::Accept() {
  Section s;
  auto& a = *a_;
  StackImpl* im = s.core().active;
  if (!a.open) return ErrAnswered();
  if (!im) return detail::ErrStackClosed();
  const auto& la = a.key.local.Addr();
  udp_pcb* pcb = udp_new_ip_type(la.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return ErrnoErr(ENOBUFS);
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t l, r;
  detail::ToLwip(la, &l);
  detail::ToLwip(a.key.remote.Addr(), &r);
  err_t e = udp_bind(pcb, &l, a.key.local.Port());
  if (e == ERR_OK) e = udp_connect(pcb, &r, a.key.remote.Port());
  if (e != ERR_OK) {
    udp_remove(pcb);
    return detail::ErrnoFromLwip(e);
  }
  auto st = detail::AdoptUdp(im, pcb);
  for (auto& d : a.datagrams) {
    st->rxBytes += d.p->tot_len;
    st->rx.push_back(d);
  }
  a.datagrams.clear();
  a.open = false;
  im->udpAttempts.erase(a.key);
  return std::make_shared<UdpConn>(std::move(st));
}

// ---- Stack ----

Result<std::unique_ptr<Stack>> Stack::Open(Options opts) {
  if (opts.mtu < 1280 || opts.mtu > 65535) return ErrnoErr(EINVAL, "ustack: mtu");
  Core& c = Core::Get();
  auto impl = std::make_unique<StackImpl>(std::move(opts));
  {
    Section s;
    if (c.owner) return ErrStackBusy();
    c.owner = impl.get();
    c.nif.mtu = u16_t(impl->opts.mtu);
    {
      MutexLock l(c.outMu);
      c.output = impl->opts.output ? impl->opts.output : [](std::span<const uint8_t>) {};
      c.outputBatch = impl->opts.outputBatch;
      c.outLimit = impl->opts.maxQueuedOutput;
      Core::ReleaseRefs(c.outQueue);
      c.outQueue.clear();
      c.outBytes = 0;
    }
    c.active = impl.get();
    c.timerStop = false;
    c.timerNext = c.tcpNext = c.reassNext = kNoDeadline;
    c.ResetOutputHold();
  }
  impl->tasks.Add(1);
  StackImpl* im = impl.get();
  GoDedicated("ustack.timers", [&c, im] {
    c.TimerLoop();
    im->tasks.Done();
  });
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Stack::Stack(std::unique_ptr<StackImpl> impl) : impl_(std::move(impl)) {}

Stack::~Stack() { Close(); }

void Stack::Close() { impl_->Detach(); }

void Stack::InjectInbound(std::span<const uint8_t> packet) {
  Section s;
  if (s.core().active != impl_.get()) return;
  Deliver(s.core(), *impl_, packet);
}

void Stack::InjectInbound(std::span<const std::span<const uint8_t>> packets) {
  Section s;
  if (s.core().active != impl_.get()) return;
  if (packets.size() == 1) return Deliver(s.core(), *impl_, packets[0]);
  s.core().BeginBatch();
  for (auto p : packets) Deliver(s.core(), *impl_, p);
  s.core().EndBatch();
}

Error Stack::AddAddress(netip::Prefix p) {
  auto a = p.Addr().Unmap();
  if (!p.IsValid() || !a.IsValid() || a.IsUnspecified() || a.IsMulticast()) {
    return ErrnoErr(EINVAL, "ustack: add address " + p.String());
  }
  int bits = a.Is4() && p.Addr().Is4In6() ? std::max(0, p.Bits() - 96) : p.Bits();
  Section s;
  if (impl_->closed) return net::ErrClosed();
  impl_->addrs[a] = bits;
  return {};
}

Error Stack::RemoveAddress(netip::Addr a) {
  Section s;
  if (impl_->addrs.erase(a.Unmap()) == 0) {
    return ErrnoErr(EADDRNOTAVAIL, "ustack: remove address " + a.String());
  }
  return {};
}

bool Stack::HasAddress(netip::Addr a) const {
  Section s;
  return impl_->addrs.count(a.Unmap()) != 0;
}

std::vector<netip::Prefix> Stack::Addresses() const {
  Section s;
  std::vector<netip::Prefix> out;
  for (const auto& [a, bits] : impl_->addrs) out.push_back(netip::PrefixFrom(a, bits));
  return out;
}

Error Stack::AddRoute(netip::Prefix p) {
  if (!p.IsValid()) return ErrnoErr(EINVAL, "ustack: add route");
  p = p.Masked();
  Section s;
  if (impl_->closed) return net::ErrClosed();
  auto& r = impl_->routes;
  if (std::find(r.begin(), r.end(), p) == r.end()) r.push_back(p);
  return {};
}

Error Stack::RemoveRoute(netip::Prefix p) {
  p = p.Masked();
  Section s;
  auto& r = impl_->routes;
  auto it = std::find(r.begin(), r.end(), p);
  if (it == r.end()) return ErrnoErr(ESRCH, "ustack: remove route " + p.String());
  r.erase(it);
  return {};
}

void Stack::SetRoutes(std::vector<netip::Prefix> routes) {
  for (auto& p : routes) p = p.Masked();
  std::erase_if(routes, [](const netip::Prefix& p) { return !p.IsValid(); });
  Section s;
  if (!impl_->closed) impl_->routes = std::move(routes);
}

std::vector<netip::Prefix> Stack::Routes() const {
  Section s;
  return impl_->routes;
}

void Stack::SetTcpForwarder(TcpForwarderOptions opts) {
  std::shared_ptr<const TcpForwarderOptions> f;
  if (opts.handler) f = std::make_shared<const TcpForwarderOptions>(std::move(opts));
  Section s;
  if (!impl_->closed) impl_->tcpFwd = std::move(f);
}

void Stack::SetUdpForwarder(UdpForwarderOptions opts) {
  std::shared_ptr<const UdpForwarderOptions> f;
  if (opts.handler) f = std::make_shared<const UdpForwarderOptions>(std::move(opts));
  Section s;
  if (!impl_->closed) impl_->udpFwd = std::move(f);
}

bool Stack::HasEndpoint(Proto proto, const FlowId& id) const {
  ip_addr_t l, r;
  detail::ToLwip(id.local.Addr(), &l);
  detail::ToLwip(id.remote.Addr(), &r);
  detail::FlowKey key{netip::AddrPortFrom(id.local.Addr().Unmap(), id.local.Port()),
                      netip::AddrPortFrom(id.remote.Addr().Unmap(), id.remote.Port())};
  Section s;
  if (impl_->closed) return false;
  if (proto == Proto::kUdp) {
    if (impl_->udpAttempts.count(key)) return true;
    for (udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
      if (pcb->local_port != id.local.Port()) continue;
      bool localOk = IP_IS_ANY_TYPE_VAL(pcb->local_ip) ||
                     (IP_ADDR_PCB_VERSION_MATCH_EXACT(pcb, &l) &&
                      (ip_addr_isany(&pcb->local_ip) || ip_addr_cmp(&pcb->local_ip, &l)));
      if (!localOk) continue;
      if (!(pcb->flags & UDP_FLAGS_CONNECTED) ||
          (pcb->remote_port == id.remote.Port() && ip_addr_cmp(&pcb->remote_ip, &r))) {
        return true;
      }
    }
    return false;
  }
  if (impl_->tcpAttempts.count(key)) return true;
  auto same = [&](const tcp_pcb* pcb) {
    return pcb->local_port == id.local.Port() && pcb->remote_port == id.remote.Port() &&
           ip_addr_cmp(&pcb->local_ip, &l) && ip_addr_cmp(&pcb->remote_ip, &r);
  };
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (same(pcb)) return true;
  }
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
    if (same(pcb)) return true;
  }
  for (tcp_pcb_listen* lp = tcp_listen_pcbs.listen_pcbs; lp; lp = lp->next) {
    if (lp->local_port != id.local.Port() || lp->accept == detail::FwdAccept) continue;
    if (IP_IS_ANY_TYPE_VAL(lp->local_ip) ||
        (IP_ADDR_PCB_VERSION_MATCH_EXACT(lp, &l) &&
         (ip_addr_isany(&lp->local_ip) || ip_addr_cmp(&lp->local_ip, &l)))) {
      return true;
    }
  }
  return false;
}

Stats Stack::GetStats() const {
  Section s;
  Stats st = impl_->stats;
  st.tcpForwardInFlight = impl_->tcpAttempts.size();
  st.tcpConns = impl_->tcps.size();
  st.udpConns = impl_->udps.size();
  uint64_t n = 0;
  for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) n++;
  for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) n++;
  for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p; p = p->next) n++;
  st.tcpPcbs = impl_->closed ? 0 : n;
  st.heapBlocksKept = detail::HeapBlocksKept();
  Core& c = Core::Get();
  MutexLock l(c.outMu);
  st.outputBuffersKept = c.outFree.size();
  return st;
}

uint32_t Stack::Mtu() const { return impl_->opts.mtu; }

void Stack::SetOutputBusy(bool busy) {
  // Not a Section: its release flushes the output, and a link's writer calls this with its own
  // lock held.
  Core& c = Core::Get();
  MutexLock l(c.mu);
  if (c.active == impl_.get()) c.SetOutputBusy(busy);
}

}  // namespace hollin::ustack
