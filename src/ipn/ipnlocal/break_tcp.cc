// The "break-tcp-conns" debug action: shuts down the runtime's TCP connections so the node's
// recovery from lost connections can be tried. Listeners and descriptors the runtime did not open
// (the host application's) are left alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/net/openfds.h"
#include "ipn/ipnlocal/break_tcp.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::ipnlocal {

Error breakTCPConnsLinux(const Logf& logf) {
  int closed = 0;
  net::ForEachOpenNetFD([&](int fd) {
    if (fd >= 1000) return;
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0) return;  // not TCP
    if (ti.tcpi_state == TCP_LISTEN) return;
    Error err;
    if (::shutdown(fd, SHUT_RDWR) != 0) err = ErrnoErr(errno, "shutdown");
    logf("debug: closed TCP fd %v: %v", fd, err);
    closed++;
  });
  if (closed == 0) logf("debug: no TCP connections found");
  return {};
}

Error BreakTCPConns() { return breakTCPConnsLinux(stdlog::Std()); }

}  // namespace hollin::ipnlocal
