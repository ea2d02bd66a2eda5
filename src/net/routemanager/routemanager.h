// The per-peer route record the backend hands the data plane.
#pragma once

#include "base/netip/netip.h"
#include "base/netip/prefix_table.h"
#include "types/key/node.h"

namespace hollin::routemanager {

struct PeerRoute {
  key::NodePublic Key;
  // The peer's traffic is held to the jailed-peer filter.
  bool Jailed = false;
  // The node's own source address toward this peer, per family, or the invalid address.
  netip::Addr MasqAddr4;
  netip::Addr MasqAddr6;
};

// From each peer's prefixes (its addresses and routes) to its record; immutable once built.
using PeerRouteTable = netip::PrefixTable<PeerRoute>;

}  // namespace hollin::routemanager
