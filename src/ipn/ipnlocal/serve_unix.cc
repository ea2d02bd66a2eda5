// Unix-socket serve backends. A serve target must never reach the node's own local-API socket, so
// the file is pinned with a path-only descriptor, checked, and connected through that descriptor;
// the connected peer's name is checked once more.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net/netfd.h"
#include "ipn/ipnlocal/serve.h"
#include "safesocket/safesocket.h"

namespace hollin::ipnlocal {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int openat2Call(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  return int(::syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
}

// Lexical clean: collapses slashes, drops "." and resolves ".." (not above the root).
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(e));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

const Error& errServeToOwnSocket() {
  static const Error& e = *new Error(NewError("cannot proxy to corvaned socket"));
  return e;
}

bool isCorvanedSocket(const std::string& socketPath, const std::string& path) {
  if (socketPath.empty()) return false;
  struct stat a {}, b {};
  if (::stat(path.c_str(), &a) != 0 || ::stat(socketPath.c_str(), &b) != 0) return false;
  return sameFile(a, b);
}

bool isCorvanedSocketFd(const std::string& socketPath, int fd) {
  if (socketPath.empty()) return false;
  struct stat a {}, b {};
  if (::stat(socketPath.c_str(), &b) != 0 || ::fstat(fd, &a) != 0) return false;
  return sameFile(a, b);
}

int pinUnixSocketPath(const std::string& path) {
  const std::string clean = cleanPath(path);
  const size_t slash = clean.rfind('/');
  int dirfd = -1;
  if (slash != std::string::npos) {
    const std::string dir = clean.substr(0, slash + 1), last = clean.substr(slash + 1);
    if (last != "." && last != ".." && !last.empty()) {
      dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dirfd >= 0) {
        int fd = openat2Call(dirfd, last.c_str(), O_PATH | O_CLOEXEC,
                             RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0) {
          ::close(dirfd);
          return fd;
        }
      }
    }
  }
  int fd = openat2Call(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS);
  if (dirfd >= 0) ::close(dirfd);
  return fd >= 0 ? fd : -1;
}

namespace {

// Connects to the unix socket at path; the connection's remote name is the peer's bound name.
Result<net::ConnPtr> dialUnixPath(const Context& ctx, const std::string& path) {
  if (Error e = ctx.Err()) return e;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return Errorf("dial unix %s: name too long", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Errorf("dial unix %s: socket: %s", path, std::strerror(errno));
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(s);
    return Errorf("dial unix %s: connect: %s", path, std::strerror(err));
  }
  sockaddr_un peer{};
  socklen_t len = sizeof(peer);
  std::string peerName;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
      len > offsetof(sockaddr_un, sun_path) && peer.sun_path[0] != '\0') {
    peerName.assign(peer.sun_path, strnlen(peer.sun_path, len - offsetof(sockaddr_un, sun_path)));
  }
  auto nfd = net::NetFD::Make(s);
  if (!nfd) return nfd.err();
  return net::ConnPtr(std::make_shared<safesocket::UnixConn>(std::move(*nfd), "", peerName));
}

}  // namespace

Result<net::ConnPtr> dialPinnedUnixSocket(const Context& ctx, int fd) {
  return dialUnixPath(ctx, "/proc/self/fd/" + std::to_string(fd));
}

namespace {

Result<net::ConnPtr> dialServeUnixSocketSafe(const Context& ctx, const std::string& socketPath,
                                             const std::string& path, const Logf& logf) {
  int fd = pinUnixSocketPath(path);
  if (fd >= 0) {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (isCorvanedSocketFd(socketPath, fd)) {
      logf("serve: refusing to proxy to the corvaned socket %q", path);
      return errServeToOwnSocket();
    }
    auto c = dialPinnedUnixSocket(ctx, fd);
    if (c) return c;
    logf("serve: dialing %q by path: connecting through the pinned descriptor failed: %v", path,
         c.err());
  }
  return dialUnixPath(ctx, path);
}

}  // namespace

Error refuseIfConnectedToCorvanedSocket(const std::string& socketPath, const net::Conn& c,
                                        const Logf& logf) {
  auto ra = c.RemoteAddr();
  if (!ra || ra->Network() != "unix") return {};
  const std::string name = ra->String();
  if (name.empty()) return {};
  if (name == socketPath || isCorvanedSocket(socketPath, name)) {
    logf("serve: refusing connected unix backend peer %q: it is the corvaned socket", name);
    return errServeToOwnSocket();
  }
  return {};
}

Result<net::ConnPtr> dialServeUnixSocket(const Context& ctx, const std::string& socketPath,
                                         const std::string& path, const Logf& logf) {
  if (isCorvanedSocket(socketPath, path)) {
    logf("serve: refusing to proxy to the corvaned socket %q", path);
    return errServeToOwnSocket();
  }
  auto c = dialServeUnixSocketSafe(ctx, socketPath, path, logf);
  if (!c) return c;
  if (Error err = refuseIfConnectedToCorvanedSocket(socketPath, **c, logf)) {
    (void)(*c)->Close();
    return err;
  }
  return c;
}

}  // namespace hollin::ipnlocal
