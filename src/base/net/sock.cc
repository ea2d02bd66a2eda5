#include "base/net/sock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/netip/sockaddr.h"

namespace hollin::net {

namespace {

netip::AddrPort Unmapped(netip::AddrPort ap) {
  if (!ap.IsValid() || !ap.Addr().Is4In6()) return ap;
  return netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port());
}

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

Error SetIntOpt(NetFD& fd, int level, int opt, int v, const char* name) {
  NetFD::Ref ref(fd);
  if (ref.err()) return ref.err();
  if (setsockopt(ref.fd(), level, opt, &v, sizeof v) != 0) return ErrnoErr(errno, std::string("setsockopt ") + name);
  return {};
}

Error KeepAlive(NetFD& fd, Duration period) {
  if (period <= Duration::zero()) return SetIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE");
  int secs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  if (Error e = SetIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE")) return e;
  if (Error e = SetIntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs, "TCP_KEEPIDLE")) return e;
  return SetIntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs, "TCP_KEEPINTVL");
}

}  // namespace

netip::AddrPort SockName(int fd);
netip::AddrPort PeerName(int fd);

netip::AddrPort SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Unmapped(netip::AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len));
}

netip::AddrPort PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Unmapped(netip::AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len));
}

// ---- TCPConn ----

TCPConn::TCPConn(std::unique_ptr<NetFD> fd, netip::AddrPort local, netip::AddrPort remote)
    : fd_(std::move(fd)), local_(Unmapped(local)), remote_(Unmapped(remote)),
      laddr_(TCPAddr(local_)), raddr_(TCPAddr(remote_)) {}

TCPConn::~TCPConn() { fd_->Close(); }

Error TCPConn::Wrap(std::string_view op, Error e) const {
  return OpErr(std::string(op), "tcp", laddr_, raddr_, std::move(e));
}

Result<size_t> TCPConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  NetFD::Ref ref(*fd_);
  if (ref.err()) return Wrap("read", ref.err());
  MutexLock l(fd_->DirMu(NetFD::kRead));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return Wrap("read", e);
    ssize_t n = ::recv(ref.fd(), p.data(), p.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) return ErrEOF();
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Wrap("read", ErrnoErr(err, "read"));
    if (Error e = fd_->WaitReady(NetFD::kRead)) return Wrap("read", e);
  }
}

Result<size_t> TCPConn::Write(std::span<const uint8_t> p) {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return PartialWrite(0, Wrap("write", ref.err()));
  MutexLock l(fd_->DirMu(NetFD::kWrite));
  size_t done = 0;
  while (done < p.size()) {
    if (Error e = fd_->CheckOpen()) return PartialWrite(done, Wrap("write", e));
    ssize_t n = ::send(ref.fd(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return PartialWrite(done, Wrap("write", ErrnoErr(err, "write")));
    if (Error e = fd_->WaitReady(NetFD::kWrite)) return PartialWrite(done, Wrap("write", e));
  }
  return done;
}

Error TCPConn::Close() {
  if (!fd_->Close()) return Wrap("close", ErrClosed());
  return {};
}

Error TCPConn::CloseWrite() {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return Wrap("close", ref.err());
  if (::shutdown(ref.fd(), SHUT_WR) != 0) return Wrap("close", ErrnoErr(errno, "shutdown"));
  return {};
}

Error TCPConn::CloseRead() {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return Wrap("close", ref.err());
  if (::shutdown(ref.fd(), SHUT_RD) != 0) return Wrap("close", ErrnoErr(errno, "shutdown"));
  return {};
}

Error TCPConn::SetDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return Wrap("set", e);
  fd_->SetDeadline(NetFD::kRead, t);
  fd_->SetDeadline(NetFD::kWrite, t);
  return {};
}

Error TCPConn::SetReadDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return Wrap("set", e);
  fd_->SetDeadline(NetFD::kRead, t);
  return {};
}

Error TCPConn::SetWriteDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return Wrap("set", e);
  fd_->SetDeadline(NetFD::kWrite, t);
  return {};
}

