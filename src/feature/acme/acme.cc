/*
 * Obtains, caches and renews TLS certificates over ACME for a LocalBackend. Init installs hooks
 * that look up the backend's extension and forward to it. A certificate request passes through
 * getCertPEMWithValidity, which checks the name, matches it against the netmap, reads the cached
 * pair and calls issueCertFunc when there is no usable pair or renewal is due. While the node runs
 * with a serve config that needs certificates, an hourly loop sends each served name down the same
 * path. Background work starts through goTracked so that Shutdown can wait for it, and separate
 * mutexes guard the separate pieces of shared state.
 */
#include "feature/acme/acme.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/jitter.h"
#include "base/json/json.h"
#include "base/select.h"
#include "base/tls/pem.h"
#include "envknob/envknob.h"
#include "feature/acme/build_settings.h"
#include "feature/acme/internal.h"
#include "feature/feature.h"
#include "health/health.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/store.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "vellcfg/c2n.h"

namespace hollin::acme {
namespace {

constexpr std::string_view kNoExtension = "acme extension not registered on this LocalBackend";

const health::Warnable* pendingWarnable() {
  static const health::Warnable* w = health::Register({
      .Code = "tls-cert-pending",
      .Title = "Fetching TLS certificate",
      .Text =
          [](const health::Args& a) {
            // The key must match the one setCertPending passes; without it the text ends in an
            // empty list.
            auto it = a.find("domains");
            return "Fetching TLS certificate via ACME for: " +
                   (it == a.end() ? std::string() : it->second);
          },
      .Severity = std::string(health::SeverityLow),
  });
  return w;
}

// Registered on the first call, which Init makes. The first pair of parentheses in debugACME()()
// fetches the handle, the second reads the value.
envknob::BoolKnob& debugACME() {
  static envknob::BoolKnob k = envknob::RegisterBool("CV_DEBUG_ACME");
  return k;
}

// Looked up at every call, so a Setenv takes effect at the next request. certRefreshLoop tests it
// just once, at its start, but each refresh tests it again in getCertPEMWithValidity.
bool readOnlyShareMode() { return envknob::String("CV_CERT_SHARE_MODE") == "ro"; }

// Gives null when the backend has no acme extension, so each hook tests the result before using
// it.
std::shared_ptr<extension> extOf(LocalBackend& b) {
  return ipnlocal::GetExt<extension>(&b.extHost());
}

Error noExtension() { return NewError(kNoExtension); }

traceFunc acmeTrace() {
  return [](std::string_view typeName, std::string_view js) {
    // The knob is read per message, not when the trace function is made, so switching it on shows
    // the rest of an issuance already under way.
    if (!debugACME()()) return;
    std::string out;
    // Text that cannot be indented as JSON is printed as it came rather than dropped.
    if (json::Indent(out, js, "", "\t")) out = std::string(js);
    std::fprintf(stderr, "acme %.*s: %s\n", int(typeName.size()), typeName.data(), out.c_str());
  };
}

// Reads the first PEM block alone. In a certificate chain that is the leaf, so validity times are
// those of the served certificate and not of an intermediate.
Result<tls::CertPtr> parseCertificate(const TLSCertKeyPair& pair) {
  auto d = tls::PemDecode(pair.CertPEM);
  if (!d) return NewError("error parsing certificate PEM");
  if (d->block.Type != "CERTIFICATE") {
    return Errorf("PEM block is %q, not a CERTIFICATE", d->block.Type);
  }
  return tls::Cert::ParseDER(d->block.Bytes);
}

Result<Time> domainRenewalTimeByExpiry(const TLSCertKeyPair& pair) {
  auto c = parseCertificate(pair);
  if (!c.ok()) return Errorf("parsing certificate: %w", c.err());
  Duration lifetime = (*c)->NotAfter().Sub((*c)->NotBefore());
  if (lifetime < Duration(0)) return Errorf("negative certificate lifetime %v", lifetime);
  // Renewal falls due after two thirds of the lifetime: a 90-day certificate is due 60 days after
  // NotBefore, leaving 30 days for retries.
  return (*c)->NotBefore().Add((2 * lifetime) / 3);
}

}  // namespace

// ---- checks ----

bool validLookingCertDomain(std::string_view name) {
  // At least one dot is required and an empty label between dots is refused. The explicit length 4
  // keeps the NUL in the forbidden set; built from the bare literal, the view would end before it.
  if (name.empty() || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view(":/\\\0", 4)) != std::string_view::npos ||
      name.find('.') == std::string_view::npos) {
    return false;
  }
  // A star may stand only as the whole first label, with at least two labels after it:
  // "*.example.com" passes, while "*.com" and "a.*.com" fail.
  if (name.starts_with("*.")) {
    std::string_view rest = name.substr(2);
    return rest.find('*') == std::string_view::npos && rest.find('.') != std::string_view::npos;
  }
  return name.find('*') == std::string_view::npos;
}

