// The certificate extension over a test backend: domain checks, stores, renewal decisions, the
// refresh loop and the status route.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eventually.h"
#include "base/json/json.h"
#include "base/net/sock.h"
#include "base/signal.h"
#include "base/tls/pem.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/internal.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/bakedroots/bakedroots.h"
#include "support/child_process.h"
#include "support/response_recorder.h"
#include "support/script_process.h"
#include "support/tools.h"

namespace hollin::acme {
namespace {

using namespace std::chrono_literals;

// A response writer that keeps what was written.
struct testCA {
  // The CA's key and certificate, used to sign; pool holds the same certificate and is what the
  // tests hand out as trusted roots.
  tls::SelfSigned ca;
  std::shared_ptr<tls::CertPool> pool = std::make_shared<tls::CertPool>();

  // Valid from long before the fake clock's epoch, so both clocks see it in force.
  testCA() {
    auto key = tls::PrivateKey::GenerateECDSA();
    EXPECT_TRUE(key.ok());
    tls::CertTemplate t;
    t.Subject.CommonName = "test ca";
    t.NotBefore = Time::Unix(0, 0);
    t.NotAfter = Now().Add(24h * 3650);
    t.IsCA = true;
    t.KeyUsage = tls::KeyUsageCertSign | tls::KeyUsageDigitalSignature;
    // With no parent certificate the result is self-signed: the same key is certified and signs.
    auto der = tls::CreateCertificate(t, nullptr, key->Public(), *key);
    EXPECT_TRUE(der.ok());
    auto cert = tls::Cert::ParseDER(*der);
    EXPECT_TRUE(cert.ok());
    ca = tls::SelfSigned{*key, *cert};
    pool->AddCert(ca.cert);
  }
  // (cert PEM, key PEM) for names, valid from notBefore for lifetime.
  std::pair<std::string, std::string> issue(std::vector<std::string> names, Time notBefore,
                                            Duration lifetime) {
    // Each call makes a fresh key, so two pairs issued for the same name do not fit each other.
    // Tests use this to build a certificate with a foreign key.
    auto key = tls::PrivateKey::GenerateECDSA();
    EXPECT_TRUE(key.ok());
    tls::CertTemplate t;
    // names must hold at least one entry, since front() of an empty vector is undefined. The first
    // name is the subject and all of them become DNS names.
    t.Subject.CommonName = names.front();
    t.DNSNames = names;
    t.NotBefore = notBefore;
    t.NotAfter = notBefore.Add(lifetime);
    t.ExtKeyUsages = {tls::ExtKeyUsage::kServerAuth};
    auto der = tls::CreateCertificate(t, ca.cert.get(), key->Public(), ca.key);
    EXPECT_TRUE(der.ok());
    auto k = encodeECDSAKey(*key);
    EXPECT_TRUE(k.ok());
    return {tls::PemEncode("CERTIFICATE", *der), *k};
  }
};

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the backend is made: a backend created earlier has no acme extension, the
    // situation AcmeWithoutExtension sets up by reversing these two steps.
    Init();
    t = ipnlocaltest::newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    // The process id and test name keep tests running in parallel processes apart. The directory
    // is emptied first because an earlier run may have had the same id.
    dir = std::filesystem::temp_directory_path() /
          ("acme_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    t->b->SetVarRoot(dir.string());
    // Makes pairs signed by the fixture's CA usable when the backend reads its own store. It does
    // not reach a certFileStore that a test builds without roots:
    // BuiltInRootsBackAStoreWithoutRoots expects such a store to refuse the same pair.
    setTestRootsForTest(ca.pool);
    ext = ipnlocal::GetExt<extension>(&t->b->extHost());
    ASSERT_TRUE(ext);
    // The default for each test: one certificate domain and no wildcard capability. Tests that
    // need more replace the whole map.
    setNetMap({"node.example.net"}, false);
  }
  void TearDown() override {
    // issueCertFunc is a global, and a test may have pointed it at a fakeIssuer on its own stack,
    // which is gone by now.
    issueCertFunc = issueCert;
    setTestRootsForTest(nullptr);
    // TearDown also runs when SetUp stopped at a failed assertion, so either pointer may still be
    // null.
    if (t && t->b) t->b->Shutdown();
    t.reset();
    std::filesystem::remove_all(dir);
  }
  // Installs a new network map rather than editing the current one, so nothing carries over from
  // an earlier call. The node's own name ends in a dot while the certificate domains are written
  // without one. The capability is what allows wildcard names.
  void setNetMap(std::vector<std::string> certDomains, bool subdomainCap) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto self = std::make_shared<vellcfg::Node>();
    self->ID = vellcfg::NodeID(1);
    self->Name = "node.example.net.";
    nm->SelfNode = self;
    nm->DNS.CertDomains = std::move(certDomains);
    if (subdomainCap) nm->AllCaps.insert("dns-subdomain-resolve");
    ipnlocal::LocalBackendTestAccess::setNetMap(*t->b, nm);
  }
  // The backend's clock, which tests move with fakeClock->Advance. The free function Now() is the
  // wall clock, needed wherever the openssl program dates or judges a certificate.
  Time now() { return t->b->Clock().Now(); }
  // Gives the backend a profile with a node key and a user, so that a serve configuration has a
  // profile to be stored under. SetPrefs on the profile manager is called with the backend's mutex
  // held.
  void logIn() {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    ps.NodeID = vellcfg::StableNodeID("n1");
    ps.UserProfile.ID = vellcfg::UserID(1);
    ps.UserProfile.LoginName = "u1@example.com";
    p.Persist = Box<persist::Persist>(std::move(ps));
    MutexLock l(ipnlocal::LocalBackendTestAccess::mu(*t->b));
    ASSERT_FALSE(ipnlocal::LocalBackendTestAccess::pm(*t->b).SetPrefs(
        ipn::View(std::make_shared<const ipn::Prefs>(std::move(p))),
        ipn::NetworkProfile{"example.net", "example.net", ""}));
  }
  // Writes a pair into the "certs" directory under the var root, where the backend looks for it
  // too. Nothing is verified on writing, so tests can plant a wrong name or a foreign key and see
  // how reading treats it.
  void store(std::string_view domain, const std::pair<std::string, std::string>& p) {
    certFileStore st(dir.string() + "/certs");
    std::filesystem::create_directories(st.dir());
    ASSERT_FALSE(st.WriteTLSCertAndKey(domain, p.first, p.second));
  }
  // Sends the request through the backend's handleC2N, so the route's registration is exercised
  // along with its handler. Only the body is returned; the status code is dropped.
  std::string status(std::string_view domain) {
    http::Request r;
    r.Method = "GET";
    auto u = http::URL::ParseRequestURI("/tls-cert-status?domain=" + std::string(domain));
    EXPECT_TRUE(u.ok());
    r.URL = *u;
    testsupport::ResponseRecorder w;
    t->b->handleC2N(w, r);
    return w.body;
  }

