// Issuing one certificate through ACME: account, order, DNS-01 or TLS-ALPN-01, finalize, store.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/crypto/openssl_init.h"
#include "base/json/json.h"
#include "base/tls/pem.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/internal.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/store.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

namespace hollin::acme {

// Obtains a certificate for one domain over ACME and puts it in the store. issueCert serializes
// the work per domain, returns the stored pair while renewal is not due, and otherwise builds a
// client, makes sure the account exists and picks a challenge type. issueACMECert then runs one
// whole order: authorizations, challenges, a new key and CSR, the chain, and the write to the
// store. A failed TLS-ALPN-01 attempt can be followed by a second, complete DNS-01 order. The
// account key and registration are shared between domains and guarded by e.accountMu().
issueFunc issueCertFunc = issueCert;
// Empty by default, which makes fulfillDNS01 skip the pre-check; test it before calling, as an
// empty std::function throws.
txtLookupFunc lookupTXT;
setDNSFunc setDNS = [](LocalBackend& b, const Context& ctx, std::string_view name,
                       std::string_view value) { return b.SetDNS(ctx, name, value); };

const acmeMetrics& metrics() {
  // The initializers are positional, so their order must match the fields of acmeMetrics. The
  // function-local static registers the counters once, even when threads race on the first call.
  static const acmeMetrics m{
      clientmetric::NewCounter("cert_acme_dns01_start"),
      clientmetric::NewCounter("cert_acme_dns01_success"),
      clientmetric::NewCounter("cert_acme_dns01_failure"),
      clientmetric::NewCounter("cert_acme_tls_alpn01_start"),
      clientmetric::NewCounter("cert_acme_tls_alpn01_success"),
      clientmetric::NewCounter("cert_acme_tls_alpn01_failure"),
  };
  return m;
}

namespace {

// Best effort: without a callback nothing is marshalled, and a value that fails to marshal is
// dropped without disturbing the issuance.
void trace(const traceFunc& t, std::string_view typeName, const auto& v) {
  if (!t) return;
  if (auto js = json::Marshal(v); js.ok()) t(typeName, *js);
}

// The trace structs fix the JSON shape handed to the trace callback, separately from the
// acmeclient types. toTrace fills them by position, and the order differs from acmeclient::Order
// (AuthzURLs comes last here), so a reordered field of the same type would compile and mislabel
// values.
struct traceOrder {
  std::string URI, Status, FinalizeURL, CertURL;
  std::vector<std::string> AuthzURLs;
  HOLLIN_RECORD(traceOrder, "acme.Order", HOLLIN_FIELD(URI), HOLLIN_FIELD(Status),
                HOLLIN_FIELD(FinalizeURL), HOLLIN_FIELD(CertURL), HOLLIN_FIELD(AuthzURLs))
};
traceOrder toTrace(const acmeclient::Order& o) {
  return {o.URI, o.Status, o.FinalizeURL, o.CertURL, o.AuthzURLs};
}
struct traceChallenge {
  std::string Type, URI, Token, Status;
  HOLLIN_RECORD(traceChallenge, "acme.Challenge", HOLLIN_FIELD(Type), HOLLIN_FIELD(URI),
                HOLLIN_FIELD(Token), HOLLIN_FIELD(Status))
};
traceChallenge toTrace(const acmeclient::Challenge& c) { return {c.Type, c.URI, c.Token, c.Status}; }
struct traceAuthz {
  std::string URI, Status, Identifier;
  std::vector<traceChallenge> Challenges;
  HOLLIN_RECORD(traceAuthz, "acme.Authorization", HOLLIN_FIELD(URI), HOLLIN_FIELD(Status),
                HOLLIN_FIELD(Identifier), HOLLIN_FIELD(Challenges))
};
// Flattens the identifier to its value; the wildcard flag is not carried over.
traceAuthz toTrace(const acmeclient::Authorization& a) {
  traceAuthz t{a.URI, a.Status, a.Ident.Value, {}};
  for (const auto& c : a.Challenges) t.Challenges.push_back(toTrace(c));
  return t;
}
struct traceAccount {
  std::string URI, Status;
  HOLLIN_RECORD(traceAccount, "acme.Account", HOLLIN_FIELD(URI), HOLLIN_FIELD(Status))
};

// Takes ownership of k: d2i_PrivateKey returns a key the caller must free, and that reference is
// dropped here once the wrapper exists. Callers must not touch k afterwards.
Result<tls::PrivateKey> fromEVP(EVP_PKEY* k) {
  tls::PrivateKey p = tls::PrivateKey::FromEVP(k);
  EVP_PKEY_free(k);
  return p;
}

// The two read errors that mean "issue a new pair": nothing stored, or a stored pair that did not
// validate. Other errors, such as a failed read, make issueCert stop instead.
bool isUnusable(const Error& e) { return Is(e, ipn::ErrStateNotExist()) || Is(e, ErrCertExpired()); }

}  // namespace

// The names must match the identifiers issueACMECert orders, since a CA rejects a CSR that names a
// different set. "*.example.com" gives the DNS names "*.example.com" and "example.com"; a wildcard
// does not cover its parent domain, so that is listed as well.
Result<std::string> certRequest(const tls::PrivateKey& key, std::string_view domain) {
  tls::CertificateRequestTemplate t;
  t.Subject.CommonName = std::string(domain);
  t.DNSNames = {std::string(domain)};
  if (domain.starts_with("*.")) t.DNSNames.push_back(std::string(domain.substr(2)));
  return tls::CreateCertificateRequest(t, key);
}

// Tries the DER encodings in turn: RSA, then PKCS#8, then EC. A PKCS#8 key of another algorithm is
// an error at once rather than a reason to go on to EC.
Result<tls::PrivateKey> parsePrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()))) return fromEVP(k);
  if (auto k = tls::PrivateKey::ParsePKCS8(der); k.ok()) {
    if (k->Algorithm() == tls::KeyAlgorithm::kECDSA || k->Algorithm() == tls::KeyAlgorithm::kRSA) {
      return k;
    }
    return NewError("acme/autocert: unknown private key type in PKCS#8 wrapping");
  }
  // d2i_PrivateKey takes the address of p and may advance it, so the EC attempt starts again from
  // the first byte.
  p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size()))) return fromEVP(k);
  return NewError("acme/autocert: failed to parse private key");
}

