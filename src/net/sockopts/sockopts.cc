/*
 * Wraps a UDP socket as a packet connection whose descriptor can still be reached, and sets its
 * kernel buffer sizes. FromUDPConn makes the wrapper, and AsSystemConn later recovers the
 * descriptor side from a plain PacketConn. SetBufferSize uses that to try the forced option first
 * and the ordinary one second.
 */
#include "net/sockopts/sockopts.h"

#include <sys/socket.h>

#include <cerrno>

namespace hollin::sockopts {
namespace {

// Implements both interfaces in one object, which is what lets the dynamic_cast in AsSystemConn
// cross from one to the other.
class udpConn final : public nettype::PacketConn, public SystemConn {
 public:
  explicit udpConn(std::shared_ptr<net::UDPConn> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> buf) override {
    return c_->ReadFromUDPAddrPort(buf);
  }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to) override {
    return c_->WriteToUDPAddrPort(b, to);
  }
  Error Control(const std::function<void(int fd)>& fn) override { return c_->Control(fn); }
  const std::shared_ptr<net::UDPConn>& UDP() const override { return c_; }

 private:
  std::shared_ptr<net::UDPConn> c_;
};

Error setInt(SystemConn& sc, int opt, int v, std::string_view name) {
  int rc = 0, saved = 0;
  Error err = sc.Control([&](int fd) {
    rc = setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
    // Saved inside the callback, since later calls may overwrite errno; it is used only when rc
    // reports a failure.
    saved = errno;
  });
  // The option was not applied through Control, whose own error is replaced by EINVAL.
  if (err) return ErrnoErr(EINVAL, name);
  if (rc != 0) return ErrnoErr(saved, name);
  return {};
}

}  // namespace

nettype::PacketConnPtr FromUDPConn(std::shared_ptr<net::UDPConn> c) {
  return std::make_shared<udpConn>(std::move(c));
}

SystemConn* AsSystemConn(nettype::PacketConn& pc) { return dynamic_cast<SystemConn*>(&pc); }

std::string_view String(BufferDirection d) { return d == BufferDirection::Write ? "write" : "read"; }

BufferSizeErrors SetBufferSize(nettype::PacketConn& pc, BufferDirection d, int size) {
  SystemConn* sc = AsSystemConn(pc);
  if (sc == nullptr) return {};
  const bool w = d == BufferDirection::Write;
  BufferSizeErrors out;
  out.force = w ? setInt(*sc, SO_SNDBUFFORCE, size, "setsockopt SO_SNDBUFFORCE")
                : setInt(*sc, SO_RCVBUFFORCE, size, "setsockopt SO_RCVBUFFORCE");
  // Stops after a forced success, because the ordinary option is capped by the system limit and
  // could shrink the buffer again. After a failure the forced error stays in the result, even if
  // the second attempt works.
  if (!out.force) return out;
  out.portable = w ? setInt(*sc, SO_SNDBUF, size, "setsockopt SO_SNDBUF")
                   : setInt(*sc, SO_RCVBUF, size, "setsockopt SO_RCVBUF");
  return out;
}

}  // namespace hollin::sockopts
