/*
 * Talks ACME to a certificate authority on behalf of one account key, from the directory lookup to
 * the downloaded chain. GetReg or Register comes first, because it records the account URL that
 * later signed requests name. An issuance then runs through AuthorizeOrder, GetAuthorization,
 * Accept, WaitOrder and CreateOrderCert. Signed requests go through post, which takes a nonce,
 * signs and hands over to roundTrip, and roundTrip saves the nonces found in answers for later
 * posts. mu_ guards the cached directory, the nonce pool and the account URL, and is not held
 * while a request is under way.
 */
#include "feature/acme/acmeclient/acmeclient.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/crypto/openssl_init.h"
#include "base/crypto/sha256.h"
#include "base/http/content.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "base/tls/pem.h"

namespace hollin::acmeclient {
namespace {

// ACME wants the URL alphabet without padding, so a 32-byte digest becomes 43 characters with no
// trailing "=".
std::string b64(std::string_view s) { return Base64Encode(s, Base64::RawURL); }

// Returns the 32 raw digest bytes, not hex; callers encode them or embed them in DER.
std::string sha256(std::string_view s) {
  auto d = crypto::Sha256Sum(AsBytes(s));
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// ---- wire records ----

struct wireProblem {
  std::string type;
  std::string detail;
  int status = 0;
  HOLLIN_RECORD(wireProblem, "acme.problem", HOLLIN_FIELD(type), HOLLIN_FIELD(detail),
                HOLLIN_FIELD(status))
};

// renewalInfo may be empty, which means the CA offers no ARI; discover insists on the other three.
struct wireDirectory {
  std::string newNonce, newAccount, newOrder, renewalInfo;
  HOLLIN_RECORD(wireDirectory, "acme.directory", HOLLIN_FIELD(newNonce), HOLLIN_FIELD(newAccount),
                HOLLIN_FIELD(newOrder), HOLLIN_FIELD(renewalInfo))
};

struct wireAccount {
  std::string status;
  std::vector<std::string> contact;
  std::string orders;
  HOLLIN_RECORD(wireAccount, "acme.account", HOLLIN_FIELD(status), HOLLIN_FIELD(contact),
                HOLLIN_FIELD(orders))
};

// A false flag is left out of the JSON, so GetReg sends only onlyReturnExisting and Register only
// termsOfServiceAgreed.
struct wireNewAccount {
  bool termsOfServiceAgreed = false;
  bool onlyReturnExisting = false;
  HOLLIN_RECORD(wireNewAccount, "acme.newAccount",
                HOLLIN_FIELD(termsOfServiceAgreed, json::OmitEmpty),
                HOLLIN_FIELD(onlyReturnExisting, json::OmitEmpty))
};

struct wireIdentifier {
  std::string type, value;
  HOLLIN_RECORD(wireIdentifier, "acme.identifier", HOLLIN_FIELD(type), HOLLIN_FIELD(value))
};

struct wireNewOrder {
  std::vector<wireIdentifier> identifiers;
  std::string replaces;
  HOLLIN_RECORD(wireNewOrder, "acme.newOrder", HOLLIN_FIELD(identifiers),
                HOLLIN_FIELD(replaces, json::OmitEmpty))
};

// Parsed from three kinds of answer: a new order, a polled order and the reply to finalize.
// certificate is needed only once the status is "valid".
struct wireOrder {
  std::string status;
  std::vector<wireIdentifier> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize, certificate;
  HOLLIN_RECORD(wireOrder, "acme.order", HOLLIN_FIELD(status), HOLLIN_FIELD(identifiers),
                HOLLIN_FIELD(authorizations), HOLLIN_FIELD(finalize), HOLLIN_FIELD(certificate))
};

struct wireChallenge {
  std::string type, url, token, status;
  HOLLIN_RECORD(wireChallenge, "acme.challenge", HOLLIN_FIELD(type), HOLLIN_FIELD(url),
                HOLLIN_FIELD(token), HOLLIN_FIELD(status))
};

struct wireAuthz {
  std::string status;
  wireIdentifier identifier;
  bool wildcard = false;
  std::vector<wireChallenge> challenges;
  HOLLIN_RECORD(wireAuthz, "acme.authorization", HOLLIN_FIELD(status), HOLLIN_FIELD(identifier),
                HOLLIN_FIELD(wildcard), HOLLIN_FIELD(challenges))
};

struct wireFinalize {
  std::string csr;
  HOLLIN_RECORD(wireFinalize, "acme.finalize", HOLLIN_FIELD(csr))
};

// Both ends are RFC 3339 text; GetRenewalInfo parses them and fails if either is malformed.
struct wireWindow {
  std::string start, end;
  HOLLIN_RECORD(wireWindow, "acme.window", HOLLIN_FIELD(start), HOLLIN_FIELD(end))
};
struct wireRenewalInfo {
  wireWindow suggestedWindow;
  std::string explanationURL;
  HOLLIN_RECORD(wireRenewalInfo, "acme.renewalInfo", HOLLIN_FIELD(suggestedWindow),
                HOLLIN_FIELD(explanationURL))
};

// The flattened JWS body that post sends. The member is protected_ because "protected" is a C++
// keyword, so the JSON key is set by hand.
struct jwsMessage {
  std::string protected_;
  std::string payload;
  std::string signature;
  HOLLIN_RECORD(jwsMessage, "acme.jws", HOLLIN_FIELD(protected_, json::Key("protected")),
                HOLLIN_FIELD(payload), HOLLIN_FIELD(signature))
};

// The URL is passed in because the order's JSON does not carry its own: it comes from the Location
// header for a new order and from the requested URL for a polled one.
Order toOrder(const wireOrder& w, std::string uri) {
  Order o;
  o.URI = std::move(uri);
  o.Status = w.status;
  for (const auto& i : w.identifiers) o.Identifiers.push_back({i.type, i.value});
  o.AuthzURLs = w.authorizations;
  o.FinalizeURL = w.finalize;
  o.CertURL = w.certificate;
  return o;
}

Challenge toChallenge(const wireChallenge& w) { return {w.type, w.url, w.token, w.status}; }

// Retry-After as seconds or an HTTP date; 0 when absent or unreadable.
Duration retryAfter(const http::Header& h, Time now) {
  std::string v = h.Get("Retry-After");
  if (v.empty()) return Duration(0);
  // "120" gives two minutes. "-5" parses but is refused here, is no date either, and so ends as 0,
  // as does a date that has already passed.
  if (auto n = ParseInt(v, 10, 64); n.ok() && *n >= 0) return std::chrono::seconds(*n);
  if (auto t = http::ParseHTTPDate(v); t.ok() && t->After(now)) return t->Sub(now);
  return Duration(0);
}

// Turns a failed answer into a Problem. A body that is not a problem document, such as a proxy's
// HTML page, gives an empty type and the first 200 bytes as detail, so problemIs matches no suffix
// for it and callers treat it as a plain failure.
Error problemFrom(int status, const http::Header& h, std::string_view body, Time now) {
  wireProblem p;
  if (Error e = json::Unmarshal(body, p); e || p.type.empty()) {
    return Error(std::make_shared<Problem>(status, "", std::string(body.substr(0, 200)), retryAfter(h, now)));
  }
  return Error(std::make_shared<Problem>(status, p.type, p.detail, retryAfter(h, now)));
}

// Compares the last part of the type without regard to case, so suffix must be given in lower
// case: "urn:ietf:params:acme:error:badNonce" matches "badnonce". The added colon keeps a longer
// name that merely ends the same way from matching.
bool problemIs(const Error& err, std::string_view suffix) {
  auto* p = As<Problem>(err);
  if (!p) return false;
  std::string t = ToLowerASCII(p->Type());
  return t.ends_with(":" + std::string(suffix));
}

// ECDSA's DER signature as the fixed-width r||s that JWS wants.
Result<std::string> rawECDSASig(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  if (!sig) return tls::OpenSSLError("acme: ECDSA signature");
  // Two 32-byte halves, the size for P-256. DER drops leading zeros, so a 31-byte r has to be
  // padded on the left or s would start at the wrong offset.
  std::string out(64, '\0');
  const BIGNUM *r, *s;
  // r and s still belong to sig, so they are copied out before sig is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return NewError("acme: ECDSA signature too wide");
  return out;
}

// Signs with SHA-256, matching the "RS256" and "ES256" that post announces. An RSA signature is
// returned as OpenSSL makes it; an ECDSA one is converted from DER first.
Result<std::string> sign(const tls::PrivateKey& key, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  // The first EVP_DigestSign call has no output buffer and only reports the largest possible size;
  // the second one signs.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // A DER signature can be shorter than the size reported first, so the string is cut to the
    // length really written.
    sig.resize(n);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return tls::OpenSSLError("acme: signing");
  if (key.Algorithm() == tls::KeyAlgorithm::kECDSA) return rawECDSASig(sig);
  return sig;
}

// Reads one public key number as big-endian bytes. A positive width pads on the left to exactly
// that many bytes and fails if the number needs more; width 0 takes the shortest form, so an RSA
// exponent of 65537 becomes the bytes 01 00 01, "AQAB" once encoded.
Result<std::string> bnParam(const tls::PrivateKey& key, const char* name, int width) {
  BIGNUM* bn = nullptr;
  // OpenSSL allocates bn here, and this function must free it.
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return tls::OpenSSLError("acme: key");
  int n = width > 0 ? width : BN_num_bytes(bn);
  std::string out(size_t(n), '\0');
  int got = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  BN_free(bn);
  if (got != n) return NewError("acme: key parameter too wide");
  return out;
}

}  // namespace

std::string Problem::Message() const {
  return Sprintf("acme: error code %d %q: %s", status_, type_, detail_);
}

// A true result with a zero duration means that the CA limited the request but gave no usable
// Retry-After.
std::pair<bool, Duration> RateLimited(const Error& err) {
  if (!problemIs(err, "ratelimited")) return {false, Duration(0)};
  return {true, As<Problem>(err)->RetryAfter()};
}

const Error& ErrNoAccount() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const Error& e = *new Error(NewError("acme: account does not exist"));
  return e;
}
const Error& ErrAccountExists() {
  static const Error& e = *new Error(NewError("acme: account already exists"));
  return e;
}

std::string OrderError::Message() const {
  return Sprintf("acme: order %s status: %s", uri_, status_);
}

// Builds the ARI identifier of a certificate: its authority key ID and its serial, each encoded
// and joined by a dot. A certificate without the key ID extension cannot be named this way and
// gives an error.
Result<std::string> CertID(const tls::Cert& leaf) {
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf.get());
  if (!aki || ASN1_STRING_length(aki) == 0) return NewError("acme: certificate has no authority key ID");
  std::string keyID(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                    size_t(ASN1_STRING_length(aki)));
  // The serial's DER contents: a leading zero keeps a high first bit positive.
  std::string serial = leaf.SerialBytes();
  // A serial of 87 65 becomes 00 87 65 and encodes as "AIdl", while one starting with 12 is left
  // alone. Without the zero the CA would be asked about a different identifier.
  if (serial.empty() || (uint8_t(serial[0]) & 0x80)) serial.insert(serial.begin(), '\0');
  return b64(keyID) + "." + b64(serial);
}