Result<std::string> encodeECDSAKey(const tls::PrivateKey& k) {
  // With a null pointer, i2d_PrivateKey allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the PEM text has been built.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k.get(), &der);
  if (n <= 0) return tls::OpenSSLError("acme: encoding key");
  std::string out = tls::PemEncode("EC PRIVATE KEY",
                                   std::string_view(reinterpret_cast<const char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

namespace {

// Loads the account key, creating it on first use. The lock spans read, generate and write, so two
// domains issuing at once cannot each create a key and overwrite the other's. It is released on
// return, before ensureAccount takes the same mutex.
Result<tls::PrivateKey> acmeKey(extension& e, certStore& st) {
  MutexLock l(e.accountMu());
  auto pem = st.ACMEKey();
  if (!pem.ok()) {
    // Only a missing key leads to a new one. Generating after some other read error could replace
    // a key that still exists and lose the account bound to it.
    if (!Is(pem.err(), ipn::ErrStateNotExist())) return pem.err();
    auto k = tls::PrivateKey::GenerateECDSA();
    if (!k.ok()) return k.err();
    auto enc = encodeECDSAKey(*k);
    if (!enc.ok()) return enc.err();
    // Stored before it is returned, so no account gets registered under a key that could not be
    // saved.
    if (Error err = st.WriteACMEKey(*enc)) return err;
    return k;
  }
  auto d = tls::PemDecode(*pem);
  // Matches "PRIVATE" anywhere in the label, so "EC PRIVATE KEY", "RSA PRIVATE KEY" and "PRIVATE
  // KEY" all pass; parsePrivateKey then works out the encoding from the bytes.
  if (!d || d->block.Type.find("PRIVATE") == std::string::npos) {
    return NewError("acme/autocert: invalid account key found in cache");
  }
  return parsePrivateKey(d->block.Bytes);
}

Result<acmeclient::Account> ensureAccount(extension& e, const Context& ctx,
                                          acmeclient::Client& c, const Logf& logf,
                                          const traceFunc& tr) {
  // Held across the network calls, so issuances for different domains look up and register the
  // account one after the other.
  MutexLock l(e.accountMu());
  auto a = c.GetReg(ctx);
  if (a.ok()) {
    logf("already had ACME account.");
    return a;
  }
  // Registration follows only a definite "no such account"; a network or server error is passed
  // on.
  if (!Is(a.err(), acmeclient::ErrNoAccount())) return Errorf("acme.GetReg: %w", a.err());
  a = c.Register(ctx, true);
  // The account can appear between the lookup and the registration, for instance through another
  // process with the same key. It is then fetched like any existing one.
  if (!a.ok() && Is(a.err(), acmeclient::ErrAccountExists())) a = c.GetReg(ctx);
  if (!a.ok()) return Errorf("acme.Register: %w", a.err());
  logf("registered ACME account.");
  trace(tr, "acme.Account", traceAccount{a->URI, a->Status});
  return a;
}

// Publishes the TXT record for one authorization and then tells the CA to check it. The record
// must be in place before Accept, because Accept invites the CA's lookup.
Error fulfillDNS01(const Context& ctx, LocalBackend& b, acmeclient::Client& c,
                   const acmeclient::Authorization& az, const Logf& logf, const traceFunc& tr) {
  const acmeclient::Challenge* ch = nullptr;
  for (const auto& x : az.Challenges) {
    if (x.Type == "dns-01") {
      ch = &x;
      break;
    }
  }
  if (!ch) return NewError("dns-01 challenge not offered");
  auto value = c.DNS01ChallengeRecord(ch->Token);
  if (!value.ok()) return value.err();
  std::string_view id = az.Ident.Value;
  // A wildcard is proven at its parent name: "*.example.com" and "example.com" both use
  // "_acme-challenge.example.com", with a different value per token.
  if (id.starts_with("*.")) id.remove_prefix(2);
  std::string name = "_acme-challenge." + std::string(id);
  std::vector<std::string> txt;
  // The pre-check gets at most 500 ms and its errors are ignored: a failed lookup leaves txt
  // empty, and the record is simply published.
  if (lookupTXT) {
    auto [lctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(500), &b.Clock());
    if (auto r = lookupTXT(lctx, name); r.ok()) txt = *r;
    cancel(Error());
  }
  // Searches all values at the name, since a wildcard order or an earlier attempt may have left
  // others beside this one.
  if (std::find(txt.begin(), txt.end(), *value) != txt.end()) {
    logf("TXT record already existed for %s", name);
  } else {
    logf("starting SetDNS call for %s...", name);
    if (Error err = setDNS(b, ctx, name, *value)) {
      return Errorf("SetDNS %q => %q: %w", name, *value, err);
    }
    logf("did SetDNS for %s", name);
  }
  auto acc = c.Accept(ctx, *ch);
  if (!acc.ok()) return Errorf("Accept: %v", acc.err());
  trace(tr, "acme.Challenge", toTrace(*acc));
  return {};
}

}  // namespace

Result<std::unique_ptr<acmeclient::Client>> acmeClient(extension& e, certStore& st) {
  auto key = acmeKey(e, st);
  if (!key.ok()) return Errorf("acmeKey: %w", key.err());
  auto c = std::make_unique<acmeclient::Client>(*key, DirectoryURL());
  c->UserAgent = "corvaned/" + version::Long();
  c->Roots = e.acmeRootsForTest;
  return c;
}

Result<TLSCertKeyPair> issueACMECert(const Context& ctx, extension& e, LocalBackend& b,
                                     acmeclient::Client& c, certStore& st, const Logf& logf,
                                     const traceFunc& tr, std::string_view domain,
                                     const acmeclient::OrderOptions& opts,
                                     std::string_view challengeType) {
  const auto& m = metrics();
  clientmetric::Metric *success, *failure;
  // Picks the counters before any work starts. An unknown type returns here, so past this point
  // both pointers are set and a started attempt ends in exactly one success or failure count.
  if (challengeType == "dns-01") {
    m.dns01Start->Add(1);
    success = m.dns01Success, failure = m.dns01Failure;
  } else if (challengeType == "tls-alpn-01") {
    m.tlsALPN01Start->Add(1);
    success = m.tlsALPN01Success, failure = m.tlsALPN01Failure;
  } else {
    return Errorf("unknown ACME challenge type %q", challengeType);
  }
  // Undo steps for the challenge certificates handed to the extension. They run after the lambda
  // below has returned, so its many early returns need no cleanup of their own.
  std::vector<std::function<void()>> withdraw;
  auto run = [&]() -> Result<TLSCertKeyPair> {
    std::vector<acmeclient::Identifier> ids;
    // A wildcard order asks for two identifiers, "*.example.com" and "example.com", the same pair
    // certRequest puts in the CSR.
    if (domain.starts_with("*.")) {
      ids = {{"dns", std::string(domain)}, {"dns", std::string(domain.substr(2))}};
    } else {
      ids = {{"dns", std::string(domain)}};
    }
    auto order = c.AuthorizeOrder(ctx, ids, opts);
    if (!order.ok()) return order.err();
    trace(tr, "acme.Order", toTrace(*order));
    for (const auto& u : order->AuthzURLs) {
      auto az = c.GetAuthorization(ctx, u);
      if (!az.ok()) return az.err();
      trace(tr, "acme.Authorization", toTrace(*az));
      // A CA may hand back an authorization it already holds as valid; it takes no challenge.
      if (az->Status == "valid") continue;
      if (challengeType == "dns-01") {
        if (Error err = fulfillDNS01(ctx, b, c, *az, logf, tr)) return err;
        continue;
      }
      const acmeclient::Challenge* ch = nullptr;
      for (const auto& x : az->Challenges) {
        if (x.Type == "tls-alpn-01") {
          ch = &x;
          break;
        }
      }
      if (!ch) return NewError("tls-alpn-01 challenge not offered");
      auto cert = c.TLSALPN01ChallengeCert(ch->Token, az->Ident.Value);
      if (!cert.ok()) return Errorf("TLSALPN01ChallengeCert: %w", cert.err());
      // Must come before Accept: the CA may connect as soon as the challenge is accepted and has
      // to be shown this certificate.
      withdraw.push_back(e.storeACMETLSALPNCert(
          az->Ident.Value, std::make_shared<const tls::KeyPair>(std::move(*cert))));
      auto acc = c.Accept(ctx, *ch);
      if (!acc.ok()) return Errorf("Accept: %v", acc.err());
      trace(tr, "acme.Challenge", toTrace(*acc));
    }
    auto ready = c.WaitOrder(ctx, order->URI);
    if (!ready.ok()) {
      // A cancelled or timed-out context is returned as such and not logged as a failed order.
      if (ctx.Err()) return ctx.Err();
      if (auto* oe = As<acmeclient::OrderError>(ready.err())) {
        logf("acme: WaitOrder: OrderError status %q", oe->Status());
      } else {
        logf("acme: WaitOrder error: %v", ready.err());
      }
      return ready.err();
    }
    trace(tr, "acme.Order", toTrace(*ready));
    // Each order gets its own certificate key, separate from the account key; it is generated once
    // the order is ready, so failed challenges cost no key.
    auto key = tls::PrivateKey::GenerateECDSA();
    if (!key.ok()) return key.err();
    auto keyPEM = encodeECDSAKey(*key);
    if (!keyPEM.ok()) return keyPEM.err();
    auto csr = certRequest(*key, domain);
    if (!csr.ok()) return csr.err();
    logf("requesting cert...");
    // The CSR is raw DER, so it is base64-encoded to fit in a JSON string.
    if (tr) tr("[]uint8", *json::Marshal(Base64Encode(*csr)));
    auto chain = c.CreateOrderCert(ctx, ready->FinalizeURL, *csr, true);
    if (!chain.ok()) return Errorf("CreateOrder: %v", chain.err());
    logf("got cert");
    std::string certPEM;
    // Concatenates the chain in the order received, leaf first, which is the order validCertPEM
    // relies on when the pair is read back.
    for (const auto& der : *chain) certPEM += tls::PemEncode("CERTIFICATE", der);
    // The extension is told of the renewal only after the write succeeded. The last field of the
    // result is false here and true for a pair read from the store.
    if (Error err = st.WriteTLSCertAndKey(domain, certPEM, *keyPEM)) return err;
    e.domainRenewed(domain);
    return TLSCertKeyPair{certPEM, *keyPEM, false};
  };
  auto r = run();
  // Runs on success and failure alike, once the order no longer needs the challenge certificates.
  for (auto& w : withdraw) w();
  (r.ok() ? success : failure)->Add(1);
  return r;
}

namespace {

// Chooses the first challenge type to try. TLS-ALPN-01 needs a non-wildcard name served by Ingrail
// on port 443, and also either a BYO domain or a usable cached certificate. So a first certificate
// for a non-BYO name goes through DNS-01, and its renewal tries TLS-ALPN-01 first.
bool shouldUseTLSALPN01(LocalBackend& b, std::string_view domain, bool haveCached,
                        const Logf& logf) {
  if (domain.starts_with("*.")) {
    logf("acme: using dns-01: tls-alpn-01 does not support wildcard certificates");
    return false;
  }
  if (b.certHasIngrailForHostPort(std::string(domain) + ":443")) {
    if (isBYOIngrailDomain(b, domain)) {
      logf("acme: using tls-alpn-01 (BYO Ingrail domain)");
      return true;
    }
    if (haveCached) {
      logf("acme: using tls-alpn-01");
      return true;
    }
    logf("acme: using dns-01: no cached certificate for Ingrail renewal");
    return false;
  }
  logf("acme: using dns-01: Ingrail is not enabled for %s:443", domain);
  return false;
}

}  // namespace

// True for a name that Ingrail serves on port 443 but that the netmap does not list in
// CertDomains. With no netmap there is no list to consult, and the port 443 check alone decides.
bool isBYOIngrailDomain(LocalBackend& b, std::string_view domain) {
  if (domain.empty() || domain.starts_with("*.")) return false;
  if (auto nm = b.NetMapNoPeers()) {
    const auto& cd = nm->DNS.CertDomains;
    if (std::find(cd.begin(), cd.end(), domain) != cd.end()) return false;
  }
  return b.certHasIngrailForHostPort(std::string(domain) + ":443");
}

Result<TLSCertKeyPair> issueCert(const Context& ctx, extension& e, LocalBackend& b, certStore& st,
                                 const Logf& logf, const traceFunc& tr, std::string_view domain,
                                 Time now, Duration minValidity) {
  // Taken before the store is read, so a caller that waited here sees the pair the previous holder
  // just stored and can return it without a second order.
  MutexLock dl(*e.lockDomain(domain));
  auto cached = getCertPEMCached(st, domain, now);
  if (!cached.ok() && !isUnusable(cached.err())) return cached.err();
  if (cached.ok()) {
    auto due = e.shouldStartDomainRenewal(b, st, domain, now, *cached, minValidity);
    // A failed renewal check is logged and treated as due, so the code goes on to renew.
    if (!due.ok()) {
      logf("error checking for certificate renewal: %v", due.err());
    } else if (!*due) {
      return cached;
    }
  } else {
    // Pending is set only when there is no usable pair; a renewal with a valid certificate in hand
    // does not mark the domain.
    e.setCertPending(b, domain, true);
  }
  // Clears the pending mark on every return below. It is declared after the domain lock and so
  // destroyed before it: the mark is gone by the time the next waiter gets in.
  struct unpend {
    extension& e;
    LocalBackend& b;
    std::string_view d;
    bool on;
    ~unpend() {
      if (on) e.setCertPending(b, d, false);
    }
  } up{e, b, domain, !cached.ok()};

  auto c = acmeClient(e, st);
  if (!c.ok()) return c.err();
  if (!(*c)->DirectoryURL().empty() && (*c)->DirectoryURL() != DefaultDirectoryURL()) {
    logf("acme: using Directory URL %q", (*c)->DirectoryURL());
  }
  // The client requires a directory URL, and this check comes before its first request.
  if ((*c)->DirectoryURL().empty()) return NewError("acme: no ACME directory configured");
  auto acct = ensureAccount(e, ctx, **c, logf, tr);
  if (!acct.ok()) return acct.err();
  if (acct->Status != "valid") return Errorf("unexpected ACME account status %q", acct->Status);

  acmeclient::OrderOptions opts;
  // Names the certificate being replaced, as a hint to the CA. Any failure here leaves Replaces
  // empty and the order goes ahead without it; a forced renewal skips the hint altogether.
  if (cached.ok() && !envknob::Bool("CV_DEBUG_ACME_FORCE_RENEWAL")) {
    if (auto d = tls::PemDecode(cached->CertPEM); d && d->block.Type == "CERTIFICATE") {
      if (auto leaf = tls::Cert::ParseDER(d->block.Bytes); leaf.ok()) {
        bool use = true;
        // An optional interface of the store. One that does not implement it, or whose check
        // fails, keeps the default of sending the hint.
        if (auto* ara = dynamic_cast<ARIReplacesAllower*>(&st)) {
          auto r = ara->ShouldUseARIReplacesForRenewal(domain);
          if (!r.ok()) {
            logf("acme: failed to check ARI 'replaces' eligibility for %q, defaulting to use it: %v",
                 domain, r.err());
          } else {
            use = *r;
          }
        }
        if (use) {
          if (auto id = acmeclient::CertID(**leaf); id.ok()) opts.Replaces = *id;
        } else {
          logf("account key mismatch for previous cert; skipping ARI 'replaces' hint");
        }
      }
    }
  }
  if (shouldUseTLSALPN01(b, domain, cached.ok(), logf)) {
    auto r = issueACMECert(ctx, e, b, **c, st, logf, tr, domain, opts, "tls-alpn-01");
    if (r.ok()) return r;
    if (ctx.Err()) return ctx.Err();
    // For a BYO domain the TLS-ALPN-01 error is final; other names get a fresh order with DNS-01.
    if (isBYOIngrailDomain(b, domain)) return r.err();
    logf("acme: tls-alpn-01 failed; falling back to dns-01: %v", r.err());
  }
  return issueACMECert(ctx, e, b, **c, st, logf, tr, domain, opts, "dns-01");
}

}  // namespace hollin::acme
