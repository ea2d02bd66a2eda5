// The TLS configuration of every client connection the node opens to its own servers: the
// server's certificate is accepted when the system roots, the caller's roots or the built-in
// roots vouch for it, and interception equipment is reported to the health tracker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tls/tls.h"
#include "health/health.h"

namespace hollin::tlsdial {

// What the verifier tells the node's health tracker; the tracker implements it.
class HealthReporter {
 public:
  virtual ~HealthReporter() = default;
  // Records err (empty: clears) as the TLS error for host.
  virtual void SetTLSConnectionError(std::string_view host, Error err) = 0;
  // Raises "blockblame-mitm-detected" with the manufacturer, or clears it when none is given.
  virtual void SetMITMDetected(std::optional<std::string> manufacturer) = 0;
};

// "blockblame-mitm-detected": network equipment that intercepts TLS (argument "manufacturer").
const health::Warnable* MITMWarnable();

// Reports to a health tracker (absent: nothing).
class TrackerReporter : public HealthReporter {
 public:
  explicit TrackerReporter(health::Tracker t) : t_(std::move(t)) {}
  void SetTLSConnectionError(std::string_view host, Error err) override {
    t_.SetTLSConnectionError(host, std::move(err));
  }
  void SetMITMDetected(std::optional<std::string> manufacturer) override {
    if (manufacturer) {
      t_.SetUnhealthy(MITMWarnable(), {{"manufacturer", *manufacturer}});
    } else {
      t_.SetHealthy(MITMWarnable());
    }
  }
  const health::Tracker& tracker() const { return t_; }

 private:
  health::Tracker t_;
};

// A copy of base (a fresh configuration when null) that verifies the server certificate itself.
// base's RootCAs become extra roots. A base that already skips verification or has its own
// VerifyConnection is a programming error. The caller sets ServerName.
std::shared_ptr<tls::Config> Config(HealthReporter* ht, tls::ConfigPtr base);

// Verifies the certificate against certDNSName instead of the name the connection sends.
void SetConfigExpectedCert(tls::Config& c, std::string_view certDNSName);

// Accepts exactly the certificate whose SHA-256 (64 lowercase hex digits) is certHash.
void SetConfigExpectedCertHash(tls::Config& c, std::string_view certHash);

// Forgets which server names have had their error line printed, for tests.
void ResetErrorLinesForTest();

}  // namespace hollin::tlsdial
