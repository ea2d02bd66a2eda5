// UDP endpoints over lwIP's raw API.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/net/errors.h"
#include "net/ustack/core.h"
#include "net/ustack/udp_conn.h"

namespace hollin::ustack {
namespace detail {
namespace {

// What an endpoint holds before datagrams are dropped.
constexpr size_t kMaxQueuedDatagrams = 2048;
constexpr size_t kMaxQueuedBytes = 4u << 20;

void UdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* st = static_cast<UdpState*>(arg);
  if (!st || st->closed) {
    pbuf_free(p);
    return;
  }
  if (st->rx.size() >= kMaxQueuedDatagrams || st->rxBytes + p->tot_len > kMaxQueuedBytes) {
    if (st->stack) st->stack->stats.udpReceiveDropped++;
    pbuf_free(p);
    return;
  }
  st->rxBytes += p->tot_len;
  st->rx.push_back({p, netip::AddrPortFrom(FromLwip(addr), port)});
  st->ev.Notify();
  FireReadable(*st);
}

bool Passed(SteadyTime dl) { return dl != kNoDeadline && SteadyClock::now() >= dl; }

}  // namespace

void FireReadable(UdpState& st) {
  if (!st.onReadable || !st.stack) return;
  std::function<void()> fn;
  fn.swap(st.onReadable);
  Core::Get().Defer(st.stack, std::move(fn));
}

std::shared_ptr<UdpState> AdoptUdp(StackImpl* s, udp_pcb* pcb) {
  auto st = std::make_shared<UdpState>();
  st->stack = s;
  st->pcb = pcb;
  netip::Addr la = IP_IS_ANY_TYPE_VAL(pcb->local_ip) ? netip::Addr() : FromLwip(&pcb->local_ip);
  st->local = netip::AddrPortFrom(la, pcb->local_port);
  if (pcb->flags & UDP_FLAGS_CONNECTED) {
    st->connected = true;
    st->remote = netip::AddrPortFrom(FromLwip(&pcb->remote_ip), pcb->remote_port);
  }
  udp_recv(pcb, UdpRecv, st.get());
  s->udps.insert(st.get());
  return st;
}

void ReleaseUdp(UdpState& st) {
  if (st.pcb) {
    udp_recv(st.pcb, nullptr, nullptr);
    udp_remove(st.pcb);
    st.pcb = nullptr;
  }
  for (auto& d : st.rx) pbuf_free(d.p);
  st.rx.clear();
  st.rxBytes = 0;
  if (st.stack) st.stack->udps.erase(&st);
  st.stack = nullptr;
}

}  // namespace detail

using detail::Section;

UdpConn::UdpConn(std::shared_ptr<detail::UdpState> st)
    : st_(std::move(st)),
      local_(net::UDPAddr(st_->local)),
      remote_(st_->connected ? net::UDPAddr(st_->remote) : nullptr) {}

UdpConn::~UdpConn() { (void)Close(); }

net::AddrPtr UdpConn::LocalAddr() const { return local_; }
net::AddrPtr UdpConn::RemoteAddr() const { return remote_; }
netip::AddrPort UdpConn::LocalAddrPort() const { return st_->local; }
netip::AddrPort UdpConn::RemoteAddrPort() const { return st_->remote; }

Result<std::pair<size_t, netip::AddrPort>> UdpConn::ReadFromAddrPort(std::span<uint8_t> p) {
  Section s;
  auto& st = *st_;
  for (;;) {
    if (st.closed || (!st.pcb && st.rx.empty())) {
      return net::OpErr("read", "udp", local_, remote_, net::ErrClosed());
    }
    if (!st.rx.empty()) {
      detail::Datagram d = st.rx.front();
      st.rx.pop_front();
      st.rxBytes -= d.p->tot_len;
      size_t n = std::min<size_t>(d.p->tot_len, p.size());
      if (n > 0) pbuf_copy_partial(d.p, p.data(), u16_t(n), 0);
      pbuf_free(d.p);
      return std::make_pair(n, d.from);
    }
    if (detail::Passed(st.readDl)) {
      return net::OpErr("read", "udp", local_, remote_, net::ErrDeadlineExceeded());
    }
    s.Wait(st.ev, st.readDl);
  }
}

Result<net::Packet> UdpConn::ReadFrom(std::span<uint8_t> p) {
  auto r = ReadFromAddrPort(p);
  if (!r.ok()) return r.err();
  return net::Packet{r->first, net::UDPAddr(r->second)};
}

Result<size_t> UdpConn::Read(std::span<uint8_t> p) {
  auto r = ReadFromAddrPort(p);
  if (!r.ok()) return r.err();
  return r->first;
}

