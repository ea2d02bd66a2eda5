/*
 * Turns DER and PEM into certificate and request objects, verifies certificates against pools of
 * roots, and issues new ones, with OpenSSL doing the ASN.1 and signature work. Parsing decodes an
 * X509 into plain fields up front and keeps the handle: date and name checks use the fields, while
 * chain and signature checks go back to the handle. Verification tests dates and host name itself,
 * then hands the pool's store and the intermediates to OpenSSL and maps its error code to a typed
 * error. Issuing runs the other way: a template is built into an X509, signed as the last step,
 * and returned as DER that can be parsed again.
 */
#include "base/tls/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/crypto/openssl_init.h"
#include "base/environ.h"
#include "base/strconv.h"
#include "base/tls/pem.h"

namespace hollin::tls {

namespace {

// Prints in RFC 2253 form, which lists entries in reverse of their encoded order: C=DE then O=Acme
// comes out as "O=Acme,C=DE". Masking out ESC_MSB leaves non-ASCII UTF-8 readable instead of
// escaped byte by byte.
std::string NameText(X509_NAME* n) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the copy has to be made before BIO_free.
  std::string s(data, size_t(len));
  BIO_free(bio);
  return s;
}

// Entries may be stored in any of several ASN.1 string types; converting to UTF-8 gives callers
// one encoding. A value that cannot be converted becomes an empty string rather than an error.
std::string EntryText(X509_NAME_ENTRY* e) {
  ASN1_STRING* d = X509_NAME_ENTRY_get_data(e);
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, d);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return s;
}

// Attributes that may repeat collect in encoded order, while for CommonName and SerialNumber the
// last entry wins. Other attribute types have no field here but still appear in text.
Name ParseName(X509_NAME* n) {
  Name out;
  int count = X509_NAME_entry_count(n);
  for (int i = 0; i < count; i++) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    std::string v = EntryText(e);
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_countryName: out.Country.push_back(v); break;
      case NID_organizationName: out.Organization.push_back(v); break;
      case NID_organizationalUnitName: out.OrganizationalUnit.push_back(v); break;
      case NID_localityName: out.Locality.push_back(v); break;
      case NID_stateOrProvinceName: out.Province.push_back(v); break;
      case NID_commonName: out.CommonName = v; break;
      case NID_serialNumber: out.SerialNumber = v; break;
      default: break;
    }
  }
  out.text = NameText(n);
  return out;
}

// Entries in the order certificates usually carry them (country first).
X509_NAME* BuildName(const Name& n) {
  // The caller frees the result. Only the separate fields are read; n.text is ignored, so a
  // changed text has no effect on an issued certificate.
  X509_NAME* x = X509_NAME_new();
  auto add = [&](int nid, const std::string& v) {
    // Position -1 with set 0 appends each value as a relative name of its own, so the order of the
    // loops below is the encoded order.
    X509_NAME_add_entry_by_NID(x, nid, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()), int(v.size()), -1, 0);
  };
  for (auto& v : n.Country) add(NID_countryName, v);
  for (auto& v : n.Province) add(NID_stateOrProvinceName, v);
  for (auto& v : n.Locality) add(NID_localityName, v);
  for (auto& v : n.Organization) add(NID_organizationName, v);
  for (auto& v : n.OrganizationalUnit) add(NID_organizationalUnitName, v);
  if (!n.CommonName.empty()) add(NID_commonName, n.CommonName);
  if (!n.SerialNumber.empty()) add(NID_serialNumber, n.SerialNumber);
  return x;
}

// A missing or unreadable date gives the zero Time. timegm is used because the broken-down time is
// in UTC; mktime would shift it by the local zone.
Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::Unix(int64_t(timegm(&tm)), 0).UTC();
}

// i2d allocates the buffer when given a null pointer, so it is copied and released here. An
// encoding failure gives an empty string.
std::string DER(X509_NAME* n) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(n, &der);
  if (len <= 0) return {};
  std::string s(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return s;
}

