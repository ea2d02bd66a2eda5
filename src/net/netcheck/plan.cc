/*
 * Turns the relay map and the previous report into sets of timed STUN probes, one set per region
 * and address family. Without earlier latencies, makeProbePlanInitial covers every measurable
 * region with evenly spaced tries. Otherwise makeProbePlan takes the order from sortRegions, keeps
 * the first three regions and the home region, and spaces the tries by each region's last latency.
 * Tries rotate through a region's nodes, so a silent node does not use up all of them.
 */
#include "net/netcheck/plan.h"

#include <algorithm>

#include "base/fmt.h"

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

constexpr int kInitialTries = 3;
constexpr Duration kInitialTryGap = 100ms;
constexpr int kIncrementalRegions = 3;
constexpr Duration kDefaultInterval = 200ms;
constexpr Duration kLateTryExtra = 50ms;

std::vector<const vellcfg::DERPNode*> NodesOf(const vellcfg::DERPRegion& r) {
  std::vector<const vellcfg::DERPNode*> out;
  if (!r.Nodes) return out;
  for (const auto& n : *r.Nodes) {
    if (n) out.push_back(&*n);
  }
  return out;
}

// An empty list makes no set. A set ends when a reply cancels it, so one without probes would hold
// the report until a timeout.
void Store(probePlan& plan, int64_t region, std::vector<probe> p4, std::vector<probe> p6) {
  if (!p4.empty()) plan[Sprintf("region-%d-v4", region)] = std::move(p4);
  if (!p6.empty()) plan[Sprintf("region-%d-v6", region)] = std::move(p6);
}

}  // namespace

const char* String(probeProto p) {
  switch (p) {
    case probeProto::IPv4: return "v4";
    case probeProto::IPv6: return "v6";
    case probeProto::HTTPS: return "https";
  }
  return "?";
}

// An empty text means the address is left to the resolver, so IPv4 stays possible. A text that is
// not an IPv4 address, "none" included, rules it out.
bool nodeMight4(const vellcfg::DERPNode& n) {
  if (n.IPv4.empty()) return true;
  auto a = netip::ParseAddr(n.IPv4);
  return a.ok() && a->Is4();
}

bool nodeMight6(const vellcfg::DERPNode& n) {
  if (n.IPv6.empty()) return true;
  auto a = netip::ParseAddr(n.IPv6);
  return a.ok() && a->Is6();
}

probePlan makeProbePlanInitial(const vellcfg::DERPMap& dm, const netmon::State* ifState) {
  probePlan plan;
  if (!dm.Regions) return plan;
  // Without an interface state both families count as absent, and only test nodes are asked.
  bool have4 = ifState && ifState->HaveV4, have6 = ifState && ifState->HaveV6;
  for (const auto& [id, reg] : *dm.Regions) {
    // Regions marked Avoid are still measured here, unlike in sortRegions, which keeps such a
    // region only if it is home.
    if (!reg || reg->NoMeasureNoHome) continue;
    auto nodes = NodesOf(*reg);
    if (nodes.empty()) continue;
    std::vector<probe> p4, p6;
    for (int t = 0; t < kInitialTries; t++) {
      // With nodes a and b the tries go to a, b and a, at 0, 100 and 200 ms.
      const vellcfg::DERPNode& n = *nodes[size_t(t) % nodes.size()];
      Duration delay = t * kInitialTryGap;
      if (n.IPv4 != "none" && ((have4 && nodeMight4(n)) || n.IsTestNode())) {
        p4.push_back({delay, n.Name, probeProto::IPv4});
      }
      if (n.IPv6 != "none" && ((have6 && nodeMight6(n)) || n.IsTestNode())) {
        p6.push_back({delay, n.Name, probeProto::IPv6});
      }
    }
    Store(plan, reg->RegionID.Int(), std::move(p4), std::move(p6));
  }
  return plan;
}

