// The short history of finished reports, the home relay region chosen from it, and the best
// recent latency per region. The network-conditions client's lock guards a reportHistory;
// nothing here locks.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "base/time.h"
#include "net/netcheck/report.h"
#include "vellcfg/derp.h"

namespace hollin::netcheck {

// The time the last frame arrived from a region's relay server; the zero time if never.
using GetLastDERPActivityFunc = std::function<Time(int region)>;

class reportHistory {
 public:
  // Stores r, stamping its Now with now (UTC, no monotonic reading) and choosing its
  // PreferredDERP. lastActivity may be empty. It is called with the client's lock held, so it
  // must not call back into the client.
  void addReportHistoryAndSetPreferredDERP(Time reportStart, const std::shared_ptr<Report>& r,
                                           const vellcfg::DERPMap* dm, Time now,
                                           const GetLastDERPActivityFunc& lastActivity);
  // The lowest latency per region over every report kept, no score applied.
  RegionLatency RecentRegionLatency() const;

  std::shared_ptr<Report> last;
  int ForcePreferredDERP = 0;

 private:
  void addReportAndPruneExpired(const std::shared_ptr<Report>& r, Time now);

  std::map<int64_t, std::shared_ptr<Report>> prev_;  // by storage time, Unix nanoseconds
};

}  // namespace hollin::netcheck
