#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/net/resolver.h"
#include "base/net/sock.h"
#include "base/netip/sockaddr.h"

namespace hollin::net {

netip::AddrPort SockName(int fd);
netip::AddrPort PeerName(int fd);

namespace {

struct NetKind {
  bool tcp = true;
  int family = AF_UNSPEC;
};

Result<NetKind> ParseNetwork(std::string_view n) {
  if (n == "tcp") return NetKind{true, AF_UNSPEC};
  if (n == "tcp4") return NetKind{true, AF_INET};
  if (n == "tcp6") return NetKind{true, AF_INET6};
  if (n == "udp") return NetKind{false, AF_UNSPEC};
  if (n == "udp4") return NetKind{false, AF_INET};
  if (n == "udp6") return NetKind{false, AF_INET6};
  return UnknownNetworkErr(std::string(n));
}

bool FamilyMatches(int family, netip::Addr ip) {
  if (family == AF_INET) return ip.Is4();
  if (family == AF_INET6) return ip.Is6();
  return true;
}

// What a dial reports when its context ended: the platform's "operation was canceled" and
// "i/o timeout", each matching the context's own error with Is.
Error ContextDialError(const Context& ctx) {
  Error e = ctx.Err();
  // The socket's own deadline (the context's) can fire just before the context's timer.
  if (!e) e = hollin::ErrDeadlineExceeded();
  if (Is(e, hollin::ErrDeadlineExceeded())) return WrapError("i/o timeout", e);
  return WrapError("operation was canceled", e);
}

bool Ended(const Context& ctx) {
  return ctx.Err() || ctx.DeadlinePassed();
}

Result<int> NewSocket(int family, bool tcp) {
  int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoErr(errno, "socket");
  return fd;
}

std::string NetName(bool tcp, int family) {
  return std::string(tcp ? "tcp" : "udp") + (family == AF_INET ? "4" : "6");
}

// Wakes a connect in progress when the dial's context ends. The connect side detaches before the
// descriptor goes away, so a late callback finds nothing.
struct ConnectWaker {
  Mutex mu;
  NetFD* fd HOLLIN_GUARDED_BY(mu) = nullptr;
};

Result<ConnPtr> DialOne(const Dialer& d, const Context& ctx, std::string_view network, const NetKind& kind,
                        netip::AddrPort raddr) {
  netip::Addr ip = raddr.Addr().Unmap();
  raddr = netip::AddrPortFrom(ip, raddr.Port());
  const int family = ip.Is4() ? AF_INET : AF_INET6;
  AddrPtr raddrPtr = kind.tcp ? TCPAddr(raddr) : UDPAddr(raddr);
  AddrPtr laddrPtr;
  if (d.LocalAddr.IsValid()) laddrPtr = kind.tcp ? TCPAddr(d.LocalAddr) : UDPAddr(d.LocalAddr);
  auto fail = [&](Error e) -> Result<ConnPtr> {
    return OpErr("dial", std::string(network), laddrPtr, raddrPtr, std::move(e));
  };
  if (ctx.Err()) return fail(ContextDialError(ctx));
  auto sock = NewSocket(family, kind.tcp);
  if (!sock.ok()) return fail(sock.err());
  auto made = NetFD::Make(*sock);
  if (!made.ok()) return fail(made.err());
  std::unique_ptr<NetFD> fd = std::move(*made);
  int s = fd->fd();
  if (d.Control) {
    if (Error e = d.Control(NetName(kind.tcp, family), raddr.String(), s)) return fail(e);
  }
  if (kind.tcp) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (d.LocalAddr.IsValid()) {
    netip::AddrPort la = netip::AddrPortFrom(d.LocalAddr.Addr().Unmap(), d.LocalAddr.Port());
    if (!FamilyMatches(family, la.Addr())) return fail(AddrErr("mismatched local address type", la.String()));
    sockaddr_storage ss{};
    auto len = netip::ToSockaddr(la, family, &ss);
    if (!len.ok()) return fail(len.err());
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), *len) != 0) return fail(ErrnoErr(errno, "bind"));
  }
  sockaddr_storage ss{};
  auto len = netip::ToSockaddr(raddr, family, &ss);
  if (!len.ok()) return fail(len.err());
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&ss), *len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err != EINPROGRESS) return fail(ErrnoErr(err, "connect"));
    auto waker = std::make_shared<ConnectWaker>();
    {
      MutexLock l(waker->mu);
      waker->fd = fd.get();
    }
    std::function<bool()> stop;
    if (!ctx.Done().IsNever()) {
      stop = AfterFunc(ctx, [waker] {
        MutexLock l(waker->mu);
        if (waker->fd) waker->fd->SetDeadline(NetFD::kWrite, Time::Unix(1, 0));
      });
    }
    if (auto dl = ctx.Deadline(); dl && ctx.DeadlineClock() == fd->clock()) fd->SetDeadline(NetFD::kWrite, *dl);
    Error cerr;
    {
      MutexLock l(fd->DirMu(NetFD::kWrite));
      for (;;) {
        if (Error e = fd->WaitReady(NetFD::kWrite)) {
          cerr = Ended(ctx) ? ContextDialError(ctx) : e;
          break;
        }
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
        if (soerr == 0) break;
        if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
        cerr = ErrnoErr(soerr, "connect");
        break;
      }
    }
    {
      MutexLock l(waker->mu);
      waker->fd = nullptr;
    }
    if (stop) stop();
    fd->SetDeadline(NetFD::kWrite, Time());
    if (cerr) return fail(cerr);
  }
  netip::AddrPort local = SockName(s), remote = PeerName(s);
  if (!remote.IsValid()) remote = raddr;
  if (kind.tcp) {
    auto c = std::make_shared<TCPConn>(std::move(fd), local, remote);
    if (d.KeepAlive >= Duration::zero()) {
      (void)c->SetKeepAlive(d.KeepAlive == Duration::zero() ? std::chrono::seconds(15) : d.KeepAlive);
    }
    return ConnPtr(c);
  }
  return ConnPtr(std::make_shared<UDPConn>(std::move(fd), local, remote));
}