// Appends to the given lists. A null gens (no such extension) adds nothing, and a null emails
// drops mail addresses, which is how certificate requests call it.
void ReadSANs(GENERAL_NAMES* gens, std::vector<std::string>& dns, std::vector<std::string>* emails,
              std::vector<netip::Addr>& ips) {
  if (!gens) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); i++) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    int type = 0;
    void* v = GENERAL_NAME_get0_value(g, &type);
    auto* s = static_cast<ASN1_STRING*>(v);
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          size_t(ASN1_STRING_length(s)));
    if (type == GEN_DNS) {
      dns.emplace_back(text);
    } else if (type == GEN_EMAIL && emails) {
      emails->emplace_back(text);
    } else if (type == GEN_IPADD) {
      // An entry that AddrFromSlice does not accept is left out; it does not fail the whole
      // certificate.
      auto [ip, ok] = netip::AddrFromSlice(AsBytes(text));
      if (ok) ips.push_back(ip);
    }
  }
}

// Makes names comparable: "Example.COM." and "example.com" both become "example.com". Just one
// trailing dot is removed.
std::string LowerTrimDot(std::string_view s) {
  std::string out = ToLowerASCII(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// A SAN pattern against a host name: exact, or a leading "*." wildcard covering one label.
bool MatchHostname(std::string_view pattern, std::string_view host) {
  std::string p = LowerTrimDot(pattern), h = LowerTrimDot(host);
  if (p.empty() || h.empty()) return false;
  if (p == h) return true;
  if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
    // For "*.example.com", host "a.example.com" is cut at its first dot to ".example.com", which
    // equals the pattern without its star. "a.b.example.com" leaves ".b.example.com" and
    // "example.com" leaves ".com", so neither matches. A host starting with a dot has an empty
    // first label and is refused.
    size_t dot = h.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    return h.substr(dot) == p.substr(1);
  }
  return false;
}

std::string RFC3339(const Time& t) { return t.UTC().FormatRFC3339(); }

// ctx must still be alive, since the date cases read the failing certificate from it. The first
// group gathers the codes that mean no valid path to a trusted certificate was found.
Error MapVerifyError(int code, X509_STORE_CTX* ctx, const Time& now) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return Error(std::make_shared<UnknownAuthorityError>());
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      // The failing certificate can be an issuer further up the chain, so the message quotes that
      // one's dates, not the leaf's. Both date codes share kExpired; the detail text tells them
      // apart.
      X509* bad = X509_STORE_CTX_get_current_cert(ctx);
      std::string detail;
      if (bad) {
        Time nb = FromASN1(X509_get0_notBefore(bad)), na = FromASN1(X509_get0_notAfter(bad));
        detail = code == X509_V_ERR_CERT_HAS_EXPIRED
                     ? "current time " + RFC3339(now) + " is after " + RFC3339(na)
                     : "current time " + RFC3339(now) + " is before " + RFC3339(nb);
      }
      return Error(std::make_shared<CertificateInvalidError>(CertificateInvalidError::kExpired, detail));
    }
    case X509_V_ERR_INVALID_CA:
      return Error(std::make_shared<CertificateInvalidError>(
          CertificateInvalidError::kNotAuthorizedToSign, ""));
    case X509_V_ERR_INVALID_PURPOSE:
      return Error(std::make_shared<CertificateInvalidError>(
          CertificateInvalidError::kIncompatibleUsage, ""));
    default:
      return Error(std::make_shared<CertificateInvalidError>(CertificateInvalidError::kOther,
                                                             X509_verify_cert_error_string(code)));
  }
}

}  // namespace

// Parsed names carry the text made at parse time. A name filled in by hand is built into a
// temporary X509_NAME and printed by the same routine, so both kinds read alike.
std::string Name::String() const {
  if (!text.empty()) return text;
  X509_NAME* x = BuildName(*this);
  std::string s = NameText(x);
  X509_NAME_free(x);
  return s;
}

Cert::~Cert() { X509_free(x_); }