  testCA ca;
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  std::filesystem::path dir;
  // Shared ownership, so a test can read the extension's counters and shut it down directly. Null
  // when SetUp stopped before the lookup.
  std::shared_ptr<extension> ext;
};

// A wildcard is accepted only as the whole first label and with at least two labels after it:
// "*.node.example.net" passes, "*.single" and "**.a.b" do not.
TEST(DomainCheck, Table) {
  struct {
    // A std::string so that a name can contain a NUL byte. The row built with length 5 keeps all
    // of "a\0b.c"; as a plain literal it would end after "a" and be refused merely for having no
    // dot.
    std::string name;
    bool ok;
  } cases[] = {
      {"node.example.net", true},   {"*.node.example.net", true}, {"", false},
      {"a..b", false},              {"a:b.c", false},             {"a/b.c", false},
      {"a\\b.c", false},            {std::string("a\0b.c", 5), false},
      {"nodot", false},             {"*.single", false},          {"a.*.b", false},
      {"*.a*.b", false},            {"**.a.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLookingCertDomain(c.name), c.ok) << c.name;
}

// A wildcard needs two things: the capability, and a base name among the certificate domains. With
// the capability set, "*.node.example.net" passes while "*.other.example.net" is still refused,
// with a text that blames the domain and not the node.
TEST_F(AcmeTest, Resolution) {
  struct {
    std::vector<std::string> certDomains;
    bool cap;
    std::string domain;
    std::string want;  // empty: accepted
  } cases[] = {
      {{"node.example.net"}, false, "node.example.net", ""},
      {{"node.example.net"}, false, "", "missing domain name"},
      {{}, false, "node.example.net", "your Corvane account does not support getting TLS certs"},
      {{"node.example.net"}, false, "other.example.net",
       "invalid domain \"other.example.net\"; must be one of [\"node.example.net\"]"},
      {{"node.example.net"}, false, "*.node.example.net",
       "wildcard certificates are not enabled for this node"},
      {{"node.example.net"}, true, "*.node.example.net", ""},
      {{"node.example.net"}, true, "*.other.example.net",
       "invalid domain \"*.other.example.net\"; wildcard certificates are not enabled for this "
       "domain"},
  };
  for (const auto& c : cases) {
    setNetMap(c.certDomains, c.cap);
    auto r = resolveCertDomain(*t->b, c.domain);
    // Success is mapped to an empty string so that accepted and refused rows share one comparison.
    EXPECT_EQ(r.ok() ? std::string() : r.err().Message(), c.want) << c.domain;
  }
}

TEST_F(AcmeTest, GetCertPEMChecksTheName) {
  auto r = t->b->GetCertPEM(Background(), "bad..name");
  ASSERT_FALSE(r.ok());
  // The bare text shows that the shape of the name is checked before the list of domains; a
  // well-formed name that is not on the list gets the longer "must be one of" message seen in
  // Resolution.
  EXPECT_EQ(r.err().Message(), "invalid domain");
}

TEST_F(AcmeTest, StoreNamesModesAndValidation) {
  certFileStore st(dir.string() + "/certs");
  // Only the leading asterisk is rewritten, to "wildcard_". The second one in "*.a.*.net" stays as
  // it is in the file name.
  EXPECT_EQ(certFile(st.dir(), "*.a.example.net"), st.dir() + "/wildcard_.a.example.net.crt");
  EXPECT_EQ(keyFile(st.dir(), "*.a.*.net"), st.dir() + "/wildcard_.a.*.net.key");
  auto good = ca.issue({"node.example.net"}, now().Add(-1h), 90 * 24h);
  store("node.example.net", good);
  struct stat s{};
  ASSERT_EQ(::stat(keyFile(st.dir(), "node.example.net").c_str(), &s), 0);
  // The mask drops the file-type bits that stat reports along with the permissions. The key must
  // be readable by its owner alone, while the certificate may be read by everyone.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(certFile(st.dir(), "node.example.net").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0644u);

  // A second store over the same directory, this time with the CA's roots, so what store() wrote
  // can verify.
  certFileStore withRoots(st.dir(), ca.pool);
  auto r = withRoots.Read("node.example.net", now());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_TRUE(r->Cached);

  // Another name's certificate, and a key that does not match, read as expired.
  auto other = ca.issue({"other.example.net"}, now().Add(-1h), 90 * 24h);
  store("wrongname.example.net", other);
  // The certificate is issued for the right name and is in force, so the foreign key is the only
  // reason left to refuse the pair.
  store("mismatch.example.net", {ca.issue({"mismatch.example.net"}, now(), 24h).first, good.second});
  for (auto d : {"wrongname.example.net", "mismatch.example.net"}) {
    auto x = withRoots.Read(d, now());
    ASSERT_FALSE(x.ok()) << d;
    EXPECT_EQ(x.err().Message(), "cert expired") << d;
  }
  auto missing = withRoots.Read("none.example.net", now());
  ASSERT_FALSE(missing.ok());
  // A pair that was never stored has its own error, distinct from one that is there but unusable.
  // The status route relies on the difference to report "Missing" or "Expired".
  EXPECT_EQ(missing.err().Message(), "no state with given ID");
}

// Pairs made by openssl, in the key forms it writes (PKCS#8, traditional RSA and SEC1 EC), under a
// CA of its own: the right name reads back, another name or another key reads as expired.
TEST_F(AcmeTest, OpenSSLMadePairs) {
  HOLLIN_REQUIRE_TOOL("openssl version");
  const std::string d = dir.string();
  // Builds a CA, then one key in each form, then certificates over those keys. leaf makes a
  // request with the given key and signs it; the alternative name and the server usage come from
  // the .ext file, because openssl x509 -req does not copy extensions from a request by default.
  // set -e turns a failing step into a nonzero status.
  auto [st, out] = testsupport::RunWithInput(
      "set -e; cd '" + d + "'\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "  -out ca.crt -subj /CN=openssl-ca -days 30 2>/dev/null\n"
      "leaf() {  # name, key file\n"
      "  openssl req -new -key \"$2\" -subj \"/CN=$1\" -out \"$1.csr\"\n"
      "  printf 'subjectAltName=DNS:%s\\nextendedKeyUsage=serverAuth\\n' \"$1\" > \"$1.ext\"\n"
      "  openssl x509 -req -in \"$1.csr\" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
      "    -extfile \"$1.ext\" -out \"$1.crt\" 2>/dev/null\n"
      "}\n"
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pkcs8 2>/dev/null\n"
      "openssl rsa -in rsa.pkcs8 -traditional -out rsa.pkcs1 2>/dev/null\n"
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pkcs8\n"
      "openssl ec -in ec.pkcs8 -out ec.sec1 2>/dev/null\n"
      "leaf node.example.net rsa.pkcs8\n"
      "leaf rsa1.example.net rsa.pkcs1\n"
      "leaf ec.example.net ec.sec1\n"
      "leaf other.example.net ec.pkcs8\n"
      "leaf mismatch.example.net rsa.pkcs8\n",
      "");
  ASSERT_EQ(st, 0) << out;
  // A file that cannot be opened reads as an empty string, which then fails at the parse or the
  // store's check.
  auto slurp = [&](const std::string& f) {
    std::ifstream in(d + "/" + f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto roots = std::make_shared<tls::CertPool>();
  auto caCert = tls::Cert::ParsePEM(slurp("ca.crt"));
  ASSERT_TRUE(caCert.ok() && !caCert->empty());
  roots->AddCert(caCert->front());
  // The two invalid rows each break one thing. The wrongname row has a certificate and key that
  // fit but belong to other.example.net; the mismatch row has the right name, but its certificate
  // was made over the RSA key and is stored with the EC one.
  struct {
    const char *domain, *cert, *key;
    bool valid;
  } cases[] = {
      {"node.example.net", "node.example.net.crt", "rsa.pkcs8", true},
      {"rsa1.example.net", "rsa1.example.net.crt", "rsa.pkcs1", true},
      {"ec.example.net", "ec.example.net.crt", "ec.sec1", true},
      {"wrongname.example.net", "other.example.net.crt", "ec.pkcs8", false},
      {"mismatch.example.net", "mismatch.example.net.crt", "ec.pkcs8", false},
  };
  // Opens the directory that store() writes to, with the openssl CA as its roots instead of the
  // fixture's.
  certFileStore st2(d + "/certs", roots);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    store(c.domain, {slurp(c.cert), slurp(c.key)});
    // openssl's certificates start now, on the wall clock.
    auto r = st2.Read(c.domain, Now());
    if (c.valid) {
      EXPECT_TRUE(r.ok()) << r.err().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), "cert expired");
    }
  }
}

// openssl reads the certificate request: its signature, subject and names.
TEST(CertRequest, ReadsBackInOpenSSL) {
  HOLLIN_REQUIRE_TOOL("openssl version");
  auto key = tls::PrivateKey::GenerateECDSA();
  ASSERT_TRUE(key.ok());
  struct {
    const char *domain, *subject, *names;
  } cases[] = {
      {"node.example.net", "Subject: CN = node.example.net", "DNS:node.example.net"},
      {"*.node.example.net", "Subject: CN = *.node.example.net",
       "DNS:*.node.example.net, DNS:node.example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // A wildcard request asks for the base name as well, since "*.node.example.net" does not cover
    // "node.example.net" itself. A plain name asks only for itself.
    auto der = certRequest(*key, c.domain);
    ASSERT_TRUE(der.ok()) << der.err().Message();
    // A request is signed with its own key, so -verify needs no CA. Standard error is merged in so
    // that the verdict is found whichever stream openssl prints it to.
    auto [st, out] = testsupport::RunWithInput("openssl req -noout -text -verify 2>&1",
                                               tls::PemEncode("CERTIFICATE REQUEST", *der));
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    // The newline is part of the match, so the subject must end there; for the names below it
    // rules out further entries after the expected ones.
    EXPECT_NE(out.find(c.subject + std::string("\n")), std::string::npos) << out;
    EXPECT_NE(out.find(c.names + std::string("\n")), std::string::npos) << out;
  }
}

// A store with no roots of its own falls back on the built-in ones: a pair is usable exactly when
// they hold its CA.
TEST_F(AcmeTest, BuiltInRootsBackAStoreWithoutRoots) {
  certFileStore st(dir.string() + "/certs");
  store("node.example.net", ca.issue({"node.example.net"}, now().Add(-1h), 90 * 24h));
  {
    // Puts the fixture's CA in place of the built-in roots until the end of this block. The read
    // after the block sees the former roots again.
    bakedroots::ResetForTest baked(ca.pool);
    auto r = st.Read("node.example.net", now());
    EXPECT_TRUE(r.ok()) << r.err().Message();
  }
  // The file and the time are the same as in the read that succeeded, so the earlier success must
  // not be remembered once the roots have changed.
  auto r = st.Read("node.example.net", now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "cert expired");
}

// A pair that verified once is checked again when anything it was checked for changes: the time
// leaving the span in which every certificate of its chain is in force (here the intermediate ends
// first), the key, the roots or the name.
TEST_F(AcmeTest, AVerifiedPairIsCheckedAgainWhenAnythingChanges) {
  const Time T = now();
  auto interKey = tls::PrivateKey::GenerateECDSA();
  ASSERT_TRUE(interKey.ok());
  tls::CertTemplate it;
  it.Subject.CommonName = "test intermediate";
  it.NotBefore = T.Add(-24h);
  // The intermediate ends at 30 days and the leaf at 90, while the leaf starts only an hour ago.
  // The chain as a whole is therefore in force from T-1h to T+30d, so the rows at 29 days, 31 days
  // and -2h fall inside, after and before it.
  it.NotAfter = T.Add(30 * 24h);
  it.IsCA = true;
  it.KeyUsage = tls::KeyUsageCertSign | tls::KeyUsageDigitalSignature;
  auto interDER = tls::CreateCertificate(it, ca.ca.cert.get(), interKey->Public(), ca.ca.key);
  ASSERT_TRUE(interDER.ok());
  auto inter = tls::Cert::ParseDER(*interDER);
  ASSERT_TRUE(inter.ok());
  auto leafKey = tls::PrivateKey::GenerateECDSA();
  ASSERT_TRUE(leafKey.ok());
  tls::CertTemplate lt;
  lt.Subject.CommonName = "node.example.net";
  lt.DNSNames = {"node.example.net"};
  lt.NotBefore = T.Add(-1h);
  lt.NotAfter = T.Add(90 * 24h);
  lt.ExtKeyUsages = {tls::ExtKeyUsage::kServerAuth};
  auto leafDER = tls::CreateCertificate(lt, inter->get(), leafKey->Public(), *interKey);
  ASSERT_TRUE(leafDER.ok());
  // Leaf first, then the intermediate that signed it. The root is left out because it has to come
  // from the pool and not from the stored chain.
  const std::string chain =
      tls::PemEncode("CERTIFICATE", *leafDER) + tls::PemEncode("CERTIFICATE", *interDER);
  const std::string key = *encodeECDSAKey(*leafKey);
  // Issued for the same domain but with its own key, so only the comparison of the key with the
  // certificate can catch it.
  const std::string otherKey = ca.issue({"node.example.net"}, T, 24h).second;
  // Has the same subject name as the fixture's CA but another key, so matching the issuer by name
  // alone would wrongly accept the chain.
  testCA otherCA;

  struct {
    const char* name;
    std::string domain, key;
    std::shared_ptr<const tls::CertPool> roots;
    Duration at;
    bool valid;
  } cases[] = {
      {"unchanged, later", "node.example.net", key, ca.pool, 29 * 24h, true},
      {"after the intermediate ends", "node.example.net", key, ca.pool, 31 * 24h, false},
      {"before the leaf starts", "node.example.net", key, ca.pool, -2h, false},
      {"another key", "node.example.net", otherKey, ca.pool, 1h, false},
      {"other roots", "node.example.net", key, otherCA.pool, 1h, false},
      {"another name", "other.example.net", key, ca.pool, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verifies the good pair first, in each round, so that a remembered success exists when the
    // changed input follows. Without this the rows would test only a first verification, and a
    // memory that ignored one of the inputs would go unnoticed.
    ASSERT_TRUE(validCertPEM("node.example.net", key, chain, ca.pool, T));
    EXPECT_EQ(validCertPEM(c.domain, c.key, chain, c.roots, T.Add(c.at)), c.valid);
  }
}

TEST_F(AcmeTest, NoVarRoot) {
  // Takes away the directory the certificate files would live in. The request must fail for that
  // reason before any issuing is tried; otherwise the error would be the one about the ACME
  // directory.
  t->b->SetVarRoot("");
  auto r = t->b->GetCertPEM(Background(), "node.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "no CorvaneVarRoot");
}

TEST_F(AcmeTest, StatusRoute) {
  EXPECT_EQ(status("node.example.net"), "{\"Error\":\"no certificate\",\"Missing\":true}\n");
  // The dates of this pair are in force; it is unusable because it names another host, and the
  // route reports that as expired too.
  store("node.example.net", ca.issue({"other.example.net"}, now().Add(-1h), 24h));
  EXPECT_EQ(status("node.example.net"), "{\"Error\":\"cert expired\",\"Expired\":true}\n");
  // X.509 times carry whole seconds, so the start is cut to a second to equal what is read back
  // from the certificate.
  Time nb = now().Add(-1h).Truncate(1s);
  store("node.example.net", ca.issue({"node.example.net"}, nb, 24h));
  EXPECT_EQ(status("node.example.net"),
            "{\"Valid\":true,\"NotBefore\":\"" + nb.UTC().FormatRFC3339() + "\",\"NotAfter\":\"" +
                nb.Add(24h).UTC().FormatRFC3339() + "\"}\n");
}

// The issuing function replaced by one that counts calls and can be held.
struct fakeIssuer {
  // Atomic because renewals call the issuer from a background task while the test reads the count.
  std::atomic<int> calls{0};
  Signal release;
  // Set before the issuer is put to use; when true, a call waits until release is closed, which
  // keeps a renewal in progress for as long as the test wants.
  bool block = false;
  std::pair<std::string, std::string> pair;

  issueFunc fn() {
    // The function captures this, so the issuer must outlive every task that may call it. Tests
    // therefore shut the extension down before the issuer goes out of scope.
    return [this](const Context&, extension& e, LocalBackend&, certStore& st, const Logf&,
                  const traceFunc&, std::string_view domain, Time, Duration)
               -> Result<TLSCertKeyPair> {
      // Counted before the wait, so a held call already shows in calls.
      calls++;
      if (block) release.Wait();
      // The same prepared pair is stored whatever domain was asked for, so the test must issue it
      // for the right name. A failed write becomes the issuer's error and the domain is not
      // reported as renewed.
      if (Error err = st.WriteTLSCertAndKey(domain, pair.first, pair.second)) return err;
      e.domainRenewed(domain);
      return TLSCertKeyPair{pair.first, pair.second, false};
    };
  }
};

TEST_F(AcmeTest, RenewalDecisions) {
  fakeIssuer iss;
  iss.pair = ca.issue({"node.example.net"}, now(), 90 * 24h);
  issueCertFunc = iss.fn();

  // Missing: issued in the foreground.
  auto r = t->b->GetCertPEM(Background(), "node.example.net.");
  // The name was asked for with a trailing dot, which is accepted even though the certificate
  // domains are listed without one.
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_FALSE(r->Cached);
  EXPECT_EQ(iss.calls, 1);

  // 30 h left against 24 h: cached. 10 h left: renewed in the foreground.
  struct {
    Duration left;
    int calls;
  } cases[] = {{30h, 1}, {10h, 2}};
  for (const auto& c : cases) {
    // Backdates a 90-day pair so that it ends exactly c.left from now: for 30h it began 2130h ago,
    // since 90 days are 2160h.
    auto old = ca.issue({"node.example.net"}, now().Add(c.left - 90 * 24h), 90 * 24h);
    store("node.example.net", old);
    auto x = t->b->GetCertPEMWithValidity(Background(), "node.example.net", 24h);
    ASSERT_TRUE(x.ok()) << x.err().Message();
    // The counter stands at 1 from the first issuance. The 30h row must leave it there and the 10h
    // row must raise it to 2; it is then set back to 1 so that rows do not depend on each other.
    EXPECT_EQ(iss.calls, c.calls);
    iss.calls = 1;
  }
  (void)ext->Shutdown();  // no renewal task may outlive the issuer it calls
}

TEST_F(AcmeTest, BackgroundRenewalAfterTwoThirds) {
  fakeIssuer iss;
  // Holds the renewal open, so the old pair is still the stored one when the second request comes
  // and a second renewal would have a chance to start.
  iss.block = true;
  iss.pair = ca.issue({"node.example.net"}, now(), 90 * 24h);
  issueCertFunc = iss.fn();
  // Two thirds of 90 days are 60 days. The pair began one second ago, so it is not due now, but is
  // once the clock has moved 60 days and a minute.
  auto old = ca.issue({"node.example.net"}, now().Add(-1s), 90 * 24h);
  store("node.example.net", old);
  // No ACME directory: ARI fails and 2/3 of the lifetime decides; not due yet.
  auto r = t->b->GetCertPEM(Background(), "node.example.net");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_TRUE(r->Cached);
  EXPECT_TRUE(t->logs.Has("ARI check failed"));
  // Taken as a baseline because the extension may have started tasks before this point; only the
  // difference is checked.
  uint64_t started = ext->startedTasks();

  // Past 60 days the old pair is returned at once and one renewal starts.
  t->fakeClock->Advance(60 * 24h + 1min);
  for (int i = 0; i < 2; i++) {
    auto x = t->b->GetCertPEM(Background(), "node.example.net");
    ASSERT_TRUE(x.ok()) << x.err().Message();
    EXPECT_EQ(x->CertPEM, old.first);
  }
  // Two requests while due must add one task between them: the second finds the held renewal under
  // way.
  EXPECT_EQ(ext->startedTasks(), started + 1);
  // Has to come before Shutdown, which ends the renewal: a task still waiting on release could not
  // finish. The count is read after both, when no task can change it any more.
  iss.release.Close();
  (void)ext->Shutdown();
  EXPECT_EQ(iss.calls, 1);
}

// While certificates with nothing usable cached are issued, health lists their domains sorted;
// it clears when the last issuance ends. The CA here accepts connections and never answers.
TEST_F(AcmeTest, PendingIssuanceWarns) {
  setNetMap({"node.example.net", "alpha.example.net"}, false);
  // Port 0 lets the system pick a free port. Nobody calls Accept, yet the kernel completes
  // connections from the listen backlog, so a client connects and then waits for a reply.
  auto silent = *net::Listen("tcp4", "127.0.0.1:0");
  envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL",
                  Sprintf("http://127.0.0.1:%d/directory", silent->AddrPort().Port()));
  const health::Tracker h = t->b->HealthTracker();
  // Health may hold unrelated warnings for a test backend, so only the ones about fetching
  // certificates are kept.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& w : h.Strings()) {
      if (w.find("Fetching TLS certificate") != std::string::npos) out.push_back(w);
    }
    return out;
  };
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::thread> fetches;
  for (const char* d : {"node.example.net", "alpha.example.net"}) {
    // Each thread holds a plain pointer to the backend and its own copy of the context. The
    // threads must be joined before TearDown destroys the backend.
    fetches.emplace_back([b = t->b.get(), d, ctx = ctx] { (void)b->GetCertPEM(ctx, d); });
  }
  EXPECT_TRUE(Eventually([&] {
    // The fetch for node.example.net is started first, so alpha.example.net in front shows that
    // the list is sorted and not in order of arrival. Polling is needed because the threads reach
    // this state in their own time.
    return warnings() == std::vector<std::string>{
                             "Fetching TLS certificate via ACME for: alpha.example.net, "
                             "node.example.net"};
  })) << ::testing::PrintToString(h.Strings());
  // The silent server never ends a fetch, so without the cancellation the joins below would wait
  // on it.
  cancel();
  for (auto& f : fetches) f.join();
  // Checked once, without polling: the warning must be gone by the time GetCertPEM has returned to
  // its caller.
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
  envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL", "");
  (void)silent->Close();
}

// A backend made before the feature registered its extension: the hooks are set, the extension is
// absent. Run in a fresh process, where nothing has called Init yet.
TEST(AcmeWithoutExtension, Texts) {
  // In this style the child runs the test binary again from the start for this one test. A plain
  // fork would inherit whatever earlier tests had registered, and the extension would not be
  // absent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints both results to standard error, which the pattern is matched against, and
  // leaves with _Exit so that no destructors or exit handlers run in the half-registered state.
  EXPECT_EXIT(
      {
        auto t = ipnlocaltest::newTestBackend();
        Init();
        auto r = t->b->GetCertPEM(Background(), "node.example.net");
        http::Request req;
        req.Method = "GET";
        req.URL = http::URL::ParseRequestURI("/tls-cert-status?domain=node.example.net").value();
        testsupport::ResponseRecorder w;
        t->b->handleC2N(w, req);
        std::fprintf(stderr, "[%s] [%d %s]\n", r.ok() ? "ok" : r.err().Message().c_str(), w.status,
                     w.body.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[acme extension not registered on this LocalBackend\\] "
      "\\[500 acme extension not registered on this LocalBackend\n\\]");
}

TEST_F(AcmeTest, ReadOnlyShareModeAndNoDirectory) {
  // Nothing is stored for the name, so the real issuer is reached, and with no directory URL set
  // it must fail instead of picking a CA by itself.
  auto r = t->b->GetCertPEM(Background(), "node.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "acme: no ACME directory configured");
}

TEST_F(AcmeTest, RefreshLoopFollowsStateAndConfig) {
  auto web = std::make_shared<ipn::ServeConfig>();
  web->Web["node.example.net:443"] = std::make_shared<ipn::WebServerConfig>();
  auto fwd = std::make_shared<ipn::ServeConfig>();
  fwd->TCP[22] = std::make_shared<ipn::TCPPortHandler>();
  fwd->TCP[22]->TCPForward = "127.0.0.1:22";
  // Starts as a copy of fwd with its own TCP map, so adding port 443 here leaves fwd as a
  // configuration that needs no certificate.
  auto tls = std::make_shared<ipn::ServeConfig>(*fwd);
  tls->TCP[443] = std::make_shared<ipn::TCPPortHandler>();
  tls->TCP[443]->TerminateTLS = "node.example.net";
  // The rows run in order on one extension, so they also cover the transitions: not started for a
  // plain forward, started for a web host, kept for TLS termination, stopped when the node stops,
  // and still off when there is no configuration at all.
  struct {
    ipn::State st;
    std::shared_ptr<const ipn::ServeConfig> sc;
    bool running;
  } cases[] = {
      {ipn::State::Running, fwd, false}, {ipn::State::Running, web, true},
      {ipn::State::Running, tls, true},  {ipn::State::Stopped, tls, false},
      {ipn::State::Running, nullptr, false},
  };
  for (const auto& c : cases) {
    ext->updateCertRefreshLoop(*t->b, c.st, c.sc);
    // Read right after the update, so starting and stopping must be visible as soon as
    // updateCertRefreshLoop returns.
    EXPECT_EQ(ext->refreshLoopRunning(), c.running);
  }
}

// Runs a shell command and returns its standard output and error together. The exit status is
// dropped, and a command that could not be started gives an empty string, so callers judge by the
// text alone.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A served HTTPS port answers with the certificate of the name the client asked for, and refuses
// a client that names none.
TEST_F(AcmeTest, ServeHTTPSPicksTheCertificateBySNI) {
  // Dated by the wall clock, because the openssl client on the other end judges the certificate by
  // real time.
  auto pair = ca.issue({"node.example.net"}, Now().Add(-1h), 24h);
  // Shared with the certificate source, which stays installed in the extension after the test body
  // has ended.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Replaces the lookup of the pair, so neither the store nor an issuer takes part and each
  // request for a certificate is counted.
  ext->setCertSourceForTest([pair, calls](std::string_view) -> Result<TLSCertKeyPair> {
    (*calls)++;
    return TLSCertKeyPair{pair.first, pair.second, true};
  });
  logIn();  // the serve configuration is stored per profile
  ipn::ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(
      R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node.example.net:443":{"Handlers":{"/":{"Text":"hi"}}}}})", sc));
  ASSERT_FALSE(t->b->SetServeConfig(&sc, ""));
  // Yields the function that serves one connection to port 443 from the given peer address. The
  // test feeds it loopback connections, so no tunnel is needed.
  auto h = t->b->tcpHandlerForServe(443, netip::MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  const int port = ln->AddrPort().Port();
  std::thread srv([ln, h] {
    // One round for each of the two clients below. If a client fails to connect, closing the
    // listener ends the wait in Accept.
    for (int i = 0; i < 2; i++) {
      auto c = ln->Accept();
      if (!c) return;
      (void)h(*c);
    }
  });
  // The clients are run with standard input from /dev/null, so s_client sees end of input and
  // quits after the handshake.
  const std::string base = Sprintf("openssl s_client -connect 127.0.0.1:%d -showcerts", port);
  auto named = run(base + " -servername node.example.net </dev/null");
  auto anon = run(base + " -noservername </dev/null");
  (void)ln->Close();
  // The listener is closed first, since a thread still waiting in Accept would otherwise never be
  // joined. After the join the counter is final.
  srv.join();
  EXPECT_NE(named.find("CN = node.example.net"), std::string::npos) << named;
  // Two clients connected but only one lookup was made: the one without a name is turned away
  // before the certificate source is asked.
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(anon.find("CN = node.example.net"), std::string::npos) << anon;
  EXPECT_TRUE(t->logs.Has("no SNI ServerName"));
}

// The serving side keeps the pair it parsed only while the store hands back the same bytes: a
// renewed pair is served from the next handshake on.
TEST_F(AcmeTest, ServeHTTPSFollowsARenewedPair) {
  // The two pairs differ in when they end, about 23 hours and 48 hours from now, and that is how
  // the test tells from outside which one was served.
  const auto first = ca.issue({"node.example.net"}, Now().Add(-1h), 24h);
  const auto renewed = ca.issue({"node.example.net"}, Now().Add(-1min), 48h);
  auto current = std::make_shared<std::atomic<int>>(0);
  // The pairs are captured by value and the switch through a shared pointer, so the test can
  // change what the source returns while the server thread is running.
  ext->setCertSourceForTest([first, renewed, current](std::string_view) -> Result<TLSCertKeyPair> {
    const auto& p = *current == 0 ? first : renewed;
    return TLSCertKeyPair{p.first, p.second, true};
  });
  logIn();
  ipn::ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(
      R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node.example.net:443":{"Handlers":{"/":{"Text":"hi"}}}}})", sc));
  ASSERT_FALSE(t->b->SetServeConfig(&sc, ""));
  auto h = t->b->tcpHandlerForServe(443, netip::MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  // Prints just the end date of the certificate received. Errors are discarded so that the output
  // can be compared as a whole.
  const std::string cmd = Sprintf(
      "openssl s_client -connect 127.0.0.1:%d -servername node.example.net </dev/null 2>/dev/null"
      " | openssl x509 -noout -enddate",
      ln->AddrPort().Port());
  // Serves until the listener is closed, one connection at a time, since the test makes several
  // handshakes.
  std::thread srv([ln, h] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      (void)h(*c);
    }
  });
  auto endOf = [](const std::string& pem) {
    return run("openssl x509 -noout -enddate <<'EOF'\n" + pem + "\nEOF");
  };
  // The expected dates are produced by the same openssl subcommand as the served ones, so both
  // have the same format.
  const std::string firstEnd = endOf(first.first), renewedEnd = endOf(renewed.first);
  // If both ended at the same second, the last comparison could not show that the renewed pair was
  // served.
  ASSERT_NE(firstEnd, renewedEnd);
  EXPECT_EQ(run(cmd), firstEnd);
  // A second handshake with unchanged bytes, where the pair parsed for the first one may be used
  // again.
  EXPECT_EQ(run(cmd), firstEnd);
  *current = 1;
  // The handler h is still the one made before the switch, so the new pair must be picked up
  // without rebuilding it.
  EXPECT_EQ(run(cmd), renewedEnd);
  (void)ln->Close();
  srv.join();
}

// A gRPC request arriving over HTTPS as HTTP/2 goes on to a plain-HTTP backend as HTTP/2 with
// prior knowledge: nghttpd --no-tls speaks nothing else.
TEST_F(AcmeTest, GRPCReachesAPlainHTTP2Backend) {
  HOLLIN_REQUIRE_TOOL("nghttpd --version");
  HOLLIN_REQUIRE_TOOL("curl --version");
  // nghttpd serves this directory, so the gRPC-style path /svc.Method is simply a file whose
  // content becomes the response body.
  const std::string docs = dir.string() + "/docs";
  std::filesystem::create_directories(docs);
  std::ofstream(docs + "/svc.Method") << "from nghttpd";
  testsupport::ChildProcess nghttpd;
  // The port is chosen at start and passed to the command line; 0 means that the server could not
  // be started.
  const int backend = testsupport::StartOnFreePort(nghttpd, [&](int port) -> std::vector<std::string> {
    return {"/usr/sbin/nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", docs, std::to_string(port)};
  });
  ASSERT_NE(backend, 0);

  auto pair = ca.issue({"node.example.net"}, Now().Add(-1h), 24h);
  ext->setCertSourceForTest([pair](std::string_view) -> Result<TLSCertKeyPair> {
    return TLSCertKeyPair{pair.first, pair.second, true};
  });
  logIn();  // the serve configuration is stored per profile
  ipn::ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(Sprintf(R"({"TCP":{"443":{"HTTPS":true}},
      "Web":{"node.example.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:%d"}}}}})",
                                       backend),
                               sc));
  ASSERT_FALSE(t->b->SetServeConfig(&sc, ""));
  auto h = t->b->tcpHandlerForServe(443, netip::MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  const int port = ln->AddrPort().Port();
  // A single connection is enough: curl sends one request and the thread ends when it has been
  // served.
  std::thread srv([ln, h] {
    auto c = ln->Accept();
    if (c) (void)h(*c);
  });
  // Sprintf turns %% into %, so curl receives %{http_version} and %{http_code}. --resolve points
  // the real host name at the loopback port, so the name sent in the handshake fits the served
  // configuration, and -k lets curl accept the fixture's CA.
  auto out = run(Sprintf(
      "curl -sS -k --http2 --max-time 20 --resolve node.example.net:%d:127.0.0.1 "
      "-H 'Content-Type: application/grpc' --data-binary x -w ' %%{http_version} %%{http_code}' "
      "https://node.example.net:%d/svc.Method",
      port, port));
  (void)ln->Close();
  srv.join();
  // The body, then the version and status that curl saw. The "2" speaks for the hop from curl
  // only; the hop to the backend is shown by the body, since nghttpd would not have answered
  // HTTP/1.
  EXPECT_EQ(out, "from nghttpd 2 200");
  EXPECT_TRUE(t->logs.Has("received a proxy request for plaintext gRPC"));
}

