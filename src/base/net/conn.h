// Connections, listeners and packet connections: the one shape every transport takes (system
// sockets, in-memory pipes, TLS, the Noise channel, the user-space stack), so every protocol layer
// runs over any of them.
//
// Contract of every Conn:
//   - Read blocks until at least one byte is available and returns 1..len bytes, or an error:
//     ErrEOF() when the peer ended the stream. An empty buffer returns 0 at once.
//   - Write blocks until every byte is taken or fails; a failure after some bytes went out is a
//     PartialWriteError (see Written).
//   - Close may be called from any thread and any number of times; it wakes blocked Read and
//     Write calls, which fail with an error matching ErrClosed(). Later calls fail the same way.
//   - Deadlines are absolute times; the zero Time means none. A deadline applies to calls already
//     blocked as well as to later ones; once passed, calls fail with an error whose Timeout() is
//     true and that matches ErrDeadlineExceeded(), until the deadline is moved.
//   - Read and Write may run concurrently with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/net/addr.h"
#include "base/net/errors.h"
#include "base/net/io.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::net {

class Conn : public Reader, public Writer {
 public:
  // Closes both directions and releases the connection's resources.
  virtual Error Close() = 0;
  // Ends the write direction only (a TCP FIN); the peer then reads EOF. ErrUnsupported() where
  // the transport has no half-close.
  virtual Error CloseWrite() { return ErrUnsupported(); }
  // Both deadlines; the read side's error comes first.
  virtual Error SetDeadline(Time t) {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
  }
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Close it fails with an error matching ErrClosed().
  virtual Result<ConnPtr> Accept() = 0;
  // Stops accepting and wakes a blocked Accept. Connections already accepted stay open.
  virtual Error Close() = 0;
  virtual AddrPtr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

struct Packet {
  size_t n = 0;
  AddrPtr addr;
};

// A datagram endpoint: each ReadFrom returns one datagram (truncated to the buffer), each WriteTo
// sends one.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Result<Packet> ReadFrom(std::span<uint8_t> p) = 0;
  virtual Result<size_t> WriteTo(std::span<const uint8_t> p, const Addr& to) = 0;
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual Error SetDeadline(Time t) {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
  }
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A connection that first reads back bytes already taken from c (what a buffered reader held at
// a hijack or an upgrade), then reads c. Everything else goes to c.
ConnPtr WithPrefix(ConnPtr c, std::string prefix);

}  // namespace hollin::net
