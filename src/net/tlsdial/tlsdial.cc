/*
 * Replaces the TLS library's own certificate check with callbacks that try several root sets in
 * turn. Config installs verifyConnection, which tries the system roots, then the extra roots taken
 * from the base, then the built-in ones, and passes the outcome to the health reporter.
 * SetConfigExpectedCert runs the same sequence against another name without health reports, and
 * SetConfigExpectedCertHash pins one certificate by hash instead of using roots. Connections share
 * a mutex-guarded set of hosts whose error line was already printed.
 */
#include "net/tlsdial/tlsdial.h"

#include <set>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "net/tlsdial/blockblame/blockblame.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::tlsdial {

namespace {

constinit envknob::BoolKnob debugTLSDial("CV_DEBUG_TLS_DIAL");

Mutex errorLinesMu;
// Never freed, so a handshake that is still running at exit can use it.
std::set<std::string>* errorLines HOLLIN_GUARDED_BY(errorLinesMu) = new std::set<std::string>;

bool firstErrorLine(const std::string& host) {
  MutexLock l(errorLinesMu);
  return errorLines->insert(host).second;
}

Error verifyAgainst(const tls::Cert& cert, const std::string& dnsName,
                    const std::vector<tls::CertPtr>& intermediates,
                    std::shared_ptr<const tls::CertPool> roots) {
  tls::VerifyOptions o;
  o.DNSName = dnsName;
  o.Intermediates = intermediates;
  o.Roots = std::move(roots);
  auto r = cert.Verify(o);
  return r.ok() ? Error() : r.err();
}

// A system pool that cannot be loaded becomes an empty one, so the caller can go on to its other
// roots.
std::shared_ptr<const tls::CertPool> systemRoots() {
  auto p = tls::SystemCertPool();
  return p.ok() ? *p : std::make_shared<const tls::CertPool>();
}

// verdict is the final error, empty on success. A null ht skips the log lines here as well.
void reportHealth(HealthReporter* ht, const std::string& host, const tls::CertPtr& cert,
                  bool selfSigned, const std::string& issuer, const Error& verdict) {
  if (ht == nullptr) return;
  std::optional<blockblame::Manufacturer> m;
  // The vendor is looked up only after a failure, so a passing certificate clears an earlier
  // interception warning.
  if (verdict && cert) m = blockblame::VerifyCertificate(*cert);
  if (m) {
    stdlog::Printf("tlsdial: server cert seen while dialing %q looks like %q equipment (could be blocking Corvane)",
                   host, m->Name);
    ht->SetMITMDetected(m->Name);
  } else {
    ht->SetMITMDetected(std::nullopt);
  }
  // Only a self-signed failure is recorded for the host; any other outcome clears its entry.
  if (verdict && selfSigned) {
    ht->SetTLSConnectionError(
        host, Errorf("likely intercepted connection; certificate is self-signed by %v", issuer));
  } else {
    ht->SetTLSConnectionError(host, {});
    if (selfSigned) {
      stdlog::Printf("tlsdial: warning: server cert for %q passed x509 validation but is self-signed by %q",
                     host, issuer);
    }
  }
}

Error verifyConnection(HealthReporter* ht, const std::shared_ptr<const tls::CertPool>& extraRoots,
                       const tls::ConnectionState& cs) {
  if (cs.PeerCertificates.empty()) return NewError("no certs presented");
  const tls::CertPtr& cert = cs.PeerCertificates[0];
  bool selfSigned = cert->RawSubject() == cert->RawIssuer();
  std::string issuer = selfSigned ? cert->Issuer().String() : std::string();
  // The leaf comes first and the rest serve as intermediates; begin() + 1 relies on the empty
  // check above.
  std::vector<tls::CertPtr> inter(cs.PeerCertificates.begin() + 1, cs.PeerCertificates.end());
  const std::string& host = cs.ServerName;
  const bool debug = debugTLSDial();

  Error verdict;
  // A lambda, so that its early returns end the root checks but still reach reportHealth below.
  [&] {
    Error errSys = verifyAgainst(*cert, host, inter, systemRoots());
    if (debug) stdlog::Printf("tlsdial(sys %q): %v", host, errSys);
    // With debugging on, a system success does not stop here, so the results of the later roots
    // are logged too.
    if (!errSys && !debug) return;
    if (extraRoots) {
      Error errExtra = verifyAgainst(*cert, host, inter, extraRoots);
      if (debug) stdlog::Printf("tlsdial(extra %q): %v", host, errExtra);
      if (!errExtra) return;
    }
    Error errBake = verifyAgainst(*cert, host, inter, bakedroots::Get());
    // firstErrorLine comes last in the condition below because calling it marks the host as
    // reported.
    if (debug) {
      stdlog::Printf("tlsdial(bake %q): %v", host, errBake);
    } else if (errBake && errSys && firstErrorLine(host)) {
      if (extraRoots) {
        stdlog::Printf("tlsdial: error: server cert for %q failed system roots, extra roots & Let's Encrypt root validation", host);
      } else {
        stdlog::Printf("tlsdial: error: server cert for %q failed both system roots & Let's Encrypt root validation", host);
      }
    }
    // The system error is the one returned. Testing both matters in debug mode, where the built-in
    // roots can fail after the system roots have passed.
    if (errSys && errBake) verdict = errSys;
  }();
  reportHealth(ht, host, cert, selfSigned, issuer, verdict);
  return verdict;
}

}  // namespace