// Takes over the caller's reference to x whatever the outcome: x_ is set before the first return,
// so on failure the destructor of c frees it. Callers must not free x after this call.
Result<CertPtr> Cert::Build(x509_st* x) {
  std::shared_ptr<Cert> c(new Cert());
  c->x_ = x;
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return OpenSSLError("x509: malformed certificate");
  c->raw_.assign(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  c->rawSubject_ = DER(X509_get_subject_name(x));
  c->rawIssuer_ = DER(X509_get_issuer_name(x));
  c->subject_ = ParseName(X509_get_subject_name(x));
  c->issuer_ = ParseName(X509_get_issuer_name(x));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
    // BN_bn2bin writes just the magnitude, so the sign is kept apart: -5 is stored as the byte 05
    // with serialNeg_ set. A serial of zero has no bytes and leaves serial_ empty.
    c->serialNeg_ = BN_is_negative(bn);
    std::string mag(size_t(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(mag.data()));
    c->serial_ = std::move(mag);
    BN_free(bn);
  }
  c->notBefore_ = FromASN1(X509_get0_notBefore(x));
  c->notAfter_ = FromASN1(X509_get0_notAfter(x));
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ReadSANs(gens, c->dnsNames_, &c->emails_, c->ips_);
  GENERAL_NAMES_free(gens);
  // Addresses in the subject's emailAddress attribute count too, as they do for the vendor checks.
  X509_NAME* subj = X509_get_subject_name(x);
  // Each lookup resumes after the index it is given; -1 starts at the first entry and a negative
  // result ends the loop. An address present in both the SANs and the subject is listed twice.
  for (int i = X509_NAME_get_index_by_NID(subj, NID_pkcs9_emailAddress, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subj, NID_pkcs9_emailAddress, i)) {
    c->emails_.push_back(EntryText(X509_NAME_get_entry(subj, i)));
  }
  c->isCA_ = (X509_get_extension_flags(x) & EXFLAG_CA) != 0;
  // Optional parts that failed to decode may leave entries in the thread's OpenSSL error queue.
  // Clearing it keeps them from being taken for the cause of a later, unrelated failure.
  ERR_clear_error();
  return CertPtr(std::move(c));
}

Result<CertPtr> Cert::ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return OpenSSLError("x509: malformed certificate");
  // d2i_X509 moves p to just past the certificate, so p short of the end means extra bytes follow.
  // Here x is still owned by this function, hence the explicit free; below, Build takes it over.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return NewError("x509: trailing data");
  }
  return Build(x);
}

// Strict about certificates: one that does not parse fails the whole input, unlike
// CertPool::AppendCertsFromPEM, which skips it. Blocks of other types, such as a private key in
// the same file, are passed over.
Result<std::vector<CertPtr>> Cert::ParsePEM(std::string_view pem) {
  std::vector<CertPtr> out;
  for (const auto& b : PemDecodeAll(pem)) {
    if (b.Type != "CERTIFICATE") continue;
    auto c = ParseDER(b.Bytes);
    if (!c.ok()) return c.err();
    out.push_back(*c);
  }
  if (out.empty()) return NewError("x509: no certificate in PEM input");
  return out;
}

// For handles that OpenSSL or another owner keeps. The extra reference is the one Build consumes,
// so the caller's own stays valid even when Build fails and null is returned.
CertPtr Cert::FromX509(x509_st* x) {
  X509_up_ref(x);
  auto c = Build(x);
  return c.ok() ? *c : nullptr;
}

// Decimal form of the stored big-endian magnitude with its sign put back: bytes 01 00 give "256",
// or "-256" when serialNeg_ is set. Empty bytes give "0".
std::string Cert::SerialString() const {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_.data()), int(serial_.size()), nullptr);
  if (serialNeg_) BN_set_negative(bn, 1);
  char* dec = BN_bn2dec(bn);
  std::string s(dec ? dec : "0");
  OPENSSL_free(dec);
  BN_free(bn);
  return s;
}

PublicKey Cert::PublicKeyOf() const { return PublicKey::FromEVP(X509_get0_pubkey(x_)); }

// Hash of the complete DER encoding, signature included, so it identifies this exact certificate
// and not merely its key.
std::string Cert::SHA256Hex() const {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(raw_.data(), raw_.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(md, n));
}

// An IP literal is compared with the IP SANs alone and any other host with the DNS SANs alone. The
// subject's CommonName is not consulted. Both failures carry the certificate, so that the error
// can list what it is valid for.
Error Cert::VerifyHostname(std::string_view host) const {
  std::string_view h = host;
  // IPv6 hosts may arrive in URL form: "[::1]" is checked as "::1". The error still shows the host
  // as it was passed.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto self = shared_from_this();
  if (auto ip = netip::ParseAddr(h); ip.ok()) {
    for (const auto& a : ips_) {
      if (a == *ip || a.Unmap() == ip->Unmap()) return {};
    }
    return Error(std::make_shared<HostnameError>(self, std::string(host)));
  }
  for (const auto& n : dnsNames_) {
    if (MatchHostname(n, h)) return {};
  }
  return Error(std::make_shared<HostnameError>(self, std::string(host)));
}

