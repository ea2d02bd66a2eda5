/*
 * Reads the kernel's record of the peer's process and user through SO_PEERCRED on the Unix
 * socket's descriptor.
 */
#include "connowner/connowner.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/fmt.h"
#include "safesocket/safesocket.h"

namespace hollin::connowner {

Result<Creds> Get(const net::Conn& c) {
  auto* uc = dynamic_cast<const safesocket::UnixConn*>(&c);
  if (uc == nullptr) return NewError("unsupported connection type");
  ucred cred{};
  int optErr = 0;
  Error err = const_cast<safesocket::UnixConn*>(uc)->Control([&](int fd) {
    socklen_t len = sizeof(cred);
    // errno is copied inside the callback, before a later call can overwrite it; Control reports
    // its own failure separately.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) optErr = errno;
  });
  if (err) return Errorf("SyscallConn: %w", err);
  if (optErr != 0) return Errorf("GetsockoptUcred: %w", ErrnoErr(optErr, "getsockopt"));
  return Creds{cred.pid, std::to_string(cred.uid)};
}

}  // namespace hollin::connowner