// The addresses a host text stands for, for dialling or listening.
Result<std::vector<netip::Addr>> HostAddrs(const Context& ctx, const std::shared_ptr<const Resolver>& r,
                                           const NetKind& kind, std::string_view host, bool listen) {
  if (host.empty()) {
    if (listen) return std::vector<netip::Addr>{};
    // Dialling ":port" reaches this machine.
    if (kind.family == AF_INET6) return std::vector<netip::Addr>{netip::IPv6Loopback()};
    return std::vector<netip::Addr>{netip::MustParseAddr("127.0.0.1")};
  }
  if (auto ip = netip::ParseAddr(host); ip.ok()) return std::vector<netip::Addr>{*ip};
  const char* ipnet = kind.family == AF_INET ? "ip4" : kind.family == AF_INET6 ? "ip6" : "ip";
  std::shared_ptr<const Resolver> res = r ? r : DefaultResolver();
  return res->LookupNetIP(ctx, ipnet, host);
}

}  // namespace

Result<ConnPtr> Dialer::DialContext(const Context& parent, std::string_view network,
                                    std::string_view address) const {
  auto kind = ParseNetwork(network);
  if (!kind.ok()) return OpErr("dial", std::string(network), nullptr, nullptr, kind.err());
  Context ctx = parent;
  CancelFunc c1, c2;
  if (Timeout > Duration::zero()) {
    auto cc = WithTimeout(ctx, Timeout);
    ctx = cc.ctx;
    c1 = cc.cancel;
  }
  if (!Deadline.IsZero()) {
    auto cc = WithDeadline(ctx, Deadline);
    ctx = cc.ctx;
    c2 = cc.cancel;
  }
  struct Cancel {
    CancelFunc& a;
    CancelFunc& b;
    ~Cancel() {
      a();
      b();
    }
  } cancel{c1, c2};

  auto hp = SplitHostPort(address);
  if (!hp.ok()) return OpErr("dial", std::string(network), nullptr, nullptr, hp.err());
  auto port = LookupPort(network, hp->port);
  if (!port.ok()) return OpErr("dial", std::string(network), nullptr, nullptr, port.err());
  auto ips = HostAddrs(ctx, Resolver, *kind, hp->host, false);
  if (!ips.ok()) {
    if (Ended(ctx)) return OpErr("dial", std::string(network), nullptr, nullptr, ContextDialError(ctx));
    return OpErr("dial", std::string(network), nullptr, nullptr, ips.err());
  }
  std::vector<netip::Addr> usable;
  for (auto ip : *ips) {
    if (FamilyMatches(kind->family, ip.Unmap())) usable.push_back(ip);
  }
  if (usable.empty()) {
    return OpErr("dial", std::string(network), nullptr, nullptr,
                 AddrErr("no suitable address found", std::string(hp->host)));
  }
  Error first;
  for (size_t i = 0; i < usable.size(); i++) {
    Context actx = ctx;
    CancelFunc acancel;
    // Later addresses keep a share of the time, as the platform's dialer does.
    if (auto dl = ctx.Deadline(); dl && usable.size() - i > 1) {
      Duration left = dl->Sub(ctx.DeadlineClock()->Now());
      Duration share = left / int64_t(usable.size() - i);
      const Duration sane = std::chrono::seconds(2);
      if (share < sane) share = left < sane ? left : sane;
      auto cc = WithTimeout(ctx, share, ctx.DeadlineClock());
      actx = cc.ctx;
      acancel = cc.cancel;
    }
    auto r = DialOne(*this, actx, network, *kind, netip::AddrPortFrom(usable[i], *port));
    acancel();
    if (r.ok()) return r;
    if (!first) first = r.err();
    if (Ended(ctx)) break;
  }
  return first;
}

