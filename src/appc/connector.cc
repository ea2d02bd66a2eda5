#include <algorithm>
#include <set>
#include <utility>

#include "appc/appc.h"
#include "base/dnsmessage/dnsmessage.h"
#include "base/strconv.h"
#include "util/clientmetric/clientmetric.h"
#include "util/dnsname/dnsname.h"

namespace hollin::appc {
namespace {

netip::Prefix single(const netip::Addr& a) { return netip::PrefixFrom(a, a.BitLen()); }

bool contains(const std::vector<netip::Prefix>& ps, const netip::Prefix& p) {
  return std::find(ps.begin(), ps.end(), p) != ps.end();
}

bool addrLess(const netip::Addr& a, const netip::Addr& b) { return a.Compare(b) < 0; }

// Inserts a keeping v sorted; false when it was there already.
bool insertSorted(std::vector<netip::Addr>& v, const netip::Addr& a) {
  auto it = std::lower_bound(v.begin(), v.end(), a, addrLess);
  if (it != v.end() && *it == a) return false;
  v.insert(it, a);
  return true;
}

// Lower case, one trailing dot removed.
std::string normName(std::string_view n) {
  std::string s = ToLowerASCII(n);
  if (s.ends_with('.')) s.pop_back();
  return s;
}

bool matchesWildcard(const std::vector<std::string>& wildcards, std::string_view name) {
  return std::any_of(wildcards.begin(), wildcards.end(),
                     [&](const std::string& wc) { return dnsname::HasSuffix(name, wc); });
}

// One family of write-rate counters: one per bound, then "over".
struct bucketFamily {
  std::vector<int64_t> bounds;
  std::vector<clientmetric::Metric*> counters;
  clientmetric::Metric* over = nullptr;

  bucketFamily(const char* format, const char* overName, std::vector<int64_t> b) : bounds(std::move(b)) {
    for (int64_t v : bounds) counters.push_back(clientmetric::NewCounter(Sprintf(format, v)));
    over = clientmetric::NewCounter(overName);
  }
  void record(int64_t v) const {
    auto it = std::lower_bound(bounds.begin(), bounds.end(), v);
    if (it == bounds.end()) {
      over->Add(1);
    } else {
      counters[size_t(it - bounds.begin())]->Add(1);
    }
  }
};

struct storeMetrics {
  bucketFamily rate{"appc_store_routes_rate_%d", "appc_store_routes_rate_over",
                    {1, 2, 3, 4, 5, 10, 100, 1000}};
  bucketFamily routes{"appc_store_routes_n_routes_%d", "appc_store_routes_n_routes_over",
                      {1, 2, 3, 4, 5, 10, 100, 1000, 10000}};
};

// Made at the first recording, once per process.
const storeMetrics& metrics() {
  static const storeMetrics* m = new storeMetrics();
  return *m;
}

}  // namespace

RateLogger::RateLogger(Clock& clock, Duration interval, Callback cb)
    : clock_(clock), interval_(interval), start_(clock.Now()), periodStart_(start_), cb_(std::move(cb)) {}

void RateLogger::Update(int64_t routes) {
  const Time now = clock_.Now();
  if (periodStart_.Add(interval_).Before(now)) {
    if (periodCount_ > 0) cb_(periodCount_, periodStart_, routes);
    periodCount_ = 0;
    const int64_t sinceMs = std::chrono::duration_cast<milliseconds>(now.Sub(start_)).count();
    const int64_t intervalMs = std::chrono::duration_cast<milliseconds>(interval_).count();
    periodStart_ = now.Add(-milliseconds(sinceMs % intervalMs));
  }
  periodCount_++;
}

std::shared_ptr<AppConnector> AppConnector::New(Options o) {
  if (!o.logf) Fatal("missing logger");
  if (!o.eventBus) Fatal("missing event bus");
  return std::shared_ptr<AppConnector>(new AppConnector(std::move(o)));
}

AppConnector::AppConnector(Options o)
    : logf_(WithPrefix(std::move(o.logf), "appc: ")),
      eventBus_(o.eventBus),
      routeAdvertiser_(std::move(o.routeAdvertiser)),
      pubClient_(eventBus_.Client("appc.AppConnector")),
      updatePub_(eventbus::Publish<appctype::RouteUpdate>(pubClient_)),
      storePub_(eventbus::Publish<appctype::RouteInfo>(pubClient_)),
      hasStoredRoutes_(o.hasStoredRoutes) {
  MutexLock l(mu_);
  if (o.routeInfo) {
    domains_ = std::move(o.routeInfo->Domains);
    wildcards_ = std::move(o.routeInfo->Wildcards);
    controlRoutes_ = std::move(o.routeInfo->Control);
  }
  Clock& clock = o.clock ? *o.clock : static_cast<Clock&>(RealClock::Get());
  writeRateMinute_ = std::make_unique<RateLogger>(
      clock, minutes(1), [this](int64_t c, const Time& start, int64_t routes) {
        logf_("routeInfo write rate: %d in minute starting at %v (%d routes)", c, start, routes);
        recordMetrics(c, routes);
      });
  writeRateDay_ = std::make_unique<RateLogger>(
      clock, hours(24), [this](int64_t c, const Time& start, int64_t routes) {
        logf_("routeInfo write rate: %d in 24 hours starting at %v (%d routes)", c, start, routes);
      });
}

AppConnector::~AppConnector() { Close(); }

void AppConnector::Close() {
  // The client first, outside mu: a publication in flight under mu ends instead of holding it.
  pubClient_.Close();
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.Shutdown();
  }
  (void)queue_.ShutdownAndWait(Background());
}

