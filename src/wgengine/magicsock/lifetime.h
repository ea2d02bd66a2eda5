// UDP path lifetime probing: after a session to a peer goes idle, one ping per idle "cliff"
// tells how long the path survives without traffic. Results only feed client counters.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "disco/disco.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

struct ProbeUDPLifetimeConfig {
  std::vector<Duration> Cliffs;  // increasing
  Duration CycleCanStartEvery{0};

  bool Valid() const;
  bool Equals(const ProbeUDPLifetimeConfig& o) const {
    return Cliffs == o.Cliffs && CycleCanStartEvery == o.CycleCanStartEvery;
  }
};

// The one configuration the node uses: 10 s, 30 s and 60 s, a cycle at most once a day.
const ProbeUDPLifetimeConfig& defaultProbeUDPLifetimeConfig();

// The probe of a cliff goes out this long before the idle time reaches the cliff.
inline constexpr Duration udpLifetimeProbeCliffSlack = std::chrono::seconds(2);
// A probe firing this close to its target idle time counts as on time.
inline constexpr Duration udpLifetimeProbeSchedulingTolerance = std::chrono::milliseconds(250);

// Per-endpoint probing state, guarded by the endpoint's mu.
struct probeUDPLifetime {
  ProbeUDPLifetimeConfig config;
  std::optional<Timer> timer;
  uint64_t timerSeq = 0;  // tells a stale timer's run from the pending one's
  epAddr bestAddr;        // the path the pending probe is for
  Time cycleStartedAt;    // wall clock
  bool cycleActive = false;
  size_t currentCliff = 0;
  disco::TxID lastTxID{};

  Duration currentCliffDurationEndpointLocked() const { return config.Cliffs[currentCliff]; }
  void resetCycleEndpointLocked();
  // Counts a finished cycle by the longest cliff that passed (-1: none).
  void cycleCompleteMaxCliffEndpointLocked(int cliff) const;
};

// A lifetime counter, named by base name and the default configuration
// ("<base>_10s30s60s_86400s").
clientmetric::Metric* newUDPLifetimeCounter(std::string_view base);

}  // namespace hollin::magicsock
