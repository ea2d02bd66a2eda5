/*
 * Turns a DNS configuration into two halves, one for the node resolver and one for the operating
 * system, and applies the resolver half first. Set, the trample event and the empty-base retry
 * task all end in setLocked under mu_, which compiles, applies and remembers the configuration in
 * config_ for later reapplication. Queries take another path: they pass admit, which counts them
 * against a shared limit, then go to the resolver and through mapped. TCP connections add a reader
 * task and query tasks around Query, while the calling task writes the answers. Down cancels the
 * context that the retry task and the TCP sessions hang on.
 */
#include "net/dns/manager.h"

#include <algorithm>

#include "base/dnsmessage/dnsmessage.h"
#include "base/io/io.h"
#include "base/net/errors.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/dns/publicdns/publicdns.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::dns {

namespace dm = dnsmessage;

namespace {

// Shared by UDP and TCP: admit counts the queries of all connections together against this limit.
constexpr int32_t maxActiveQueries = 256;
constexpr size_t maxReqSizeTCP = 4096;
// Applies to each wait for a message and, separately, to the writing of each answer.
constexpr Duration idleTimeoutTCP = std::chrono::seconds(45);
// Queries of one connection read but not yet answered on it.
constexpr size_t maxInFlightTCP = 16;

envknob::BoolKnob debugDualStack("CV_DEBUG_QUILL_DNS_DUAL_STACK");
envknob::OptBoolKnob debugScopeQuad100("CV_DEBUG_SCOPE_QUAD100_MACOS");

struct warnables {
  const health::Warnable* relabel;
  const health::Warnable* overwritten;
  const health::Warnable* readOSFailed;
  const health::Warnable* emptyBase;
  const health::Warnable* setOSFailed;
  clientmetric::Metric* queueFull;
};

// The package's load-time registrations, in their order.
const warnables& reg() {
  static const warnables w = [] {
    debugDualStack.Register();
    warnables w;
    // Builds a warning text function around a format string; when the error argument is absent,
    // the text is formatted with an empty string.
    auto errorText = [](const char* f) {
      return [f](const health::Args& a) {
        auto it = a.find(std::string(health::ArgError));
        return Sprintf(f, it == a.end() ? std::string() : it->second);
      };
    };
    w.relabel = health::Register({
        .Code = "resolv-conf-relabel-failed",
        .Title = "DNS configuration issue",
        .Text = health::StaticMessage("Failed to restore the SELinux label on /etc/resolv.conf; DNS may break when "
                                      "other services manage the file."),
        .Severity = std::string(health::SeverityMedium),
    });
    w.overwritten = health::Register({
        .Code = "resolv-conf-overwritten",
        .Title = "DNS configuration issue",
        .Text = health::StaticMessage("System DNS config not ideal. /etc/resolv.conf overwritten."),
        .Severity = std::string(health::SeverityMedium),
    });
    w.readOSFailed = health::Register({
        .Code = "dns-read-os-config-failed",
        .Title = "Failed to read system DNS configuration",
        .Text = errorText("Corvane failed to fetch the DNS configuration of your device: %v"),
        .Severity = std::string(health::SeverityLow),
        .DependsOn = {health::NetworkStatusWarnable()},
    });
    // Kept apart from readOSFailed: here the system was read but named no servers, so
    // compileConfig clears that warning when it raises this one.
    w.emptyBase = health::Register({
        .Code = "dns-empty-base-config",
        .Title = "Waiting for system DNS configuration",
        .Text = health::StaticMessage(
            "Your device has no system DNS servers for Corvane to forward queries to, so Corvane has left DNS "
            "alone. QuillDNS stays inactive until the system has DNS servers of its own."),
        .Severity = std::string(health::SeverityMedium),
        .DependsOn = {health::NetworkStatusWarnable()},
    });
    w.setOSFailed = health::Register({
        .Code = "dns-set-os-config-failed",
        .Title = "Failed to set system DNS configuration",
        .Text = errorText("Corvane failed to set the DNS configuration of your device: %v"),
        .Severity = std::string(health::SeverityMedium),
        .DependsOn = {health::NetworkStatusWarnable()},
    });
    debugScopeQuad100.Register();
    w.queueFull = clientmetric::NewCounter("dns_query_local_error_queue");
    return w;
  }();
  return w;
}

// Matches whole labels only. For suffix "example.com." (12 characters) and name "a.example.com."
// (14), the character at index 14-12-1=1 is a dot, so it matches; for "badexample.com." (15) index
// 2 is "d", so it does not. The suffix "." covers every name.
bool covers(const std::string& suffix, const std::string& name) {
  if (suffix == "." || suffix == name) return true;
  return name.size() > suffix.size() && name[name.size() - suffix.size() - 1] == '.' &&
         name.substr(name.size() - suffix.size()) == suffix;
}

std::string reverseName(netip::Addr ip) {
  std::string s;
  if (ip.Is4()) {
    auto b = ip.As4();
    return Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[3], b[2], b[1], b[0]);
  }
  static const char hex[] = "0123456789abcdef";
  auto b = ip.As16();
  for (int i = 15; i >= 0; i--) {
    s.push_back(hex[b[size_t(i)] & 15]);
    s.push_back('.');
    s.push_back(hex[b[size_t(i)] >> 4]);
    s.push_back('.');
  }
  return s + "ip6.arpa.";
}