namespace {
// True for a name outside the netmap's CertDomains that the backend reports an ingrail for on port
// 443. A name listed in CertDomains gives false even if it has one, and so does a wildcard.
bool byoIngrail(LocalBackend& b, const netmap::NetworkMap* nm, std::string_view domain) {
  if (domain.empty() || domain.starts_with("*.")) return false;
  if (nm) {
    const auto& cd = nm->DNS.CertDomains;
    if (std::find(cd.begin(), cd.end(), domain) != cd.end()) return false;
  }
  return b.certHasIngrailForHostPort(std::string(domain) + ":443");
}
}  // namespace

Result<std::string> resolveCertDomain(LocalBackend& b, std::string_view domain) {
  if (domain.empty()) return NewError("missing domain name");
  auto nm = b.NetMapNoPeers();
  if (!nm) return NewError("no netmap available");
  const auto& cd = nm->DNS.CertDomains;
  bool byo = byoIngrail(b, nm.get(), domain);
  // A node without any CertDomains can still get a certificate for a name that byoIngrail accepts.
  if (cd.empty() && !byo) return NewError("your Corvane account does not support getting TLS certs");
  if (!domain.starts_with("*.")) {
    if (byo || std::find(cd.begin(), cd.end(), domain) != cd.end()) return std::string(domain);
    return Errorf("invalid domain %q; must be one of %q", domain, cd);
  }
  if (!nm->HasCap("dns-subdomain-resolve")) {
    return NewError("wildcard certificates are not enabled for this node");
  }
  // The name below the star must itself be in CertDomains: "*.node.example.net" needs
  // "node.example.net". The result keeps the star, so the wildcard is cached and renewed under its
  // own name, apart from the base name.
  std::string_view base = domain.substr(2);
  if (std::find(cd.begin(), cd.end(), base) != cd.end()) return std::string(domain);
  return Errorf("invalid domain %q; wildcard certificates are not enabled for this domain", domain);
}

// True as soon as one web entry or one TCP handler with TerminateTLS is found, at the top level,
// in a foreground config or in a service. A null config counts as not using certificates, which
// keeps the refresh loop off.
bool serveConfigUsesACMECerts(const ipn::ServeConfig* sc) {
  if (!sc) return false;
  bool web = false;
  sc->Webs([&](const ipn::HostPort&, const ipn::WebServerConfig&) {
    web = true;
    return false;
  });
  if (web) return true;
  auto tlsIn = [](const std::map<uint16_t, std::shared_ptr<ipn::TCPPortHandler>>& m) {
    for (const auto& [_, h] : m) {
      if (h && !h->TerminateTLS.empty()) return true;
    }
    return false;
  };
  if (tlsIn(sc->TCP)) return true;
  for (const auto& [_, fg] : sc->Foreground) {
    if (fg && tlsIn(fg->TCP)) return true;
  }
  for (const auto& [_, svc] : sc->Services) {
    if (svc && (!svc->Web.empty() || tlsIn(svc->TCP))) return true;
  }
  return false;
}

std::tuple<int, std::string, http::Header> certRateLimitedError::HTTPStatus() const {
  http::Header h;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(retryAfter_).count();
  // Whole seconds, rounded down: a wait of 90.7 s is sent as "90". A zero or negative wait sends
  // no header.
  if (retryAfter_ > Duration(0)) h.Set("Retry-After", std::to_string(secs));
  return {429, underlying_.Message(), h};
}

// ---- the extension ----

extension::extension(Logf logf, LocalBackend* b)
    : logf_(WithPrefix(std::move(logf), "acme: ")), b_(b) {}

