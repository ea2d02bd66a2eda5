// A caching host-name resolver and the dialers built on it.
#pragma once

#include <functional>
#include <map>
#include <memory>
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

namespace hollin::dnscache {

using DialContextFunc = std::function<Result<net::ConnPtr>(
    const Context& ctx, std::string_view network, std::string_view address)>;
using LookupFunc =
    std::function<Result<std::vector<netip::Addr>>(const Context& ctx, std::string_view host)>;

// Filled by its user, then shared; the fields are not changed after first use.
class Resolver {
 public:
  // Queried first; null means the process-wide runtime resolver.
  std::shared_ptr<const net::Resolver> Forward;
  // Asked when Forward fails.
  LookupFunc LookupIPFallback;
  // Answer with the last good result when a fresh lookup fails.
  bool UseLastGood = false;
  // When set, only this host name is answered, with exactly SingleHostStaticResult.
  std::string SingleHost;
  std::vector<netip::Addr> SingleHostStaticResult;
  hollin::Logf Logf;
  Clock* clock = nullptr;  // null: DefaultClock()

  Result<std::vector<netip::Addr>> LookupIP(const Context& ctx, std::string_view host);

 private:
  struct entry {
    std::vector<netip::Addr> addrs;
    Time expires;
  };
  Mutex mu_;
  std::map<std::string, entry, std::less<>> cache_ HOLLIN_GUARDED_BY(mu_);
};

// The process-wide resolver; callers copy its Forward into a resolver of their own.
std::shared_ptr<Resolver> Get();

// Resolves the host through r ("failed to resolve %q: %w" on failure), then dials one address
// directly or races several.
DialContextFunc Dialer(DialContextFunc fwd, std::shared_ptr<Resolver> r);

// Dials as Dialer does, then runs a TLS client handshake on a copy of cfg (server name: the
// dialed host when cfg has none), bounded by 5 s; a failed handshake closes the connection.
DialContextFunc TLSDialer(DialContextFunc fwd, std::shared_ptr<Resolver> r, tls::ConfigPtr cfg);

}  // namespace hollin::dnscache
