// App connectors: nodes that route traffic for configured domains on behalf of the network. The
// connector watches the DNS answers this node gives for those domains and asks for each answered
// address to be advertised as a route here; it also holds what the DNS configuration needs of
// other nodes' connectors.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "types/appctype/appctype.h"
#include "types/dnstype/dnstype.h"
#include "util/eventbus/eventbus.h"
#include "util/execqueue/execqueue.h"
#include "vellcfg/node.h"

namespace hollin::appc {

// While the network grants the experimental app-connector attribute (hasCap), each domain of the
// self node's app-connector records (lower case, a leading "*." dropped) to one resolver naming
// its connector, kept while an exit node is in use. Empty when the attribute is absent or a record
// does not decode.
std::map<std::string, std::vector<dnstype::Resolver>> AppDNSRoutes(
    const std::function<bool(std::string_view)>& hasCap, const vellcfg::NodeView& self);

// A direct sink for routes, beside the bus events.
class RouteAdvertiser {
 public:
  virtual ~RouteAdvertiser() = default;
  virtual Error AdvertiseRoute(const std::vector<netip::Prefix>& routes) = 0;
  virtual Error UnadvertiseRoute(const std::vector<netip::Prefix>& routes) = 0;
};

struct Options {
  Logf logf;                                        // required
  eventbus::Bus eventBus;                           // required
  std::shared_ptr<RouteAdvertiser> routeAdvertiser;  // optional
  std::optional<appctype::RouteInfo> routeInfo;     // the stored state to start from
  bool hasStoredRoutes = false;                     // route state is stored, so stale routes can go
  Clock* clock = nullptr;                           // of the write-rate logs; none: the system clock
};

// Counts events per interval in periods aligned to its start, reporting each finished period
// that saw any at the first event after it.
class RateLogger {
 public:
  using Callback = std::function<void(int64_t count, const Time& periodStart, int64_t routes)>;
  RateLogger(Clock& clock, Duration interval, Callback cb);
  void Update(int64_t routes);

 private:
  Clock& clock_;
  const Duration interval_;
  const Time start_;
  Time periodStart_;
  int64_t periodCount_ = 0;
  Callback cb_;
};

class AppConnector {
 public:
  // Aborts with "missing logger" or "missing event bus".
  static std::shared_ptr<AppConnector> New(Options o);
  ~AppConnector();
  AppConnector(const AppConnector&) = delete;
  AppConnector& operator=(const AppConnector&) = delete;

  bool ShouldStoreRoutes() const { return hasStoredRoutes_; }
  // Queues the replacement of the control routes, then of the domains; returns at once.
  void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes);
  // Forgets every domain, wildcard and route and publishes the empty state.
  Error ClearRoutes();
  // A copy of the learned addresses by domain.
  std::map<std::string, std::vector<netip::Addr>> DomainRoutes();
  // Learns the addresses a DNS response gives for routed domains; nothing on a parse error.
  Error ObserveDNSResponse(std::span<const uint8_t> res);
  // Drops queued work, closes the bus client and waits for the running job.
  void Close();
  // Waits until the queued work is done (for tests and orderly callers).
  Error Wait(const Context& ctx);

 private:
  struct routed {
    std::string domain;
    bool isRouted = false;
  };
  explicit AppConnector(Options o);

  void updateDomains(const std::vector<std::string>& domains);
  void updateRoutes(const std::vector<netip::Prefix>& routes);
  void scheduleAdvertisement(std::string domain, std::vector<netip::Prefix> routes);
  void storeRoutesLocked() HOLLIN_REQUIRES(mu_);
  routed findRoutedDomainLocked(std::string name, const std::map<std::string, std::string>& cnames)
      HOLLIN_REQUIRES(mu_);
  bool isAddrKnownLocked(const std::string& domain, const netip::Addr& a) HOLLIN_REQUIRES(mu_);
  void recordMetrics(int64_t count, int64_t routes);

  const Logf logf_;
  const eventbus::Bus eventBus_;
  const std::shared_ptr<RouteAdvertiser> routeAdvertiser_;
  const eventbus::Client pubClient_;
  const eventbus::Publisher<appctype::RouteUpdate> updatePub_;
  const eventbus::Publisher<appctype::RouteInfo> storePub_;
  const bool hasStoredRoutes_;

  Mutex mu_;
  std::map<std::string, std::vector<netip::Addr>> domains_ HOLLIN_GUARDED_BY(mu_);
  std::vector<netip::Prefix> controlRoutes_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::string> wildcards_ HOLLIN_GUARDED_BY(mu_);
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  std::unique_ptr<RateLogger> writeRateMinute_ HOLLIN_GUARDED_BY(mu_);
  std::unique_ptr<RateLogger> writeRateDay_ HOLLIN_GUARDED_BY(mu_);

  // Last, so it is shut down (and its running job finished) before the state above goes.
  execqueue::ExecQueue queue_;
};

}  // namespace hollin::appc