Client::Client(tls::PrivateKey key, std::string directoryURL)
    : key_(std::move(key)), dirURL_(std::move(directoryURL)) {}

// The public account key as JSON. post embeds it in requests and Thumbprint hashes it, so the text
// must stay byte for byte the same: a space or a changed member order would alter the thumbprint
// and with it each challenge answer.
Result<std::string> Client::jwk() {
  if (key_.Algorithm() == tls::KeyAlgorithm::kECDSA) {
    // The fixed width keeps leading zeros of a coordinate, and makes a key from a larger curve
    // fail here instead of being labelled P-256.
    auto x = bnParam(key_, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    if (!x.ok()) return x.err();
    auto y = bnParam(key_, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!y.ok()) return y.err();
    // Members in lexical order: the form the thumbprint hashes.
    return Sprintf(R"({"crv":"P-256","kty":"EC","x":"%s","y":"%s"})", b64(*x), b64(*y));
  }
  if (key_.Algorithm() == tls::KeyAlgorithm::kRSA) {
    auto n = bnParam(key_, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n.ok()) return n.err();
    auto e = bnParam(key_, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e.ok()) return e.err();
    return Sprintf(R"({"e":"%s","kty":"RSA","n":"%s"})", b64(*e), b64(*n));
  }
  return NewError("acme: unsupported account key type");
}

Result<std::string> Client::Thumbprint() {
  auto j = jwk();
  if (!j.ok()) return j.err();
  return b64(sha256(*j));
}

// Ties the CA's token to this account as "token.thumbprint"; both challenge types below hash this
// string.
Result<std::string> Client::KeyAuthorization(std::string_view token) {
  auto t = Thumbprint();
  if (!t.ok()) return t.err();
  return std::string(token) + "." + *t;
}

// The text for the DNS TXT record: the digest of the key authorization, 43 characters long.
// Publishing it is left to the caller.
Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) {
  auto ka = KeyAuthorization(token);
  if (!ka.ok()) return ka.err();
  return b64(sha256(*ka));
}

