// Where certificates, their keys and the ACME account key live, and when a stored pair counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "base/crypto/sha256.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/store.h"
#include "net/bakedroots/bakedroots.h"

namespace hollin::acme {
namespace {

// Keeps certificate pairs and the account key as files in one directory, and decides whether a
// stored pair may still be served. getCertStore builds a store over that directory; its Read loads
// both files and passes them to validCertPEM, which checks key, chain, name and time. A successful
// chain verification is remembered per domain in a process-wide map, so repeated reads of
// unchanged bytes skip the costly part. Missing files and invalid pairs come back as two distinct
// errors, and issueCert treats both as a reason to order a new certificate.
constexpr std::string_view kACMEKeyName = "acme-account.key.pem";

Mutex testRootsMu;
std::shared_ptr<const tls::CertPool> testRoots HOLLIN_GUARDED_BY(testRootsMu);

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gets its own error because callers act on it: acmeKey creates a key and
    // issueCert orders a certificate.
    if (errno == ENOENT) return ipn::ErrStateNotExist();
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Keeps "*" out of file names: "*.example.com" becomes "wildcard_.example.com".
std::string stem(std::string_view domain) {
  std::string s(domain);
  if (auto i = s.find("*."); i != std::string::npos) s.replace(i, 2, "wildcard_.");
  return s;
}

// When a chain verified, the span of time in which every certificate of it is in force.
struct inForce {
  // Both ends are inclusive: validCertPEM accepts now equal to either one.
  Time from, until;
};

bool verifyWith(const tls::Cert& leaf, const std::vector<tls::CertPtr>& inter,
                std::string_view domain, Time now, std::shared_ptr<const tls::CertPool> roots,
                Error* failure, inForce* span) {
  tls::VerifyOptions o;
  // A wildcard name is matched literally against the names, as a host name it would not parse.
  bool wildcard = domain.starts_with("*.");
  if (!wildcard) o.DNSName = std::string(domain);
  o.Intermediates = inter;
  o.Roots = std::move(roots);
  o.CurrentTime = now;
  auto r = leaf.Verify(o);
  if (!r.ok()) {
    *failure = r.err();
    return false;
  }
  if (wildcard) {
    const auto& names = leaf.DNSNames();
    bool found = false;
    // DNS names compare without regard to case, so both sides are lowered.
    for (const auto& n : names) found = found || ToLowerASCII(n) == ToLowerASCII(domain);
    if (!found) {
      *failure = NewError("x509: certificate is not valid for " + std::string(domain));
      return false;
    }
  }
  *span = {leaf.NotBefore(), leaf.NotAfter()};
  // Narrows the leaf's span by every certificate in every chain found. A leaf valid from day 10 to
  // 100 under an intermediate valid from day 0 to 80 gives 10 to 80; after that, the pair is
  // verified afresh.
  for (const auto& chain : *r) {
    for (const auto& c : chain) {
      if (!c) continue;
      if (c->NotBefore().After(span->from)) span->from = c->NotBefore();
      if (c->NotAfter().Before(span->until)) span->until = c->NotAfter();
    }
  }
  return true;
}

// span is set only when a chain verified (not for the test-CA exception).
bool validateLeaf(const tls::CertPtr& leaf, const std::vector<tls::CertPtr>& inter,
                  std::string_view domain, Time now,
                  const std::shared_ptr<const tls::CertPool>& roots, std::optional<inForce>* span) {
  if (!leaf) return false;
  Error failure;
  inForce s;
  if (verifyWith(*leaf, inter, domain, now, roots, &failure, &s)) {
    *span = s;
    return true;
  }
  // Null roots means the default set was tried; the chain then gets a second attempt against the
  // built-in roots.
  if (!roots) return validateLeaf(leaf, inter, domain, now, bakedroots::Get(), span);
  // A custom ACME directory may issue from a CA that no root set knows. For such a directory an
  // unknown authority is tolerated, while an expired certificate or a wrong name still fails. span
  // stays unset, so this outcome is not cached.
  std::string dir = envknob::String("CV_DEBUG_ACME_DIRECTORY_URL");
  return As<tls::UnknownAuthorityError>(failure) != nullptr && !dir.empty() &&
         dir != DefaultDirectoryURL();
}

// Pairs that verified, by domain: a serving node asks for the same stored pair on every TLS
// hello, and parsing the key and verifying the chain again is most of that request's cost. An
// entry holds for the same bytes, roots and built-in roots, and only while its chain is in force.
struct verifiedPair {
  std::array<uint8_t, crypto::Sha256Size> digest;
  std::shared_ptr<const tls::CertPool> roots, baked;
  inForce span;
};
Mutex verifiedMu;
std::map<std::string, verifiedPair, std::less<>> verified HOLLIN_GUARDED_BY(verifiedMu);

std::array<uint8_t, crypto::Sha256Size> pairDigest(std::string_view keyPEM,
                                                   std::string_view certPEM) {
  crypto::Sha256 h;
  // The length of the certificate goes in first to mark where it ends; otherwise "ab" + "c" and
  // "a" + "bc" would hash the same.
  uint64_t n = certPEM.size();
  h.Update(std::span(reinterpret_cast<const uint8_t*>(&n), sizeof n));
  h.Update(AsBytes(certPEM)).Update(AsBytes(keyPEM));
  std::array<uint8_t, crypto::Sha256Size> d;
  h.Final(d);
  return d;
}

}  // namespace

const Error& ErrCertExpired() {
  // Allocated once and not freed, so the reference stays valid during static destruction too.
  static const Error& e = *new Error(NewError("cert expired"));
  return e;
}

void setTestRootsForTest(std::shared_ptr<const tls::CertPool> roots) {
  // getCertStore copies the pointer when it builds a store, so stores built earlier keep the roots
  // they had.
  MutexLock l(testRootsMu);
  testRoots = std::move(roots);
}

std::string certFile(std::string_view dir, std::string_view domain) {
  return std::string(dir) + "/" + stem(domain) + ".crt";
}
std::string keyFile(std::string_view dir, std::string_view domain) {
  return std::string(dir) + "/" + stem(domain) + ".key";
}

bool validCertPEM(std::string_view domain, std::string_view keyPEM, std::string_view certPEM,
                  const std::shared_ptr<const tls::CertPool>& roots, Time now) {
  if (keyPEM.empty() || certPEM.empty()) return false;
  auto digest = pairDigest(keyPEM, certPEM);
  // The built-in roots matter only when no explicit roots are given. Holding the pointer in the
  // entry makes a changed set miss the cache.
  std::shared_ptr<const tls::CertPool> baked = roots ? nullptr : bakedroots::Get();
  {
    MutexLock l(verifiedMu);
    if (auto it = verified.find(domain); it != verified.end()) {
      const verifiedPair& v = it->second;
      if (v.digest == digest && v.roots == roots && v.baked == baked && !now.Before(v.span.from) &&
          !now.After(v.span.until)) {
        return true;
      }
    }
  }
  // Parsing and verification run outside the lock. Two threads may verify the same pair at once,
  // and the later insert just replaces the earlier one.
  auto kp = tls::X509KeyPair(certPEM, keyPEM);
  if (!kp.ok() || kp->Certificate.empty()) return false;
  // The first certificate is the leaf; the rest serve as intermediates.
  std::vector<tls::CertPtr> inter(kp->Certificate.begin() + 1, kp->Certificate.end());
  std::optional<inForce> span;
  if (!validateLeaf(kp->Certificate.front(), inter, domain, now, roots, &span)) return false;
  if (span) {
    MutexLock l(verifiedMu);
    verified.insert_or_assign(std::string(domain), verifiedPair{digest, roots, baked, *span});
  }
  return true;
}

Result<std::string> certDir(LocalBackend& b) {
  std::string base = b.CorvaneVarRoot();
  if (base.empty()) return NewError("no CorvaneVarRoot");
  std::string dir = base + "/certs";
  std::error_code ec;
  // An existing directory is not an error, and the mode below is applied on every call, so it also
  // covers a directory created earlier.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir %s: %s", dir, ec.message());
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::shared_ptr<certStore>> getCertStore(LocalBackend& b) {
  auto dir = certDir(b);
  if (!dir.ok()) return dir.err();
  std::shared_ptr<const tls::CertPool> roots;
  {
    MutexLock l(testRootsMu);
    roots = testRoots;
  }
  return std::shared_ptr<certStore>(std::make_shared<certFileStore>(*dir, roots));
}

Result<TLSCertKeyPair> getCertPEMCached(certStore& st, std::string_view domain, Time now) {
  // Checked before the name becomes part of a file path.
  if (!validLookingCertDomain(domain)) return Errorf("invalid domain %q", domain);
  return st.Read(domain, now);
}

Result<std::string> certFileStore::ACMEKey() {
  return readFile(dir_ + "/" + std::string(kACMEKeyName));
}

Error certFileStore::WriteACMEKey(std::string_view pem) {
  return atomicfile::WriteFile(dir_ + "/" + std::string(kACMEKeyName), pem, 0600);
}

Result<TLSCertKeyPair> certFileStore::Read(std::string_view domain, Time now) {
  auto cert = readFile(certFile(dir_, domain));
  if (!cert.ok()) return cert.err();
  auto key = readFile(keyFile(dir_, domain));
  if (!key.ok()) return key.err();
  // Any validation failure is reported as expired, including a wrong name or a key that does not
  // parse, so issueCert replaces the pair.
  if (!validCertPEM(domain, *key, *cert, testRoots_, now)) return ErrCertExpired();
  return TLSCertKeyPair{*cert, *key, true};
}

Error certFileStore::WriteTLSCertAndKey(std::string_view domain, std::string_view certPEM,
                                        std::string_view keyPEM) {
  // The key goes first: if that write fails, the stored certificate is left untouched. Only the
  // key file is limited to the owner.
  if (Error e = atomicfile::WriteFile(keyFile(dir_, domain), keyPEM, 0600)) return e;
  return atomicfile::WriteFile(certFile(dir_, domain), certPEM, 0644);
}

}  // namespace hollin::acme