Error AppConnector::Wait(const Context& ctx) { return queue_.Wait(ctx); }

void AppConnector::recordMetrics(int64_t count, int64_t routes) {
  const storeMetrics& m = metrics();
  m.rate.record(count);
  m.routes.record(routes);
}

void AppConnector::storeRoutesLocked() {
  if (!storePub_.ShouldPublish()) return;
  int64_t n = int64_t(controlRoutes_.size());
  for (const auto& [d, addrs] : domains_) n += int64_t(addrs.size());
  writeRateMinute_->Update(n);
  writeRateDay_->Update(n);
  storePub_.Publish(appctype::RouteInfo{controlRoutes_, domains_, wildcards_});
}

void AppConnector::UpdateDomainsAndRoutes(std::vector<std::string> domains,
                                          std::vector<netip::Prefix> routes) {
  queue_.Add([this, domains = std::move(domains), routes = std::move(routes)] {
    updateRoutes(routes);
    updateDomains(domains);
  });
}

void AppConnector::updateDomains(const std::vector<std::string>& domains) {
  MutexLock l(mu_);
  auto old = std::move(domains_);
  domains_.clear();
  wildcards_.clear();
  for (const auto& given : domains) {
    std::string d = ToLowerASCII(given);
    if (d.empty()) continue;
    if (d.starts_with("*.")) {
      wildcards_.push_back(d.substr(2));
      continue;
    }
    if (auto it = old.find(d); it != old.end()) {
      domains_[d] = std::move(it->second);
      old.erase(it);
    } else {
      domains_.try_emplace(d);
    }
  }
  for (auto it = old.begin(); it != old.end();) {
    if (matchesWildcard(wildcards_, it->first)) {
      domains_[it->first] = std::move(it->second);
      it = old.erase(it);
    } else {
      ++it;
    }
  }
  if (hasStoredRoutes_) {
    std::vector<std::string> dropped;
    std::vector<netip::Prefix> toRemove;
    for (const auto& [d, addrs] : old) {
      dropped.push_back(d);
      for (const auto& a : addrs) toRemove.push_back(single(a));
    }
    if (!toRemove.empty()) {
      if (routeAdvertiser_) {
        queue_.Add([this, dropped, toRemove] {
          if (Error err = routeAdvertiser_->UnadvertiseRoute(toRemove)) {
            logf_("failed to unadvertise routes on domain removal: %v: %v: %v", dropped, toRemove, err);
          }
        });
      }
      updatePub_.Publish(appctype::RouteUpdate{{}, toRemove});
    }
  }
  std::vector<std::string> names;
  for (const auto& [d, _] : domains_) names.push_back(d);
  logf_("handling domains: %v and wildcards: %v", names, wildcards_);
}

void AppConnector::updateRoutes(const std::vector<netip::Prefix>& routes) {
  MutexLock l(mu_);
  if (routes == controlRoutes_) return;
  std::vector<netip::Prefix> toRemove;
  if (hasStoredRoutes_) {
    for (const auto& r : controlRoutes_) {
      if (!contains(routes, r)) toRemove.push_back(r);
    }
  }
  // A learned address inside a control route needs no route of its own any more.
  for (const auto& r : routes) {
    for (const auto& [d, addrs] : domains_) {
      for (const auto& a : addrs) {
        if (!r.Contains(a)) continue;
        netip::Prefix p = single(a);
        if (p != r && !contains(toRemove, p)) toRemove.push_back(p);
      }
    }
  }
  if (routeAdvertiser_) {
    queue_.Add([this, routes, toRemove] {
      if (Error err = routeAdvertiser_->AdvertiseRoute(routes)) {
        logf_("failed to advertise routes: %v: %v", routes, err);
      }
      if (Error err = routeAdvertiser_->UnadvertiseRoute(toRemove)) {
        logf_("failed to unadvertise routes: %v: %v", toRemove, err);
      }
    });
  }
  updatePub_.Publish(appctype::RouteUpdate{routes, toRemove});
  controlRoutes_ = routes;
  storeRoutesLocked();
}

