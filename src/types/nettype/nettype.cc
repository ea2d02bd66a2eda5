/*
 * Adapts the net library's sockets to the interfaces used here, by wrapping them in small classes
 * that forward each call. A listener's socket is tried first as the wanted interface and then as a
 * UDP socket to wrap; half-closing of a connection is found the same way. Each wrapper shares
 * ownership of what it wraps, so the socket object lives at least as long as the wrapper.
 */
#include "types/nettype/nettype.h"

#include <utility>

namespace hollin::nettype {

namespace {

// Adds no state or locking of its own; results and errors come straight from the socket.
class udpPacketConn final : public PacketConn {
 public:
  explicit udpPacketConn(std::shared_ptr<net::UDPConn> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Result<UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> buf) override {
    return c_->ReadFromUDPAddrPort(buf);
  }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to) override {
    return c_->WriteToUDPAddrPort(b, to);
  }

 private:
  std::shared_ptr<net::UDPConn> c_;
};

class packetListenerAdapter final : public PacketListenerWithNetIP {
 public:
  // The listener must not be null, as ListenPacket uses it without a check.
  explicit packetListenerAdapter(std::shared_ptr<PacketListener> pl) : listener_(std::move(pl)) {}

  Result<PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                     std::string_view address) override {
    auto pc = listener_->ListenPacket(ctx, network, address);
    if (!pc.ok()) return pc.err();
    // Tested before the UDP case so that a socket which already has the interface is returned
    // unwrapped.
    if (auto own = std::dynamic_pointer_cast<PacketConn>(*pc)) return PacketConnPtr(own);
    if (auto udp = std::dynamic_pointer_cast<net::UDPConn>(*pc)) return FromUDPConn(udp);
    (void)(*pc)->Close();
    // There is no value to return from here, so this path relies on Fatal not returning.
    Fatal("nettype: the packet listener opened a socket without the PacketConn operations");
  }

 private:
  std::shared_ptr<PacketListener> listener_;
};

class tcpHalfCloser final : public HalfCloser {
 public:
  explicit tcpHalfCloser(std::shared_ptr<net::TCPConn> c) : c_(std::move(c)) {}
  Error CloseRead() override { return c_->CloseRead(); }
  Error CloseWrite() override { return c_->CloseWrite(); }

 private:
  std::shared_ptr<net::TCPConn> c_;
};

}  // namespace

Result<net::PacketConnPtr> StdPacketListener::ListenPacket(const Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address) {
  auto c = config_.ListenPacket(ctx, network, address);
  if (!c.ok()) return c.err();
  // Only the pointer type is widened; the caller shares the same socket.
  return net::PacketConnPtr(*c);
}

std::shared_ptr<PacketListenerWithNetIP> MakePacketListenerWithNetIP(
    std::shared_ptr<PacketListener> pl) {
  return std::make_shared<packetListenerAdapter>(std::move(pl));
}

PacketConnPtr FromUDPConn(std::shared_ptr<net::UDPConn> c) {
  return std::make_shared<udpPacketConn>(std::move(c));
}

// A null connection fails both casts and gives null, as does one that can't be half-closed, so
// callers must check the result.
std::shared_ptr<HalfCloser> AsHalfCloser(const net::ConnPtr& c) {
  if (auto h = std::dynamic_pointer_cast<HalfCloser>(c)) return h;
  if (auto tcp = std::dynamic_pointer_cast<net::TCPConn>(c)) {
    return std::make_shared<tcpHalfCloser>(std::move(tcp));
  }
  return nullptr;
}

}  // namespace hollin::nettype
