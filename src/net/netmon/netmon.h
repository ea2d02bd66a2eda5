// The network monitor's records as the log pipeline reads them: the host's interface state and
// the change event published on the node's bus. The monitor itself comes with the network
// environment.
#pragma once

#include <memory>

#include "base/record.h"

namespace hollin::netmon {

// A snapshot of the host's interfaces.
struct State {
  // An interface with a usable IPv4 (IPv6) address exists.
  bool HaveV4 = false;
  bool HaveV6 = false;

  HOLLIN_RECORD(State, "netmon.State", HOLLIN_FIELD(HaveV4), HOLLIN_FIELD(HaveV6))
};

// Published on the bus when the network changes.
struct ChangeDelta {
  // The new state; may be absent.
  std::shared_ptr<const State> New;

  HOLLIN_RECORD(ChangeDelta, "netmon.ChangeDelta", HOLLIN_FIELD(New))
};

// The monitor; only its identity is used until the network environment builds it.
class Monitor;

}  // namespace hollin::netmon
