// Which relay nodes a report asks over STUN, over which family, how often and when: every
// region on the first and every full report, the fastest few plus the home region otherwise.
// A pure function of the relay map, the interface state, the previous report and the home region.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "net/netcheck/report.h"
#include "net/netmon/netmon.h"
#include "vellcfg/derp.h"

namespace hollin::netcheck {

enum class probeProto : uint8_t { IPv4 = 0, IPv6 = 1, HTTPS = 2 };
// "v4", "v6", "https", "?".
const char* String(probeProto p);

struct probe {
  Duration delay{0};  // from the start of its set
  std::string node;   // looked up again by name when the probe runs
  probeProto proto = probeProto::IPv4;
  bool operator==(const probe&) const = default;
};

// Set name ("region-%d-v4", "region-%d-v6") to its probes, which race each other.
using probePlan = std::map<std::string, std::vector<probe>>;

// prev is null for a full report; homeRegion is the previous report's home region even then.
probePlan makeProbePlan(const vellcfg::DERPMap& dm, const netmon::State* ifState, const Report* prev,
                        int homeRegion);
probePlan makeProbePlanInitial(const vellcfg::DERPMap& dm, const netmon::State* ifState);
// The regions an incremental plan may take, fastest first.
std::vector<const vellcfg::DERPRegion*> sortRegions(const vellcfg::DERPMap& dm, const Report& prev,
                                                    int homeRegion);
bool nodeMight4(const vellcfg::DERPNode& n);
bool nodeMight6(const vellcfg::DERPNode& n);

}  // namespace hollin::netcheck