// Tracked tasks hold a raw pointer to this object, so destruction has to wait for them.
extension::~extension() { (void)Shutdown(); }

Error extension::Shutdown() {
  std::optional<CancelFunc> c;
  {
    MutexLock l(mu_);
    // The cancel function is taken out under mu_, but called and waited on after the lock is
    // released: refresh tasks take mu_ in getCertPEMWithValidity, so waiting with it held would
    // deadlock. A second call finds nothing to cancel and just waits.
    c = std::exchange(certRefreshCancel_, std::nullopt);
  }
  if (c) (*c)(Error());
  // Cancelling the loop also cancels the refreshes derived from its context. Asynchronous renewals
  // run on a context of their own, so they are waited for, not cancelled.
  wg_.Wait();
  return {};
}

// Work that uses this object after its caller returns must start here; otherwise Shutdown would
// not wait for it.
void extension::goTracked(std::string name, std::function<void()> fn) {
  started_.fetch_add(1);
  wg_.Go(std::move(name), std::move(fn));
}

void extension::setCertSourceForTest(ipnlocal::CertSourceForTest f) {
  MutexLock l(mu_);
  getCertForTest_ = std::move(f);
}

// Returns the domain's mutex unlocked, creating it on first use. The caller locks it after
// domainsMu_ has been released, so an entry must stay in the map as long as anyone may hold the
// pointer.
Mutex* extension::lockDomain(std::string_view domain) {
  MutexLock l(domainsMu_);
  auto it = domainLocks_.find(domain);
  if (it == domainLocks_.end()) {
    it = domainLocks_.emplace(std::string(domain), std::make_unique<Mutex>()).first;
  }
  return it->second.get();
}

// True when the caller has claimed the domain, false when a renewal is already running. Each true
// needs a matching endAsyncRenewal, or the domain would get no further background renewal.
bool extension::beginAsyncRenewal(std::string_view domain) {
  MutexLock l(renewMu_);
  return renewingCertDomains_.emplace(domain).second;
}

void extension::endAsyncRenewal(std::string_view domain) {
  MutexLock l(renewMu_);
  if (auto it = renewingCertDomains_.find(domain); it != renewingCertDomains_.end()) {
    renewingCertDomains_.erase(it);
  }
}

// Forgets the stored renewal time, so the next check computes one from the new certificate. If the
// old time stayed, it would already have passed and each request would find a renewal due again.
void extension::domainRenewed(std::string_view domain) {
  MutexLock l(renewMu_);
  if (auto it = renewCertAt_.find(domain); it != renewCertAt_.end()) renewCertAt_.erase(it);
}

void extension::setCertPending(LocalBackend& b, std::string_view domain, bool pending) {
  // The tracker is told under the lock: two issuances ending at once would otherwise race, and
  // the later set could lose to the earlier one, leaving a finished domain listed.
  MutexLock l(pendingCertDomainsMu_);
  if (pending) {
    pendingCertDomains_.emplace(domain);
  } else if (auto it = pendingCertDomains_.find(domain); it != pendingCertDomains_.end()) {
    pendingCertDomains_.erase(it);
  }
  std::string joined;
  // The warning names all pending domains, separated by ", ", and clears when the last one is
  // removed.
  for (const auto& d : pendingCertDomains_) joined += (joined.empty() ? "" : ", ") + d;
  if (joined.empty()) {
    b.HealthTracker().SetHealthy(pendingWarnable());
  } else {
    b.HealthTracker().SetUnhealthy(pendingWarnable(), {{"domains", joined}});
  }
}

// Answers just the handshakes of an ACME tls-alpn-01 validation: the client must send a server
// name, offer the ACME protocol, and ask for a domain with a challenge pending. Ordinary clients
// get false even while a challenge is pending.
std::pair<tls::KeyPairPtr, bool> extension::getACMETLSALPNCert(const tls::ClientHelloInfo& hello) {
  if (hello.ServerName.empty()) return {nullptr, false};
  const auto& p = hello.SupportedProtos;
  if (std::find(p.begin(), p.end(), acmeclient::ALPNProto) == p.end()) return {nullptr, false};
  MutexLock l(alpnMu_);
  auto it = pendingACMETLSALPNCerts_.find(hello.ServerName);
  if (it == pendingACMETLSALPNCerts_.end()) return {nullptr, false};
  return {it->second, true};
}

