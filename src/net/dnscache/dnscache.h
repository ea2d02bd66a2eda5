// A caching host-name resolver for the node's own outbound connections, and the dialers built
// on it: answers are cached, an expired answer can stand in when a fresh lookup fails, a
// fallback lookup (bootstrap DNS through the relays) is asked when the normal one fails, and
// several addresses of a name are raced.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/net/conn.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/tls/tls.h"
#include "util/singleflight/singleflight.h"

namespace hollin::dnscache {

using DialContextFunc = std::function<Result<net::ConnPtr>(
    const Context& ctx, std::string_view network, std::string_view address)>;
using LookupFunc =
    std::function<Result<std::vector<netip::Addr>>(const Context& ctx, std::string_view host)>;

// One answer: the preferred address (IPv4 when there is one), an IPv6 address beside it (may be
// invalid), and every address in the order the resolver gave them.
struct LookupResult {
  netip::Addr ip;
  netip::Addr ip6;
  std::vector<netip::Addr> allIPs;
};

// Filled by its user, then shared; the fields are not changed after first use.
class Resolver {
 public:
  // The normal resolver; null means the process-wide runtime resolver.
  std::shared_ptr<const net::Resolver> Forward;
  // Bootstrap lookup, asked when the normal and cloud lookups fail or find nothing.
  LookupFunc LookupIPFallback;
  // Lifetime of a cache entry; zero or less means 600 s.
  Duration TTL{0};
  // On failure answer from an expired entry, and give the normal lookup only 3 s when one exists.
  bool UseLastGood = false;
  // When set, only SingleHost is answered, with these addresses, and nothing is looked up.
  std::vector<netip::Addr> SingleHostStaticResult;
  std::string SingleHost;
  hollin::Logf Logf;  // debug lines; empty: the standard log
  Clock* clock = nullptr;  // null: DefaultClock()
  // "ip:port" of the cloud's internal resolver; unset: the detected cloud's, on port 53.
  std::optional<std::string> CloudResolverAddr;

  Result<LookupResult> LookupIP(const Context& ctx, std::string_view host);

 private:
  friend struct ResolverTestAccess;
  struct entry {
    LookupResult res;
    Time expires;
  };
  Clock& clk() const { return clock ? *clock : DefaultClock(); }
  Result<LookupResult> lookupIP(const Context& ctx, const std::string& host);
  void addIPCache(const std::string& host, std::string_view source, const LookupResult& r);
  std::optional<entry> cached(std::string_view host);
  template <class... Args>
  void dlogf(std::string_view format, const Args&... args);

  singleflight::Group<std::string, LookupResult> sf_;
  Mutex mu_;
  std::map<std::string, entry, std::less<>> ipCache_ HOLLIN_GUARDED_BY(mu_);
};

// Optional process-wide hooks, unset unless a user installs them (null clears one). The reader
// answers a host from a disk cache when every lookup failed or found nothing (nullopt: not
// found); the writer gets each cached answer with its source ("forward", "cloud" or
// "fallback"); the observer gets the host and remote address of each TLS dial whose chain
// verifies for that host.
using DiskCacheReadFunc = std::function<std::optional<std::vector<netip::Addr>>(std::string_view host)>;
using DiskCacheWriteFunc = std::function<void(std::string_view host, std::string_view source,
                                              const std::vector<netip::Addr>& addrs)>;
using VerifiedAddrFunc = std::function<void(std::string_view host, const netip::Addr& addr)>;
void SetDiskCacheReader(DiskCacheReadFunc f);
void SetDiskCacheWriter(DiskCacheWriteFunc f);
void SetVerifiedAddrObserver(VerifiedAddrFunc f);

// The process-wide resolver over the runtime's stub resolver, without fallback or stale answers;
// callers copy its Forward into a resolver of their own.
std::shared_ptr<Resolver> Get();

// Turns the debug lines on or off process-wide (the knob CV_DEBUG_DNS_CACHE turns them on too).
void SetDebugLoggingEnabled(bool on);
// What SetDebugLoggingEnabled set last (the knob aside).
bool DebugLoggingEnabled();

// Resolves the host through r ("failed to resolve %q: %w" on failure), then dials one address
// directly or races several; when every address failed and none of them ever connected through
// this dialer, the fallback lookup's addresses are raced too.
DialContextFunc Dialer(DialContextFunc fwd, std::shared_ptr<Resolver> r);

// Dials as Dialer does, then runs a TLS client handshake on a copy of cfg (server name: the
// dialed host when cfg has none), bounded by 5 s; a failed handshake closes the connection.
DialContextFunc TLSDialer(DialContextFunc fwd, std::shared_ptr<Resolver> r, tls::ConfigPtr cfg);

}  // namespace hollin::dnscache