// Makes the self-signed certificate that answers a TLS-ALPN-01 handshake. Its key is freshly
// generated and unrelated to the account key; the proof lies in the extension, and the domain must
// be the one being validated.
Result<tls::KeyPair> Client::TLSALPN01ChallengeCert(std::string_view token,
                                                    std::string_view domain) {
  auto ka = KeyAuthorization(token);
  if (!ka.ok()) return ka.err();
  auto key = tls::PrivateKey::GenerateECDSA();
  if (!key.ok()) return key.err();
  tls::CertTemplate t;
  t.Subject.CommonName = "ACME challenge";
  Time now = Clock->Now();
  // Starting an hour back keeps the certificate acceptable to a peer whose clock runs somewhat
  // behind.
  t.NotBefore = now.Add(-std::chrono::hours(1));
  t.NotAfter = now.Add(std::chrono::hours(24));
  t.DNSNames = {std::string(domain)};
  t.KeyUsage = tls::KeyUsageDigitalSignature;
  // id-pe-acmeIdentifier: an OCTET STRING of the key authorization's SHA-256.
  std::string value = "\x04\x20" + sha256(*ka);
  // The value is 34 bytes of DER: tag 04, length 20 hex (32), then the raw digest.
  t.ExtraExtensions.push_back({"1.3.6.1.5.5.7.1.31", true, value});
  auto der = tls::CreateCertificate(t, nullptr, key->Public(), *key);
  if (!der.ok()) return der.err();
  auto cert = tls::Cert::ParseDER(*der);
  if (!cert.ok()) return cert.err();
  tls::KeyPair kp;
  kp.Certificate = {*cert};
  kp.Key = *key;
  return kp;
}