std::function<void()> extension::storeACMETLSALPNCert(std::string domain, tls::KeyPairPtr cert) {
  {
    MutexLock l(alpnMu_);
    pendingACMETLSALPNCerts_[domain] = std::move(cert);
  }
  // The returned function withdraws the challenge certificate. It captures this, so it must run
  // while the extension lives, and it erases by domain whatever entry is there, so challenges for
  // one domain must not overlap.
  return [this, domain] {
    MutexLock l(alpnMu_);
    pendingACMETLSALPNCerts_.erase(domain);
  };
}

Result<Time> extension::domainRenewalTimeByARI(certStore& st, const TLSCertKeyPair& pair) {
  std::string_view rest = pair.CertPEM;
  std::vector<std::string> blocks;
  while (!rest.empty()) {
    auto d = tls::PemDecode(rest);
    if (!d) {
      // Whitespace after the last block is accepted; any other text that does not decode makes the
      // check fail, and the caller then falls back to expiry.
      if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) break;
      return NewError("parsing certificate PEM");
    }
    blocks.push_back(d->block.Bytes);
    rest = d->rest;
  }
  if (blocks.empty()) {
    return Errorf("could not parse certificate chain from certStore, got %d PEM block(s)",
                  int(blocks.size()));
  }
  auto client = acmeClient(*this, st);
  if (!client.ok()) return client.err();
  // The caller holds renewMu_ during this fetch, so the 5 s limit also bounds how long the fetch
  // delays the renewal checks of other domains. Nothing called from here may take renewMu_.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), &b_->Clock());
  auto ri = (*client)->GetRenewalInfo(ctx, blocks.front());
  cancel(Error());
  if (!ri.ok()) return Errorf("failed to fetch renewal info from ACME server: %w", ri.err());
  if (debugACME()()) {
    logf_("acme: ARI response: {Start:%v End:%v}", ri->Start, ri->End);
  }
  Duration w = ri->End.Sub(ri->Start);
  // An empty window is refused because the distribution below needs an upper bound of at least 0.
  if (w <= Duration(0)) return NewError("renewal window does not end after its start");
  JitterRand rng;
  // Picks a random instant from Start up to 1 ns before End, so nodes given the same window do not
  // all renew together. With a 24 h window and a draw of 6 h, the result is Start plus 6 h.
  std::uniform_int_distribution<int64_t> dist(0, w.count() - 1);
  return ri->Start.Add(Duration(dist(rng)));
}

Result<bool> extension::shouldStartDomainRenewal(LocalBackend& b, certStore& st,
                                                 std::string_view domain, Time now,
                                                 const TLSCertKeyPair& pair, Duration minValidity) {
  // A caller that asks for a minimum validity is answered from the expiry alone, without ARI or
  // the stored time. With 14 days asked, a certificate with 10 days left is due; one with exactly
  // 14 days left is not.
  if (minValidity > Duration(0)) {
    auto c = parseCertificate(pair);
    if (!c.ok()) return Errorf("parsing certificate: %w", c.err());
    return (*c)->NotAfter().Sub(now) < minValidity;
  }
  MutexLock l(renewMu_);
  // The time is worked out once and kept until domainRenewed drops it. Computing it at each
  // request would contact the CA every time and draw a new random instant.
  if (auto it = renewCertAt_.find(domain); it != renewCertAt_.end()) return now.After(it->second);
  auto at = domainRenewalTimeByARI(st, pair);
  if (!at.ok()) {
    b.logf_()("acme: ARI check failed: %v; falling back to expiry-based check", at.err());
    at = domainRenewalTimeByExpiry(pair);
    if (!at.ok()) return at.err();
  }
  // A time from the expiry fallback is stored as well, so a failing ARI server is not asked again
  // at each request.
  renewCertAt_[std::string(domain)] = *at;
  return now.After(*at);
}

