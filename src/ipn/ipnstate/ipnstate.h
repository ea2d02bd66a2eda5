// The node's status records as local callers receive them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "types/key/node.h"

namespace hollin::ipnstate {

// The engine's short view of one peer with a handshake.
struct PeerStatusLite {
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  Time LastHandshake;
  key::NodePublic NodeKey;
  HOLLIN_RECORD(PeerStatusLite, "ipnstate.PeerStatusLite", HOLLIN_FIELD(RxBytes),
                HOLLIN_FIELD(TxBytes), HOLLIN_FIELD(LastHandshake), HOLLIN_FIELD(NodeKey))
  bool operator==(const PeerStatusLite&) const = default;
};

// One node of the network: a peer, or the node itself.
struct PeerStatus {
  std::vector<netip::Addr> CorvaneIPs;

  HOLLIN_RECORD(PeerStatus, "ipnstate.PeerStatus", HOLLIN_FIELD(CorvaneIPs))
  bool operator==(const PeerStatus&) const = default;
};

// The node and its network as the local API reports them.
struct Status {
  // The backend state's name ("NoState" ... "Running").
  std::string BackendState;
  // Pending interactive-login URL, or empty.
  std::string AuthURL;
  // The node's own overlay addresses.
  std::vector<netip::Addr> CorvaneIPs;
  // The node itself; null when absent.
  std::shared_ptr<PeerStatus> Self;

  HOLLIN_RECORD(Status, "ipnstate.Status", HOLLIN_FIELD(BackendState), HOLLIN_FIELD(AuthURL),
                HOLLIN_FIELD(CorvaneIPs), HOLLIN_FIELD(Self))
};

}  // namespace hollin::ipnstate