Error TCPConn::SetNoDelay(bool on) { return SetIntOpt(*fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY"); }
Error TCPConn::SetKeepAlive(Duration period) { return KeepAlive(*fd_, period); }
Error TCPConn::SetReadBuffer(int bytes) { return SetIntOpt(*fd_, SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF"); }
Error TCPConn::SetWriteBuffer(int bytes) { return SetIntOpt(*fd_, SOL_SOCKET, SO_SNDBUF, bytes, "SO_SNDBUF"); }

Error TCPConn::Control(const std::function<void(int fd)>& fn) {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  MutexLock l(fd_->DirMu(NetFD::kWrite));
  fn(ref.fd());
  return {};
}

size_t TCPConn::Readable() {
  NetFD::Ref ref(*fd_);
  int n = 0;
  if (ref.err() || ::ioctl(ref.fd(), FIONREAD, &n) != 0) return 0;
  return size_t(std::max(n, 0));
}

// ---- TCPListener ----

TCPListener::TCPListener(std::unique_ptr<NetFD> fd, netip::AddrPort local, Duration keepAlive)
    : fd_(std::move(fd)), local_(local), laddr_(TCPAddr(local)), keepAlive_(keepAlive) {}

TCPListener::~TCPListener() { fd_->Close(); }

Result<std::shared_ptr<TCPConn>> TCPListener::AcceptTCP() {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return OpErr("accept", "tcp", nullptr, laddr_, ref.err());
  MutexLock l(fd_->DirMu(NetFD::kRead));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return OpErr("accept", "tcp", nullptr, laddr_, e);
    int c = ::accept4(ref.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      auto nfd = NetFD::Make(c, fd_->clock());
      if (!nfd.ok()) return OpErr("accept", "tcp", nullptr, laddr_, nfd.err());
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<TCPConn>(std::move(*nfd), SockName(c), PeerName(c));
      if (keepAlive_ >= Duration::zero()) {
        (void)conn->SetKeepAlive(keepAlive_ == Duration::zero() ? std::chrono::seconds(15) : keepAlive_);
      }
      return conn;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return OpErr("accept", "tcp", nullptr, laddr_, ErrnoErr(err, "accept"));
    if (Error e = fd_->WaitReady(NetFD::kRead)) return OpErr("accept", "tcp", nullptr, laddr_, e);
  }
}

Result<ConnPtr> TCPListener::Accept() {
  auto c = AcceptTCP();
  if (!c.ok()) return c.err();
  return ConnPtr(*c);
}

Error TCPListener::Close() {
  if (!fd_->Close()) return OpErr("close", "tcp", nullptr, laddr_, ErrClosed());
  return {};
}

Error TCPListener::SetDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return e;
  fd_->SetDeadline(NetFD::kRead, t);
  return {};
}

Error TCPListener::Control(const std::function<void(int fd)>& fn) {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  MutexLock l(fd_->DirMu(NetFD::kWrite));
  fn(ref.fd());
  return {};
}

// ---- UDPConn ----

UDPConn::UDPConn(std::unique_ptr<NetFD> fd, netip::AddrPort local, netip::AddrPort remote)
    : fd_(std::move(fd)), local_(Unmapped(local)), remote_(Unmapped(remote)),
      laddr_(UDPAddr(local_)), raddr_(remote.IsValid() ? UDPAddr(remote_) : nullptr),
      family_(SocketFamily(fd_->fd())) {}

UDPConn::~UDPConn() { fd_->Close(); }

Error UDPConn::Wrap(std::string_view op, Error e, const AddrPtr& to) const {
  return OpErr(std::string(op), "udp", laddr_, to ? to : raddr_, std::move(e));
}

Result<size_t> UDPConn::Read(std::span<uint8_t> p) {
  auto r = ReadFromUDPAddrPort(p);
  if (!r.ok()) return r.err();
  return r->n;
}

Result<size_t> UDPConn::Write(std::span<const uint8_t> p) {
  if (!remote_.IsValid()) return Wrap("write", NewError("destination address required"));
  NetFD::Ref ref(*fd_);
  if (ref.err()) return Wrap("write", ref.err());
  MutexLock l(fd_->DirMu(NetFD::kWrite));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return Wrap("write", e);
    ssize_t n = ::send(ref.fd(), p.data(), p.size(), MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Wrap("write", ErrnoErr(err, "write"));
    if (Error e = fd_->WaitReady(NetFD::kWrite)) return Wrap("write", e);
  }
}

Result<UDPConn::UDPPacket> UDPConn::ReadFromUDPAddrPort(std::span<uint8_t> p) {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return Wrap("read", ref.err());
  MutexLock l(fd_->DirMu(NetFD::kRead));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return Wrap("read", e);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(ref.fd(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      return UDPPacket{size_t(n), Unmapped(netip::AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len))};
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Wrap("read", ErrnoErr(err, "recvfrom"));
    if (Error e = fd_->WaitReady(NetFD::kRead)) return Wrap("read", e);
  }
}

Result<Packet> UDPConn::ReadFrom(std::span<uint8_t> p) {
  auto r = ReadFromUDPAddrPort(p);
  if (!r.ok()) return r.err();
  return Packet{r->n, UDPAddr(r->from)};
}

Result<size_t> UDPConn::WriteToUDPAddrPort(std::span<const uint8_t> p, netip::AddrPort to) {
  sockaddr_storage ss{};
  auto len = netip::ToSockaddr(to, family_, &ss);
  if (!len.ok()) return Wrap("write", len.err(), UDPAddr(to));
  NetFD::Ref ref(*fd_);
  if (ref.err()) return Wrap("write", ref.err(), UDPAddr(to));
  MutexLock l(fd_->DirMu(NetFD::kWrite));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return Wrap("write", e, UDPAddr(to));
    ssize_t n = ::sendto(ref.fd(), p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), *len);
    if (n >= 0) return size_t(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Wrap("write", ErrnoErr(err, "sendto"), UDPAddr(to));
    if (Error e = fd_->WaitReady(NetFD::kWrite)) return Wrap("write", e, UDPAddr(to));
  }
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  auto ap = to.IPPort();
  if (!ap) return Wrap("write", AddrErr("not an IP address", to.String()));
  return WriteToUDPAddrPort(p, *ap);
}

Error UDPConn::Close() {
  if (!fd_->Close()) return Wrap("close", ErrClosed());
  return {};
}

Error UDPConn::SetDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return Wrap("set", e);
  fd_->SetDeadline(NetFD::kRead, t);
  fd_->SetDeadline(NetFD::kWrite, t);
  return {};
}

Error UDPConn::SetReadDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return Wrap("set", e);
  fd_->SetDeadline(NetFD::kRead, t);
  return {};
}

Error UDPConn::SetWriteDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return Wrap("set", e);
  fd_->SetDeadline(NetFD::kWrite, t);
  return {};
}

Error UDPConn::SetReadBuffer(int bytes) { return SetIntOpt(*fd_, SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF"); }
Error UDPConn::SetWriteBuffer(int bytes) { return SetIntOpt(*fd_, SOL_SOCKET, SO_SNDBUF, bytes, "SO_SNDBUF"); }

Error UDPConn::rawIO(NetFD::Dir d, const std::function<bool(int fd)>& fn) {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  MutexLock l(fd_->DirMu(d));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return e;
    if (fn(ref.fd())) return {};
    if (Error e = fd_->WaitReady(d)) return e;
  }
}

Error UDPConn::RawRead(const std::function<bool(int fd)>& fn) { return rawIO(NetFD::kRead, fn); }
Error UDPConn::RawWrite(const std::function<bool(int fd)>& fn) { return rawIO(NetFD::kWrite, fn); }

Error UDPConn::Control(const std::function<void(int fd)>& fn) {
  NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  MutexLock l(fd_->DirMu(NetFD::kWrite));
  fn(ref.fd());
  return {};
}

}  // namespace hollin::net