Result<TLSCertKeyPair> extension::getCertPEMWithValidity(const Context& ctx, LocalBackend& b,
                                                         std::string_view domainIn,
                                                         Duration minValidity) {
  ipnlocal::CertSourceForTest testSrc;
  {
    MutexLock l(mu_);
    testSrc = getCertForTest_;
  }
  // The test source replaces the whole path and receives the name as the caller gave it, before
  // any check.
  if (testSrc) return testSrc(domainIn);
  std::string domain(domainIn);
  // A fully qualified name may end in a dot: "node.example.net." becomes "node.example.net", the
  // form CertDomains is compared with.
  if (domain.ends_with('.')) domain.pop_back();
  if (!validLookingCertDomain(domain)) return NewError("invalid domain");
  auto resolved = resolveCertDomain(b, domain);
  if (!resolved.ok()) return resolved.err();
  domain = *resolved;
  Logf logf = WithPrefix(b.logf_(), Sprintf("cert(%q): ", domain));
  Time now = b.Clock().Now();
  auto st = getCertStore(b);
  if (!st.ok()) return st.err();
  auto cached = getCertPEMCached(**st, domain, now);
  if (cached.ok()) {
    // In read-only mode the cached pair is returned without asking whether renewal is due, so this
    // process neither contacts the CA nor issues.
    if (readOnlyShareMode()) return *cached;
    auto due = shouldStartDomainRenewal(b, **st, domain, now, *cached, minValidity);
    // A failed renewal check does not fail the request, since the cached pair was just read
    // successfully.
    if (!due.ok()) {
      logf("error checking for certificate renewal: %v", due.err());
      return *cached;
    }
    if (!*due) return *cached;
    // Without a minimum validity the cached pair is good enough, so the caller gets it at once and
    // renewal runs in the background. With one, the cached pair is too short-lived, so the caller
    // falls through and waits for a new certificate.
    if (minValidity == Duration(0)) {
      if (beginAsyncRenewal(domain)) {
        logf("starting async renewal");
        // The task holds its own reference to the store, because st ends with this call.
        std::shared_ptr<certStore> store = *st;
        // A stalled CA must not hold the domain's lock for ever.
        goTracked("acme-renew", [this, &b, store, logf, domain, now, minValidity] {
          auto [rctx, cancel] = WithTimeout(Background(), std::chrono::minutes(10), &b.Clock());
          auto r = issueCertFunc(rctx, *this, b, *store, logf, acmeTrace(), domain, now,
                                 minValidity);
          cancel(Error());
          if (!r.ok()) logf("async renewal failed: getCertPem: %v", r.err());
          // Runs after success and failure alike, so a failed renewal can be tried again at a
          // later request.
          endAsyncRenewal(domain);
        });
      }
      return *cached;
    }
    logf("starting sync renewal");
  }
  // A cached pair has already been returned in this mode, so cached holds an error here and its
  // err() can be wrapped.
  if (readOnlyShareMode()) {
    return Errorf(
        "retrieving cached TLS certificate failed and cert store is configured in read-only "
        "mode, not attempting to issue a new certificate: %w",
        cached.err());
  }
  // Runs on the caller's context, so the caller's deadline or cancellation applies, unlike in the
  // background renewal above.
  auto r = issueCertFunc(ctx, *this, b, **st, logf, acmeTrace(), domain, now, minValidity);
  if (!r.ok()) {
    logf("getCertPEM: %v", r.err());
    return r.err();
  }
  return r;
}

// ---- refresh loop ----

bool extension::refreshLoopRunning() {
  MutexLock l(mu_);
  return certRefreshCancel_.has_value();
}

void extension::updateCertRefreshLoop(LocalBackend& b, ipn::State st,
                                      std::shared_ptr<const ipn::ServeConfig> sc) {
  bool wanted = st == ipn::State::Running && serveConfigUsesACMECerts(sc.get());
  MutexLock l(mu_);
  // Acts only on a change: repeated updates with the same outcome neither start a second loop nor
  // cancel twice. mu_ makes the test and the start one step.
  if (wanted && !certRefreshCancel_) {
    auto [ctx, cancel] = WithCancel(Background());
    certRefreshCancel_ = cancel;
    goTracked("cert-refresh-loop", [this, ctx = ctx, &b] { certRefreshLoop(ctx, b); });
  } else if (!wanted && certRefreshCancel_) {
    (*certRefreshCancel_)(Error());
    // Clearing the function lets a later update start a new loop. The old one is not waited for
    // here and may still be finishing at that time.
    certRefreshCancel_.reset();
  }
}