bool needsOSResolver(const Config& c) { return !c.DefaultResolvers.empty() || !c.Routes.empty(); }

// True when the OS could use the default resolvers by itself: no routes, and each resolver an IP
// address on port 53 that also speaks plain DNS. A single resolver that fails this rules out the
// whole set.
bool hasDefaultIPResolversOnly(const Config& c) {
  if (c.DefaultResolvers.empty() || !c.Routes.empty()) return false;
  for (const auto& r : c.DefaultResolvers) {
    auto [ipp, ok] = r.IPPort();
    if (!ok || ipp.Port() != 53 || publicdns::IPIsDoHOnlyServer(ipp.Addr())) return false;
  }
  return true;
}

bool coveredByRoute(const Config& c, const std::string& name) {
  for (const auto& [suffix, _] : c.Routes)
    if (covers(suffix.String(), name)) return true;
  return false;
}

// With no routes no host can be covered, so a single host entry already makes this true.
bool hasHostsWithoutSplitDNSRoutes(const Config& c) {
  if (c.QuillDNSHostsUnrouted) return true;
  for (const auto& [h, _] : c.Hosts)
    if (!coveredByRoute(c, h.String())) return true;
  return false;
}

// Part of the Apple-only split-only test.
[[maybe_unused]] bool hasHostsWithoutReverseRoutes(const Config& c) {
  // An invalid address has no reverse name to look up, so it counts as not covered.
  for (const auto& [_, ips] : c.Hosts) {
    for (const auto& ip : ips) {
      if (!ip.IsValid() || !coveredByRoute(c, reverseName(ip))) return true;
    }
  }
  return false;
}

// Returns the resolver list that all routes share, or nullopt when there are no routes or two
// lists differ. The comparison goes by position, so the same resolvers in another order count as
// different, and so does one route with an empty list among filled ones.
std::optional<std::vector<dnstype::Resolver>> singleResolverSet(const Config& c) {
  if (c.Routes.empty()) return std::nullopt;
  const auto& first = c.Routes.begin()->second;
  for (const auto& [_, rs] : c.Routes) {
    if (rs.size() != first.size()) return std::nullopt;
    for (size_t i = 0; i < rs.size(); i++) {
      if (rs[i].Addr != first[i].Addr || rs[i].BootstrapResolution != first[i].BootstrapResolution)
        return std::nullopt;
    }
  }
  return first;
}

