// Connection helpers shared by the bridge's relays.
#pragma once

#include "base/net/conn.h"

namespace hollin::core {

// Shuts the write side of c when its transport can (the peer then reads the end of the stream)
// and does nothing otherwise; the error of the shutdown is of no use to a relay and is dropped.
void CloseWrite(const net::ConnPtr& c);

}  // namespace hollin::core