void extension::certRefreshLoop(Context ctx, LocalBackend& b) {
  if (readOnlyShareMode()) {
    b.logf_()("cert refresh loop: cert-share read-only mode; loop is a no-op");
    return;
  }
  Ticker t = b.Clock().NewTicker(std::chrono::hours(1));
  for (bool done = false; !done;) {
    // Refreshes once at the start, then after each hourly tick. The call starts the tasks and
    // returns without waiting for them, so a slow CA does not hold up the loop or its
    // cancellation.
    refreshApplicableCerts(ctx, b);
    Select({OnDone(ctx, [&] { done = true; }), OnRecv(t.C(), [](std::optional<Time>) {})});
  }
  t.Stop();
}

void extension::refreshApplicableCerts(const Context& ctx, LocalBackend& b) {
  auto sc = b.certServeConfig();
  if (!sc) return;
  // A set, so a host that appears both as a web entry and in TerminateTLS is refreshed once per
  // round.
  std::set<std::string> domains;
  auto add = [&](std::string_view host) {
    if (host.empty()) return;
    // Names this node may not get a certificate for are skipped without a log line.
    if (auto r = resolveCertDomain(b, host); r.ok()) domains.insert(*r);
  };
  sc->Webs([&](const ipn::HostPort& hp, const ipn::WebServerConfig&) {
    // Cuts at the last colon to drop the port: "node.example.net:443" gives "node.example.net".
    auto colon = hp.rfind(':');
    if (colon != std::string::npos) add(std::string_view(hp).substr(0, colon));
    return true;
  });
  for (const auto& [_, svc] : sc->Services) {
    if (!svc) continue;
    for (const auto& [hp, _w] : svc->Web) {
      auto colon = hp.rfind(':');
      if (colon != std::string::npos) add(std::string_view(hp).substr(0, colon));
    }
  }
  sc->TCPs([&](uint16_t, const ipn::TCPPortHandler& h) {
    add(h.TerminateTLS);
    return true;
  });
  for (const auto& [_, svc] : sc->Services) {
    if (!svc) continue;
    for (const auto& [_p, h] : svc->TCP) {
      if (h) add(h->TerminateTLS);
    }
  }
  // One task per domain, so a failure or delay affects that domain alone. The loop that starts
  // them is itself tracked, so Shutdown cannot finish waiting before they are counted.
  for (const auto& d : domains) {
    goTracked("cert-refresh", [this, ctx, &b, d] {
      // The 120 s cover the checks and an issuance made directly when there is no cached pair. A
      // renewal of a cached pair moves to the background task with its longer limit.
      auto [dctx, cancel] = WithTimeout(ctx, std::chrono::seconds(120), &b.Clock());
      auto r = getCertPEMWithValidity(dctx, b, d, Duration(0));
      cancel(Error());
      if (!r.ok()) b.logf_()("cert refresh: %s: %v", d, r.err());
    });
  }
}

// ---- status route ----

