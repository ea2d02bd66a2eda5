// System TCP and UDP over POSIX sockets, dialers and listen configurations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/net/netfd.h"
#include "base/netip/netip.h"

namespace hollin::net {

class Resolver;

// Runs on a new socket before it is bound or connected: socket options, marks, device binding.
// network is "tcp4", "tcp6", "udp4" or "udp6"; address is the one being dialled or bound.
using ControlFunc = std::function<Error(std::string_view network, std::string_view address, int fd)>;

class TCPConn final : public Conn {
 public:
  TCPConn(std::unique_ptr<NetFD> fd, netip::AddrPort local, netip::AddrPort remote);
  ~TCPConn() override;

  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  // shutdown(SHUT_WR): the peer reads EOF; reading goes on.
  Error CloseWrite() override;
  // shutdown(SHUT_RD).
  Error CloseRead();
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  AddrPtr LocalAddr() const override { return laddr_; }
  AddrPtr RemoteAddr() const override { return raddr_; }
  netip::AddrPort LocalAddrPort() const { return local_; }
  netip::AddrPort RemoteAddrPort() const { return remote_; }

  Error SetNoDelay(bool on);
  // A period of zero or less turns keep-alive off.
  Error SetKeepAlive(Duration period);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // Runs fn with the descriptor while the connection is open.
  Error Control(const std::function<void(int fd)>& fn);
  // Bytes received that the next Read returns without waiting; 0 when closed.
  size_t Readable();

 private:
  Error Wrap(std::string_view op, Error e) const;
  std::unique_ptr<NetFD> fd_;
  netip::AddrPort local_, remote_;
  AddrPtr laddr_, raddr_;
};

class TCPListener final : public Listener {
 public:
  TCPListener(std::unique_ptr<NetFD> fd, netip::AddrPort local, Duration keepAlive);
  ~TCPListener() override;
  Result<ConnPtr> Accept() override;
  Result<std::shared_ptr<TCPConn>> AcceptTCP();
  Error Close() override;
  AddrPtr Addr() const override { return laddr_; }
  netip::AddrPort AddrPort() const { return local_; }
  // A deadline for Accept.
  Error SetDeadline(Time t);
  Error Control(const std::function<void(int fd)>& fn);

 private:
  std::unique_ptr<NetFD> fd_;
  netip::AddrPort local_;
  AddrPtr laddr_;
  Duration keepAlive_;
};

// A UDP socket: a PacketConn, and a Conn when it was dialled (connected).
class UDPConn final : public Conn, public PacketConn {
 public:
  UDPConn(std::unique_ptr<NetFD> fd, netip::AddrPort local, netip::AddrPort remote);
  ~UDPConn() override;

  // Connected sockets: one datagram per call.
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override;

  Result<Packet> ReadFrom(std::span<uint8_t> p) override;
  Result<size_t> WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  struct UDPPacket {
    size_t n = 0;
    netip::AddrPort from;
  };
  Result<UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> p);
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> p, netip::AddrPort to);

  Error Close() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  AddrPtr LocalAddr() const override { return laddr_; }
  // Null for an unconnected socket.
  AddrPtr RemoteAddr() const override { return raddr_; }
  netip::AddrPort LocalAddrPort() const { return local_; }

  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  Error Control(const std::function<void(int fd)>& fn);
  // Run fn with the descriptor until it returns true, waiting for readiness whenever it returns
  // false (its call would block), under the direction's lock and deadline: batched system calls.
  Error RawRead(const std::function<bool(int fd)>& fn);
  Error RawWrite(const std::function<bool(int fd)>& fn);

 private:
  Error Wrap(std::string_view op, Error e, const AddrPtr& to = nullptr) const;
  Error rawIO(NetFD::Dir d, const std::function<bool(int fd)>& fn);
  std::unique_ptr<NetFD> fd_;
  netip::AddrPort local_, remote_;
  AddrPtr laddr_, raddr_;
  int family_;
};

// Dials TCP and UDP. Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; addresses
// "host:port", the host a name (resolved with Resolver, else the default resolver) or a literal.
struct Dialer {
  // Limits the whole dial, name resolution included; zero means none.
  Duration Timeout{0};
  // An absolute limit, combined with Timeout and the context's deadline.
  Time Deadline;
  // Binds the local end; the port may be 0.
  netip::AddrPort LocalAddr;
  // TCP keep-alive period: zero means 15 s, negative turns it off.
  Duration KeepAlive{0};
  ControlFunc Control;
  std::shared_ptr<const net::Resolver> Resolver;

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) const;
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) const {
    return DialContext(Background(), network, address);
  }
};

Result<ConnPtr> Dial(std::string_view network, std::string_view address);
Result<ConnPtr> DialTimeout(std::string_view network, std::string_view address, Duration timeout);

struct ListenConfig {
  ControlFunc Control;
  // Keep-alive for accepted connections: zero means 15 s, negative turns it off.
  Duration KeepAlive{0};

  // "tcp", "tcp4", "tcp6"; an empty host listens on every address (both families for "tcp").
  Result<std::shared_ptr<TCPListener>> Listen(const Context& ctx, std::string_view network,
                                              std::string_view address) const;
  // "udp", "udp4", "udp6".
  Result<std::shared_ptr<UDPConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                std::string_view address) const;
};

Result<std::shared_ptr<TCPListener>> Listen(std::string_view network, std::string_view address);
Result<std::shared_ptr<UDPConn>> ListenPacket(std::string_view network, std::string_view address);
Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, netip::AddrPort local);

}  // namespace hollin::net
