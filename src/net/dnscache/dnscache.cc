/*
 * Resolves host names with caching and builds dialers on top of the results. LookupIP serves
 * static results, IP literals and fresh entries at once; otherwise callers asking for the same
 * host share one lookupIP, which tries the forward resolver, a cloud resolver, the disk cache and
 * LookupIPFallback in turn. Dialer connects to the addresses found and may ask the fallback again
 * when connecting fails. TLSDialer adds the handshake and reports the address to an observer if
 * the certificate fits the host. Hooks are process-wide, while each Resolver has its own cache.
 */
#include "net/dnscache/dnscache.h"

#include <algorithm>
#include <atomic>

#include "base/net/addr.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "net/netx/netx.h"
#include "types/logger/stdlog/stdlog.h"
#include "util/clientmetric/clientmetric.h"
#include "util/cloudenv/cloudenv.h"

namespace hollin::dnscache {

namespace {

constexpr Duration kDefaultTTL = std::chrono::minutes(10);
constexpr Duration kLookupTimeout = std::chrono::seconds(10);
// Can be shorter than kLookupTimeout because an earlier answer is at hand if the lookup runs out
// of time.
constexpr Duration kLastGoodLookupTimeout = std::chrono::seconds(3);
constexpr Duration kFallbackTimeout = std::chrono::seconds(30);
constexpr Duration kRaceDelay = std::chrono::milliseconds(300);
constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(5);

constinit envknob::BoolKnob knobDebug("CV_DEBUG_DNS_CACHE");
std::atomic<bool> debugSwitch{false};

clientmetric::Metric* metricFallbackOK() {
  static clientmetric::Metric* m = clientmetric::NewCounter("dnscache_derp_fallback_ok");
  return m;
}
clientmetric::Metric* metricFallbackDialOK() {
  static clientmetric::Metric* m = clientmetric::NewCounter("dnscache_derp_fallback_dial_ok");
  return m;
}

clientmetric::Metric* metricDiskHit() {
  static clientmetric::Metric* m = clientmetric::NewCounter("dnscache_disk_fallback_hit");
  return m;
}
clientmetric::Metric* metricDiskMiss() {
  static clientmetric::Metric* m = clientmetric::NewCounter("dnscache_disk_fallback_miss");
  return m;
}

// Process-wide callbacks. hook() copies one out under the lock and the caller runs the copy
// unlocked, so a slow callback does not block the setters.
struct hookSet {
  Mutex mu;
  DiskCacheReadFunc read HOLLIN_GUARDED_BY(mu);
  DiskCacheWriteFunc write HOLLIN_GUARDED_BY(mu);
  VerifiedAddrFunc verified HOLLIN_GUARDED_BY(mu);
};
hookSet& hooks() {
  // Never freed, so a lookup still running at process exit does not meet a destroyed mutex.
  static hookSet* h = new hookSet;
  return *h;
}
template <class F>
F hook(F hookSet::*f) {
  hookSet& h = hooks();
  MutexLock l(h.mu);
  return h.*f;
}

// The chain as presented: the first certificate the leaf, the rest intermediates; the
// configuration's roots (the system's when it has none), else the built-in roots.
bool certValidForHost(const std::vector<tls::CertPtr>& chain, const std::string& host,
                      const tls::Config& cfg) {
  if (chain.empty()) return false;
  tls::VerifyOptions o;
  o.DNSName = host;
  o.Intermediates.assign(chain.begin() + 1, chain.end());
  o.Roots = cfg.RootCAs;
  if (chain[0]->Verify(o).ok()) return true;
  o.Roots = bakedroots::Get();
  return o.Roots && chain[0]->Verify(o).ok();
}

// Either the runtime switch or the environment knob is enough. DebugLoggingEnabled reports the
// switch alone.
bool debugOn() { return debugSwitch.load(std::memory_order_relaxed) || knobDebug(); }

// One debug line through logf, or the standard log without one.
template <class... Args>
void debugf(const hollin::Logf& logf, std::string_view format, const Args&... args) {
  if (!debugOn()) return;
  std::string line = "dnscache: " + Sprintf(format, args...);
  if (logf) {
    logf("%s", line);
  } else {
    stdlog::Printf("%s", line);
  }
}

// The first IPv4 address is ip; the address that was ip before it, or any later non-IPv4 one,
// is ip6. A list without IPv4 leaves its last address as ip and no ip6.
void pick(LookupResult& r) {
  // For the list v6a, v4a, v6b, v4b: v6a becomes ip, v4a pushes it to ip6, v6b replaces it there,
  // and v4b is passed over because have4 is set. The result is v4a with v6b.
  bool have4 = false;
  for (const netip::Addr& a : r.allIPs) {
    if (a.Is4()) {
      if (!have4) {
        r.ip6 = r.ip;
        r.ip = a;
        have4 = true;
      }
    } else if (have4) {
      r.ip6 = a;
    } else {
      r.ip = a;
    }
  }
}

}  // namespace

void SetDebugLoggingEnabled(bool on) { debugSwitch.store(on, std::memory_order_relaxed); }
bool DebugLoggingEnabled() { return debugSwitch.load(std::memory_order_relaxed); }

void SetDiskCacheReader(DiskCacheReadFunc f) {
  MutexLock l(hooks().mu);
  hooks().read = std::move(f);
}
void SetDiskCacheWriter(DiskCacheWriteFunc f) {
  MutexLock l(hooks().mu);
  hooks().write = std::move(f);
}
void SetVerifiedAddrObserver(VerifiedAddrFunc f) {
  MutexLock l(hooks().mu);
  hooks().verified = std::move(f);
}

template <class... Args>
void Resolver::dlogf(std::string_view format, const Args&... args) {
  debugf(Logf, format, args...);
}

// Returns an entry even after it has expired, so callers must compare expires themselves. LookupIP
// relies on this for its last good answer.
std::optional<Resolver::entry> Resolver::cached(std::string_view host) {
  MutexLock l(mu_);
  auto it = ipCache_.find(host);
  if (it == ipCache_.end()) return std::nullopt;
  return it->second;
}

Result<LookupResult> Resolver::LookupIP(const Context& ctx, std::string_view host) {
  // Either field ties the resolver to SingleHost; another name is an error, not a DNS lookup.
  if (!SingleHostStaticResult.empty() || !SingleHost.empty()) {
    if (host != SingleHost) {
      return Errorf("dnscache: unexpected hostname %q doesn't match expected %q", host, SingleHost);
    }
    LookupResult r;
    r.allIPs = SingleHostStaticResult;
    for (const netip::Addr& a : r.allIPs) {
      if (a.Is4() && !r.ip.IsValid()) r.ip = a;
      if (!a.Is4() && a.IsValid() && !r.ip6.IsValid()) r.ip6 = a;
    }
    // With IPv6 addresses alone, ip and ip6 both hold the first of them, so code that reads just
    // ip still works.
    if (!r.ip.IsValid()) r.ip = r.ip6;
    dlogf("returning %d static results", r.allIPs.size());
    return r;
  }
  if (auto ip = netip::ParseAddr(host); ip.ok()) {
    LookupResult r;
    r.ip = ip->Unmap();
    r.allIPs = {r.ip};
    dlogf("%q is an IP", host);
    return r;
  }
  if (auto e = cached(host); e && clk().Now().Before(e->expires)) {
    dlogf("%q = %v (cached)", host, e->res.ip);
    return e->res;
  }

  // The shared call can outlast this caller, so it captures its own copy of the host and not the
  // caller's view.
  std::string h(host);
  std::optional<singleflight::Result<LookupResult>> got;
  // A call that every earlier caller left is cancelled; a caller that joined it just then, with
  // its own context live, asks again instead of taking that cancellation as its answer.
  for (int attempt = 0; attempt < 3; attempt++) {
    got.reset();
    auto ch = sf_.DoChanContext(ctx, h, [this, h](const Context& c) { return lookupIP(c, h); });
    Select({OnRecv(ch, [&](std::optional<singleflight::Result<LookupResult>> r) { got = std::move(r); }),
            OnDone(ctx)});
    // Goes round again just for a cancellation that is not this caller's own. Any other outcome,
    // errors included, ends the loop.
    if (!got || !got->Err || ctx.Err() || !Is(got->Err, ErrCanceled())) break;
  }
  // A caller whose context has ended gets that error, even if a result came in at the same moment.
  if (!got || ctx.Err()) {
    Error e = ctx.Err() ? ctx.Err() : ErrCanceled();
    dlogf("context done while resolving %q: %v", host, e);
    return e;
  }
  if (got->Err) {
    // Expiry is ignored here: with UseLastGood an old address is preferred to an error.
    if (UseLastGood) {
      if (auto e = cached(host)) {
        dlogf("%q using %v after error", host, e->res.ip);
        return e->res;
      }
    }
    dlogf("error resolving %q: %v", host, got->Err);
    return got->Err;
  }
  return got->Val;
}

// Runs inside the shared call. A later source is tried when those before it gave an error or an
// empty list.
Result<LookupResult> Resolver::lookupIP(const Context& ctx, const std::string& host) {
  // Checked again because another call may have filled the cache since LookupIP looked. An expired
  // entry still matters, as it allows the shorter timeout.
  auto prev = cached(host);
  if (prev && clk().Now().Before(prev->expires)) {
    dlogf("%q found in cache as %v", host, prev->res.ip);
    return prev->res;
  }
  const Duration timeout = UseLastGood && prev ? kLastGoodLookupTimeout : kLookupTimeout;
  Result<std::vector<netip::Addr>> ips = std::vector<netip::Addr>{};
  std::string_view source = "forward";
  {
    // Both DNS lookups draw on this one deadline, so time spent on the forward resolver is lost to
    // the cloud resolver.
    CancelContext lc = WithTimeout(ctx, timeout, &clk());
    std::shared_ptr<const net::Resolver> fwd = Forward ? Forward : net::DefaultResolver();
    ips = fwd->LookupNetIP(lc.ctx, "ip", host);
    if (!ips.ok() || ips->empty()) {
      std::string cloud;
      if (CloudResolverAddr) {
        cloud = *CloudResolverAddr;
      } else if (std::string ip = cloudenv::Get().ResolverIP(); !ip.empty()) {
        cloud = net::JoinHostPort(ip, "53");
      }
      if (!cloud.empty()) {
        dlogf("resolving %q via cloud resolver", host);
        net::Resolver r;
        r.PreferGo = true;
        // Ignores the server address it is handed, so the queries go to the cloud resolver
        // whichever servers the system lists.
        r.Dial = [cloud](const Context& c, std::string_view network, std::string_view) {
          return net::Dialer{}.DialContext(c, network, cloud);
        };
        ips = r.LookupNetIP(lc.ctx, "ip", host);
        source = "cloud";
      }
    }
    lc.cancel();
  }
  if (!ips.ok() || ips->empty()) {
    if (DiskCacheReadFunc read = hook(&hookSet::read)) {
      if (auto disk = read(host)) {
        dlogf("resolving %q from disk cache after error", host);
        metricDiskHit()->Add(1);
        ips = std::move(*disk);
        source = "disk";
      } else {
        metricDiskMiss()->Add(1);
      }
    }
  }
  if ((!ips.ok() || ips->empty()) && LookupIPFallback) {
    if (!ips.ok()) {
      dlogf("resolving %q using fallback resolver due to error", host);
    } else {
      dlogf("resolving %q using fallback resolver due to no returned IPs", host);
    }
    // The fallback gets 30 seconds of its own, taken from ctx, since the time in lc may be used up
    // by now.
    CancelContext fc = WithTimeout(ctx, kFallbackTimeout, &clk());
    ips = LookupIPFallback(fc.ctx, host);
    fc.cancel();
    if (ips.ok() && !ips->empty()) metricFallbackOK()->Add(1);
    source = "fallback";
  }
  if (!ips.ok()) return ips.err();
  if (ips->empty()) return Errorf("no IPs for %q found", host);
  LookupResult r;
  r.allIPs = std::move(*ips);
  // Must come before pick, which sorts by Is4(): an IPv4-mapped IPv6 address would otherwise count
  // as IPv6.
  for (netip::Addr& a : r.allIPs) a = a.Unmap();
  pick(r);
  addIPCache(host, source, r);
  return r;
}

void Resolver::addIPCache(const std::string& host, std::string_view source, const LookupResult& r) {
  // A private address may hold just for the network the host is on now. It is neither cached nor
  // written to disk, and an earlier entry stays as it was.
  if (r.ip.IsPrivate()) {
    dlogf("%q resolved to private IP %v; using but not caching", host, r.ip);
    return;
  }
  // An answer read from disk is not written back, though it does enter the memory cache. The
  // writer runs before mu_ is taken, so slow storage does not hold up cached().
  if (source != "disk") {
    if (DiskCacheWriteFunc write = hook(&hookSet::write)) write(host, source, r.allIPs);
  }
  dlogf("%q resolved to IP %v; caching", host, r.ip);
  // A TTL of zero or less means the default 10 minutes. An entry stored at 12:00 is fresh until
  // just before 12:10.
  const Duration ttl = TTL > Duration::zero() ? TTL : kDefaultTTL;
  MutexLock l(mu_);
  ipCache_[host] = entry{r, clk().Now().Add(ttl)};
}

std::shared_ptr<Resolver> Get() {
  // Built on first use and never destroyed, so it stays usable while the process shuts down.
  static auto* r = [] {
    auto res = std::make_shared<Resolver>();
    auto fwd = std::make_shared<net::Resolver>();
    fwd->PreferGo = true;
    res->Forward = fwd;
    return new std::shared_ptr<Resolver>(res);
  }();
  return *r;
}

// ---- dialing ----

namespace {

// State shared by the calls made through one Dialer result. pastConnect lasts across those calls,
// whereas fails in dialCall covers a single one.
struct dialer {
  DialContextFunc fwd;
  std::shared_ptr<Resolver> dnsCache;
  Mutex mu;
  std::map<netip::Addr, Time> pastConnect HOLLIN_GUARDED_BY(mu);
};

struct dialCall {
  dialer* d;
  std::string network, address, host, port;
  Mutex mu;
  std::map<netip::Addr, Error> fails HOLLIN_GUARDED_BY(mu);

