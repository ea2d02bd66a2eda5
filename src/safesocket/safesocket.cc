#include "safesocket/safesocket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/net/errors.h"
#include "base/select.h"
#include "base/strconv.h"
#include "base/sync.h"

namespace hollin::safesocket {
namespace {

// Taken while the program loads, so the start-up windows count from process start.
const Time processLoadTime = RealClock::Get().Now();

struct Seams {
  Mutex mu;
  Clock* clock HOLLIN_GUARDED_BY(mu) = nullptr;
  std::optional<Time> loadTime HOLLIN_GUARDED_BY(mu);
  std::function<bool()> processList HOLLIN_GUARDED_BY(mu);
};

Seams& seams() {
  static Seams* s = new Seams;
  return *s;
}

Clock& clock() {
  Seams& s = seams();
  MutexLock l(s.mu);
  return s.clock ? *s.clock : RealClock::Get();
}

bool corvanedStillStarting() {
  Seams& s = seams();
  Time load;
  std::function<bool()> hook;
  Clock* c;
  {
    MutexLock l(s.mu);
    load = s.loadTime.value_or(processLoadTime);
    hook = s.processList;
    c = s.clock ? s.clock : &RealClock::Get();
  }
  Duration since = c->Now().Sub(load);
  if (since < std::chrono::seconds(2)) return true;
  if (since > std::chrono::seconds(5)) return false;
  return hook ? hook() : CorvanedProcessRunning();
}

Error opError(std::string op, const std::string& path, Error err) {
  return Error(std::make_shared<net::OpError>(std::move(op), "unix", nullptr,
                                              std::make_shared<UnixAddr>(path), std::move(err)));
}

Result<sockaddr_un> unixSockaddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return ErrnoErr(ENAMETOOLONG, "socket");
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

}  // namespace

UnixConn::UnixConn(std::unique_ptr<net::NetFD> fd, std::string local, std::string remote)
    : fd_(std::move(fd)),
      local_(std::make_shared<UnixAddr>(std::move(local))),
      remote_(std::make_shared<UnixAddr>(std::move(remote))) {}

Result<size_t> UnixConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  net::NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  MutexLock l(fd_->DirMu(net::NetFD::kRead));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return e;
    ssize_t n = ::recv(ref.fd(), p.data(), p.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) return io::ErrEOF();
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return ErrnoErr(err, "read");
    if (Error e = fd_->WaitReady(net::NetFD::kRead)) return e;
  }
}

Result<size_t> UnixConn::Write(std::span<const uint8_t> p) {
  net::NetFD::Ref ref(*fd_);
  if (ref.err()) return io::PartialWrite(0, ref.err());
  MutexLock l(fd_->DirMu(net::NetFD::kWrite));
  size_t done = 0;
  while (done < p.size()) {
    if (Error e = fd_->CheckOpen()) return io::PartialWrite(done, e);
    ssize_t n = ::send(ref.fd(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return io::PartialWrite(done, ErrnoErr(err, "write"));
    if (Error e = fd_->WaitReady(net::NetFD::kWrite)) return io::PartialWrite(done, e);
  }
  return done;
}

Error UnixConn::Close() {
  if (!fd_->Close()) return net::ErrClosed();
  return {};
}

Error UnixConn::CloseWrite() {
  net::NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  if (::shutdown(ref.fd(), SHUT_WR) != 0) return ErrnoErr(errno, "shutdown");
  return {};
}

Error UnixConn::SetDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return e;
  fd_->SetDeadline(net::NetFD::kRead, t);
  fd_->SetDeadline(net::NetFD::kWrite, t);
  return {};
}

Error UnixConn::SetReadDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return e;
  fd_->SetDeadline(net::NetFD::kRead, t);
  return {};
}

Error UnixConn::SetWriteDeadline(Time t) {
  if (Error e = fd_->CheckOpen()) return e;
  fd_->SetDeadline(net::NetFD::kWrite, t);
  return {};
}

Error UnixConn::Control(const std::function<void(int fd)>& fn) {
  net::NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  fn(ref.fd());
  return {};
}

UnixListener::UnixListener(std::unique_ptr<net::NetFD> fd, std::string path)
    : fd_(std::move(fd)), addr_(std::make_shared<UnixAddr>(std::move(path))) {}

Result<net::ConnPtr> UnixListener::Accept() {
  net::NetFD::Ref ref(*fd_);
  if (ref.err()) return ref.err();
  MutexLock l(fd_->DirMu(net::NetFD::kRead));
  for (;;) {
    if (Error e = fd_->CheckOpen()) return e;
    int c = ::accept4(ref.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      auto nfd = net::NetFD::Make(c);
      if (!nfd) return nfd.err();
      return net::ConnPtr(std::make_shared<UnixConn>(std::move(*nfd), addr_->String(), ""));
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return opError("accept", addr_->String(), ErrnoErr(err, "accept"));
    if (Error e = fd_->WaitReady(net::NetFD::kRead)) return e;
  }
}

Error UnixListener::Close() {
  if (!fd_->Close()) return net::ErrClosed();
  return {};
}

Result<std::shared_ptr<UnixListener>> ListenUnix(const std::string& path) {
  auto sa = unixSockaddr(path);
  if (!sa) return opError("listen", path, sa.err());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return opError("listen", path, ErrnoErr(errno, "socket"));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0 || ::listen(s, 128) != 0) {
    int err = errno;
    ::close(s);
    return opError("listen", path, ErrnoErr(err, "bind"));
  }
  auto nfd = net::NetFD::Make(s);
  if (!nfd) return nfd.err();
  return std::make_shared<UnixListener>(std::move(*nfd), path);
}

Result<net::ConnPtr> DialUnix(const Context& ctx, const std::string& path) {
  if (Error e = ctx.Err()) return opError("dial", path, e);
  auto sa = unixSockaddr(path);
  if (!sa) return opError("dial", path, sa.err());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return opError("dial", path, ErrnoErr(errno, "socket"));
  // A local connect completes or fails at once.
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(s);
    return opError("dial", path, ErrnoErr(err, "connect"));
  }
  auto nfd = net::NetFD::Make(s);
  if (!nfd) return nfd.err();
  return net::ConnPtr(std::make_shared<UnixConn>(std::move(*nfd), "", path));
}

Result<net::ConnPtr> ConnectContext(const Context& ctx, std::string_view path) {
  const std::string p(path);
  for (;;) {
    auto c = DialUnix(ctx, p);
    if (c || !corvanedStillStarting()) return c;
    if (Error e = ctx.Err()) return e;
    Error ended;
    Select({OnTimeout(std::chrono::milliseconds(250), {}, &clock()), OnDone(ctx, [&] { ended = ctx.Err(); })});
    if (ended) return ended;
  }
}

Result<PortAndToken> LocalTCPPortAndToken() { return NewError("no token on linux"); }

bool CorvanedProcessRunning() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::ifstream f("/proc/" + std::string(name) + "/comm");
    std::string comm;
    if (!std::getline(f, comm)) continue;
    constexpr std::string_view kDaemon = "corvaned";
    if (comm.size() >= kDaemon.size() && EqualFold(std::string_view(comm).substr(0, kDaemon.size()), kDaemon)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void SetClockForTest(Clock* c) {
  MutexLock l(seams().mu);
  seams().clock = c;
}

void SetLoadTimeForTest(std::optional<Time> t) {
  MutexLock l(seams().mu);
  seams().loadTime = t;
}

void SetProcessListHookForTest(std::function<bool()> fn) {
  MutexLock l(seams().mu);
  seams().processList = std::move(fn);
}

}  // namespace hollin::safesocket
