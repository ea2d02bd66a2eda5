/*
 * Ranks regions by latency with a fixed tie-break, and lists the public endpoints a report has
 * gathered for each family.
 */
#include "net/netcheck/report.h"

namespace hollin::netcheck {

int RegionLatency::Compare(int a, int b) const {
  auto ia = find(a), ib = find(b);
  bool ha = ia != end(), hb = ib != end();
  if (ha != hb) return ha ? -1 : 1;
  Duration da = ha ? ia->second : Duration(0), db = hb ? ib->second : Duration(0);
  if (da != db) return da < db ? -1 : 1;
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

std::pair<std::vector<netip::AddrPort>, std::vector<netip::AddrPort>> Report::GetGlobalAddrs() const {
  auto list = [](netip::AddrPort first, const std::map<netip::AddrPort, int>& counters) {
    std::vector<netip::AddrPort> out;
    if (first.IsValid()) out.push_back(first);
    for (const auto& [ap, n] : counters) {
      // An endpoint seen once may belong to a single destination's mapping, so it is listed only
      // if it is the leading one.
      if (n > 1 && ap != first) out.push_back(ap);
    }
    return out;
  };
  return {list(GlobalV4, GlobalV4Counters), list(GlobalV6, GlobalV6Counters)};
}

}  // namespace hollin::netcheck