  void noteDialResult(const netip::Addr& ip, const Error& err, Clock& clk) {
    if (err) {
      MutexLock l(mu);
      fails[ip] = err;
      return;
    }
    MutexLock l(d->mu);
    d->pastConnect[ip] = clk.Now();
  }

  // Some address that failed now has connected through this dialer before: the answer was right
  // and the network is at fault, so bootstrap DNS would not help.
  bool dnsWasTrustworthy() {
    // Both locks are held here, d->mu first. noteDialResult takes them one at a time, so the two
    // cannot deadlock; new code must keep this order.
    MutexLock dl(d->mu);
    MutexLock l(mu);
    for (const auto& [ip, _] : fails) {
      if (d->pastConnect.count(ip)) return true;
    }
    return false;
  }

  Result<net::ConnPtr> dialOne(const Context& ctx, const netip::Addr& ip, Clock& clk) {
    auto c = d->fwd(ctx, network, net::JoinHostPort(ip.Unmap().String(), port));
    noteDialResult(ip, c.ok() ? Error() : c.err(), clk);
    return c;
  }

  // Races the addresses that have not failed in this call, without duplicates. If bootstrap DNS
  // returns just the addresses that already failed, the result is "no IPs" and nothing is dialed
  // twice.
  Result<net::ConnPtr> raceDial(const Context& ctx, const std::vector<netip::Addr>& ips, Clock& clk) {
    std::vector<netip::Addr> todo;
    {
      MutexLock l(mu);
      for (const netip::Addr& ip : ips) {
        if (fails.count(ip) || std::find(todo.begin(), todo.end(), ip) != todo.end()) continue;
        todo.push_back(ip);
      }
    }
    if (todo.empty()) return NewError("no IPs");
    // The port must be a number that fits 16 bits: "443" passes, while "https" and "70000" are
    // errors.
    auto p = ParseUint(port, 10, 16);
    if (!p.ok()) return Errorf("invalid port %q: %w", port, p.err());
    std::vector<netip::AddrPort> aps;
    for (const netip::Addr& ip : todo) aps.push_back(netip::AddrPortFrom(ip, uint16_t(*p)));
    return netx::RaceDial(
        ctx, aps,
        [this, &clk](const Context& c, std::string_view nw, std::string_view addr) -> Result<net::ConnPtr> {
          auto r = d->fwd(c, nw, addr);
          auto ap = netip::ParseAddrPort(addr);
          if (ap.ok()) noteDialResult(ap->Addr(), r.ok() ? Error() : r.err(), clk);
          return r;
        },
        kRaceDelay, &clk);
  }

