// The expiry manager: marks peers whose node key expired and finds the next expiry, by the
// control-adjusted clock. A stand-in until the clock-skew tracking arrives: "now" is the
// backend clock.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/time.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {

class expiryManager {
 public:
  expiryManager(Logf logf, const eventbus::Bus& bus, Clock* clock);
  // Marks the peers of nm whose key expired at now.
  void flagExpiredPeers(netmap::NetworkMap& nm, Time now);
  // The earliest future key expiry of the peers and self; now + 30 s when that lies before the
  // local time; zero when none.
  Time nextPeerExpiry(const netmap::NetworkMap* nm, Time now);
  void close();

 private:
  Logf logf_;
  Clock* clock_;
  eventbus::Client client_;
};

}  // namespace hollin::ipnlocal
