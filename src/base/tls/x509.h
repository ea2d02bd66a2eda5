// X.509 certificates: parsing, the fields the system reads, chain and host-name verification with
// the platform's error texts, root pools, certificate creation and certificate requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/tls/key.h"

struct x509_st;
struct x509_store_st;
struct X509_req_st;

namespace hollin::tls {

// A distinguished name, with the attributes the system sets and reads.
struct Name {
  std::vector<std::string> Country, Organization, OrganizationalUnit, Locality, Province;
  std::string CommonName;
  std::string SerialNumber;
  // RFC 2253 order and escaping, most specific first: "CN=ISRG Root X1,O=Internet Security
  // Research Group,C=US". Filled on parse; for names built by hand it is computed from the fields.
  std::string String() const;
  std::string text;  // set by the parser
};

enum KeyUsage : uint32_t {
  KeyUsageDigitalSignature = 1 << 0,
  KeyUsageContentCommitment = 1 << 1,
  KeyUsageKeyEncipherment = 1 << 2,
  KeyUsageDataEncipherment = 1 << 3,
  KeyUsageKeyAgreement = 1 << 4,
  KeyUsageCertSign = 1 << 5,
  KeyUsageCRLSign = 1 << 6,
};

enum class ExtKeyUsage { kAny, kServerAuth, kClientAuth };

class Cert;
using CertPtr = std::shared_ptr<const Cert>;
class CertPool;

struct VerifyOptions {
  // Checked with VerifyHostname when set.
  std::string DNSName;
  std::vector<CertPtr> Intermediates;
  // Trusted roots; null means the system pool.
  std::shared_ptr<const CertPool> Roots;
  // Zero means now.
  Time CurrentTime;
  // Usages a chain must allow; empty means server authentication.
  std::vector<ExtKeyUsage> KeyUsages;
};

class Cert : public std::enable_shared_from_this<Cert> {
 public:
  static Result<CertPtr> ParseDER(std::string_view der);
  // Every CERTIFICATE block of the PEM text; fails when there is none or one does not parse.
  static Result<std::vector<CertPtr>> ParsePEM(std::string_view pem);

  ~Cert();
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  const std::string& Raw() const { return raw_; }
  const std::string& RawSubject() const { return rawSubject_; }
  const std::string& RawIssuer() const { return rawIssuer_; }
  const Name& Subject() const { return subject_; }
  const Name& Issuer() const { return issuer_; }
  // Big-endian magnitude of the serial number, without leading zeros ("" for 0).
  const std::string& SerialBytes() const { return serial_; }
  bool SerialNegative() const { return serialNeg_; }
  // The serial number in decimal.
  std::string SerialString() const;
  Time NotBefore() const { return notBefore_; }
  Time NotAfter() const { return notAfter_; }
  const std::vector<std::string>& DNSNames() const { return dnsNames_; }
  const std::vector<std::string>& EmailAddresses() const { return emails_; }
  const std::vector<netip::Addr>& IPAddresses() const { return ips_; }
  bool IsCA() const { return isCA_; }
  PublicKey PublicKeyOf() const;
  // The lowercase hex SHA-256 of the DER bytes.
  std::string SHA256Hex() const;
  // Whether the DER bytes are the same.
  bool Equal(const Cert& o) const { return raw_ == o.raw_; }

  // Fails with a HostnameError unless the certificate is valid for host (a DNS name, possibly
  // matched by a wildcard, or an IP literal matched against the IP SANs).
  Error VerifyHostname(std::string_view host) const;
  // Builds chains from this certificate to a root of opts.Roots through opts.Intermediates.
  Result<std::vector<std::vector<CertPtr>>> Verify(const VerifyOptions& opts) const;
  // Whether parent's key signed this certificate.
  Error CheckSignatureFrom(const Cert& parent) const;

  x509_st* get() const { return x_; }
  // Takes a reference to x.
  static CertPtr FromX509(x509_st* x);

 private:
  Cert() = default;
  static Result<CertPtr> Build(x509_st* x);  // owns x
  x509_st* x_ = nullptr;
  std::string raw_, rawSubject_, rawIssuer_, serial_;
  bool serialNeg_ = false;
  Name subject_, issuer_;
  Time notBefore_, notAfter_;
  std::vector<std::string> dnsNames_, emails_;
  std::vector<netip::Addr> ips_;
  bool isCA_ = false;
};

// A set of trusted certificates. Build it, then share it as const: verification reads only.
class CertPool {
 public:
  CertPool() = default;
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  void AddCert(CertPtr c);
  // Adds every certificate of the PEM text; returns whether any was added.
  bool AppendCertsFromPEM(std::string_view pem);
  size_t Len() const;
  std::vector<CertPtr> Certs() const;
  bool Contains(const Cert& c) const;
  std::shared_ptr<CertPool> Clone() const;

