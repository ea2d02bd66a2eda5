// The DNS manager: compiles each DNS configuration into the node resolver's half and the OS half,
// applies both, raises the system-DNS health warnings, and is the entry point of every query to
// the service addresses (UDP through Query, TCP through HandleTCPConn).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/record.h"
#include "base/sync.h"
#include "base/task.h"
#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/cvdial/cvdial.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "net/dns/resolver/resolver.h"
#include "util/eventbus/eventbus.h"

namespace hollin::dns {

// Another program overwrote the system resolver file.
struct TrampleDNS {
  Time LastTrample;
  int64_t TramplesInTimeout = 0;
  HOLLIN_RECORD(TrampleDNS, "dns.TrampleDNS", HOLLIN_FIELD(LastTrample), HOLLIN_FIELD(TramplesInTimeout))
};

// "no upstream resolvers in OS base config".
const Error& errEmptyBaseConfig();

class Manager {
 public:
  Manager(Logf logf, std::unique_ptr<OSConfigurator> os, health::Tracker health, cvdial::Dialer* dialer,
          resolver::ForwardLinkSelector* linkSel, const controlknobs::Knobs* knobs, std::string goos,
          const eventbus::Bus& bus, Clock* clock = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Error Set(const Config& cfg);
  Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                                     netip::AddrPort from);
  // Query in two steps, for a caller that must not wait: the answer when no upstream need be
  // asked (nullopt when one must), then QueryForward for the rest.
  Result<std::optional<std::vector<uint8_t>>> QueryLocal(std::span<const uint8_t> bs, std::string_view family);
  Result<std::vector<uint8_t>> QueryForward(const Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                                            netip::AddrPort from);
  // Serves one DNS-over-TCP connection; returns when it is finished.
  void HandleTCPConn(net::ConnPtr conn, netip::AddrPort src);
  Error Down();
  void ProbeLocks();
  Result<OSConfig> GetBaseConfig() { return os_->GetBaseConfig(); }
  resolver::Resolver& Resolver() { return *resolver_; }

  struct compiled {
    resolver::Config r;
    OSConfig o;
  };
  // Exposed for tests.
  Result<compiled> compileConfig(const Config& cfg) HOLLIN_REQUIRES(mu_);
  Mutex& muForTest() HOLLIN_RETURN_CAPABILITY(mu_) { return mu_; }
  void setQueryResponseMapperForTest(std::function<std::vector<uint8_t>(std::vector<uint8_t>)> f) {
    MutexLock l(mu_);
    queryResponseMapper_ = std::move(f);
  }
  bool waitingForBaseCfgForTest() {
    MutexLock l(mu_);
    return waitingForBaseCfg_;
  }

 private:
  // Counts a query in progress; fails once down or past the limit of queries at once.
  Error admit();
  std::vector<uint8_t> mapped(std::vector<uint8_t> out);
  Error setLocked(const Config& cfg) HOLLIN_REQUIRES(mu_);
  void retryEmptyBaseConfig() HOLLIN_REQUIRES(mu_);
  Error reapplyConfig();
  std::vector<netip::Addr> serviceIPs(const Config& cfg) const;
  void trampled();

  Logf logf_;
  health::Tracker health_;
  Clock* clock_;
  eventbus::Client eventClient_;
  std::atomic<int32_t> activeQueriesAtomic_{0};
  CancelContext ctx_;
  std::unique_ptr<resolver::Resolver> resolver_;
  std::unique_ptr<OSConfigurator> os_;
  const controlknobs::Knobs* knobs_;
  std::string goos_;
  WaitGroup wg_;
  Once downOnce_;

  Mutex mu_;
  std::optional<Config> config_ HOLLIN_GUARDED_BY(mu_);
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> queryResponseMapper_ HOLLIN_GUARDED_BY(mu_);
  bool waitingForBaseCfg_ HOLLIN_GUARDED_BY(mu_) = false;
};

}  // namespace hollin::dns
