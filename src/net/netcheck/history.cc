/*
 * Keeps recent reports by time and picks each new report's home region from them. A report is
 * stored first, then the best latencies over the kept history are scaled by region score and
 * compared. The previous home stays unless the gain is clear, and a forced region can override
 * that. The choice is written into the shared report, where the next call finds it through last.
 */
#include "net/netcheck/history.h"

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMaxAge = 305s;
constexpr Duration kActiveWindow = 8s;
constexpr Duration kKeepUnmeasured = 120s;
constexpr Duration kMinGain = 10ms;

double ScoreOf(const vellcfg::DERPMap* dm, int region) {
  if (!dm || !dm->HomeParams) return 0;
  auto it = dm->HomeParams->RegionScore.find(vellcfg::DERPRegionID(region));
  return it == dm->HomeParams->RegionScore.end() ? 0 : it->second;
}

// A score below 1 favours a region: 100 ms at 0.5 counts as 50 ms. Zero or less means no scaling.
Duration Scaled(Duration d, double score) {
  return score > 0 ? Duration(int64_t(double(d.count()) * score)) : d;
}

}  // namespace

void reportHistory::addReportAndPruneExpired(const std::shared_ptr<Report>& r, Time now) {
  r->Now = now.UTC().StripMono();
  int64_t key = now.UnixNano();
  prev_[key] = r;
  last = r;
  int64_t cutoff = key - std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxAge).count();
  // Keys ascend, so everything before the cutoff is one leading range; a report exactly kMaxAge
  // old stays.
  prev_.erase(prev_.begin(), prev_.lower_bound(cutoff));
}

RegionLatency reportHistory::RecentRegionLatency() const {
  RegionLatency best;
  for (const auto& [t, r] : prev_) {
    for (const auto& [region, d] : r->RegionLatency) {
      auto [it, inserted] = best.emplace(region, d);
      if (!inserted && d < it->second) it->second = d;
    }
  }
  return best;
}

void reportHistory::addReportHistoryAndSetPreferredDERP(Time reportStart, const std::shared_ptr<Report>& r,
                                                        const vellcfg::DERPMap* dm, Time now,
                                                        const GetLastDERPActivityFunc& lastActivity) {
  // Read before the new report is added, because adding it replaces last.
  int prevHome = last ? last->PreferredDERP : 0;
  addReportAndPruneExpired(r, now);

  RegionLatency best = RecentRegionLatency();
  for (auto& [region, d] : best) d = Scaled(d, ScoreOf(dm, region));

  auto activity = [&](int region) { return lastActivity ? lastActivity(region) : Time(); };
  auto activeSince = [&](int region, Duration window) {
    Time t = activity(region);
    return t.After(reportStart) || t.After(now.Add(-window));
  };

  int choice = 0;
  Duration bestLat{0}, oldLat{0};
  for (const auto& [region, d] : r->RegionLatency) {
    // Only regions measured in this report compete, but each by its best recent latency.
    if (choice == 0 || best[region] < bestLat) {
      choice = region;
      bestLat = best[region];
    }
    // Uses this report's own measurement of the old home; it stays zero if there was none.
    if (region == prevHome) oldLat = Scaled(d, ScoreOf(dm, region));
  }
  r->PreferredDERP = choice;

  // Move only for a region clearly better: a third faster and at least 10 ms.
  bool change = prevHome != 0 && prevHome != choice;
  // With the old home at 60 ms, 45 stays (above 40) and 38 moves. At 24 ms, 15 beats two thirds
  // but gains only 9 ms, so the home stays.
  if (change && (oldLat != Duration(0) || activeSince(prevHome, kActiveWindow)) &&
      (bestLat > (oldLat / 3) * 2 || oldLat - bestLat < kMinGain)) {
    r->PreferredDERP = prevHome;
  }
  if (ForcePreferredDERP != 0 &&
      (r->RegionLatency.count(ForcePreferredDERP) || activeSince(ForcePreferredDERP, kActiveWindow))) {
    r->PreferredDERP = ForcePreferredDERP;
  }
  // Reached with zero when no region was measured; a home heard from within kKeepUnmeasured is
  // kept.
  if (r->PreferredDERP == 0 && prevHome != 0 && activity(prevHome).After(now.Add(-kKeepUnmeasured))) {
    r->PreferredDERP = prevHome;
  }
}

}  // namespace hollin::netcheck
