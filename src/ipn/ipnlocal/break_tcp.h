// The "break-tcp-conns" debug action.
#pragma once

#include "base/error.h"
#include "base/fmt.h"

namespace hollin::ipnlocal {

// Shuts down, in both directions, every TCP connection the runtime's sockets hold (listeners and
// the host application's descriptors are left alone), logging each one. Always succeeds.
Error breakTCPConnsLinux(const Logf& logf);

// The same, logging to the process's standard log.
Error BreakTCPConns();

}  // namespace hollin::ipnlocal
