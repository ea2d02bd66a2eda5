// The packet-socket interfaces through which the magic socket, the network-conditions reporter,
// the DNS forwarder and the local API open UDP sockets, whatever carries them (system sockets,
// the user-space stack, a placeholder that blocks forever).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/sock.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::nettype {

// One datagram read: its length and its sender.
using UDPPacket = net::UDPConn::UDPPacket;

// An unconnected UDP socket addressed with netip::AddrPort. A socket may offer more (raw
// descriptor access, batches); holders test for that at run time.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Error Close() = 0;
  virtual net::AddrPtr LocalAddr() const = 0;
  virtual Result<UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> buf) = 0;
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A connected datagram socket that also works as an unconnected packet socket (the user-space
// stack's UDP socket). The operations both bases have are declared once here.
class ConnPacketConn : public net::Conn, public net::PacketConn {
 public:
  Error Close() override = 0;
  net::AddrPtr LocalAddr() const override = 0;
  Error SetDeadline(Time t) override {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
  }
  Error SetReadDeadline(Time t) override = 0;
  Error SetWriteDeadline(Time t) override = 0;
};

// Opens the platform's packet sockets.
class PacketListener {
 public:
  virtual ~PacketListener() = default;
  virtual Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                  std::string_view address) = 0;
};

// Opens PacketConns.
class PacketListenerWithNetIP {
 public:
  virtual ~PacketListenerWithNetIP() = default;
  virtual Result<PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                             std::string_view address) = 0;
};

// A stream connection that can shut one direction.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Error CloseRead() = 0;
  virtual Error CloseWrite() = 0;
};

// The system's UDP sockets through a listen configuration.
class StdPacketListener final : public PacketListener {
 public:
  StdPacketListener() = default;
  explicit StdPacketListener(net::ListenConfig config) : config_(std::move(config)) {}
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                          std::string_view address) override;

 private:
  net::ListenConfig config_;
};

// A PacketListenerWithNetIP that opens sockets with pl. pl's sockets must offer the PacketConn
// operations (implement PacketConn, or be the system's UDP socket); any other kind stops the
// process, as a programming error.
std::shared_ptr<PacketListenerWithNetIP> MakePacketListenerWithNetIP(
    std::shared_ptr<PacketListener> pl);

// A PacketConn over the system's UDP socket.
PacketConnPtr FromUDPConn(std::shared_ptr<net::UDPConn> c);

// The half-closing operations of c: c itself when it implements HalfCloser, a forwarder for the
// system's TCP connection, null for a connection that cannot half-close.
std::shared_ptr<HalfCloser> AsHalfCloser(const net::ConnPtr& c);

}  // namespace hollin::nettype
