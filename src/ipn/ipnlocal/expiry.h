// The expiry manager: marks peers whose node key expired and finds the next expiry, judged by the
// coordination server's clock (the local clock plus the offset its replies show).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/time.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {

class expiryManager {
 public:
  // Subscribes to the control client's server-time events on bus.
  expiryManager(Logf logf, const eventbus::Bus& bus, Clock* clock);
  // The server's clock read serverTime at the local clock's now.
  void onControlTime(Time serverTime);
  // Marks the peers of nm whose key expired by the server's clock. Under the backend lock.
  void flagExpiredPeers(netmap::NetworkMap& nm, Time localNow);
  // The earliest future key expiry of the peers and self; localNow + 30 s when that lies before
  // localNow (the device clock runs ahead); zero when none. Under the backend lock.
  Time nextPeerExpiry(const netmap::NetworkMap* nm, Time localNow);
  Duration clockDelta() const { return Duration(clockDelta_.load()); }
  void close();

 private:
  Logf logf_;
  Clock* clock_;
  eventbus::Client client_;
  std::atomic<Duration::rep> clockDelta_{0};
  // Stable IDs of peers already logged as expired; under the backend lock. Hashed, as every
  // unexpired peer of every map is looked up to be forgotten.
  std::unordered_set<std::string> previouslyExpired_;
};

}  // namespace hollin::ipnlocal