// Gives at most one chain, leaf first. Dates and host name come before any chain work, so an
// expired certificate from an unknown issuer is reported as expired. These checks also apply to a
// certificate that is itself in the pool.
Result<std::vector<std::vector<CertPtr>>> Cert::Verify(const VerifyOptions& opts) const {
  Time now = opts.CurrentTime.IsZero() ? Now() : opts.CurrentTime;
  if (now.Before(notBefore_)) {
    return Error(std::make_shared<CertificateInvalidError>(
        CertificateInvalidError::kExpired,
        "current time " + RFC3339(now) + " is before " + RFC3339(notBefore_)));
  }
  if (now.After(notAfter_)) {
    return Error(std::make_shared<CertificateInvalidError>(
        CertificateInvalidError::kExpired,
        "current time " + RFC3339(now) + " is after " + RFC3339(notAfter_)));
  }
  // An empty DNSName skips the name check; a caller that needs the peer's identity must set it.
  if (!opts.DNSName.empty()) {
    if (Error e = VerifyHostname(opts.DNSName)) return e;
  }
  std::shared_ptr<const CertPool> roots = opts.Roots;
  if (!roots) {
    auto sys = SystemCertPool();
    if (!sys.ok()) return sys.err();
    roots = *sys;
  }
  auto self = shared_from_this();
  // A leaf that is itself in the pool is its own trust anchor, so the chain is that one
  // certificate and OpenSSL is not asked. Intermediates and KeyUsages play no part on this path.
  if (roots->Contains(*this)) return std::vector<std::vector<CertPtr>>{{self}};

  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : opts.Intermediates) {
    // The push takes no reference: the certificates stay owned by opts. That is why the stack is
    // released below with sk_X509_free, which frees the list but not its elements;
    // sk_X509_pop_free would drop references that are not ours.
    if (c) sk_X509_push(untrusted, c->get());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots->Store(), x_, untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Makes OpenSSL judge issuers at the same moment as the leaf check above, which matters when the
  // caller supplies CurrentTime.
  X509_VERIFY_PARAM_set_time(param, time_t(now.Unix()));
  // Any certificate in the pool is a trust anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // OpenSSL checks a single purpose, so the list is reduced to one: empty means server, {client}
  // means client, and {client, server} means server. kAny anywhere in the list turns the purpose
  // check off.
  bool any = false, server = opts.KeyUsages.empty(), client = false;
  for (auto u : opts.KeyUsages) {
    any = any || u == ExtKeyUsage::kAny;
    server = server || u == ExtKeyUsage::kServerAuth;
    client = client || u == ExtKeyUsage::kClientAuth;
  }
  if (!any) {
    X509_STORE_CTX_set_purpose(ctx, client && !server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  }
  int rc = X509_verify_cert(ctx);
  Result<std::vector<std::vector<CertPtr>>> out = std::vector<std::vector<CertPtr>>{};
  if (rc != 1) {
    // Has to run before ctx is freed, as the error code and the failing certificate both live in
    // it.
    out = MapVerifyError(X509_STORE_CTX_get_error(ctx), ctx, now);
  } else {
    std::vector<CertPtr> chain{self};
    STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx);
    // Index 0 is the leaf, already in the chain as self. Each further X509 is matched back to the
    // caller's or the pool's Cert, so the result shares those objects; FromX509 wraps one found in
    // neither. The stack belongs to ctx, so this must finish before ctx is freed.
    for (int i = 1; i < sk_X509_num(got); i++) {
      X509* x = sk_X509_value(got, i);
      CertPtr found;
      for (const auto& c : opts.Intermediates) {
        if (c && X509_cmp(c->get(), x) == 0) found = c;
      }
      if (!found) {
        for (const auto& c : roots->Certs()) {
          if (X509_cmp(c->get(), x) == 0) found = c;
        }
      }
      chain.push_back(found ? found : FromX509(x));
    }
    out = std::vector<std::vector<CertPtr>>{std::move(chain)};
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return out;
}

// Tests the signature against the parent's key and nothing else. Names, dates and whether the
// parent is a CA are for Verify.
Error Cert::CheckSignatureFrom(const Cert& parent) const {
  EVP_PKEY* k = X509_get0_pubkey(parent.x_);
  if (!k || X509_verify(x_, k) != 1) {
    ERR_clear_error();
    return NewError("x509: signature verification failure");
  }
  return {};
}

CertPool::~CertPool() {
  if (store_) X509_STORE_free(store_);
}

// Null and already present certificates are ignored, so certs_ holds no duplicates.
void CertPool::AddCert(CertPtr c) {
  if (!c) return;
  MutexLock l(mu_);
  for (const auto& have : certs_) {
    if (have->Equal(*c)) return;
  }
  // Once Store has built the X509_STORE, new certificates must go into it as well, or verification
  // would not see them. Before that, certs_ is enough, because Store loads the whole list. This
  // uses c, so it has to come before the move.
  if (store_) X509_STORE_add_cert(store_, c->get());
  certs_.push_back(std::move(c));
}

// Lenient, for bundles of mixed content: other block types, blocks with headers and certificates
// that do not parse are skipped. True means at least one certificate parsed, even if the pool
// already had it.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool any = false;
  for (const auto& b : PemDecodeAll(pem)) {
    if (b.Type != "CERTIFICATE" || !b.Headers.empty()) continue;
    auto c = Cert::ParseDER(b.Bytes);
    if (!c.ok()) continue;
    AddCert(*c);
    any = true;
  }
  return any;
}