  // The store OpenSSL verifies against, built on first use.
  x509_store_st* Store() const;

 private:
  mutable Mutex mu_;
  std::vector<CertPtr> certs_ HOLLIN_GUARDED_BY(mu_);
  mutable x509_store_st* store_ HOLLIN_GUARDED_BY(mu_) = nullptr;
};

// The operating system's roots (SSL_CERT_FILE, else the library's default bundle), read once.
// Fails when no bundle can be read.
Result<std::shared_ptr<const CertPool>> SystemCertPool();

// "x509: certificate signed by unknown authority".
class UnknownAuthorityError final : public ErrorImpl {
 public:
  explicit UnknownAuthorityError(std::string hint = {}) : hint_(std::move(hint)) {}
  std::string Message() const override;

 private:
  std::string hint_;
};

// "x509: certificate is valid for a.example, b.example, not c.example".
class HostnameError final : public ErrorImpl {
 public:
  HostnameError(CertPtr cert, std::string host) : cert_(std::move(cert)), host_(std::move(host)) {}
  std::string Message() const override;
  const std::string& host() const { return host_; }

 private:
  CertPtr cert_;
  std::string host_;
};

// "x509: certificate has expired or is not yet valid: ...", and other reasons a certificate in
// the chain is unusable.
class CertificateInvalidError final : public ErrorImpl {
 public:
  enum Reason { kExpired, kNotAuthorizedToSign, kIncompatibleUsage, kOther };
  CertificateInvalidError(Reason r, std::string detail) : reason_(r), detail_(std::move(detail)) {}
  std::string Message() const override;
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
  std::string detail_;
};

// What CreateCertificate puts in a certificate.
struct CertTemplate {
  // Big-endian magnitude; empty means a random 128-bit serial.
  std::string SerialNumber;
  Name Subject;
  Time NotBefore, NotAfter;
  std::vector<std::string> DNSNames;
  std::vector<netip::Addr> IPAddresses;
  std::vector<std::string> EmailAddresses;
  bool IsCA = false;
  uint32_t KeyUsage = 0;  // KeyUsage bits; 0 picks a usual set for the key type and IsCA
  std::vector<ExtKeyUsage> ExtKeyUsages;
  // For a CA: -1 means no limit.
  int MaxPathLen = -1;
  // Further extensions: dotted OID, criticality and the DER of the extension's value.
  struct Extension {
    std::string OID;
    bool Critical = false;
    std::string Value;
  };
  std::vector<Extension> ExtraExtensions;
};

// DER of a certificate for pub, signed by signer; parent null makes it self-issued (the issuer is
// the subject).
Result<std::string> CreateCertificate(const CertTemplate& tmpl, const Cert* parent,
                                      const PublicKey& pub, const PrivateKey& signer);
// A key and a certificate that signs itself, for the given names (DNS names or IP literals),
// valid from an hour ago for validFor.
struct SelfSigned {
  PrivateKey key;
  CertPtr cert;
};
Result<SelfSigned> GenerateSelfSigned(const std::vector<std::string>& hosts,
                                      Duration validFor = std::chrono::hours(24 * 365),
                                      bool isCA = false);

// Certificate signing requests (PKCS #10).
struct CertificateRequestTemplate {
  Name Subject;
  std::vector<std::string> DNSNames;
  std::vector<netip::Addr> IPAddresses;
};
Result<std::string> CreateCertificateRequest(const CertificateRequestTemplate& tmpl,
                                             const PrivateKey& key);

class CertificateRequest {
 public:
  static Result<std::shared_ptr<const CertificateRequest>> ParseDER(std::string_view der);
  ~CertificateRequest();
  const std::string& Raw() const { return raw_; }
  const Name& Subject() const { return subject_; }
  const std::vector<std::string>& DNSNames() const { return dnsNames_; }
  const std::vector<netip::Addr>& IPAddresses() const { return ips_; }
  PublicKey PublicKeyOf() const;
  // Whether the request is signed by its own key.
  Error CheckSignature() const;

 private:
  CertificateRequest() = default;
  X509_req_st* req_ = nullptr;
  std::string raw_;
  Name subject_;
  std::vector<std::string> dnsNames_;
  std::vector<netip::Addr> ips_;
};

}  // namespace hollin::tls