Error AppConnector::ClearRoutes() {
  MutexLock l(mu_);
  domains_.clear();
  controlRoutes_.clear();
  wildcards_.clear();
  storeRoutesLocked();
  return {};
}

std::map<std::string, std::vector<netip::Addr>> AppConnector::DomainRoutes() {
  MutexLock l(mu_);
  return domains_;
}

AppConnector::routed AppConnector::findRoutedDomainLocked(
    std::string name, const std::map<std::string, std::string>& cnames) {
  std::set<std::string> movedTo;
  for (;;) {
    if (domains_.contains(name)) return {name, true};
    bool isRouted = false;
    if (matchesWildcard(wildcards_, name)) {
      domains_.try_emplace(name);
      isRouted = true;
    }
    auto it = cnames.find(name);
    if (it == cnames.end() || !movedTo.insert(it->second).second) return {name, isRouted};
    name = it->second;
  }
}

bool AppConnector::isAddrKnownLocked(const std::string& domain, const netip::Addr& a) {
  std::vector<netip::Addr>& addrs = domains_[domain];
  if (std::binary_search(addrs.begin(), addrs.end(), a, addrLess)) return true;
  for (const auto& r : controlRoutes_) {
    if (r.Contains(a)) {
      insertSorted(addrs, a);
      return true;
    }
  }
  return false;
}

Error AppConnector::ObserveDNSResponse(std::span<const uint8_t> res) {
  dnsmessage::Parser p;
  if (auto h = p.Start(res); !h.ok()) return h.err();
  if (Error err = p.SkipAllQuestions()) return err;

  std::map<std::string, std::string> cnames;  // target -> owner
  // Owners in the order of their first address, each with its addresses in answer order.
  std::vector<std::pair<std::string, std::vector<netip::Addr>>> addrs;
  for (;;) {
    auto rh = p.AnswerHeader();
    if (!rh.ok()) {
      if (Is(rh.err(), dnsmessage::ErrSectionDone())) break;
      return rh.err();
    }
    const bool used = rh->Class == dnsmessage::ClassINET &&
                      (rh->Type == dnsmessage::TypeA || rh->Type == dnsmessage::TypeAAAA ||
                       rh->Type == dnsmessage::TypeCNAME);
    const std::string owner = used ? normName(rh->Name.view()) : std::string();
    if (owner.empty()) {
      if (auto d = p.UnknownResource(); !d.ok()) return d.err();
      continue;
    }
    netip::Addr a;
    if (rh->Type == dnsmessage::TypeCNAME) {
      auto n = p.NameResource();
      if (!n.ok()) return n.err();
      if (std::string target = normName(n->view()); !target.empty()) cnames[target] = owner;
      continue;
    } else if (rh->Type == dnsmessage::TypeA) {
      auto v = p.AResource();
      if (!v.ok()) return v.err();
      a = netip::AddrFrom4(*v);
    } else {
      auto v = p.AAAAResource();
      if (!v.ok()) return v.err();
      a = netip::AddrFrom16(*v);
    }
    auto it = std::find_if(addrs.begin(), addrs.end(), [&](const auto& e) { return e.first == owner; });
    if (it == addrs.end()) {
      addrs.emplace_back(owner, std::vector<netip::Addr>{a});
    } else {
      it->second.push_back(a);
    }
  }

  MutexLock l(mu_);
  for (const auto& [owner, as] : addrs) {
    routed r = findRoutedDomainLocked(owner, cnames);
    if (!r.isRouted) continue;
    std::vector<netip::Prefix> toAdvertise;
    for (const auto& a : as) {
      if (!isAddrKnownLocked(r.domain, a)) toAdvertise.push_back(single(a));
    }
    if (toAdvertise.empty()) continue;
    logf_("[v2] observed new routes for %s: %s", r.domain, toAdvertise);
    scheduleAdvertisement(r.domain, std::move(toAdvertise));
  }
  return {};
}

void AppConnector::scheduleAdvertisement(std::string domain, std::vector<netip::Prefix> routes) {
  queue_.Add([this, domain = std::move(domain), routes = std::move(routes)] {
    if (routeAdvertiser_) {
      if (Error err = routeAdvertiser_->AdvertiseRoute(routes)) {
        logf_("failed to advertise routes for %s: %v: %v", domain, routes, err);
        return;
      }
    }
    updatePub_.Publish(appctype::RouteUpdate{routes, {}});
    MutexLock l(mu_);
    std::vector<netip::Addr>& addrs = domains_[domain];
    for (const auto& p : routes) {
      if (!p.IsSingleIP()) continue;
      if (insertSorted(addrs, p.Addr())) logf_("[v2] advertised route for %v: %v", domain, p.Addr());
    }
    storeRoutesLocked();
  });
}

}  // namespace hollin::appc
