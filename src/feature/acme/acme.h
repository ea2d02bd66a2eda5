// The "acme" feature: the backend's certificate extension. It checks and resolves the node's
// certificate domains, serves stored pairs, decides on renewal (ARI, else two thirds of the
// lifetime), issues through ACME with DNS-01 or TLS-ALPN-01, keeps served certificates fresh
// hourly and answers the coordination server's status requests.
//
// Lock order: a domain's lock, then renewMu, then accountMu, then pendingCertDomainsMu, then the
// health tracker's; mu is taken under the backend's lock and never calls into the backend.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/http/header.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "feature/acme/acmeclient/acmeclient.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/serve.h"

namespace hollin::ipnlocal {
class LocalBackend;
}

namespace hollin::acme {

using ipnlocal::LocalBackend;
using ipnlocal::TLSCertKeyPair;

// Registers the feature, its counters, warning and knob, the extension and the backend's hooks.
// Called once at load, after feature::Init.
void Init();

// The ACME directory used when CV_DEBUG_ACME_DIRECTORY_URL is empty (a build setting; empty by
// default, so no outside CA is contacted unless configured).
std::string_view DefaultDirectoryURL();
// CV_DEBUG_ACME_DIRECTORY_URL, else DefaultDirectoryURL().
std::string DirectoryURL();

// ---- stores ----

const Error& ErrCertExpired();  // "cert expired"

class certStore {
 public:
  virtual ~certStore() = default;
  virtual Result<std::string> ACMEKey() = 0;
  virtual Result<TLSCertKeyPair> Read(std::string_view domain, Time now) = 0;
  virtual Error WriteACMEKey(std::string_view pem) = 0;
  virtual Error WriteTLSCertAndKey(std::string_view domain, std::string_view certPEM,
                                   std::string_view keyPEM) = 0;
};

// A store that may refuse the previous certificate as an ARI "replaces" hint.
class ARIReplacesAllower {
 public:
  virtual ~ARIReplacesAllower() = default;
  virtual Result<bool> ShouldUseARIReplacesForRenewal(std::string_view domain) = 0;
};

class certFileStore final : public certStore {
 public:
  certFileStore(std::string dir, std::shared_ptr<const tls::CertPool> testRoots = nullptr)
      : dir_(std::move(dir)), testRoots_(std::move(testRoots)) {}
  Result<std::string> ACMEKey() override;
  Result<TLSCertKeyPair> Read(std::string_view domain, Time now) override;
  Error WriteACMEKey(std::string_view pem) override;
  Error WriteTLSCertAndKey(std::string_view domain, std::string_view certPEM,
                           std::string_view keyPEM) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<const tls::CertPool> testRoots_;
};

std::string certFile(std::string_view dir, std::string_view domain);
std::string keyFile(std::string_view dir, std::string_view domain);
Result<std::string> certDir(LocalBackend& b);
Result<std::shared_ptr<certStore>> getCertStore(LocalBackend& b);
Result<TLSCertKeyPair> getCertPEMCached(certStore& st, std::string_view domain, Time now);
// roots null: the system's, then the built-in ones.
bool validCertPEM(std::string_view domain, std::string_view keyPEM, std::string_view certPEM,
                  const std::shared_ptr<const tls::CertPool>& roots, Time now);
// Roots every later store is built with (tests only; null: none).
void setTestRootsForTest(std::shared_ptr<const tls::CertPool> roots);

// ---- checks ----

bool validLookingCertDomain(std::string_view name);
Result<std::string> resolveCertDomain(LocalBackend& b, std::string_view domain);
bool serveConfigUsesACMECerts(const ipn::ServeConfig* sc);

// ---- keys ----

// The DER certificate request for domain (and its base name when it is a wildcard).
Result<std::string> certRequest(const tls::PrivateKey& key, std::string_view domain);
Result<tls::PrivateKey> parsePrivateKey(std::string_view der);
Result<std::string> encodeECDSAKey(const tls::PrivateKey& k);

// A rate-limited issuance: answered as 429 with Retry-After.
class certRateLimitedError final : public ErrorImpl {
 public:
  certRateLimitedError(Duration retryAfter, Error underlying)
      : retryAfter_(retryAfter), underlying_(std::move(underlying)) {}
  std::string Message() const override { return underlying_.Message(); }
  Error Unwrap() const override { return underlying_; }
  // (status, text, header).
  std::tuple<int, std::string, http::Header> HTTPStatus() const;
  Duration retryAfter() const { return retryAfter_; }

