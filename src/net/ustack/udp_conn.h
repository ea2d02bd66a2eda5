// UDP endpoints of the user-space stack (see stack.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::ustack {

namespace detail {
struct UdpState;
}  // namespace detail

// A UDP endpoint: a packet connection, and for a connected endpoint also a Conn whose Read and
// Write carry one datagram each. A datagram longer than the read buffer is truncated. Received
// datagrams queue up to a limit; beyond it they are dropped and counted. Destroying the object
// closes it.
class UdpConn final : public net::Conn, public net::PacketConn {
 public:
  explicit UdpConn(std::shared_ptr<detail::UdpState> st);
  ~UdpConn() override;

  // One datagram from the connected peer (an unconnected endpoint takes any sender).
  Result<size_t> Read(std::span<uint8_t> p) override;
  // One datagram to the connected peer; fails on an unconnected endpoint.
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Result<net::Packet> ReadFrom(std::span<uint8_t> p) override;
  Result<size_t> WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  // The typed forms.
  Result<std::pair<size_t, netip::AddrPort>> ReadFromAddrPort(std::span<uint8_t> p);
  Result<size_t> WriteToAddrPort(std::span<const uint8_t> p, netip::AddrPort to);

  // Calls fn once, outside the stack's lock, as soon as a Read would not wait: a datagram is
  // queued, or the endpoint is closed or its stack gone. A flow that waits this way holds no
  // thread. A later call replaces one still pending.
  void NotifyReadable(std::function<void()> fn);

  Error Close() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  net::AddrPtr LocalAddr() const override;
  // The connected peer; null for an unconnected endpoint.
  net::AddrPtr RemoteAddr() const override;
  netip::AddrPort LocalAddrPort() const;
  netip::AddrPort RemoteAddrPort() const;

 private:
  std::shared_ptr<detail::UdpState> st_;
  net::AddrPtr local_, remote_;
};

}  // namespace hollin::ustack