size_t CertPool::Len() const {
  MutexLock l(mu_);
  return certs_.size();
}

// Returns a copy so that callers can loop over it without holding mu_.
std::vector<CertPtr> CertPool::Certs() const {
  MutexLock l(mu_);
  return certs_;
}

bool CertPool::Contains(const Cert& c) const {
  MutexLock l(mu_);
  for (const auto& have : certs_) {
    if (have->Equal(c)) return true;
  }
  return false;
}

// The certificates themselves are shared, being immutable pointers. The copy gets its own list,
// and its own store when first needed, so adding to one pool does not change the other.
std::shared_ptr<CertPool> CertPool::Clone() const {
  auto p = std::make_shared<CertPool>();
  for (auto& c : Certs()) p->AddCert(c);
  return p;
}

// Built on the first call and kept in step by AddCert afterwards. The pool keeps ownership:
// callers must not free the pointer and must keep the pool alive while using it, as Verify does
// through its shared roots.
x509_store_st* CertPool::Store() const {
  MutexLock l(mu_);
  if (!store_) {
    store_ = X509_STORE_new();
    for (const auto& c : certs_) X509_STORE_add_cert(store_, c->get());
  }
  return store_;
}

Result<std::shared_ptr<const CertPool>> SystemCertPool() {
  static OnceValue<Result<std::shared_ptr<const CertPool>>> pool(
      []() -> Result<std::shared_ptr<const CertPool>> {
        std::vector<std::string> files;
        // The environment variable is tried first but does not replace the others: if its file is
        // missing or holds no usable certificate, the search goes on.
        if (std::string f = env::Get("SSL_CERT_FILE"); !f.empty()) files.push_back(f);
        files.push_back(X509_get_default_cert_file());
        files.push_back("/etc/ssl/certs/ca-certificates.crt");
        files.push_back("/etc/pki/tls/certs/ca-bundle.crt");
        files.push_back("/etc/ssl/cert.pem");
        auto p = std::make_shared<CertPool>();
        for (const auto& f : files) {
          std::ifstream in(f, std::ios::binary);
          if (!in) continue;
          std::stringstream ss;
          ss << in.rdbuf();
          // The first file that yields a certificate ends the search; bundles are not merged.
          if (p->AppendCertsFromPEM(ss.str())) return std::shared_ptr<const CertPool>(p);
        }
        return NewError("x509: failed to load system roots and no roots provided");
      });
  return pool.Get();
}

std::string UnknownAuthorityError::Message() const {
  std::string s = "x509: certificate signed by unknown authority";
  if (!hint_.empty()) s += " (" + hint_ + ")";
  return s;
}

