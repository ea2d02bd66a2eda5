// Map responses as a coordination server sends them, for the benchmarks that decode, merge or
// diff them: every peer with addresses, routes, endpoints, keys, host information and
// capabilities (10,000 peers make 12.6 MB of JSON).
#pragma once

#include "vellcfg/vellcfg.h"

namespace hollin::benchsupport {

// Peer i (1 and up; 0 is the base of the self node): its ID is 1000 + i.
vellcfg::Node MakePeer(int i);
// A full map of the given number of peers, with a self node, a packet filter and a user profile
// for every seventh peer.
vellcfg::MapResponse MakeResponse(int peers);

}  // namespace hollin::benchsupport