  bool shouldTryBootstrap(const Context& ctx, Resolver& r) {
    if (!r.LookupIPFallback) {
      debugf(r.Logf, "not using bootstrap DNS: no fallback");
      return false;
    }
    if (Error e = ctx.Err()) {
      debugf(r.Logf, "not using bootstrap DNS: context error: %v", e);
      return false;
    }
    if (dnsWasTrustworthy()) {
      debugf(r.Logf, "not using bootstrap DNS: DNS was trustworthy");
      return false;
    }
    return true;
  }
};

}  // namespace

DialContextFunc Dialer(DialContextFunc fwd, std::shared_ptr<Resolver> r) {
  auto d = std::make_shared<dialer>();
  d->fwd = std::move(fwd);
  d->dnsCache = std::move(r);
  return [d](const Context& ctx, std::string_view network, std::string_view address) -> Result<net::ConnPtr> {
    auto hp = net::SplitHostPort(address);
    // An address that is not host:port goes to fwd unchanged. TLSDialer returns an error in that
    // case, as it needs the host for the certificate.
    if (!hp.ok()) return d->fwd(ctx, network, address);
    Resolver& res = *d->dnsCache;
    Clock& clk = res.clock ? *res.clock : DefaultClock();
    dialCall dc;
    dc.d = d.get();
    dc.network = std::string(network);
    dc.address = std::string(address);
    dc.host = hp->host;
    dc.port = hp->port;
    auto ips = res.LookupIP(ctx, hp->host);
    if (!ips.ok()) return Errorf("failed to resolve %q: %w", hp->host, ips.err());
    Result<net::ConnPtr> c = NewError("no IPs");
    if (ips->allIPs.size() <= 1) {
      debugf(res.Logf, "dialing %s, %s for %s", network, ips->ip, address);
      c = dc.dialOne(ctx, ips->ip, clk);
    } else {
      c = dc.raceDial(ctx, ips->allIPs, clk);
    }
    if (c.ok() || !dc.shouldTryBootstrap(ctx, res)) return c;
    auto more = res.LookupIPFallback(ctx, hp->host);
    // From here on a failure returns c, the outcome of the first attempt, and not the bootstrap
    // error.
    if (!more.ok() || more->empty()) return c;
    // Matches the unmapped form of LookupIP's answers, so that raceDial recognises addresses
    // already in fails.
    for (netip::Addr& a : *more) a = a.Unmap();
    auto c2 = dc.raceDial(ctx, *more, clk);
    if (!c2.ok()) return c;
    metricFallbackDialOK()->Add(1);
    return c2;
  };
}

DialContextFunc TLSDialer(DialContextFunc fwd, std::shared_ptr<Resolver> r, tls::ConfigPtr cfg) {
  // Read before r is moved into Dialer, which leaves r null.
  Clock* clock = r ? r->clock : nullptr;
  DialContextFunc plain = Dialer(std::move(fwd), std::move(r));
  return [plain, cfg, clock](const Context& ctx, std::string_view network,
                             std::string_view address) -> Result<net::ConnPtr> {
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) return hp.err();
    auto c = plain(ctx, network, address);
    if (!c.ok()) return c.err();
    // A copy, because cfg is shared by all connections of this dialer and ServerName depends on
    // the host.
    auto conf = cfg ? std::make_shared<tls::Config>(*cfg) : std::make_shared<tls::Config>();
    if (conf->ServerName.empty()) conf->ServerName = hp->host;
    auto t = tls::Conn::Client(*c, conf);
    CancelContext hctx = WithTimeout(ctx, kTLSHandshakeTimeout, clock);
    Error e = t->Handshake(hctx.ctx);
    hctx.cancel();
    // The caller receives no connection on failure, so it has to be closed here.
    if (e) {
      (void)t->Close();
      return e;
    }
    // This check does not affect the connection returned. It tests the host that was dialed, even
    // where the configuration sets another ServerName, and the observer hears of an address only
    // when the chain fits that host.
    if (VerifiedAddrFunc observe = hook(&hookSet::verified)) {
      auto ra = (*c)->RemoteAddr();
      auto ap = ra ? netip::ParseAddrPort(ra->String()) : Result<netip::AddrPort>(NewError("no address"));
      if (ap.ok() && certValidForHost(t->State().PeerCertificates, hp->host, *conf)) {
        observe(hp->host, ap->Addr().Unmap());
      }
    }
    return net::ConnPtr(t);
  };
}

}  // namespace hollin::dnscache