std::string HostnameError::Message() const {
  const Cert& c = *cert_;
  std::string h = host_;
  std::string_view bare = h;
  // Strips brackets as VerifyHostname does, so the message takes the IP or DNS branch that the
  // check took. The text itself shows the host with its brackets.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (netip::ParseAddr(bare).ok()) {
    if (c.IPAddresses().empty()) {
      return "x509: cannot validate certificate for " + h + " because it doesn't contain any IP SANs";
    }
    std::string valid;
    for (const auto& ip : c.IPAddresses()) valid += (valid.empty() ? "" : ", ") + ip.String();
    return "x509: certificate is valid for " + valid + ", not " + h;
  }
  if (c.DNSNames().empty()) {
    // Reached when there are no DNS SANs at all. A CommonName then suggests a certificate made for
    // clients that still matched on it, so the message points to SANs.
    if (!c.Subject().CommonName.empty()) {
      return "x509: certificate relies on legacy Common Name field, use SANs instead";
    }
    return "x509: certificate is not valid for any names, but wanted to match " + h;
  }
  std::string valid;
  for (const auto& n : c.DNSNames()) valid += (valid.empty() ? "" : ", ") + n;
  return "x509: certificate is valid for " + valid + ", not " + h;
}

std::string CertificateInvalidError::Message() const {
  switch (reason_) {
    case kExpired:
      return "x509: certificate has expired or is not yet valid" + (detail_.empty() ? "" : ": " + detail_);
    case kNotAuthorizedToSign:
      return "x509: certificate is not authorized to sign other certificates";
    case kIncompatibleUsage:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return "x509: " + detail_;
  }
}

namespace {

// Ed25519 hashes the message as part of signing, and OpenSSL's sign calls require a null digest
// for it. The other key types get SHA-256.
const EVP_MD* DigestFor(const PrivateKey& k) {
  return k.Algorithm() == KeyAlgorithm::kEd25519 ? nullptr : EVP_sha256();
}

// The caller releases the list with GENERAL_NAMES_free, which frees the entries too: set0_value
// hands s to g, and the push hands g to the list.
GENERAL_NAMES* BuildSANs(const std::vector<std::string>& dns, const std::vector<netip::Addr>& ips,
                         const std::vector<std::string>& emails) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  auto push = [&](int type, std::string_view bytes) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    ASN1_STRING_set(s, bytes.data(), int(bytes.size()));
    GENERAL_NAME_set0_value(g, type, s);
    sk_GENERAL_NAME_push(gens, g);
  };
  for (const auto& d : dns) push(GEN_DNS, d);
  for (const auto& e : emails) push(GEN_EMAIL, e);
  for (const auto& ip : ips) {
    auto b = ip.AsSlice();
    push(GEN_IPADD, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return gens;
}

// value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE"; false means it was not
// accepted. X509_add_ext stores a copy, so ext is freed here either way.
bool AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// Makes the text AddExt expects. Starting with "critical" means every name can be preceded by a
// comma: cert sign plus CRL sign gives "critical,keyCertSign,cRLSign".
std::string KeyUsageText(uint32_t ku) {
  static const std::pair<uint32_t, const char*> names[] = {
      {KeyUsageDigitalSignature, "digitalSignature"}, {KeyUsageContentCommitment, "nonRepudiation"},
      {KeyUsageKeyEncipherment, "keyEncipherment"},   {KeyUsageDataEncipherment, "dataEncipherment"},
      {KeyUsageKeyAgreement, "keyAgreement"},         {KeyUsageCertSign, "keyCertSign"},
      {KeyUsageCRLSign, "cRLSign"},
  };
  std::string s = "critical";
  for (auto& [bit, name] : names) {
    if (ku & bit) s += std::string(",") + name;
  }
  return s;
}

}  // namespace

