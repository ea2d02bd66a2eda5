// The node dialer DNS tests hand to the resolver and the manager.
#pragma once

#include <memory>

#include "net/cvdial/cvdial.h"
#include "net/netmon/netmon.h"

namespace hollin::dnstest {

// A node dialer with a static network monitor, as the tests' engine stand-in gives it.
struct TestDialer {
  std::unique_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  std::shared_ptr<cvdial::Dialer> d = std::make_shared<cvdial::Dialer>();
  TestDialer() { d->SetNetMon(mon.get()); }
  ~TestDialer() { (void)d->Close(); }
};

}  // namespace hollin::dnstest
