// The descriptors the runtime's sockets hold open, for debugging aids that act on the process's
// own connections and must leave the host application's alone.
#pragma once

#include <functional>

namespace hollin::net {

// Calls fn with the number of every descriptor a NetFD holds open. The numbers stay open until
// fn returns; fn must not make or close a socket.
void ForEachOpenNetFD(const std::function<void(int fd)>& fn);

}  // namespace hollin::net