// Returns DER signed by signer. With a null parent the certificate names itself as issuer, and
// signer should be the private half of pub; otherwise signer should be the parent's key. The match
// is not checked here, and a wrong key shows up when the signature is verified.
Result<std::string> CreateCertificate(const CertTemplate& tmpl, const Cert* parent,
                                      const PublicKey& pub, const PrivateKey& signer) {
  if (!pub || !signer) return NewError("x509: missing key");
  X509* x = X509_new();
  auto fail = [&](std::string_view what) -> Result<std::string> {
    X509_free(x);
    return OpenSSLError(what);
  };
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  std::string serial = tmpl.SerialNumber;
  if (serial.empty()) {
    serial.resize(16);
    RAND_bytes(reinterpret_cast<unsigned char*>(serial.data()), 16);
    // Clearing the top bit, for example C3 to 43, keeps the serial within 16 encoded bytes. With
    // the bit set, DER would need a leading zero byte to keep the number positive.
    serial[0] = char(uint8_t(serial[0]) & 0x7f);
  }
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), int(serial.size()), nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_set_serialNumber(x, sn);
  ASN1_INTEGER_free(sn);
  X509_NAME* subject = BuildName(tmpl.Subject);
  X509_set_subject_name(x, subject);
  // The issuer must equal the parent's subject for chain building to link the two. Both setters
  // copy the name, so subject can be freed right after.
  X509_set_issuer_name(x, parent ? X509_get_subject_name(parent->get()) : subject);
  X509_NAME_free(subject);
  ASN1_TIME_set(X509_getm_notBefore(x), time_t(tmpl.NotBefore.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x), time_t(tmpl.NotAfter.Unix()));
  if (X509_set_pubkey(x, pub.get()) != 1) return fail("x509: setting public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension builder its issuer and subject. The public key has to be in x by now,
  // because the "hash" key identifier below is computed from it.
  X509V3_set_ctx(&ctx, parent ? parent->get() : x, x, nullptr, nullptr, 0);
  std::string bc = tmpl.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE";
  // A negative MaxPathLen means no limit. Zero is a real limit: "critical,CA:TRUE,pathlen:0"
  // allows no further CA below this one.
  if (tmpl.IsCA && tmpl.MaxPathLen >= 0) bc += ",pathlen:" + std::to_string(tmpl.MaxPathLen);
  if (!AddExt(x, &ctx, NID_basic_constraints, bc)) return fail("x509: basic constraints");
  uint32_t ku = tmpl.KeyUsage;
  // Defaults for a template that names no usage: a leaf gets digitalSignature and a CA also gets
  // the two signing usages. RSA keys add keyEncipherment, which RSA key exchange in TLS 1.2 relies
  // on.
  if (ku == 0) {
    ku = tmpl.IsCA ? (KeyUsageCertSign | KeyUsageCRLSign | KeyUsageDigitalSignature)
                   : KeyUsageDigitalSignature;
    if (pub.Algorithm() == KeyAlgorithm::kRSA) ku |= KeyUsageKeyEncipherment;
  }
  if (!AddExt(x, &ctx, NID_key_usage, KeyUsageText(ku))) return fail("x509: key usage");
  if (!tmpl.ExtKeyUsages.empty()) {
    std::string eku;
    for (auto u : tmpl.ExtKeyUsages) {
      const char* n = u == ExtKeyUsage::kServerAuth ? "serverAuth"
                      : u == ExtKeyUsage::kClientAuth ? "clientAuth" : "anyExtendedKeyUsage";
      eku += (eku.empty() ? "" : ",") + std::string(n);
    }
    if (!AddExt(x, &ctx, NID_ext_key_usage, eku)) return fail("x509: extended key usage");
  }
  if (!AddExt(x, &ctx, NID_subject_key_identifier, "hash")) return fail("x509: key identifier");
  // "keyid:always" copies the parent's subject key identifier and fails if it has none. The result
  // is deliberately not required: such a parent still issues, and the certificate goes without
  // this extension.
  if (parent) AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty() || !tmpl.EmailAddresses.empty()) {
    GENERAL_NAMES* gens = BuildSANs(tmpl.DNSNames, tmpl.IPAddresses, tmpl.EmailAddresses);
    X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(gens);
  }
  for (const auto& e : tmpl.ExtraExtensions) {
    // The 1 accepts dotted numbers alone, so an extension cannot be given by its OpenSSL name.
    ASN1_OBJECT* obj = OBJ_txt2obj(e.OID.c_str(), 1);
    ASN1_OCTET_STRING* val = ASN1_OCTET_STRING_new();
    bool ok = obj && val &&
              ASN1_OCTET_STRING_set(val, reinterpret_cast<const unsigned char*>(e.Value.data()),
                                    int(e.Value.size())) == 1;
    X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, obj, e.Critical, val) : nullptr;
    ok = ext && X509_add_ext(x, ext, -1) == 1;
    // The free functions accept null, and the extension holds copies of obj and val, so one
    // cleanup serves success and failure alike before ok is tested.
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(val);
    ASN1_OBJECT_free(obj);
    if (!ok) return fail("x509: extra extension");
  }
  // Has to follow every change to x, since the signature covers all fields and extensions set
  // above.
  if (X509_sign(x, signer.get(), DigestFor(signer)) <= 0) return fail("x509: signing certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return OpenSSLError("x509: encoding certificate");
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

// The hosts go into the SANs, split into addresses and names, because VerifyHostname does not look
// at CommonName. The new key both signs and is certified.
Result<SelfSigned> GenerateSelfSigned(const std::vector<std::string>& hosts, Duration validFor,
                                      bool isCA) {
  auto key = PrivateKey::GenerateECDSA();
  if (!key.ok()) return key.err();
  CertTemplate t;
  t.Subject.Organization = {"hollin test"};
  if (!hosts.empty()) t.Subject.CommonName = hosts[0];
  Time now = Now();
  // Starting an hour in the past tolerates a peer whose clock is somewhat behind. validFor counts
  // from now, so the whole period is an hour longer.
  t.NotBefore = now.Add(-std::chrono::hours(1));
  t.NotAfter = now.Add(validFor);
  t.IsCA = isCA;
  t.ExtKeyUsages = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  if (isCA) t.KeyUsage = KeyUsageCertSign | KeyUsageDigitalSignature | KeyUsageKeyEncipherment;
  for (const auto& h : hosts) {
    if (auto ip = netip::ParseAddr(h); ip.ok()) {
      t.IPAddresses.push_back(*ip);
    } else {
      t.DNSNames.push_back(h);
    }
  }
  auto der = CreateCertificate(t, nullptr, key->Public(), *key);
  if (!der.ok()) return der.err();
  // Parsing the fresh DER fills the decoded fields the same way as for a certificate received from
  // outside.
  auto cert = Cert::ParseDER(*der);
  if (!cert.ok()) return cert.err();
  return SelfSigned{*key, *cert};
}

Result<std::string> CreateCertificateRequest(const CertificateRequestTemplate& tmpl,
                                             const PrivateKey& key) {
  X509_REQ* req = X509_REQ_new();
  auto fail = [&](std::string_view what) -> Result<std::string> {
    X509_REQ_free(req);
    return OpenSSLError(what);
  };
  X509_REQ_set_version(req, 0);
  X509_NAME* subject = BuildName(tmpl.Subject);
  X509_REQ_set_subject_name(req, subject);
  X509_NAME_free(subject);
  // The request carries the public half of key and is signed below with the private half, which is
  // what CheckSignature later verifies.
  if (X509_REQ_set_pubkey(req, key.get()) != 1) return fail("x509: request public key");
  if (!tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    GENERAL_NAMES* gens = BuildSANs(tmpl.DNSNames, tmpl.IPAddresses, {});
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
    GENERAL_NAMES_free(gens);
    sk_X509_EXTENSION_push(exts, ext);
    // Requests have no extension field of their own, so the SANs travel in an attribute. The list
    // is encoded into req here, and the originals are freed next.
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (X509_REQ_sign(req, key.get(), DigestFor(key)) <= 0) return fail("x509: signing request");
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req, &der);
  X509_REQ_free(req);
  if (len <= 0) return OpenSSLError("x509: encoding request");
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

CertificateRequest::~CertificateRequest() { X509_REQ_free(req_); }

// Parsing does not verify the signature; call CheckSignature before relying on the subject or
// names. Once req is stored in r, the destructor frees it.
Result<std::shared_ptr<const CertificateRequest>> CertificateRequest::ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  if (!req) return OpenSSLError("x509: malformed certificate request");
  std::shared_ptr<CertificateRequest> r(new CertificateRequest());
  r->req_ = req;
  r->raw_ = std::string(der);
  r->subject_ = ParseName(X509_REQ_get_subject_name(req));
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req)) {
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
      // SANs are the one extension read. The null emails argument below means mail addresses in a
      // request are not kept.
      if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
      auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
      ReadSANs(gens, r->dnsNames_, nullptr, r->ips_);
      GENERAL_NAMES_free(gens);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  ERR_clear_error();
  return std::shared_ptr<const CertificateRequest>(std::move(r));
}

PublicKey CertificateRequest::PublicKeyOf() const {
  return PublicKey::FromEVP(X509_REQ_get0_pubkey(req_));
}

// The request is signed with the key it contains, so success shows that its maker held the private
// key. It says nothing about a right to the names requested.
Error CertificateRequest::CheckSignature() const {
  EVP_PKEY* k = X509_REQ_get0_pubkey(req_);
  if (!k || X509_REQ_verify(req_, k) != 1) {
    ERR_clear_error();
    return NewError("x509: certificate request signature verification failure");
  }
  return {};
}

}  // namespace hollin::tls