// Issuance against a small ACME CA of the tests' own (RFC 8555 with RFC 9773's renewal
// information), which signs through an intermediate under the fixture's CA and dates what it
// issues by the fixture's fake clock. dns-01 records reach it through the SetDNS seam.
class FakeCATest : public AcmeTest {
 protected:
  void SetUp() override {
    AcmeTest::SetUp();
    // A failed assertion in the base SetUp returns from that function only, so it has to be looked
    // at here before its members are used.
    if (HasFatalFailure()) return;
    const std::string caCert = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string();
    // The stream is a temporary, closed at the end of the statement, so both files are complete on
    // disk before the script that reads them starts.
    std::ofstream(caCert) << tls::PemEncode("CERTIFICATE", ca.ca.cert->Raw());
    std::ofstream(caKey) << tls::PemEncode("PRIVATE KEY", *ca.ca.key.MarshalPKCS8());
    server = testsupport::ScriptProcess::Start("tests/support/acmefake/acmefake.py",
                                               {"--ca-cert", caCert, "--ca-key", caKey});
    ASSERT_TRUE(server) << "acmefake.py did not start";
    ASSERT_TRUE(server->ReadyLine().starts_with("port ")) << server->ReadyLine();
    // The script reports the port it listens on as "port N"; substr(5) drops the prefix and leaves
    // the number.
    envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL",
                    "https://127.0.0.1:" + server->ReadyLine().substr(5) + "/directory");
    ext->acmeRootsForTest = ca.pool;
    savedSetDNS = setDNS;
    // Hands each DNS record to the script in place of a real publication. The lambda has its own
    // reference to the server, so the script stays alive while the replacement is installed.
    setDNS = [s = server](LocalBackend&, const Context&, std::string_view name,
                          std::string_view value) {
      s->Cmd("txt " + std::string(name) + " " + std::string(value));
      return Error();
    };
    syncCAClock();
  }
  void TearDown() override {
    // ext is null when the base SetUp failed early. Shutting down first matters because a running
    // renewal may still call setDNS or the CA.
    if (ext) (void)ext->Shutdown();  // renewals end before the seams they use go
    // Empty when SetUp stopped before replacing setDNS; the global is then still the real one and
    // is left alone.
    if (savedSetDNS) setDNS = savedSetDNS;
    envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL", "");
    AcmeTest::TearDown();
    server.reset();
  }
  // The script does not follow the fake clock by itself. Call this after each Advance that comes
  // before an issuance, or the CA dates the certificate by the earlier time.
  void syncCAClock() { server->Cmd("clock " + std::to_string(now().Unix())); }
  // The next event starting with prefix; the lines before it go to skipped.
  std::string waitEvent(std::string_view prefix) {
    // The 20s limit applies to each event, not to the whole wait. On a timeout the function
    // returns a description instead of failing, so the caller's comparison fails and prints what
    // was skipped.
    while (auto l = server->NextEvent(20s)) {
      if (l->starts_with(prefix)) return *l;
      skipped.push_back(*l);
    }
    return "(no event " + std::string(prefix) + "; skipped " +
           ::testing::PrintToString(skipped) + ")";
  }
  int skippedStartingWith(std::string_view prefix) {
    // Takes in the events that have arrived so far. The count covers everything skipped since the
    // test last cleared the list, but not a line that waitEvent returned.
    for (auto& l : server->Drain()) skipped.push_back(l);
    return int(std::count_if(skipped.begin(), skipped.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Refusals of the CA other than the lookup of a new account, a failing renewalInfo and a rate
  // limit the test asked for: a
  // request that broke the protocol (a reused nonce, a wrong "url", a bad CSR...).
  int protocolRefusals() {
    (void)skippedStartingWith("");
    // The call above is made only to drain the events into skipped. The spaces around each error
    // name make it match as a whole word within the line.
    return int(std::count_if(skipped.begin(), skipped.end(), [](const std::string& l) {
      return l.starts_with("refused ") && l.find(" accountDoesNotExist ") == std::string::npos &&
             l.find(" serverInternal ") == std::string::npos &&
             l.find(" rateLimited ") == std::string::npos;
    }));
  }
  // Returns an empty string when the file cannot be opened, which callers must tell apart from a
  // changed certificate.
  std::string storedCert(std::string_view domain) {
    std::ifstream in(certFile(dir.string() + "/certs", domain));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<testsupport::ScriptProcess> server;
  std::vector<std::string> skipped;
  setDNSFunc savedSetDNS;
};

// A stored 90-day certificate is due when the CA's renewal window says, or, when the CA cannot
// tell, after two thirds of its lifetime; once due, a request with minimum validity 0 gets the
// old pair at once and starts exactly one renewal, which names the old certificate in its order.
TEST_F(FakeCATest, RenewalTimeFromARIOrTwoThirdsOfTheLifetime) {
  // With a window, the renewal time lies somewhere inside it, so a window of one second fixes it
  // closely enough to test a minute on either side. Without a usable answer the time is 60 days,
  // two thirds of 90; a window that ends before it starts counts as unusable.
  struct {
    const char* name;
    std::string domain;
    Duration windowStart, windowEnd;  // after issuance; unused without a window
    std::string mode;                 // how the CA answers renewalInfo
    Duration due;                     // after issuance
    bool fallback;
  } cases[] = {
      {"window", "win.example.net", 10 * 24h, 10 * 24h + 1s, "window", 10 * 24h + 1s, false},
      {"status 500", "err.example.net", {}, {}, "status 500", 60 * 24h, true},
      {"malformed body", "bad.example.net", {}, {}, "malformed", 60 * 24h, true},
      {"window ending before its start", "rev.example.net", 20 * 24h, 10 * 24h, "window",
       60 * 24h, true},
  };
  std::vector<std::string> domains;
  for (const auto& c : cases) domains.push_back(c.domain);
  setNetMap(domains, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skipped.clear();
    // Taken anew for each row because the clock keeps moving forward, by 10 or 60 days a row, and
    // is never set back.
    const Time T = now();
    syncCAClock();
    std::string ari = "ari " + c.mode;
    if (c.mode == "window") {
      ari += " " + T.Add(c.windowStart).UTC().FormatRFC3339() + " " +
             T.Add(c.windowEnd).UTC().FormatRFC3339();
    }
    // Set before the certificate exists, so the first renewal check already gets the intended
    // answer.
    server->Cmd(ari);

    auto first = t->b->GetCertPEM(Background(), c.domain);
    ASSERT_TRUE(first.ok()) << first.err().Message();
    EXPECT_FALSE(first->Cached);
    const std::string issued = waitEvent("issued ");
    // The rest of the line identifies the certificate, and the same text must turn up again in the
    // renewalInfo query and in the "replaces" field of the next order.
    const std::string oldID = issued.substr(std::string_view("issued ").size());

    // The first check asks the CA about exactly this certificate, once.
    const int fallbacks = t->logs.Count("ARI check failed");
    auto cached = t->b->GetCertPEM(Background(), c.domain);
    ASSERT_TRUE(cached.ok()) << cached.err().Message();
    EXPECT_TRUE(cached->Cached);
    EXPECT_EQ(cached->CertPEM, first->CertPEM);
    EXPECT_EQ(waitEvent("renewalInfo "), "renewalInfo " + oldID + " known");
    // The log accumulates over the rows, so the difference is compared: one new failure when the
    // CA's answer is unusable, none otherwise.
    EXPECT_EQ(t->logs.Count("ARI check failed") - fallbacks, c.fallback ? 1 : 0);

    const uint64_t started = ext->startedTasks();
    // Advances by the distance from the present time to one minute before the due time, wherever
    // the clock stands. The request that follows must start nothing.
    t->fakeClock->Advance(T.Add(c.due - 1min).Sub(now()));
    auto early = t->b->GetCertPEM(Background(), c.domain);
    ASSERT_TRUE(early.ok()) << early.err().Message();
    EXPECT_EQ(early->CertPEM, first->CertPEM);
    EXPECT_EQ(ext->startedTasks(), started);

    // Two minutes from one minute before puts the clock one minute past the due time. The CA's
    // clock is moved along so that the new certificate starts now and not at T.
    t->fakeClock->Advance(2min);
    syncCAClock();
    for (int i = 0; i < 2; i++) {
      auto late = t->b->GetCertPEM(Background(), c.domain);
      ASSERT_TRUE(late.ok()) << late.err().Message();
      EXPECT_EQ(late->CertPEM, first->CertPEM);
    }
    EXPECT_EQ(ext->startedTasks(), started + 1);
    EXPECT_EQ(waitEvent("order "), "order " + c.domain + " replaces=" + oldID);
    EXPECT_NE(waitEvent("issued "), issued);
    // The CA reports the issuance before the backend has stored the result in the background, so
    // the file is polled. An empty read does not count as a change.
    EXPECT_TRUE(Eventually([&] {
      auto s = storedCert(c.domain);
      return !s.empty() && s != first->CertPEM;
    }));
    // The one expected query was returned by waitEvent and is not in the list, so zero here means
    // that the answer, or its failure, was remembered and not asked for again in the later
    // requests.
    EXPECT_EQ(skippedStartingWith("renewalInfo "), 0) << ::testing::PrintToString(skipped);
    EXPECT_EQ(protocolRefusals(), 0) << ::testing::PrintToString(skipped);
  }
}

// A CA that refuses an order as rate-limited: the caller gets 429 with the CA's Retry-After in
// whole seconds (none without one), the request ends at the refusal, and nothing is remembered:
// the next request, once the CA takes orders again, issues.
TEST_F(FakeCATest, RateLimitedIssuance) {
  struct {
    // mode is the argument of the script's ratelimit command: a number of seconds to send as
    // Retry-After, or "none" to refuse without that header.
    std::string domain, mode, header;
  } cases[] = {
      {"rl1.example.net", "7", "7"},
      {"rl2.example.net", "none", ""},
  };
  setNetMap({cases[0].domain, cases[1].domain}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    skipped.clear();
    server->Cmd("ratelimit " + c.mode);
    auto r = t->b->GetCertPEM(Background(), c.domain);
    ASSERT_FALSE(r.ok());
    // Looks for the typed error in what GetCertPEM returned, since the HTTP status and header can
    // be had only from that type.
    const auto* limited = As<certRateLimitedError>(r.err());
    ASSERT_NE(limited, nullptr) << r.err().Message();
    auto [code, text, h] = limited->HTTPStatus();
    EXPECT_EQ(code, 429);
    EXPECT_EQ(text, r.err().Message());
    EXPECT_NE(text.find("too many new orders"), std::string::npos) << text;
    EXPECT_EQ(h.Get("Retry-After"), c.header);
    // Get returns an empty string for an absent header, so Has is checked as well to tell "absent"
    // from "present but empty".
    EXPECT_EQ(h.Has("Retry-After"), !c.header.empty());
    // Takes the single refusal out of the event stream, so the zero count further down proves that
    // the order was not tried again after it.
    EXPECT_EQ(waitEvent("ratelimited"), "ratelimited");

    server->Cmd("ratelimit off");
    auto again = t->b->GetCertPEM(Background(), c.domain);
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_FALSE(again->Cached);
    // "replaces=-" marks an order that names no earlier certificate: the refused attempt left
    // nothing behind.
    EXPECT_EQ(waitEvent("order "), "order " + c.domain + " replaces=-");
    EXPECT_EQ(skippedStartingWith("ratelimited"), 0) << ::testing::PrintToString(skipped);
    EXPECT_EQ(protocolRefusals(), 0) << ::testing::PrintToString(skipped);
  }
}

// A "badNonce" refusal is retried with a fresh nonce, five times in a row at most: the sixth
// ends the request with the CA's problem.
TEST_F(FakeCATest, BadNonceIsRetriedFiveTimes) {
  // A request is sent once and then retried up to five times, six attempts in all. With 5 refusals
  // the sixth attempt succeeds; with 6 each attempt is refused and the error reaches the caller.
  struct {
    std::string domain;
    int refusals;
    bool issued;
  } cases[] = {
      {"bn1.example.net", 5, true},
      {"bn2.example.net", 6, false},
  };
  setNetMap({cases[0].domain, cases[1].domain}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    skipped.clear();
    server->Cmd("badnonce " + std::to_string(c.refusals));
    auto r = t->b->GetCertPEM(Background(), c.domain);
    EXPECT_EQ(r.ok(), c.issued) << (r.ok() ? "" : r.err().Message());
    if (!r.ok()) {
      EXPECT_NE(r.err().Message().find("nonce refused as asked"), std::string::npos) << r.err().Message();
    }
    // Equality also guards the failing row from the other side: the request must use up its
    // retries and not give up earlier.
    EXPECT_EQ(skippedStartingWith("refused 400 badNonce"), c.refusals) << ::testing::PrintToString(skipped);
  }
  server->Cmd("badnonce 0");
}

TEST(RateLimited, HTTPStatus) {
  struct {
    Duration after;
    std::string header;
  } cases[] = {{2500ms, "2"}, {0s, ""}};
  // 2500ms is cut down to "2", not rounded up to 3, and a duration of zero means that the header
  // is left out altogether.
  for (const auto& c : cases) {
    certRateLimitedError e(c.after, NewError("too many"));
    auto [code, text, h] = e.HTTPStatus();
    EXPECT_EQ(code, 429);
    EXPECT_EQ(text, "too many");
    EXPECT_EQ(h.Get("Retry-After"), c.header);
    EXPECT_EQ(h.Has("Retry-After"), !c.header.empty());
  }
}

TEST(AccountKeys, Forms) {
  auto ec = tls::PrivateKey::GenerateECDSA();
  auto rsa = tls::PrivateKey::GenerateRSA(2048);
  auto ed = tls::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(ec.ok() && rsa.ok() && ed.ok());
  // encodeECDSAKey returns PEM while parsePrivateKey takes the DER inside it, so the armor is
  // removed first.
  auto sec1 = tls::PemDecode(*encodeECDSAKey(*ec))->block.Bytes;
  // The Ed25519 row is well-formed PKCS#8 with a key type that is not accepted, so it must get
  // another text than the junk row, which parses as nothing at all.
  struct {
    std::string name, der, err;
  } cases[] = {
      {"SEC 1", sec1, ""},
      {"PKCS#8 EC", *ec->MarshalPKCS8(), ""},
      {"PKCS#8 RSA", *rsa->MarshalPKCS8(), ""},
      {"PKCS#8 Ed25519", *ed->MarshalPKCS8(),
       "acme/autocert: unknown private key type in PKCS#8 wrapping"},
      {"junk", "junk", "acme/autocert: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto k = parsePrivateKey(c.der);
    EXPECT_EQ(k.ok() ? std::string() : k.err().Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace hollin::acme