// Sends one request and reads the whole answer. Only transport and read failures are errors here;
// HTTP status codes are left to get, post and nonce's own checks.
Result<Client::response> Client::roundTrip(const Context& ctx, std::string_view method,
                                           std::string_view url, std::string body,
                                           std::string_view contentType) {
  // The transport is chosen at the first request, so Transport and Roots must be set before it;
  // later changes have no effect. Roots counts only when no Transport is given.
  transportOnce_.Do([this] {
    rt_ = Transport;
    if (!rt_) {
      auto tr = std::make_shared<http::Transport>();
      if (Roots) {
        auto cfg = std::make_shared<tls::Config>();
        cfg->RootCAs = Roots;
        tr->TLSClientConfig = cfg;
      }
      rt_ = tr;
    }
  });
  auto req = http::NewRequest(ctx, method, url,
                              body.empty() ? nullptr : http::StringBody(body),
                              body.empty() ? -1 : int64_t(body.size()));
  if (!req.ok()) return req.err();
  if (!contentType.empty()) (*req)->Header.Set("Content-Type", std::string(contentType));
  if (!UserAgent.empty()) (*req)->Header.Set("User-Agent", UserAgent);
  auto res = rt_->RoundTrip(**req);
  if (!res.ok()) return res.err();
  response out;
  out.status = (*res)->StatusCode;
  out.header = (*res)->Header;
  auto all = io::ReadAll(*(*res)->Body);
  (void)(*res)->Body->Close();
  if (!all.ok()) return all.err();
  out.body = std::move(*all);
  // Error answers are pooled too, which post's retry relies on: nonce takes from the back, so the
  // retry normally uses the nonce that came with the refusal. The limit of 100 keeps the pool from
  // growing without end.
  if (auto n = out.header.Get("Replay-Nonce"); !n.empty()) {
    MutexLock l(mu_);
    if (nonces_.size() < 100) nonces_.push_back(std::move(n));
  }
  return out;
}

