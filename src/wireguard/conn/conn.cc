#include "wireguard/conn/conn.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/net/errors.h"

#include "base/fmt.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace hollin::conn {

ReceiveErrorKind ClassifyReceiveError(const Error& err) {
  if (Is(err, net::ErrClosed())) return ReceiveErrorKind::Closed;
  const net::OpError* op = As<net::OpError>(err);
  if (op == nullptr) return ReceiveErrorKind::Retry;
  if (op->Timeout()) return ReceiveErrorKind::Temporary;
  if (const ErrnoError* e = As<ErrnoError>(err)) {
    switch (e->code()) {
      case EAGAIN:
      case EINTR:
      case ENOBUFS:
      case ENOMEM:
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
        return ReceiveErrorKind::Temporary;
      default:
        break;
    }
  }
  return ReceiveErrorKind::Fatal;
}
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "func12" and bare numbers: the markers a toolchain gives a function made inside another.
bool NestingMarker(std::string_view part) {
  if (part.rfind("func", 0) == 0) part.remove_prefix(4);
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error SetInt(int fd, int level, int opt, int value) {
  if (setsockopt(fd, level, opt, &value, sizeof value) != 0) return ErrnoErr(errno, "setsockopt");
  return {};
}

}  // namespace

std::string PrettyName(const ReceiveFunc& f) {
  std::string_view name = f.name;
  // Split on the separators of qualified names and keep the last part that names a function.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); i++) {
    const bool end = i == name.size();
    const bool dot = !end && name[i] == '.';
    const bool colons = !end && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':';
    if (end || dot || colons) {
      if (i > start) parts.push_back(name.substr(start, i - start));
      if (colons) i++;
      start = i + 1;
    }
  }
  while (!parts.empty() && NestingMarker(parts.back())) parts.pop_back();
  const std::string_view bare = parts.empty() ? std::string_view() : parts.back();
  if (bare.empty()) return Sprintf("%p", static_cast<const void*>(&f.fn));
  if (EndsWith(bare, "IPv4")) return "v4";
  if (EndsWith(bare, "IPv6")) return "v6";
  return std::string(bare);
}

const std::vector<ControlFn>& ControlFns() {
  static const std::vector<ControlFn> fns = {
      // Large buffers, forced past the system limits when we are allowed to; best effort.
      [](std::string_view, int fd) -> Error {
        for (int opt : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
          (void)SetInt(fd, SOL_SOCKET, opt, SocketBufferSize);
        }
        return {};
      },
      // Packet information, so replies leave from the address a datagram arrived on.
      [](std::string_view network, int fd) -> Error {
        if (network == "udp4") return SetInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
        if (network == "udp6") {
          if (Error err = SetInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) return err;
          return SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        }
        return Errorf("unhandled network: %s: %w", network, ErrnoErr(EINVAL));
      },
      // Receive coalescing where the kernel has it; best effort.
      [](std::string_view, int fd) -> Error {
        (void)SetInt(fd, IPPROTO_UDP, UDP_GRO, 1);
        return {};
      },
  };
  return fns;
}

std::string StdNetEndpoint::DstToBytes() const {
  const netip::Addr a = dst_.Addr();
  std::string b;
  if (a.Is4()) {
    const std::array<uint8_t, 4> x = a.As4();
    b.assign(x.begin(), x.end());
  } else {
    const std::array<uint8_t, 16> x = a.As16();
    b.assign(x.begin(), x.end());
  }
  b += char(dst_.Port() & 0xff);
  b += char(dst_.Port() >> 8);
  return b;
}

netip::Addr StdNetEndpoint::SrcIP() const {
  MutexLock l(mu_);
  if (src_.size() == 32) return netip::AddrFrom4({src_[20], src_[21], src_[22], src_[23]});
  if (src_.size() == 40) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), src_.data() + 16, 16);
    return netip::AddrFrom16(b);
  }
  return {};
}

int32_t StdNetEndpoint::SrcIfidx() const {
  MutexLock l(mu_);
  int32_t idx = 0;
  if (src_.size() == 32) std::memcpy(&idx, src_.data() + 16, 4);
  if (src_.size() == 40) std::memcpy(&idx, src_.data() + 32, 4);
  return idx;
}

size_t StdNetEndpoint::CopySrc(std::span<uint8_t> out) const {
  MutexLock l(mu_);
  if (src_.empty() || src_.size() > out.size()) return 0;
  std::memcpy(out.data(), src_.data(), src_.size());
  return src_.size();
}

std::string StdNetEndpoint::SrcToString() const {
  const netip::Addr a = SrcIP();
  return a.IsValid() ? a.String() : std::string();
}

Result<std::shared_ptr<StdNetEndpoint>> ParseStdNetEndpoint(std::string_view s) {
  netip::AddrPort ap;
  if (Error err = ap.UnmarshalText(s)) return err;
  return std::make_shared<StdNetEndpoint>(ap);
}

}  // namespace hollin::conn
