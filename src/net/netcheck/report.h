// One network-conditions report and the latency table it carries.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "types/opt/opt.h"

namespace hollin::netcheck {

// Relay region ID to the lowest latency measured to it.
class RegionLatency : public std::map<int, Duration> {
 public:
  using std::map<int, Duration>::map;
  // -1, 0 or +1: a region with an entry before one without, then the lower latency, then the
  // lower ID.
  int Compare(int a, int b) const;
};

struct Report {
  Time Now;
  bool UDP = false;
  bool IPv6 = false;
  bool IPv4 = false;
  bool IPv6CanSend = false;
  bool IPv4CanSend = false;
  bool OSHasIPv6 = false;
  bool ICMPv4 = false;
  opt::Bool MappingVariesByDestIP;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  int PreferredDERP = 0;
  netcheck::RegionLatency RegionLatency;
  netcheck::RegionLatency RegionV4Latency;
  netcheck::RegionLatency RegionV6Latency;
  std::map<netip::AddrPort, int> GlobalV4Counters;
  std::map<netip::AddrPort, int> GlobalV6Counters;
  netip::AddrPort GlobalV4;
  netip::AddrPort GlobalV6;
  opt::Bool CaptivePortal;

  // The public endpoints: the first one seen, then every other seen more than once.
  std::pair<std::vector<netip::AddrPort>, std::vector<netip::AddrPort>> GetGlobalAddrs() const;
  bool AnyPortMappingChecked() const { return !UPnP.empty() || !PMP.empty() || !PCP.empty(); }
  // Reports are values: a copy is deep.
  Report Clone() const { return *this; }
};

}  // namespace hollin::netcheck