Result<size_t> UdpConn::WriteToAddrPort(std::span<const uint8_t> p, netip::AddrPort to) {
  auto ta = to.Addr().Unmap();
  auto taddr = net::UDPAddr(to);
  auto fail = [&](Error e) { return net::OpErr("write", "udp", local_, taddr, std::move(e)); };
  if (!ta.IsValid() || to.Port() == 0) return fail(ErrnoErr(EDESTADDRREQ));
  size_t maxLen = 0xffff - 8 - (ta.Is6() ? 40 : 20);
  if (p.size() > maxLen) return fail(ErrnoErr(EMSGSIZE));
  Section s;
  auto& st = *st_;
  if (st.closed || !st.pcb || !st.stack) return fail(net::ErrClosed());
  if (detail::Passed(st.writeDl)) return fail(net::ErrDeadlineExceeded());
  if (!st.stack->Routed(ta)) return fail(ErrnoErr(EHOSTUNREACH));
  ip_addr_t dst, src;
  detail::ToLwip(ta, &dst);
  if (!ip_addr_isany(&st.pcb->local_ip) && !IP_IS_ANY_TYPE_VAL(st.pcb->local_ip)) {
    src = st.pcb->local_ip;
  } else {
    netip::Addr a = st.stack->FirstAddr(ta.Is6());
    if (!a.IsValid()) return fail(ErrnoErr(EADDRNOTAVAIL));
    detail::ToLwip(a, &src);
  }
  if (IP_IS_V6(&src) != IP_IS_V6(&dst)) return fail(ErrnoErr(EAFNOSUPPORT));
  pbuf* q = pbuf_alloc(PBUF_TRANSPORT, u16_t(p.size()), PBUF_RAM);
  if (!q) return fail(ErrnoErr(ENOBUFS));
  if (!p.empty()) std::memcpy(q->payload, p.data(), p.size());
  err_t e = udp_sendto_if_src(st.pcb, q, &dst, to.Port(), &s.core().nif, &src);
  pbuf_free(q);
  if (e != ERR_OK) return fail(detail::ErrnoFromLwip(e));
  return p.size();
}

Result<size_t> UdpConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  auto ap = to.IPPort();
  if (!ap) {
    return net::OpErr("write", "udp", local_, nullptr,
                      net::AddrErr("not an IP address", to.String()));
  }
  return WriteToAddrPort(p, *ap);
}

Result<size_t> UdpConn::Write(std::span<const uint8_t> p) {
  if (!st_->connected) return net::OpErr("write", "udp", local_, nullptr, ErrnoErr(EDESTADDRREQ));
  return WriteToAddrPort(p, st_->remote);
}

Error UdpConn::Close() {
  Section s;
  auto& st = *st_;
  if (st.closed) return net::OpErr("close", "udp", local_, remote_, net::ErrClosed());
  st.closed = true;
  detail::FireReadable(st);
  detail::ReleaseUdp(st);
  st.ev.Notify();
  return {};
}

void UdpConn::NotifyReadable(std::function<void()> fn) {
  {
    Section s;
    auto& st = *st_;
    if (!st.closed && st.pcb && st.rx.empty()) {
      st.onReadable = std::move(fn);
      return;
    }
    if (st.stack) {
      s.core().Defer(st.stack, std::move(fn));
      return;
    }
  }
  fn();
}

Error UdpConn::SetDeadline(Time t) {
  auto dl = detail::ToSteady(t);
  Section s;
  st_->readDl = st_->writeDl = dl;
  st_->ev.Notify();
  return {};
}

Error UdpConn::SetReadDeadline(Time t) {
  auto dl = detail::ToSteady(t);
  Section s;
  st_->readDl = dl;
  st_->ev.Notify();
  return {};
}

Error UdpConn::SetWriteDeadline(Time t) {
  auto dl = detail::ToSteady(t);
  Section s;
  st_->writeDl = dl;
  return {};
}

// ---- Stack: dial and listen ----

namespace {

Result<udp_pcb*> NewBoundUdp(netip::Addr la, uint16_t port) {
  u8_t type = !la.IsValid() ? IPADDR_TYPE_ANY : la.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4;
  udp_pcb* pcb = udp_new_ip_type(type);
  if (!pcb) return ErrnoErr(ENOBUFS);
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t l;
  if (la.IsValid()) {
    detail::ToLwip(la, &l);
  } else {
    l = *IP_ANY_TYPE;
  }
  if (err_t e = udp_bind(pcb, &l, port); e != ERR_OK) {
    udp_remove(pcb);
    return detail::ErrnoFromLwip(e);
  }
  return pcb;
}

}  // namespace

Result<std::shared_ptr<UdpConn>> Stack::DialUdp(netip::Addr local, netip::AddrPort remote) {
  auto ra = remote.Addr().Unmap();
  auto raddr = net::UDPAddr(remote);
  auto fail = [&](Error e) { return net::OpErr("dial", "udp", nullptr, raddr, std::move(e)); };
  if (!ra.IsValid() || ra.IsUnspecified() || remote.Port() == 0) return fail(ErrnoErr(EINVAL));
  Section s;
  auto& im = *impl_;
  if (im.closed) return fail(net::ErrClosed());
  local = local.IsValid() ? local.Unmap() : im.FirstAddr(ra.Is6());
  if (!local.IsValid() || !im.addrs.count(local)) return fail(ErrnoErr(EADDRNOTAVAIL));
  if (local.Is6() != ra.Is6()) return fail(ErrnoErr(EAFNOSUPPORT));
  if (!im.Routed(ra)) return fail(ErrnoErr(EHOSTUNREACH));
  auto pcb = NewBoundUdp(local, 0);
  if (!pcb.ok()) return fail(pcb.err());
  ip_addr_t r;
  detail::ToLwip(ra, &r);
  if (err_t e = udp_connect(*pcb, &r, remote.Port()); e != ERR_OK) {
    udp_remove(*pcb);
    return fail(detail::ErrnoFromLwip(e));
  }
  return std::make_shared<UdpConn>(detail::AdoptUdp(&im, *pcb));
}

Result<std::shared_ptr<UdpConn>> Stack::ListenUdp(netip::AddrPort local) {
  auto laddr = net::UDPAddr(local);
  Section s;
  auto& im = *impl_;
  if (im.closed) return net::OpErr("listen", "udp", nullptr, laddr, net::ErrClosed());
  auto pcb = NewBoundUdp(local.Addr().Unmap(), local.Port());
  if (!pcb.ok()) return net::OpErr("listen", "udp", nullptr, laddr, pcb.err());
  return std::make_shared<UdpConn>(detail::AdoptUdp(&im, *pcb));
}

}  // namespace hollin::ustack
