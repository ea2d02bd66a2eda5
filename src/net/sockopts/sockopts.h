// Options of the magic socket's UDP sockets that only a system socket has.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/net/sock.h"
#include "types/nettype/nettype.h"

namespace hollin::sockopts {

// A packet connection over a system UDP socket: it offers its descriptor.
class SystemConn {
 public:
  virtual ~SystemConn() = default;
  // Runs fn with the descriptor; the closed error once the socket is closed.
  virtual Error Control(const std::function<void(int fd)>& fn) = 0;
  virtual const std::shared_ptr<net::UDPConn>& UDP() const = 0;
};

// A PacketConn over c that also offers SystemConn.
nettype::PacketConnPtr FromUDPConn(std::shared_ptr<net::UDPConn> c);

// The raw-descriptor access of pc, or null when pc has no descriptor.
SystemConn* AsSystemConn(nettype::PacketConn& pc);

enum class BufferDirection { Read, Write };
std::string_view String(BufferDirection d);

struct BufferSizeErrors {
  Error force;     // the privileged size that ignores the system maximum
  Error portable;  // the ordinary size, tried only when forcing failed
};

// Sets pc's buffer in direction d to size bytes, forcing past the system maximum where the
// process may. Sockets other than system UDP sockets are left alone with no error.
BufferSizeErrors SetBufferSize(nettype::PacketConn& pc, BufferDirection d, int size);

}  // namespace hollin::sockopts