const health::Warnable* MITMWarnable() {
  static const health::Warnable* w = health::Register(health::Warnable{
      .Code = "blockblame-mitm-detected",
      .Title = "Network may be blocking Corvane",
      .Text =
          [](const health::Args& a) {
            auto it = a.find("manufacturer");
            return Sprintf("Network equipment from %q may be blocking Corvane traffic on this "
                           "network. Connect to another network, or contact your network "
                           "administrator for assistance.",
                           it == a.end() ? std::string() : it->second);
          },
      .Severity = std::string(health::SeverityMedium),
      .ImpactsConnectivity = true,
  });
  return w;
}

std::shared_ptr<tls::Config> Config(HealthReporter* ht, tls::ConfigPtr base) {
  auto c = base ? std::make_shared<tls::Config>(*base) : std::make_shared<tls::Config>();
  // These tests must precede the assignments below, which set both fields. A configuration made by
  // this function is therefore refused as a base.
  if (c->InsecureSkipVerify) Fatal("unexpected base.InsecureSkipVerify");
  if (c->VerifyConnection) Fatal("unexpected base.VerifyConnection");
  std::shared_ptr<const tls::CertPool> extra = std::move(c->RootCAs);
  c->RootCAs = nullptr;
  c->InsecureSkipVerify = true;
  // The callback keeps ht as a plain pointer, so a reporter that is not null must outlive the
  // callback's use.
  c->VerifyConnection = [ht, extra](const tls::ConnectionState& cs) {
    return verifyConnection(ht, extra, cs);
  };
  return c;
}

void SetConfigExpectedCert(tls::Config& c, std::string_view certDNSName) {
  std::string name(certDNSName);
  // An equal name changes nothing and an empty one is simply filled in; only a differing name
  // needs the custom callback.
  if (c.ServerName == name) return;
  if (c.ServerName.empty()) {
    c.ServerName = name;
    return;
  }
  std::shared_ptr<const tls::CertPool> extra = std::move(c.RootCAs);
  c.RootCAs = nullptr;
  c.InsecureSkipVerify = true;
  // A verifier installed by Config would test the certificate against ServerName, which is not the
  // wanted name here.
  c.VerifyConnection = nullptr;
  std::string serverName = c.ServerName;
  c.VerifyPeerCertificate = [extra, name, serverName](const std::vector<std::string>& raw,
                                                      const std::vector<std::vector<tls::CertPtr>>&) -> Error {
    if (raw.empty()) return NewError("no certs presented");
    std::vector<tls::CertPtr> certs;
    for (const std::string& der : raw) {
      auto cert = tls::Cert::ParseDER(der);
      if (!cert.ok()) return cert.err();
      certs.push_back(*cert);
    }
    std::vector<tls::CertPtr> inter(certs.begin() + 1, certs.end());
    const bool debug = debugTLSDial();
    Error errSys = verifyAgainst(*certs[0], name, inter, systemRoots());
    if (debug) stdlog::Printf("tlsdial(sys %q/%q): %v", serverName, name, errSys);
    if (!errSys) return {};
    if (extra) {
      Error e = verifyAgainst(*certs[0], name, inter, extra);
      if (debug) stdlog::Printf("tlsdial(extra %q/%q): %v", serverName, name, e);
      if (!e) return {};
    }
    Error e = verifyAgainst(*certs[0], name, inter, bakedroots::Get());
    if (debug) stdlog::Printf("tlsdial(bake %q/%q): %v", serverName, name, e);
    if (!e) return {};
    return errSys;
  };
}

void SetConfigExpectedCertHash(tls::Config& c, std::string_view certHash) {
  if (c.VerifyPeerCertificate) Fatal("refusing to override tls.Config.VerifyPeerCertificate");
  c.InsecureSkipVerify = true;
  // Apart from the relay metadata, exactly one certificate may be presented. It is matched by
  // hash, and no root set is consulted.
  c.VerifyConnection = [hash = std::string(certHash)](const tls::ConnectionState& cs) -> Error {
    tls::CertPtr found;
    for (const tls::CertPtr& cert : cs.PeerCertificates) {
      if (cert->Subject().CommonName.rfind("derpkey", 0) == 0) continue;  // relay metadata
      if (found) return NewError("unexpected multiple certs presented");
      found = cert;
    }
    if (!found) return NewError("expected cert not presented");
    if (found->SHA256Hex() != hash) return NewError("cert hash does not match expected cert hash");
    // Without a server name the name test is skipped, but the hash and the validity dates still
    // apply.
    if (!cs.ServerName.empty()) {
      if (Error e = found->VerifyHostname(cs.ServerName)) {
        return Errorf("cert does not match server name %q: %w", cs.ServerName, e);
      }
    }
    Time now = DefaultClock().Now();
    if (now.After(found->NotAfter())) return Errorf("cert expired %v", found->NotAfter());
    if (now.Before(found->NotBefore())) {
      return Errorf("cert not yet valid until %v; is your clock correct?", found->NotBefore());
    }
    return {};
  };
}

void ResetErrorLinesForTest() {
  MutexLock l(errorLinesMu);
  errorLines->clear();
}

}  // namespace hollin::tlsdial