Result<ConnPtr> Dial(std::string_view network, std::string_view address) {
  return Dialer{}.Dial(network, address);
}

Result<ConnPtr> DialTimeout(std::string_view network, std::string_view address, Duration timeout) {
  Dialer d;
  d.Timeout = timeout;
  return d.Dial(network, address);
}

namespace {

struct Bound {
  std::unique_ptr<NetFD> fd;
  netip::AddrPort local;
};

Result<Bound> BindSocket(const ListenConfig& lc, const Context& ctx, std::string_view network,
                         std::string_view address, bool tcp) {
  auto kind = ParseNetwork(network);
  if (!kind.ok() || kind->tcp != tcp) {
    return OpErr("listen", std::string(network), nullptr, nullptr, UnknownNetworkErr(std::string(network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return OpErr("listen", std::string(network), nullptr, nullptr, hp.err());
  auto port = LookupPort(network, hp->port);
  if (!port.ok()) return OpErr("listen", std::string(network), nullptr, nullptr, port.err());
  auto ips = HostAddrs(ctx, nullptr, *kind, hp->host, true);
  if (!ips.ok()) return OpErr("listen", std::string(network), nullptr, nullptr, ips.err());
  netip::Addr ip;
  bool dual = false;
  if (ips->empty()) {
    if (kind->family == AF_INET) {
      ip = netip::IPv4Unspecified();
    } else {
      ip = netip::IPv6Unspecified();
      dual = kind->family == AF_UNSPEC;
    }
  } else {
    for (auto a : *ips) {
      if (FamilyMatches(kind->family, a.Unmap())) {
        ip = a.Unmap();
        break;
      }
    }
    if (!ip.IsValid()) {
      return OpErr("listen", std::string(network), nullptr, nullptr,
                   AddrErr("no suitable address found", std::string(hp->host)));
    }
  }
  netip::AddrPort bindAt = netip::AddrPortFrom(ip, *port);
  AddrPtr bindPtr = tcp ? TCPAddr(bindAt) : UDPAddr(bindAt);
  auto fail = [&](Error e) -> Result<Bound> {
    return OpErr("listen", std::string(network), nullptr, bindPtr, std::move(e));
  };
  int family = ip.Is4() ? AF_INET : AF_INET6;
  auto sock = NewSocket(family, tcp);
  if (!sock.ok() && dual) {
    // No IPv6 here: listen on IPv4 only.
    family = AF_INET;
    dual = false;
    bindAt = netip::AddrPortFrom(netip::IPv4Unspecified(), *port);
    sock = NewSocket(family, tcp);
  }
  if (!sock.ok()) return fail(sock.err());
  auto made = NetFD::Make(*sock);
  if (!made.ok()) return fail(made.err());
  std::unique_ptr<NetFD> fd = std::move(*made);
  int s = fd->fd();
  int one = 1, zero = 0;
  if (tcp) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
  if (lc.Control) {
    if (Error e = lc.Control(NetName(tcp, family), bindAt.String(), s)) return fail(e);
  }
  sockaddr_storage ss{};
  auto len = netip::ToSockaddr(bindAt, family, &ss);
  if (!len.ok()) return fail(len.err());
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), *len) != 0) return fail(ErrnoErr(errno, "bind"));
  if (tcp && ::listen(s, SOMAXCONN) != 0) return fail(ErrnoErr(errno, "listen"));
  netip::AddrPort local = SockName(s);
  return Bound{std::move(fd), local};
}

}  // namespace

Result<std::shared_ptr<TCPListener>> ListenConfig::Listen(const Context& ctx, std::string_view network,
                                                          std::string_view address) const {
  auto b = BindSocket(*this, ctx, network, address, true);
  if (!b.ok()) return b.err();
  return std::make_shared<TCPListener>(std::move(b->fd), b->local, KeepAlive);
}

Result<std::shared_ptr<UDPConn>> ListenConfig::ListenPacket(const Context& ctx, std::string_view network,
                                                            std::string_view address) const {
  auto b = BindSocket(*this, ctx, network, address, false);
  if (!b.ok()) return b.err();
  return std::make_shared<UDPConn>(std::move(b->fd), b->local, netip::AddrPort());
}

Result<std::shared_ptr<TCPListener>> Listen(std::string_view network, std::string_view address) {
  return ListenConfig{}.Listen(Background(), network, address);
}

Result<std::shared_ptr<UDPConn>> ListenPacket(std::string_view network, std::string_view address) {
  return ListenConfig{}.ListenPacket(Background(), network, address);
}

Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, netip::AddrPort local) {
  std::string addr = local.IsValid() ? local.String() : ":0";
  return ListenPacket(network, addr);
}

}  // namespace hollin::net
