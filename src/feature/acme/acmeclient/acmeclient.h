// An ACME client (RFC 8555): account lookup and registration, orders, authorizations and their
// challenges (DNS-01, and TLS-ALPN-01 of RFC 8737), finalization and the certificate chain, and
// renewal information (RFC 9773). Requests are JWS-signed with ES256, or RS256 for an RSA account
// key; nonces are pooled and a "badNonce" answer is retried with a fresh one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/tls.h"

namespace hollin::acmeclient {

inline constexpr std::string_view ALPNProto = "acme-tls/1";

// An RFC 7807 problem document the CA answered with.
class Problem final : public ErrorImpl {
 public:
  Problem(int status, std::string type, std::string detail, Duration retryAfter)
      : status_(status), type_(std::move(type)), detail_(std::move(detail)),
        retryAfter_(retryAfter) {}
  std::string Message() const override;
  int Status() const { return status_; }
  const std::string& Type() const { return type_; }
  const std::string& Detail() const { return detail_; }
  // From the response's Retry-After header; 0 without one.
  Duration RetryAfter() const { return retryAfter_; }

 private:
  int status_;
  std::string type_, detail_;
  Duration retryAfter_;
};

// Whether err's chain holds a "rateLimited" problem, and its retry-after.
std::pair<bool, Duration> RateLimited(const Error& err);

// "acme: account does not exist": the CA knows no account for the key.
const Error& ErrNoAccount();
// "acme: account already exists".
const Error& ErrAccountExists();

// An order that ended in a state other than the one waited for.
class OrderError final : public ErrorImpl {
 public:
  OrderError(std::string uri, std::string status) : uri_(std::move(uri)), status_(std::move(status)) {}
  std::string Message() const override;
  const std::string& Status() const { return status_; }

 private:
  std::string uri_, status_;
};

struct Account {
  std::string URI;
  std::string Status;
  std::vector<std::string> Contact;
  std::string OrdersURL;
};

struct Identifier {
  std::string Type = "dns";
  std::string Value;
};

struct Order {
  std::string URI;
  std::string Status;
  std::vector<Identifier> Identifiers;
  std::vector<std::string> AuthzURLs;
  std::string FinalizeURL;
  std::string CertURL;
};

struct Challenge {
  std::string Type;
  std::string URI;
  std::string Token;
  std::string Status;
};

struct Authorization {
  std::string URI;
  std::string Status;
  Identifier Ident;
  bool Wildcard = false;
  std::vector<Challenge> Challenges;
};

struct RenewalInfo {
  Time Start, End;
  std::string ExplanationURL;
};

struct OrderOptions {
  // The ARI certificate ID of the certificate this order replaces; empty: none.
  std::string Replaces;
};

// The ARI certificate ID of leaf: base64url(authority key ID) "." base64url(serial DER).
Result<std::string> CertID(const tls::Cert& leaf);

class Client {
 public:
  // key: the account key (ECDSA P-256 or RSA). directoryURL must be set.
  Client(tls::PrivateKey key, std::string directoryURL);

  // Settings: set before the first request.
  std::string UserAgent;
  // Roots to trust for an "https" directory; null means the system's.
  std::shared_ptr<const tls::CertPool> Roots;
  // Null uses a transport of its own.
  std::shared_ptr<http::RoundTripper> Transport;
  hollin::Clock* Clock = &DefaultClock();

  const std::string& DirectoryURL() const { return dirURL_; }

  Result<Account> GetReg(const Context& ctx);
  Result<Account> Register(const Context& ctx, bool acceptTOS);
  Result<Order> AuthorizeOrder(const Context& ctx, const std::vector<Identifier>& ids,
                               const OrderOptions& opts = {});
  Result<Authorization> GetAuthorization(const Context& ctx, std::string_view url);
  Result<Challenge> Accept(const Context& ctx, const Challenge& chal);
  // Polls the order until it is ready or valid (respecting Retry-After); an invalid order is an
  // OrderError.
  Result<Order> WaitOrder(const Context& ctx, std::string_view url);
  // Finalizes with the request's DER, waits for the order and downloads the chain (DER, leaf
  // first; bundle false keeps only the leaf).
  Result<std::vector<std::string>> CreateOrderCert(const Context& ctx, std::string_view finalizeURL,
                                                   std::string_view csrDER, bool bundle);
  Result<RenewalInfo> GetRenewalInfo(const Context& ctx, std::string_view leafDER);

  // token "." thumbprint.
  Result<std::string> KeyAuthorization(std::string_view token);
  // base64url(SHA-256(key authorization)).
  Result<std::string> DNS01ChallengeRecord(std::string_view token);
  // A self-signed certificate for domain carrying the critical acmeIdentifier extension.
  Result<tls::KeyPair> TLSALPN01ChallengeCert(std::string_view token, std::string_view domain);
  // The RFC 7638 thumbprint of the account key, base64url.
  Result<std::string> Thumbprint();

 private:
  struct directory {
    std::string newNonce, newAccount, newOrder, renewalInfo;
  };
  struct response {
    int status = 0;
    http::Header header;
    std::string body;
  };
  Result<directory> discover(const Context& ctx);
  Result<std::string> nonce(const Context& ctx);
  // Signs payload (nullopt: POST-as-GET) for url and posts it; retries badNonce.
  Result<response> post(const Context& ctx, std::string_view url,
                        const std::optional<std::string>& payload, bool useJWK = false);
  Result<response> get(const Context& ctx, std::string_view url);
  Result<response> roundTrip(const Context& ctx, std::string_view method, std::string_view url,
                             std::string body, std::string_view contentType);
  Result<std::string> jwk();
  Result<Order> fetchOrder(const Context& ctx, std::string_view url);
  Error sleep(const Context& ctx, const http::Header& h);

  tls::PrivateKey key_;
  std::string dirURL_;
  Once transportOnce_;
  std::shared_ptr<http::RoundTripper> rt_;
  Mutex mu_;
  std::optional<directory> dir_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::string> nonces_ HOLLIN_GUARDED_BY(mu_);
  std::string kid_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::acmeclient
