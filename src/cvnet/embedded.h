// What a host program uses of an embedded node: bring it up, read its status through the local
// API client, dial through it, and close it. Server is the node itself; hosts hold it through
// EmbeddedNode so that they can be exercised against a stand-in.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "ipn/ipnstate/ipnstate.h"

namespace hollin::cvnet {

// The part of the node's local API client that a host reads.
class StatusClient {
 public:
  virtual ~StatusClient() = default;
  // GET /localapi/v0/status, decoded.
  virtual Result<ipnstate::Status> Status(const Context& ctx) = 0;
};

class EmbeddedNode {
 public:
  virtual ~EmbeddedNode() = default;
  // Waits until the backend is Running and returns the node's status. Ends with ctx.
  virtual Result<ipnstate::Status> Up(const Context& ctx) = 0;
  // Starts the node when needed and returns its local API client.
  virtual Result<std::shared_ptr<StatusClient>> LocalClient() = 0;
  // A connection through the node's dialer: peers' addresses, the node's own and its service
  // address 100.100.100.100 (so the host's DNS queries to the node) go into the user-space stack,
  // the rest out through the device's own network. network is "tcp..." or "udp...", address
  // "host:port". Waits until the node runs, or until Close.
  virtual Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network,
                                    std::string_view address) = 0;
  // The node's own IPv4 and IPv6 addresses; invalid while unknown (before the first network map,
  // or in a stand-in that has none).
  virtual std::pair<netip::Addr, netip::Addr> CorvaneIPs() { return {}; }
  // Tears the node down; the first call only, later ones fail.
  virtual Error Close() = 0;
};
using EmbeddedNodePtr = std::shared_ptr<EmbeddedNode>;

}  // namespace hollin::cvnet
