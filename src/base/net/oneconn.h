// A listener that yields one already accepted connection, for serving that connection with a
// server built for listeners. Its second Accept waits until the connection is closed (or the
// listener is), then reports end of stream, so the server's Serve returns once the connection
// is done and the caller owns its whole life.
#pragma once

#include "base/net/conn.h"

namespace hollin::net {

// Addr() reports the network "tcp" and the text "one-conn-listener".
ListenerPtr NewOneConnListener(ConnPtr c);

}  // namespace hollin::net