 private:
  Duration retryAfter_;
  Error underlying_;
};

using traceFunc = std::function<void(std::string_view typeName, std::string_view json)>;

class extension;

// The issuing function; replaceable (tests).
using issueFunc = std::function<Result<TLSCertKeyPair>(
    const Context& ctx, extension& e, LocalBackend& b, certStore& st, const Logf& logf,
    const traceFunc& trace, std::string_view domain, Time now, Duration minValidity)>;
extern issueFunc issueCertFunc;
Result<TLSCertKeyPair> issueCert(const Context& ctx, extension& e, LocalBackend& b, certStore& st,
                                 const Logf& logf, const traceFunc& trace,
                                 std::string_view domain, Time now, Duration minValidity);

// The ACME client for a store's account key (created on first need).
Result<std::unique_ptr<acmeclient::Client>> acmeClient(extension& e, certStore& st);

class extension final : public ipnext::Extension {
 public:
  extension(Logf logf, LocalBackend* b);
  ~extension() override;

  std::string Name() const override { return "acme"; }
  Error Init(ipnext::Host&) override { return {}; }
  Error Shutdown() override;

  Result<TLSCertKeyPair> getCertPEMWithValidity(const Context& ctx, LocalBackend& b,
                                                std::string_view domain, Duration minValidity);
  std::pair<tls::KeyPairPtr, bool> getACMETLSALPNCert(const tls::ClientHelloInfo& hello);
  std::function<void()> storeACMETLSALPNCert(std::string domain, tls::KeyPairPtr cert);
  void updateCertRefreshLoop(LocalBackend& b, ipn::State st,
                             std::shared_ptr<const ipn::ServeConfig> sc);
  void handleC2NTLSCertStatus(LocalBackend& b, http::ResponseWriter& w, http::Request& r);
  void setCertSourceForTest(ipnlocal::CertSourceForTest f);

  Result<bool> shouldStartDomainRenewal(LocalBackend& b, certStore& st, std::string_view domain,
                                        Time now, const TLSCertKeyPair& pair,
                                        Duration minValidity);
  Result<Time> domainRenewalTimeByARI(certStore& st, const TLSCertKeyPair& pair);
  void domainRenewed(std::string_view domain);
  void setCertPending(LocalBackend& b, std::string_view domain, bool pending);
  Mutex* lockDomain(std::string_view domain);
  Mutex& accountMu() { return accountMu_; }
  void refreshApplicableCerts(const Context& ctx, LocalBackend& b);

  // Starts fn as a tracked task.
  void goTracked(std::string name, std::function<void()> fn);
  uint64_t startedTasks() const { return started_.load(); }
  bool refreshLoopRunning();

  // Tests: the ACME client's roots and the ARI deadline's clock come from here.
  std::shared_ptr<const tls::CertPool> acmeRootsForTest;

 private:
  bool beginAsyncRenewal(std::string_view domain);
  void endAsyncRenewal(std::string_view domain);
  void certRefreshLoop(Context ctx, LocalBackend& b);

  Logf logf_;
  LocalBackend* b_;
  Mutex domainsMu_;
  std::map<std::string, std::unique_ptr<Mutex>, std::less<>> domainLocks_
      HOLLIN_GUARDED_BY(domainsMu_);
  Mutex accountMu_;
  Mutex renewMu_;
  std::map<std::string, Time, std::less<>> renewCertAt_ HOLLIN_GUARDED_BY(renewMu_);
  std::set<std::string, std::less<>> renewingCertDomains_ HOLLIN_GUARDED_BY(renewMu_);
  Mutex alpnMu_;
  std::map<std::string, tls::KeyPairPtr, std::less<>> pendingACMETLSALPNCerts_
      HOLLIN_GUARDED_BY(alpnMu_);
  Mutex pendingCertDomainsMu_;
  std::set<std::string, std::less<>> pendingCertDomains_ HOLLIN_GUARDED_BY(pendingCertDomainsMu_);
  WaitGroup wg_;
  std::atomic<uint64_t> started_{0};
  Mutex mu_;
  ipnlocal::CertSourceForTest getCertForTest_ HOLLIN_GUARDED_BY(mu_);
  std::optional<CancelFunc> certRefreshCancel_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::acme