std::vector<FQDN> matchDomains(const Config& c) {
  std::vector<FQDN> out;
  for (const auto& [s, _] : c.Routes) out.push_back(s);
  // Sorted so that equal route sets give the same match domains in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// Leaves out resolvers that are not an IP address on port 53, so a filled input can give an empty
// result; compileConfig tests for that before handing the list to the OS.
std::vector<netip::Addr> toIPsOnly(const std::vector<dnstype::Resolver>& rs) {
  std::vector<netip::Addr> out;
  for (const auto& r : rs) {
    auto [ipp, ok] = r.IPPort();
    if (ok && ipp.Port() == 53) out.push_back(ipp.Addr());
  }
  return out;
}

// Prefers the full resolver entries of the base config and skips those without an address. The
// plain nameservers are used only when that leaves nothing. An empty result means there is nowhere
// to forward to.
std::vector<dnstype::Resolver> underlyingResolvers(const OSConfig& base) {
  std::vector<dnstype::Resolver> out;
  for (const auto& r : base.Resolvers)
    if (!r.Addr.empty()) out.push_back(r.Clone());
  if (out.empty()) {
    for (const auto& ns : base.Nameservers) {
      dnstype::Resolver r;
      r.Addr = ns.String();
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

const health::Warnable* setOSConfigFailedWarnable() { return reg().setOSFailed; }

// One shared value, because compileConfig and the retry task recognise this case by comparing
// errors with it. It is never destroyed, so it stays valid during static destruction at exit.
const Error& errEmptyBaseConfig() {
  static const Error& e = *new Error(NewError("no upstream resolvers in OS base config"));
  return e;
}

void Config::WriteTo(std::string& out) const {
  out += "{DefaultResolvers:";
  resolver::WriteDNSResolvers(out, DefaultResolvers);
  out += " Routes:";
  resolver::WriteRoutes(out, Routes);
  out += " SearchDomains:[";
  for (size_t i = 0; i < SearchDomains.size(); i++) {
    if (i) out += " ";
    out += SearchDomains[i].String();
  }
  // Hosts are given as a count only, which keeps the log line short however many there are.
  AppendSprintf(out, "] Hosts:%v}", Hosts.size());
}

Manager::Manager(Logf logf, std::unique_ptr<OSConfigurator> os, health::Tracker health, cvdial::Dialer* dialer,
                 resolver::ForwardLinkSelector* linkSel, const controlknobs::Knobs* knobs, std::string goos,
                 const eventbus::Bus& bus, Clock* clock)
    : logf_(WithPrefix(std::move(logf), "dns: ")),
      health_(health),
      clock_(clock ? clock : &DefaultClock()),
      ctx_(WithCancel(Background())),
      os_(std::move(os)),
      knobs_(knobs),
      goos_(goos.empty() ? "linux" : std::move(goos)) {
  // Both checks come before the resolver is built with the dialer, so a missing dependency stops
  // the program here.
  if (dialer == nullptr) Fatal("nil Dialer");
  if (dialer->NetMon() == nullptr) Fatal("Dialer has nil NetMon");
  (void)reg();
  // Built before the subscription below, because a trample event can lead to setLocked, which uses
  // the resolver.
  resolver_ = std::make_unique<resolver::Resolver>(logf_, linkSel, dialer, health, knobs, clock_);
  eventClient_ = bus.Client("dns.Manager");
  (void)eventbus::SubscribeFunc<TrampleDNS>(eventClient_, [this](const TrampleDNS&) { trampled(); });
  logf_("using %s", os_->typeName());
}

Manager::~Manager() { (void)Down(); }

// The addresses the OS is told to use when queries must come to the node resolver. OnlyIPv6 wins
// over the rest; otherwise IPv4 is included, and IPv6 joins it unless the control knob forces IPv4
// only, which the debug knob overrides.
std::vector<netip::Addr> Manager::serviceIPs(const Config& cfg) const {
  if (cfg.OnlyIPv6) return {cvaddr::CorvaneServiceIPv6()};
  if (debugDualStack() || !controlknobs::Get(knobs_, &controlknobs::Knobs::ForceRegisterQuillDNSIPv4Only))
    return {cvaddr::CorvaneServiceIP(), cvaddr::CorvaneServiceIPv6()};
  return {cvaddr::CorvaneServiceIP()};
}

Error Manager::Set(const Config& cfg) {
  MutexLock l(mu_);
  return setLocked(cfg);
}

Error Manager::setLocked(const Config& cfg) {
  mu_.AssertHeld();
  // Compilation works on this copy, which is then moved into config_, so the caller's object is
  // left alone.
  Config c = cfg;
  logf_("Set: %v", c.String());
  auto out = compileConfig(c);
  if (!out.ok()) {
    // Neither half has been applied yet. The configuration is still remembered, since the retry
    // task and trampled reapply config_ and would otherwise have nothing to work with.
    config_ = std::move(c);
    return out.err();
  }
  logf_("Resolvercfg: %v", out->r.String());
  logf_("OScfg: %v", LogString(&out->o));
  // The resolver goes first: once SetDNS points the OS at the service addresses, queries arrive
  // and need the new routes in place.
  if (Error e = resolver_->SetConfig(out->r)) {
    config_.reset();
    return e;
  }
  if (Error e = os_->SetDNS(out->o)) {
    // With config_ empty, a later trample event or retry does not reapply a configuration that
    // failed to take effect.
    config_.reset();
    health_.SetUnhealthy(reg().setOSFailed, {{std::string(health::ArgError), e.Message()}});
    return e;
  }
  health_.SetHealthy(reg().setOSFailed);
  // Reaching this point means a configuration was applied, so a wait for system DNS servers is
  // over as well.
  health_.SetHealthy(reg().emptyBase);
  config_ = std::move(c);
  return {};
}

Result<Manager::compiled> Manager::compileConfig(const Config& cfg) {
  compiled c;
  resolver::Config& R = c.r;
  OSConfig& O = c.o;
  R.AcceptDNS = cfg.AcceptDNS;
  R.Hosts = cfg.Hosts;
  R.SubdomainHosts = cfg.SubdomainHosts;
  std::map<FQDN, std::vector<dnstype::Resolver>> routes;
  for (const auto& [suffix, rs] : cfg.Routes) {
    // A route without resolvers marks a domain to be answered locally, so it goes to LocalDomains
    // and not into the forwarding routes.
    if (rs.empty()) R.LocalDomains.push_back(suffix);
    else routes[suffix] = rs;
  }
  std::sort(R.LocalDomains.begin(), R.LocalDomains.end());
  O.SearchDomains = cfg.SearchDomains;
  const bool isWindows = goos_ == "windows", isIOS = goos_ == "ios";
  const bool isSandboxedMac = false;  // no sandboxed macOS build on this system
  const bool isApple = isIOS || isSandboxedMac;
  const bool osSplit = os_->SupportsSplitDNS();
  const bool isNoop = dynamic_cast<noopManager*>(os_.get()) != nullptr;
  (void)isWindows;

  // With neither default resolvers nor routes, the OS half carries search domains but no
  // nameservers.
  if (!needsOSResolver(cfg)) return c;
  // The no-op configurator applies no nameservers, so plain default resolvers still have to reach
  // the node resolver as its default route.
  if (!isNoop && hasDefaultIPResolversOnly(cfg) && !hasHostsWithoutSplitDNSRoutes(cfg)) {
    // The OS asks these servers directly and the node resolver is bypassed. That is possible
    // because there are no routes, and therefore, by the last condition, no hosts that the node
    // would have to answer for.
    O.Nameservers = toIPsOnly(cfg.DefaultResolvers);
    return c;
  }
  if (!cfg.DefaultResolvers.empty()) {
    R.Routes = routes;
    // The root suffix catches names outside the other routes. The assignment replaces a "." entry
    // that came with the routes, so the default resolvers win.
    R.Routes[FQDN(".")] = cfg.DefaultResolvers;
    O.Nameservers = serviceIPs(cfg);
    return c;
  }
  if (osSplit && !isWindows && !isApple) {
    auto set = singleResolverSet(cfg);
    auto ips = set ? toIPsOnly(*set) : std::vector<netip::Addr>();
    // Empty when the routes differ or when no shared resolver is an IP address on port 53; the
    // node resolver then has to do the forwarding.
    if (!ips.empty()) {
      O.Nameservers = ips;
      O.MatchDomains = matchDomains(cfg);
      return c;
    }
  }
  R.Routes = routes;
  O.Nameservers = serviceIPs(cfg);
  const bool splitOnly = false;  // only on Apple systems
  // With match domains, the OS sends only the routed names to the service addresses, so no
  // upstream for other names is needed.
  if (osSplit && !isIOS && (!isApple || splitOnly)) {
    O.MatchDomains = matchDomains(cfg);
    return c;
  }
  // From here on the OS would send all its queries to the node, including names outside the
  // routes. Those need the system's own servers as upstream, which have to be read from the OS.
  auto base = os_->GetBaseConfig();
  if (!base.ok()) {
    // An empty base is treated as a passing state: returning the error makes setLocked stop before
    // it changes the resolver or the OS, and the retry task tries again later.
    if (base.err() == errEmptyBaseConfig()) {
      health_.SetHealthy(reg().readOSFailed);
      health_.SetUnhealthy(reg().emptyBase);
      if (!isApple) retryEmptyBaseConfig();
      return base.err();
    }
    // No base config can be had, but the routes can still be served, so the result is kept without
    // a "." upstream.
    if ((!isApple && (isNoop || osSplit)) && base.err() == ErrBaseConfigUnsupported()) {
      health_.SetHealthy(reg().readOSFailed);
      O.MatchDomains = matchDomains(cfg);
      return c;
    }
    health_.SetUnhealthy(reg().readOSFailed, {{std::string(health::ArgError), base.err().Message()}});
    return base.err();
  }
  health_.SetHealthy(reg().readOSFailed);
  auto up = underlyingResolvers(*base);
  // The read can succeed and still yield nothing to forward to. Taking over DNS then would leave
  // names outside the routes unanswered, so this ends like the empty-base error above.
  if (up.empty()) {
    logf_("no upstream resolvers in OS base config; not taking over DNS");
    health_.SetUnhealthy(reg().emptyBase);
    if (!isApple) retryEmptyBaseConfig();
    return errEmptyBaseConfig();
  }
  R.Routes[FQDN(".")] = up;
  // The configuration's own search domains stay in front; those of the system are appended unless
  // already listed.
  for (const auto& d : base->SearchDomains)
    if (std::find(O.SearchDomains.begin(), O.SearchDomains.end(), d) == O.SearchDomains.end())
      O.SearchDomains.push_back(d);
  return c;
}

// Starts at most one retry task, guarded by waitingForBaseCfg_. The flag stays set while the task
// runs, so when its own reapplyConfig fails in compileConfig and lands here again, the call
// returns at once.
void Manager::retryEmptyBaseConfig() {
  mu_.AssertHeld();
  if (waitingForBaseCfg_) return;
  waitingForBaseCfg_ = true;
  wg_.Go("dns.retryEmptyBaseConfig", [this] {
    Duration wait = std::chrono::seconds(1);
    bool gaveUp = true;
    // Six attempts after waits of 1, 2, 4, 8, 16 and 32 seconds, 63 seconds in all.
    for (int i = 0; i < 6; i++, wait *= 2) {
      Timer t = clock_->NewTimer(wait);
      bool ended = false;
      // Cancelling the context ends the wait early, so Down does not have to sit out the timer.
      Select({OnTimer(t), OnDone(ctx_.ctx, [&] { ended = true; })});
      t.Stop();
      if (ended) {
        gaveUp = false;
        break;
      }
      // Takes mu_ itself, so the task must not hold the lock here.
      Error err = reapplyConfig();
      if (!err) {
        logf_("OS upstream resolvers appeared; DNS configured");
        gaveUp = false;
        break;
      }
      if (err == errEmptyBaseConfig()) continue;
      // Either the manager is down or config_ has been dropped; more attempts could not succeed,
      // and this does not count as giving up.
      if (Is(err, net::ErrClosed())) {
        gaveUp = false;
        break;
      }
      logf_("error reapplying DNS config: %v", err);
    }
    if (gaveUp) logf_("gave up waiting for OS upstream resolvers");
    MutexLock l(mu_);
    // Lets a later Set that meets an empty base start a new round of attempts.
    waitingForBaseCfg_ = false;
  });
}

Error Manager::reapplyConfig() {
  MutexLock l(mu_);
  if (ctx_.ctx.Err() || !config_) return net::ErrClosed();
  // A retry in progress is this task: keep it from starting another.
  Config c = *config_;
  return setLocked(c);
}

void Manager::trampled() {
  MutexLock l(mu_);
  if (!config_) {
    logf_("resolve.conf was trampled, but there is no DNS config");
    return;
  }
  logf_("resolve.conf was trampled, setting existing config again");
  Config c = *config_;
  if (Error e = setLocked(c)) logf_("error setting DNS config: %s", e);
}

// Success means the caller owes one decrement, which it leaves to Admitted. A refused query takes
// back its own count: with 256 running, the next one raises the counter to 257, is over the limit,
// and lowers it again.
Error Manager::admit() {
  if (ctx_.ctx.Err()) return net::ErrClosed();
  if (activeQueriesAtomic_.fetch_add(1) + 1 > maxActiveQueries) {
    activeQueriesAtomic_.fetch_sub(1);
    reg().queueFull->Add(1);
    return NewError("request queue full");
  }
  return {};
}

// Runs the mapper with mu_ held, so the caller must not hold that lock and the mapper must not
// call back into methods that take it.
std::vector<uint8_t> Manager::mapped(std::vector<uint8_t> out) {
  MutexLock l(mu_);
  if (queryResponseMapper_) return queryResponseMapper_(std::move(out));
  return out;
}

namespace {

// Gives back the count taken by admit on every way out of a query. Create it only after admit has
// succeeded, or the counter drops too far.
struct Admitted {
  std::atomic<int32_t>& n;
  ~Admitted() { n.fetch_sub(1); }
};

}  // namespace

Result<std::vector<uint8_t>> Manager::Query(const Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                                            netip::AddrPort from) {
  if (Error e = admit()) return e;
  Admitted release{activeQueriesAtomic_};
  auto out = resolver_->Query(ctx, bs, family, from);
  if (!out.ok()) return out;
  return mapped(std::move(*out));
}

Result<std::optional<std::vector<uint8_t>>> Manager::QueryLocal(std::span<const uint8_t> bs, std::string_view family) {
  if (Error e = admit()) return e;
  Admitted release{activeQueriesAtomic_};
  auto out = resolver_->QueryLocal(bs, family);
  // An error or a nullopt passes through unmapped. The QueryForward that follows a nullopt is
  // admitted and counted anew.
  if (!out.ok() || !*out) return out;
  return std::optional(mapped(std::move(**out)));
}

Result<std::vector<uint8_t>> Manager::QueryForward(const Context& ctx, std::span<const uint8_t> bs,
                                                   std::string_view family, netip::AddrPort from) {
  if (Error e = admit()) return e;
  Admitted release{activeQueriesAtomic_};
  auto out = resolver_->Forward(ctx, bs, family, from);
  if (!out.ok()) return out;
  return mapped(std::move(*out));
}

// Takes and drops mu_, so the call does not return while another task is stuck holding it. The
// lock is dropped before the resolver is probed.
void Manager::ProbeLocks() {
  { MutexLock l(mu_); }
  if (resolver_) resolver_->ProbeLocks();
}

// The shutdown runs once; a later call, such as the one from the destructor, returns no error.
Error Manager::Down() {
  Error result;
  downOnce_.Do([&] {
    // Comes first, so that new queries are refused, the retry task wakes from its wait and the TCP
    // sessions begin to end.
    ctx_.cancel();
    std::vector<Error> errs;
    if (Error e = os_->Close()) errs.push_back(e);
    eventClient_.Close();
    resolver_->Close();
    // Waits without holding mu_, because the retry task needs that lock to clear its flag before
    // it can finish.
    wg_.Wait();
    if (!errs.empty()) result = Join(errs);
  });
  return result;
}

namespace {

// One DNS-over-TCP connection: a reader task, a task per query, the caller as writer.
struct dnsTCPSession {
  Manager* m;
  net::ConnPtr conn;
  netip::AddrPort srcAddr;
  Signal readClosing;
  Chan<std::vector<uint8_t>> responses;
  // One token per query from before it is read until its answer is written (or it has none):
  // while the writer is behind, the reader stops and the client's sends back up.
  Chan<int> inFlight = Chan<int>(maxInFlightTCP);
  CancelContext ctx;
  Clock* clock;
  Logf logf;
  WaitGroup reader;
  WaitGroup queries;

  // Tokens are all alike, so it does not matter which one is taken out.
  void release() { (void)inFlight.TryRecv(); }

  std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& q) {
    auto resp = m->Query(ctx.ctx, q, "tcp", srcAddr);
    if (!resp.ok()) {
      logf("tcp query: %v", resp.err());
      return std::nullopt;
    }
    // The length prefix on TCP has two bytes, so 65535 is the largest message that can be framed.
    if (resp->size() <= 65535) return std::move(*resp);
    logf("tcp response too large (%d > %d)", resp->size(), 65535);
    dm::Parser p;
    auto h = p.Start(q);
    auto qq = h.ok() ? p.Question() : Result<dm::Question>(h.err());
    if (!h.ok() || !qq.ok()) return std::nullopt;
    dm::Header rh = *h;
    rh.Response = true;
    rh.RCode = dm::RCodeServerFailure;
    std::vector<uint8_t> sf;
    dm::Builder b(sf, rh);
    (void)b.StartQuestions();
    if (b.Question(*qq)) return std::nullopt;
    return sf;
  }

  void handleQuery(std::vector<uint8_t> q) {
    auto resp = answer(q);
    // Handed over, the token goes back once the writer has written the answer.
    if (!resp || responses.Send(std::move(*resp), ctx.ctx)) release();
  }

  void readLoop() {
    bool eof = false;
    while (!ctx.ctx.Err()) {
      // Blocks while 16 earlier queries hold tokens, and fails once the connection's context has
      // ended.
      if (inFlight.Send(1, ctx.ctx)) break;
      // Deadlines are on the connection's own clock (sockets run on the process clock).
      (void)conn->SetReadDeadline(DefaultClock().Now().Add(idleTimeoutTCP));
      uint8_t lenb[2];
      if (Error e = io::ReadFull(*conn, lenb)) {
        if (Is(e, io::ErrEOF()) || Is(e, io::ErrUnexpectedEOF()) || Is(e, net::ErrClosed())) {
          // A clean end falls between two messages. A stream cut off inside the length prefix is
          // no clean end, and then the reader does not wait for the queries in flight.
          eof = Is(e, io::ErrEOF());
        } else {
          logf("tcp read (len): %v", e);
        }
        break;
      }
      // The length comes high byte first: 0x01 0x2c gives 256+44=300.
      size_t n = size_t(lenb[0] << 8 | lenb[1]);
      // The connection ends here, since the unread payload would otherwise be taken for the next
      // length prefix.
      if (n > maxReqSizeTCP) {
        logf("tcp request too large (%d > %d)", n, maxReqSizeTCP);
        break;
      }
      std::vector<uint8_t> q(n);
      if (Error e = io::ReadFull(*conn, q)) {
        logf("tcp read (payload): %v", e);
        break;
      }
      if (ctx.ctx.Err()) break;
      // An empty message asks nothing: it gets no answer, and the connection goes on.
      if (n == 0) {
        release();
        continue;
      }
      queries.Go("dns.tcp.query", [this, q = std::move(q)]() mutable { handleQuery(std::move(q)); });
    }
    // After the client's end of stream, the answers to queries in flight are still written.
    // (each is bounded by its own context).
    if (eof) queries.Wait();
    readClosing.Close();
  }
};

}  // namespace

void Manager::HandleTCPConn(net::ConnPtr conn, netip::AddrPort src) {
  // Shared with the reader task, which holds its own reference while it runs.
  auto s = std::make_shared<dnsTCPSession>();
  s->m = this;
  s->conn = conn;
  s->srcAddr = src;
  s->ctx = WithCancel(ctx_.ctx);
  s->clock = clock_;
  s->logf = logf_;
  // Ending the connection's context (the writer's end, or Down) wakes a blocked read.
  auto stop = AfterFunc(s->ctx.ctx, [conn] { (void)conn->Close(); });
  s->reader.Go("dns.tcp.reader", [s] { s->readLoop(); });
  // This task is the only writer, so a length prefix and its message are never mixed with another
  // answer. Answers go out as they are finished, which need not be the order in which the queries
  // came.
  for (;;) {
    std::optional<std::vector<uint8_t>> resp;
    bool end = false;
    Select({OnRecv(s->responses, [&](std::optional<std::vector<uint8_t>> v) { resp = std::move(v); }),
            OnSignal(s->readClosing, [&] { end = true; })});
    if (end || !resp) break;
    (void)conn->SetWriteDeadline(DefaultClock().Now().Add(idleTimeoutTCP));
    uint8_t lenb[2] = {uint8_t(resp->size() >> 8), uint8_t(resp->size())};
    if (auto w = conn->Write(lenb); !w.ok()) {
      logf_("tcp write (len): %v", w.err());
      break;
    }
    if (auto w = conn->Write(*resp); !w.ok()) {
      logf_("tcp write (response): %v", w.err());
      break;
    }
    s->release();
  }
  // Wakes query tasks blocked on handing over an answer and a reader waiting for a token; without
  // it the waits below could hang.
  s->ctx.cancel();
  (void)conn->Close();
  // The reader is waited for first because it is what starts query tasks; after that no new one
  // can join the group waited for next.
  s->reader.Wait();
  s->queries.Wait();
  stop();
}

}  // namespace hollin::dns
