// TCP connections and listeners of the user-space stack (see stack.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::ustack {

namespace detail {
struct TcpState;
struct ListenerState;
}  // namespace detail

// A TCP connection over the stack, with the net::Conn contract. Errors: ErrEOF() after the
// peer's FIN; "connection reset by peer", "connection timed out" (retransmissions or keep-alive
// exhausted); ErrClosed() after Close or once the stack closed; ErrDeadlineExceeded() past a
// deadline. Destroying the object closes it.
class TcpConn final : public net::Conn {
 public:
  explicit TcpConn(std::shared_ptr<detail::TcpState> st);
  ~TcpConn() override;

  Result<size_t> Read(std::span<uint8_t> p) override;
  // Returns once every byte is in the stack's send buffer (not when the peer acknowledged it).
  Result<size_t> Write(std::span<const uint8_t> p) override;
  // Sends a FIN after the queued data; reading goes on.
  Error CloseWrite() override;
  // Closes both directions: a FIN when everything received was read, else a reset (as a kernel
  // does). Wakes blocked calls.
  Error Close() override;
  // Aborts at once with a reset.
  void Abort();
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  net::AddrPtr LocalAddr() const override;
  net::AddrPtr RemoteAddr() const override;
  netip::AddrPort LocalAddrPort() const;
  netip::AddrPort RemoteAddrPort() const;

  // Keep-alive probes after idle of silence, every interval, count of them unanswered ending
  // the connection. Zero durations or count leave that setting as it is.
  Error SetKeepAlive(bool on, Duration idle = {}, Duration interval = {}, int count = 0);
  // Nagle's algorithm is off by default.
  Error SetNoDelay(bool noDelay);
  // Bytes received and not yet read.
  size_t Buffered() const;

 private:
  std::shared_ptr<detail::TcpState> st_;
  net::AddrPtr local_, remote_;
};

class TcpListener final : public net::Listener {
 public:
  explicit TcpListener(std::shared_ptr<detail::ListenerState> st);
  ~TcpListener() override;

  Result<net::ConnPtr> Accept() override;
  // Waits for the next connection until ctx ends.
  Result<std::shared_ptr<TcpConn>> AcceptTcp(const Context& ctx = Background());
  // Connections already accepted by the stack but not taken by Accept are reset.
  Error Close() override;
  net::AddrPtr Addr() const override;
  netip::AddrPort AddrPort() const;

 private:
  std::shared_ptr<detail::ListenerState> st_;
  net::AddrPtr addr_;
};

}  // namespace hollin::ustack