Result<Client::response> Client::get(const Context& ctx, std::string_view url) {
  auto r = roundTrip(ctx, "GET", url, "", "");
  if (!r.ok()) return r.err();
  if (r->status >= 400) return problemFrom(r->status, r->header, r->body, Clock->Now());
  return r;
}

// Fetches the directory once and then serves it from dir_. The lock is released during the fetch,
// so two first callers may both fetch, and the later one's copy stays. Failures are not cached, so
// the next call tries again.
Result<Client::directory> Client::discover(const Context& ctx) {
  {
    MutexLock l(mu_);
    if (dir_) return *dir_;
  }
  if (dirURL_.empty()) return NewError("acme: no ACME directory configured");
  auto r = get(ctx, dirURL_);
  if (!r.ok()) return r.err();
  wireDirectory w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: directory: %w", e);
  if (w.newNonce.empty() || w.newAccount.empty() || w.newOrder.empty()) {
    return NewError("acme: directory lacks newNonce, newAccount or newOrder");
  }
  directory d{w.newNonce, w.newAccount, w.newOrder, w.renewalInfo};
  MutexLock l(mu_);
  dir_ = d;
  return d;
}

// Hands out a nonce for a single use, from the pool if there is one, else by asking the CA.
Result<std::string> Client::nonce(const Context& ctx) {
  {
    MutexLock l(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto d = discover(ctx);
  if (!d.ok()) return d.err();
  auto r = roundTrip(ctx, "HEAD", d->newNonce, "", "");
  if (!r.ok()) return r.err();
  std::string n = r->header.Get("Replay-Nonce");
  if (n.empty()) return NewError("acme: no nonce in the newNonce response");
  // Locked only now because roundTrip takes mu_ itself.
  MutexLock l(mu_);
  // roundTrip pooled it; take it back out.
  if (auto it = std::find(nonces_.begin(), nonces_.end(), n); it != nonces_.end()) nonces_.erase(it);
  return n;
}

// Sends a signed request. No payload gives an empty string, ACME's way to read a resource
// (POST-as-GET), which differs from the payload "{}". useJWK forces the full public key into the
// header, as the account calls need; otherwise the account URL is used once it is known.
Result<Client::response> Client::post(const Context& ctx, std::string_view url,
                                      const std::optional<std::string>& payload, bool useJWK) {
  // A nonce is part of the signed header, so each retry must fetch a new one and sign again. Only
  // badNonce is retried, at most five times, which makes six sends in all.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx);
    if (!n.ok()) return n.err();
    std::string kid;
    {
      MutexLock l(mu_);
      kid = kid_;
    }
    std::string alg = key_.Algorithm() == tls::KeyAlgorithm::kRSA ? "RS256" : "ES256";
    std::string prot;
    if (useJWK || kid.empty()) {
      auto j = jwk();
      if (!j.ok()) return j.err();
      // The nonce and URL go through the JSON encoder so that quotes or backslashes in them cannot
      // break the header; jwk is already JSON and goes in as it is.
      prot = Sprintf(R"({"alg":"%s","jwk":%s,"nonce":%s,"url":%s})", alg, *j,
                     *json::Marshal(*n), *json::Marshal(std::string(url)));
    } else {
      prot = Sprintf(R"({"alg":"%s","kid":%s,"nonce":%s,"url":%s})", alg, *json::Marshal(kid),
                     *json::Marshal(*n), *json::Marshal(std::string(url)));
    }
    jwsMessage m;
    m.protected_ = b64(prot);
    m.payload = payload ? b64(*payload) : "";
    // The signature covers the encoded texts joined by a dot, not the JSON beneath them.
    auto sig = sign(key_, m.protected_ + "." + m.payload);
    if (!sig.ok()) return sig.err();
    m.signature = b64(*sig);
    auto body = json::Marshal(m);
    if (!body.ok()) return body.err();
    auto r = roundTrip(ctx, "POST", url, *body, "application/jose+json");
    if (!r.ok()) return r.err();
    if (r->status < 400) return r;
    Error p = problemFrom(r->status, r->header, r->body, Clock->Now());
    if (problemIs(p, "badnonce") && attempt < 5) continue;
    return p;
  }
}

// Looks up the account for this key without creating one, and records its URL for later requests.
// ErrNoAccount tells the caller that Register is needed.
Result<Account> Client::GetReg(const Context& ctx) {
  auto d = discover(ctx);
  if (!d.ok()) return d.err();
  wireNewAccount req;
  req.onlyReturnExisting = true;
  auto r = post(ctx, d->newAccount, *json::Marshal(req), true);
  if (!r.ok()) {
    if (problemIs(r.err(), "accountdoesnotexist")) return ErrNoAccount();
    return r.err();
  }
  wireAccount w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: account: %w", e);
  Account a{r->header.Get("Location"), w.status, w.contact, w.orders};
  MutexLock l(mu_);
  kid_ = a.URI;
  return a;
}

// Creates the account and records its URL. If the key already has one, the result is
// ErrAccountExists and kid_ is left unchanged; GetReg is the call that records an existing
// account.
Result<Account> Client::Register(const Context& ctx, bool acceptTOS) {
  auto d = discover(ctx);
  if (!d.ok()) return d.err();
  wireNewAccount req;
  req.termsOfServiceAgreed = acceptTOS;
  auto r = post(ctx, d->newAccount, *json::Marshal(req), true);
  if (!r.ok()) return r.err();
  // 200 instead of 201: the key had an account already.
  if (r->status == 200) return ErrAccountExists();
  wireAccount w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: account: %w", e);
  Account a{r->header.Get("Location"), w.status, w.contact, w.orders};
  MutexLock l(mu_);
  kid_ = a.URI;
  return a;
}

// The returned order's URI comes from the Location header; it is the URL to hand to WaitOrder. An
// empty Replaces is left out of the request.
Result<Order> Client::AuthorizeOrder(const Context& ctx, const std::vector<Identifier>& ids,
                                     const OrderOptions& opts) {
  auto d = discover(ctx);
  if (!d.ok()) return d.err();
  wireNewOrder req;
  for (const auto& i : ids) req.identifiers.push_back({i.Type, i.Value});
  req.replaces = opts.Replaces;
  auto r = post(ctx, d->newOrder, *json::Marshal(req));
  if (!r.ok()) return r.err();
  wireOrder w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: order: %w", e);
  return toOrder(w, r->header.Get("Location"));
}

Result<Authorization> Client::GetAuthorization(const Context& ctx, std::string_view url) {
  auto r = post(ctx, url, std::nullopt);
  if (!r.ok()) return r.err();
  wireAuthz w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: authorization: %w", e);
  Authorization a;
  a.URI = std::string(url);
  a.Status = w.status;
  a.Ident = {w.identifier.type, w.identifier.value};
  a.Wildcard = w.wildcard;
  for (const auto& c : w.challenges) a.Challenges.push_back(toChallenge(c));
  return a;
}

// The empty object tells the CA to start validating, so the DNS record or challenge certificate
// must be in place before this call. The answer shows the challenge's state at that moment, not
// the outcome.
Result<Challenge> Client::Accept(const Context& ctx, const Challenge& chal) {
  auto r = post(ctx, chal.URI, std::string("{}"));
  if (!r.ok()) return r.err();
  wireChallenge w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: challenge: %w", e);
  return toChallenge(w);
}

Result<Order> Client::fetchOrder(const Context& ctx, std::string_view url) {
  auto r = post(ctx, url, std::nullopt);
  if (!r.ok()) return r.err();
  wireOrder w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: order: %w", e);
  Order o = toOrder(w, std::string(url));
  return o;
}

// Pauses between polls for as long as the CA asks, within limits: no usable Retry-After gives 500
// ms, and 30 seconds is cut to 10. An error from the sleep ends the caller's loop.
Error Client::sleep(const Context& ctx, const http::Header& h) {
  Duration d = retryAfter(h, Clock->Now());
  if (d <= Duration(0)) d = std::chrono::milliseconds(500);
  d = std::min<Duration>(d, std::chrono::seconds(10));
  return Clock->Sleep(d, ctx);
}

// Polls until the order can be finalized ("ready") or is already issued ("valid"). "invalid" gives
// an OrderError, and other states such as "pending" are polled again. There is no limit on
// attempts, so the context has to bound the wait.
Result<Order> Client::WaitOrder(const Context& ctx, std::string_view url) {
  for (;;) {
    auto r = post(ctx, url, std::nullopt);
    if (!r.ok()) return r.err();
    wireOrder w;
    if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: order: %w", e);
    if (w.status == "ready" || w.status == "valid") return toOrder(w, std::string(url));
    if (w.status == "invalid") return Error(std::make_shared<OrderError>(std::string(url), w.status));
    if (Error e = sleep(ctx, r->header)) return e;
  }
}

// Submits the certificate request, waits for issuance and downloads the chain as DER, in the order
// the CA sent it. With bundle false only the first certificate, the leaf, is returned.
Result<std::vector<std::string>> Client::CreateOrderCert(const Context& ctx,
                                                         std::string_view finalizeURL,
                                                         std::string_view csrDER, bool bundle) {
  wireFinalize req{b64(csrDER)};
  auto r = post(ctx, finalizeURL, *json::Marshal(req));
  if (!r.ok()) return r.err();
  wireOrder w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: order: %w", e);
  // Read once from the finalize answer and kept for every poll. Its absence matters only if the
  // order is not yet valid and so has to be polled.
  std::string orderURL = r->header.Get("Location");
  while (w.status != "valid") {
    if (w.status == "invalid") return Error(std::make_shared<OrderError>(orderURL, w.status));
    if (orderURL.empty()) return NewError("acme: finalize response has no order location");
    if (Error e = sleep(ctx, r->header)) return e;
    r = post(ctx, orderURL, std::nullopt);
    if (!r.ok()) return r.err();
    // Starts from an empty record so that fields of the previous answer cannot survive when the
    // new one omits them.
    w = wireOrder{};
    if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: order: %w", e);
  }
  if (w.certificate.empty()) return NewError("acme: valid order without certificate URL");
  auto c = post(ctx, w.certificate, std::nullopt);
  if (!c.ok()) return c.err();
  std::vector<std::string> chain;
  for (auto& b : tls::PemDecodeAll(c->body)) {
    if (b.Type != "CERTIFICATE") continue;
    chain.push_back(std::move(b.Bytes));
    if (!bundle) break;
  }
  if (chain.empty()) return NewError("acme: no certificate in the CA's answer");
  // Every certificate is parsed before the chain is returned, so the caller never gets one holding
  // a block that does not decode.
  for (const auto& der : chain) {
    if (auto p = tls::Cert::ParseDER(der); !p.ok()) return Errorf("acme: certificate: %w", p.err());
  }
  return chain;
}

// Asks the CA when it suggests renewing this certificate. The request is a plain GET without
// signature or nonce, so it needs no account.
Result<RenewalInfo> Client::GetRenewalInfo(const Context& ctx, std::string_view leafDER) {
  auto d = discover(ctx);
  if (!d.ok()) return d.err();
  if (d->renewalInfo.empty()) return NewError("acme: CA offers no renewal information");
  auto leaf = tls::Cert::ParseDER(leafDER);
  if (!leaf.ok()) return leaf.err();
  auto id = CertID(**leaf);
  if (!id.ok()) return id.err();
  std::string base = d->renewalInfo;
  // Adds the slash only when missing, so a base with or without one leads to the same URL.
  if (!base.ends_with("/")) base += "/";
  auto r = get(ctx, base + *id);
  if (!r.ok()) return r.err();
  wireRenewalInfo w;
  if (Error e = json::Unmarshal(r->body, w)) return Errorf("acme: renewal info: %w", e);
  auto s = Time::ParseRFC3339(w.suggestedWindow.start);
  if (!s.ok()) return Errorf("acme: renewal window start: %w", s.err());
  auto e = Time::ParseRFC3339(w.suggestedWindow.end);
  if (!e.ok()) return Errorf("acme: renewal window end: %w", e.err());
  return RenewalInfo{*s, *e, w.explanationURL};
}

}  // namespace hollin::acmeclient