std::vector<const vellcfg::DERPRegion*> sortRegions(const vellcfg::DERPMap& dm, const Report& prev,
                                                    int homeRegion) {
  std::vector<const vellcfg::DERPRegion*> out;
  if (!dm.Regions) return out;
  for (const auto& [id, reg] : *dm.Regions) {
    if (!reg || reg->NoMeasureNoHome) continue;
    if (reg->Avoid && reg->RegionID.Int() != homeRegion) continue;
    out.push_back(&*reg);
  }
  const RegionLatency& rl = prev.RegionLatency;
  std::sort(out.begin(), out.end(), [&](const vellcfg::DERPRegion* a, const vellcfg::DERPRegion* b) {
    auto ia = rl.find(int(a->RegionID.Int())), ib = rl.find(int(b->RegionID.Int()));
    bool ha = ia != rl.end(), hb = ib != rl.end();
    // Measured regions come before unmeasured ones. Two unmeasured regions compare as equal, which
    // std::sort needs for a consistent order, and their relative order is unspecified.
    if (ha != hb) return ha;
    if (!ha) return false;
    return ia->second < ib->second;
  });
  return out;
}

probePlan makeProbePlan(const vellcfg::DERPMap& dm, const netmon::State* ifState, const Report* prev,
                        int homeRegion) {
  if (!prev || prev->RegionLatency.empty()) return makeProbePlanInitial(dm, ifState);
  probePlan plan;
  bool have4 = ifState && ifState->HaveV4, have6 = ifState && ifState->HaveV6;
  bool had4 = !prev->RegionV4Latency.empty();
  bool had6 = !prev->RegionV6Latency.empty();
  bool hadBoth = have6 && had4 && had6;
  // Region 0 means there is no home, so there is nothing to look for beyond the first three.
  bool planContainsHome = homeRegion == 0;
  auto regions = sortRegions(dm, *prev, homeRegion);
  for (size_t ri = 0; ri < regions.size(); ri++) {
    const vellcfg::DERPRegion& reg = *regions[ri];
    int id = int(reg.RegionID.Int());
    bool isHome = id == homeRegion;
    // Past the first three, the loop goes on only to find the home region. If home is fifth, the
    // fourth is skipped, the fifth is planned and the sixth ends the loop.
    if (ri >= kIncrementalRegions) {
      if (planContainsHome) break;
      if (!isHome) continue;
    }
    bool do4 = have4, do6 = have6;
    int tries;
    if (isHome) {
      tries = 4;
      planContainsHome = true;
    } else if (ri < 2) {
      tries = 2;
    } else {
      tries = 1;
      if (hadBoth) {
        do4 = ri % 2 == 0;
        do6 = !do4;
      }
      // If the last report had no IPv6 latency, the third region gets no IPv6 try, unless it is
      // home, and the other planned regions get one each.
      if (!had6) do6 = false;
    }
    auto nodes = NodesOf(reg);
    auto lat = prev->RegionLatency.find(id);
    // A fifth more than the last latency, so a retry leaves after the reply is due: 50 ms gives 60
    // ms.
    Duration interval = lat != prev->RegionLatency.end() ? lat->second * 120 / 100 : kDefaultInterval;
    std::vector<probe> p4, p6;
    for (int t = 0; t < tries; t++) {
      // A region without nodes would make the modulo below divide by zero.
      if (nodes.empty()) continue;
      if (t > 0 && !had6) do6 = false;
      const vellcfg::DERPNode& n = *nodes[size_t(t) % nodes.size()];
      // From the third try on, the gap grows. An interval of 60 ms gives delays of 0, 60, 220 and
      // 330 ms.
      Duration delay = t < 2 ? t * interval : t * (interval + kLateTryExtra);
      if (n.IPv4 != "none" && (do4 || n.IsTestNode())) p4.push_back({delay, n.Name, probeProto::IPv4});
      if (n.IPv6 != "none" && (do6 || n.IsTestNode())) p6.push_back({delay, n.Name, probeProto::IPv6});
    }
    Store(plan, id, std::move(p4), std::move(p6));
  }
  return plan;
}

}  // namespace hollin::netcheck
