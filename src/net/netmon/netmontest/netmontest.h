// The project's one test network monitor: a real Monitor whose OS watcher is a channel of hints
// and whose snapshot is whatever the test set, so tests decide when and what changes.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/sync.h"
#include "net/netmon/netmon.h"

namespace hollin::netmontest {

class Monitor {
 public:
  // A monitor on bus, driven by clock (DefaultClock() when null), started at once.
  static std::unique_ptr<Monitor> New(const eventbus::Bus& bus, Clock* clock = nullptr,
                                      Logf logf = Discard());
  ~Monitor();

  netmon::Monitor* Get() { return m_.get(); }
  // The next snapshot; published on the next hint if it differs.
  void SetState(netmon::State s);
  // Sends one OS hint, as the watcher would.
  void Hint();
  // Sets the state and hints at once.
  void Change(netmon::State s) {
    SetState(std::move(s));
    Hint();
  }
  // Number of snapshots the monitor took.
  int Snapshots();

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
  std::unique_ptr<netmon::Monitor> m_;
};

// A snapshot with one up interface carrying prefixes, the default route on it.
netmon::State StateWith(const std::string& ifName, std::vector<netip::Prefix> prefixes,
                        std::string defaultRoute);

// An up "eth0" with 192.0.2.10/24 and the default route.
netmon::State Up();
// A static monitor whose snapshot is state: a test's network is up (or down) as the fixture says,
// whatever the host has, even in a namespace with only loopback.
std::unique_ptr<netmon::Monitor> Static(netmon::State state = Up());

}  // namespace hollin::netmontest