void extension::handleC2NTLSCertStatus(LocalBackend& b, http::ResponseWriter& w,
                                       http::Request& r) {
  // Reports on the cached pair and never issues or renews. Trouble with the certificate itself is
  // described in the JSON reply; HTTP errors are kept for a store that cannot be opened, a request
  // without a domain and a reply that cannot be encoded.
  auto st = getCertStore(b);
  if (!st.ok()) return http::ReplyError(w, st.err().Message(), 500);
  std::string domain = r.FormValue("domain");
  if (domain.empty()) return http::ReplyError(w, "no 'domain'", 400);
  vellcfg::C2NTLSCertInfo info;
  auto pair = getCertPEMCached(**st, domain, b.Clock().Now());
  // Provisional: a cached pair that then fails to decode or parse sets Valid back to false.
  info.Valid = pair.ok();
  if (!pair.ok()) {
    info.Error = pair.err().Message();
    if (Is(pair.err(), ErrCertExpired())) {
      info.Expired = true;
    } else if (Is(pair.err(), ipn::ErrStateNotExist())) {
      info.Missing = true;
      // Replaces the store's error text set above with a fixed one.
      info.Error = "no certificate";
    }
  } else if (auto d = tls::PemDecode(pair->CertPEM); !d) {
    info.Error = "invalid PEM";
    info.Valid = false;
  } else if (auto c = tls::Cert::ParseDER(d->block.Bytes); !c.ok()) {
    info.Error = Sprintf("invalid certificate: %v", c.err());
    info.Valid = false;
  } else {
    info.NotBefore = (*c)->NotBefore().FormatRFC3339();
    info.NotAfter = (*c)->NotAfter().FormatRFC3339();
  }
  w.Header().Set("Content-Type", "application/json");
  auto js = json::Marshal(info);
  if (!js.ok()) return http::ReplyError(w, js.err().Message(), 500);
  std::string body = *js + "\n";
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// ---- load ----

std::string_view DefaultDirectoryURL() { return HOLLIN_ACME_DEFAULT_DIRECTORY_URL; }

std::string DirectoryURL() {
  std::string u = envknob::String("CV_DEBUG_ACME_DIRECTORY_URL");
  return u.empty() ? std::string(DefaultDirectoryURL()) : u;
}

void Init() {
  static Once once;
  // Runs once per process, so repeated calls do not register the hooks again.
  once.Do([] {
    (void)metrics();
    (void)pendingWarnable();
    (void)debugACME();
    feature::Registration reg = feature::Register("acme");
    // When the feature is not registered, the extension and hooks are left out, though the
    // metrics, warning and knob above are already set up.
    if (!reg) return;
    ipnext::RegisterExtension("acme", [](Logf logf, ipnext::SafeBackend& sb)
                                          -> Result<std::shared_ptr<ipnext::Extension>> {
      return std::shared_ptr<ipnext::Extension>(
          std::make_shared<extension>(std::move(logf), dynamic_cast<LocalBackend*>(&sb)));
    });
    reg.Set(ipnlocal::HookGetCertPEM, [](LocalBackend& b, const Context& ctx,
                                          std::string_view domain,
                                          Duration minValidity) -> Result<TLSCertKeyPair> {
      auto e = extOf(b);
      if (!e) return noExtension();
      auto r = e->getCertPEMWithValidity(ctx, b, domain, minValidity);
      if (!r.ok()) {
        // Rate limiting by the CA is wrapped so that an HTTP handler can answer 429 with a
        // Retry-After. The wrapping happens at the hook, so the refresh loop, which calls the
        // method directly, logs the plain error.
        if (auto [limited, after] = acmeclient::RateLimited(r.err()); limited) {
          return Error(std::make_shared<certRateLimitedError>(after, r.err()));
        }
      }
      return r;
    });
    reg.Set(ipnlocal::HookGetACMETLSALPNCert,
            [](LocalBackend& b, const tls::ClientHelloInfo& h) -> std::pair<tls::KeyPairPtr, bool> {
              auto e = extOf(b);
              if (!e) return {nullptr, false};
              return e->getACMETLSALPNCert(h);
            });
    reg.Set(ipnlocal::HookGetACMETLSALPNProto,
            [](LocalBackend& b, const tls::ClientHelloInfo& h) -> std::pair<std::string, bool> {
              auto e = extOf(b);
              // Uses the same lookup as the certificate hook, so the ACME protocol is offered
              // exactly when a challenge certificate is there to serve.
              if (!e || !e->getACMETLSALPNCert(h).second) return {"", false};
              return {std::string(acmeclient::ALPNProto), true};
            });
    reg.Set(ipnlocal::HookUpdateCertRefreshLoop,
            [](LocalBackend& b, ipn::State st, std::shared_ptr<const ipn::ServeConfig> sc) {
              if (auto e = extOf(b)) e->updateCertRefreshLoop(b, st, std::move(sc));
            });
    reg.Set(ipnlocal::HookShutdownCertRefreshLoop, [](LocalBackend& b) {
      // Blocks until the extension's tracked tasks have ended, not just the loop.
      if (auto e = extOf(b)) (void)e->Shutdown();
    });
    reg.Set(ipnlocal::HookConfigureCertsForTest, [](LocalBackend& b,
                                                    ipnlocal::CertSourceForTest f) {
      auto e = extOf(b);
      if (!e) Fatal(std::string(kNoExtension));
      e->setCertSourceForTest(std::move(f));
    });
    reg.Set(ipnlocal::HookHandleC2NTLSCertStatus,
            [](LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
              auto e = extOf(b);
              if (!e) return http::ReplyError(w, std::string(kNoExtension), 500);
              e->handleC2NTLSCertStatus(b, w, r);
            });
  });
}

}  // namespace hollin::acme
