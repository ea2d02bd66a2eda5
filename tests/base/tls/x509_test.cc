/*
 * Tests the PEM, key, certificate and certificate request code through round trips, expected error
 * texts and comparison with the openssl tool. MakeChain builds a fresh root, intermediate and
 * leaf, and the field, hostname, chain, time and pool tests all work on that hierarchy. Make
 * passes each certificate through the encoder and then the parser, so those tests cover both
 * halves. Functions returning an Error report success as false, which is why a valid signature is
 * checked with EXPECT_FALSE. The tests that need openssl skip that part when the tool is absent.
 */
#include "base/tls/x509.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/tls/pem.h"

namespace hollin::tls {
namespace {

using namespace std::chrono_literals;

// The first block has headers, which end at the blank line; the second uses CRLF line ends and
// splits its base64 over two lines. Text outside the blocks must be ignored.
TEST(Pem, DecodeSkipsNoiseAndKeepsHeaders) {
  std::string text =
      "junk before\n"
      "-----BEGIN THING-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES\n"
      "\n"
      "aGVsbG8=\n"
      "-----END THING-----\n"
      "between\n"
      "-----BEGIN OTHER-----\r\n"
      "d29y\r\nbGQ=\r\n"
      "-----END OTHER-----\r\n";
  auto all = PemDecodeAll(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Type, "THING");
  EXPECT_EQ(all[0].Bytes, "hello");
  EXPECT_EQ(all[0].Headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(all[1].Type, "OTHER");
  EXPECT_EQ(all[1].Bytes, "world");

  struct Bad {
    const char* name;
    std::string text;
  };
  // Each entry breaks one rule: the END line is missing, its label differs, the body is not
  // base64, or BEGIN does not start a line.
  std::vector<Bad> bad = {
      {"no end", "-----BEGIN X-----\naGVsbG8=\n"},
      {"wrong end", "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n"},
      {"bad base64", "-----BEGIN X-----\n!!!!\n-----END X-----\n"},
      {"begin mid-line", "x-----BEGIN X-----\naGVsbG8=\n-----END X-----\n"},
  };
  for (auto& b : bad) EXPECT_FALSE(PemDecode(b.text).has_value()) << b.name;
}

TEST(Pem, EncodeRoundTrip) {
  std::string der(200, '\0');
  // The values 0 to 199 include a zero byte and bytes above 127, so code that treats the data as
  // text would be caught.
  for (size_t i = 0; i < der.size(); i++) der[i] = char(i);
  std::string pem = PemEncode("CERTIFICATE", der);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // The BEGIN line is 28 characters with its newline, so this slice is the first body line: 64
  // base64 characters and a newline. The 200 bytes encode to 268 characters, enough to fill it.
  for (auto& line : {pem.substr(28, 65)}) EXPECT_EQ(line.back(), '\n');  // 64 columns
  auto back = PemDecode(pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->block.Bytes, der);
  // The decoder must consume the END line together with its newline.
  EXPECT_TRUE(back->rest.empty());
}

// Takes each kind of key through PEM and its public half through PKIX. Private keys are compared
// by their public halves, which match only if the same key came back.
TEST(Keys, GenerateMarshalParse) {
  struct Case {
    const char* name;
    // A function, so that each key is generated inside its own traced case and a failure is
    // reported there.
    std::function<Result<PrivateKey>()> gen;
    KeyAlgorithm alg;
  };
  std::vector<Case> cases = {
      {"p256", [] { return PrivateKey::GenerateECDSA(Curve::kP256); }, KeyAlgorithm::kECDSA},
      {"p384", [] { return PrivateKey::GenerateECDSA(Curve::kP384); }, KeyAlgorithm::kECDSA},
      {"ed25519", [] { return PrivateKey::GenerateEd25519(); }, KeyAlgorithm::kEd25519},
      {"rsa", [] { return PrivateKey::GenerateRSA(2048); }, KeyAlgorithm::kRSA},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = c.gen();
    ASSERT_TRUE(k.ok()) << k.err().Message();
    EXPECT_EQ(k->Algorithm(), c.alg);
    auto pem = k->MarshalPEM();
    ASSERT_TRUE(pem.ok());
    auto back = PrivateKey::ParsePEM(*pem);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_TRUE(back->Public().Equal(k->Public()));
    auto pkix = k->Public().MarshalPKIX();
    ASSERT_TRUE(pkix.ok());
    auto pub = PublicKey::ParsePKIX(*pkix);
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(pub->Equal(k->Public()));
  }
  // Two fresh keys must differ; otherwise an Equal that returned true for everything would pass
  // the checks above.
  auto other = PrivateKey::GenerateECDSA();
  EXPECT_FALSE(other->Public().Equal(PrivateKey::GenerateECDSA()->Public()));
  EXPECT_FALSE(PrivateKey::ParsePEM("no pem here").ok());
  EXPECT_FALSE(PrivateKey::ParsePKCS8("garbage").ok());
}

// Builds a CA, an intermediate and a leaf.
struct Chain {
  // Each key belongs to the certificate of the same name. rootKey signs root and mid, and midKey
  // signs leaf; leafKey signs none of them.
  PrivateKey rootKey, midKey, leafKey;
  CertPtr root, mid, leaf;
};

// key is the subject's own key and signer is the issuer's. For a self-signed certificate the
// parent is null and both are the same key.
CertPtr Make(const CertTemplate& t, const Cert* parent, const PrivateKey& key, const PrivateKey& signer) {
  auto der = CreateCertificate(t, parent, key.Public(), signer);
  EXPECT_TRUE(der.ok()) << der.err().Message();
  auto c = Cert::ParseDER(*der);
  EXPECT_TRUE(c.ok());
  return *c;
}

// A zero notAfter gives the leaf a life of 24 hours from now; the two CA certificates last 365
// days either way.
Chain MakeChain(Time notAfter = Time()) {
  Chain ch;
  ch.rootKey = *PrivateKey::GenerateECDSA();
  ch.midKey = *PrivateKey::GenerateECDSA();
  // The leaf's key type differs from its issuer's, so the leaf carries an Ed25519 key under an
  // ECDSA signature.
  ch.leafKey = *PrivateKey::GenerateEd25519();
  Time now = Now();
  CertTemplate root;
  root.Subject.CommonName = "Test Root";
  root.Subject.Organization = {"Hollin Tests"};
  root.Subject.Country = {"US"};
  // Starting an hour back makes the certificates valid at once and leaves VerifyTime a moment
  // before the start to test.
  root.NotBefore = now.Add(-1h);
  root.NotAfter = now.Add(24h * 365);
  root.IsCA = true;
  ch.root = Make(root, nullptr, ch.rootKey, ch.rootKey);
  // The copy keeps IsCA, the validity and the rest of the subject. IsCA matters, because this
  // certificate signs the leaf.
  CertTemplate mid = root;
  mid.Subject.CommonName = "Test Intermediate";
  ch.mid = Make(mid, ch.root.get(), ch.midKey, ch.rootKey);
  CertTemplate leaf;
  leaf.Subject.CommonName = "leaf.example";
  leaf.NotBefore = now.Add(-1h);
  leaf.NotAfter = notAfter.IsZero() ? now.Add(24h) : notAfter;
  leaf.DNSNames = {"leaf.example", "*.wild.example"};
  leaf.IPAddresses = {netip::MustParseAddr("192.0.2.7")};
  leaf.EmailAddresses = {"ops@leaf.example"};
  // The explicit length keeps the zero byte, at which a plain C string would end. The two bytes 01
  // 00 are read big-endian as 256, the value Fields expects.
  leaf.SerialNumber = std::string("\x01\x00", 2);
  leaf.ExtKeyUsages = {ExtKeyUsage::kServerAuth};
  ch.leaf = Make(leaf, ch.mid.get(), ch.leafKey, ch.midKey);
  return ch;
}

TEST(X509, Fields) {
  Chain ch = MakeChain();
  EXPECT_EQ(ch.root->Subject().String(), "CN=Test Root,O=Hollin Tests,C=US");
  EXPECT_EQ(ch.leaf->Issuer().CommonName, "Test Intermediate");
  // Equal raw names mark the root as self-issued, while the leaf names the intermediate as its
  // issuer.
  EXPECT_EQ(ch.root->RawSubject(), ch.root->RawIssuer());
  EXPECT_NE(ch.leaf->RawSubject(), ch.leaf->RawIssuer());
  EXPECT_TRUE(ch.root->IsCA());
  EXPECT_FALSE(ch.leaf->IsCA());
  EXPECT_EQ(ch.leaf->DNSNames(), (std::vector<std::string>{"leaf.example", "*.wild.example"}));
  ASSERT_EQ(ch.leaf->IPAddresses().size(), 1u);
  EXPECT_EQ(ch.leaf->IPAddresses()[0].String(), "192.0.2.7");
  EXPECT_EQ(ch.leaf->EmailAddresses(), std::vector<std::string>{"ops@leaf.example"});
  EXPECT_EQ(ch.leaf->SerialString(), "256");
  EXPECT_EQ(ch.leaf->SHA256Hex().size(), 64u);
  // The leaf verifies against its direct issuer only. The root stands higher in the same chain but
  // did not sign it, so the next check expects an error.
  EXPECT_FALSE(ch.leaf->CheckSignatureFrom(*ch.mid));
  EXPECT_TRUE(ch.leaf->CheckSignatureFrom(*ch.root));
  auto reparsed = Cert::ParsePEM(PemEncode("CERTIFICATE", ch.leaf->Raw()));
  ASSERT_TRUE(reparsed.ok());
  EXPECT_TRUE((*reparsed)[0]->Equal(*ch.leaf));
  EXPECT_FALSE(Cert::ParseDER("not a certificate").ok());
  // A single byte after a complete certificate must make parsing fail, not be ignored.
  EXPECT_FALSE(Cert::ParseDER(ch.leaf->Raw() + "x").ok());
}

// Names match without regard to case or a trailing dot, and a wildcard stands for exactly one
// label: a.wild.example passes, a.b.wild.example and wild.example don't. Addresses are compared
// with the IP entries, with or without brackets, and the error lists entries of the kind that was
// asked for.
TEST(X509, VerifyHostname) {
  Chain ch = MakeChain();
  struct Case {
    const char* host;
    const char* err;  // empty: valid
  };
  std::vector<Case> cases = {
      {"leaf.example", ""},
      {"LEAF.example.", ""},
      {"a.wild.example", ""},
      {"a.b.wild.example", "x509: certificate is valid for leaf.example, *.wild.example, not a.b.wild.example"},
      {"wild.example", "x509: certificate is valid for leaf.example, *.wild.example, not wild.example"},
      {"192.0.2.7", ""},
      {"[192.0.2.7]", ""},
      {"192.0.2.8", "x509: certificate is valid for 192.0.2.7, not 192.0.2.8"},
  };
  for (auto& c : cases) {
    Error e = ch.leaf->VerifyHostname(c.host);
    // An empty Error has an empty message, so one comparison covers valid and invalid hosts alike.
    EXPECT_EQ(e.Message(), c.err) << c.host;
    if (e) {
      EXPECT_NE(As<HostnameError>(e), nullptr);
    }
  }
  // A certificate with no IP entries has nothing to list, so it gets a message of its own.
  auto noIPs = GenerateSelfSigned({"only.name"});
  EXPECT_EQ(noIPs->cert->VerifyHostname("10.0.0.1").Message(),
            "x509: cannot validate certificate for 10.0.0.1 because it doesn't contain any IP SANs");
}

TEST(X509, VerifyChains) {
  Chain ch = MakeChain();
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(ch.root);
  // This pool trusts the intermediate directly, without the root above it.
  auto midOnly = std::make_shared<CertPool>();
  midOnly->AddCert(ch.mid);
  auto empty = std::make_shared<CertPool>();

  struct Case {
    const char* name;
    // Filled by position: host name, intermediates, roots, time and key usages. An empty name
    // skips the hostname check, and an empty time lets a currently valid chain pass.
    VerifyOptions opts;
    size_t chainLen;  // 0: must fail
    const char* err;
  };
  // A chain ends at the first trusted certificate, so leaf, mid and root make 3, while trusting
  // mid itself makes 2. Trusting the root is not enough when mid is missing. The leaf allows only
  // server use, so asking for client use fails.
  std::vector<Case> cases = {
      {"full chain", {"leaf.example", {ch.mid}, roots, {}, {}}, 3, ""},
      {"intermediate as anchor", {"", {}, midOnly, {}, {}}, 2, ""},
      {"missing intermediate", {"leaf.example", {}, roots, {}, {}}, 0,
       "x509: certificate signed by unknown authority"},
      {"no roots", {"", {ch.mid}, empty, {}, {}}, 0, "x509: certificate signed by unknown authority"},
      {"wrong name", {"other.example", {ch.mid}, roots, {}, {}}, 0,
       "x509: certificate is valid for leaf.example, *.wild.example, not other.example"},
      {"client usage", {"", {ch.mid}, roots, {}, {ExtKeyUsage::kClientAuth}}, 0,
       "x509: certificate specifies an incompatible key usage"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ch.leaf->Verify(c.opts);
    if (c.chainLen == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().Message();
    ASSERT_EQ(r->size(), 1u);
    ASSERT_EQ((*r)[0].size(), c.chainLen);
    // Chains run from the leaf to the anchor: the leaf comes first and the trusted certificate
    // last.
    EXPECT_TRUE((*r)[0][0]->Equal(*ch.leaf));
    EXPECT_TRUE((*r)[0].back()->Equal(c.chainLen == 3 ? *ch.root : *ch.mid));
  }
  // Callers can tell this failure by its type, without comparing texts.
  auto unknown = ch.leaf->Verify({"", {}, empty, {}, {}});
  EXPECT_NE(As<UnknownAuthorityError>(unknown.err()), nullptr);
}

TEST(X509, VerifyTime) {
  Chain ch = MakeChain();
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(ch.root);
  // The leaf ends 24 hours from now, so at 48 hours it has expired while both CA certificates are
  // still valid.
  VerifyOptions opts{"leaf.example", {ch.mid}, roots, Now().Add(48h), {}};
  auto r = ch.leaf->Verify(opts);
  ASSERT_FALSE(r.ok());
  // Only the fixed start is compared, since the message goes on with times that change on each
  // run.
  EXPECT_EQ(r.err().Message().rfind("x509: certificate has expired or is not yet valid: current time ", 0), 0u)
      << r.err().Message();
  EXPECT_NE(r.err().Message().find(" is after "), std::string::npos);
  auto* inv = As<CertificateInvalidError>(r.err());
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->reason(), CertificateInvalidError::kExpired);
  // Two hours back is an hour before NotBefore, so the message must now name the other bound.
  opts.CurrentTime = Now().Add(-2h);
  r = ch.leaf->Verify(opts);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Message().find(" is before "), std::string::npos);
}

TEST(X509, PoolFromPEMAndSystem) {
  Chain ch = MakeChain();
  auto pool = std::make_shared<CertPool>();
  // Three blocks, but only two are certificates; the key block must be passed over without making
  // the call fail.
  std::string pem = PemEncode("CERTIFICATE", ch.root->Raw()) + PemEncode("CERTIFICATE", ch.mid->Raw()) +
                    PemEncode("PRIVATE KEY", "ignored");
  EXPECT_TRUE(pool->AppendCertsFromPEM(pem));
  EXPECT_EQ(pool->Len(), 2u);
  // The result is true although nothing was added: it tells that certificates were found, not that
  // the pool grew.
  EXPECT_TRUE(pool->AppendCertsFromPEM(pem));
  EXPECT_EQ(pool->Len(), 2u);  // duplicates are kept once
  EXPECT_FALSE(pool->AppendCertsFromPEM("nothing"));
  EXPECT_TRUE(pool->Contains(*ch.mid));
  EXPECT_FALSE(pool->Contains(*ch.leaf));
  auto sys = SystemCertPool();
  ASSERT_TRUE(sys.ok()) << sys.err().Message();
  // Needs a machine with its usual root store installed; a bare system without one fails here.
  EXPECT_GT((*sys)->Len(), 10u);
  // Our own root is not among the system's.
  EXPECT_FALSE((*sys)->Contains(*ch.root));
}

TEST(X509, SelfSigned) {
  auto ss = GenerateSelfSigned({"localhost", "127.0.0.1"});
  ASSERT_TRUE(ss.ok()) << ss.err().Message();
  // The address must not appear among the DNS names; it goes into the IP entries, which the last
  // check of this test relies on.
  EXPECT_EQ(ss->cert->DNSNames(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(ss->cert->RawSubject(), ss->cert->RawIssuer());
  EXPECT_TRUE(ss->cert->PublicKeyOf().Equal(ss->key.Public()));
  auto pool = std::make_shared<CertPool>();
  pool->AddCert(ss->cert);
  // The certificate serves as leaf and anchor at once, so no intermediates are needed.
  EXPECT_TRUE(ss->cert->Verify({"127.0.0.1", {}, pool, {}, {}}).ok());
}

TEST(X509, CertificateRequest) {
  auto key = PrivateKey::GenerateECDSA();
  CertificateRequestTemplate t;
  t.Subject.CommonName = "node.example";
  t.DNSNames = {"node.example", "alt.example"};
  t.IPAddresses = {netip::MustParseAddr("100.64.0.1")};
  auto der = CreateCertificateRequest(t, *key);
  ASSERT_TRUE(der.ok()) << der.err().Message();
  auto csr = CertificateRequest::ParseDER(*der);
  ASSERT_TRUE(csr.ok()) << csr.err().Message();
  EXPECT_EQ((*csr)->Subject().CommonName, "node.example");
  EXPECT_EQ((*csr)->DNSNames(), t.DNSNames);
  ASSERT_EQ((*csr)->IPAddresses().size(), 1u);
  EXPECT_TRUE((*csr)->PublicKeyOf().Equal(key->Public()));
  // A request is signed with the key it carries, so it can be checked without an issuer.
  EXPECT_FALSE((*csr)->CheckSignature());
  std::string tampered = *der;
  // The signature comes last in the encoding, so flipping a bit five bytes from the end damages
  // it. That may break the encoding, and parsing fails, or leave it readable, and then the
  // signature check has to fail.
  tampered[tampered.size() - 5] ^= 1;
  auto bad = CertificateRequest::ParseDER(tampered);
  if (bad.ok()) {
    EXPECT_TRUE((*bad)->CheckSignature());
  }

  // The openssl tool accepts it.
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP();
  // The process id in the name keeps test processes running side by side from sharing a file.
  std::string path = std::string(getenv("HOLLIN_TEST_TMP") ? getenv("HOLLIN_TEST_TMP") : "/tmp") +
                     "/csr_" + std::to_string(getpid()) + ".pem";
  std::system(("mkdir -p $(dirname " + path + ")").c_str());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl opens it.
  std::ofstream(path) << PemEncode("CERTIFICATE REQUEST", *der);
  EXPECT_EQ(std::system(("openssl req -in " + path + " -verify -noout >/dev/null 2>&1").c_str()), 0);
  std::remove(path.c_str());
}

// The other direction from the request test: openssl produces the files and this code must read
// them.
TEST(X509, ParsesToolMadeCertificates) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP();
  std::string dir = std::string(getenv("HOLLIN_TEST_TMP") ? getenv("HOLLIN_TEST_TMP") : "/tmp") +
                    "/x509tool_" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  // The commands are joined by &&, so one failure fails the whole line. The cd affects only the
  // child shell, which is why later reads use the full path. With -traditional, openssl writes the
  // RSA key in the older PKCS#1 form, so the key parser is tried on more than one format.
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 3"
                    " -subj '/C=US/O=Acme Networks/CN=tool.example'"
                    " -addext 'subjectAltName=DNS:tool.example,IP:10.1.2.3,email:admin@tool.example'"
                    " >/dev/null 2>&1"
                    " && openssl genrsa -traditional -out rsa.pem 2048 >/dev/null 2>&1"
                    " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Returns the whole file. One that can't be opened gives an empty string, which then fails in
  // the parser.
  auto read = [&](const char* f) {
    std::ifstream in(dir + "/" + f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto certs = Cert::ParsePEM(read("c.pem"));
  ASSERT_TRUE(certs.ok());
  // Refers to a certificate held through certs, which must stay alive while c is used.
  const Cert& c = *(*certs)[0];
  // The command gives the subject as C, O, CN, but it prints with CN first.
  EXPECT_EQ(c.Subject().String(), "CN=tool.example,O=Acme Networks,C=US");
  EXPECT_EQ(c.Issuer().Organization, std::vector<std::string>{"Acme Networks"});
  EXPECT_EQ(c.DNSNames(), std::vector<std::string>{"tool.example"});
  EXPECT_EQ(c.EmailAddresses(), std::vector<std::string>{"admin@tool.example"});
  EXPECT_EQ(c.IPAddresses()[0].String(), "10.1.2.3");
  // Three days are 72 hours; the limit of 96 leaves room for rounding at either end.
  EXPECT_LT(c.NotAfter().Sub(c.NotBefore()), 4 * 24h);
  auto key = PrivateKey::ParsePEM(read("k.pem"));
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->Public().Equal(c.PublicKeyOf()));
  auto rsa = PrivateKey::ParsePEM(read("rsa.pem"));
  ASSERT_TRUE(rsa.ok()) << rsa.err().Message();
  EXPECT_EQ(rsa->Algorithm(), KeyAlgorithm::kRSA);
  auto ec = PrivateKey::ParsePEM(read("ec.pem"));
  ASSERT_TRUE(ec.ok()) << ec.err().Message();
  EXPECT_EQ(ec->Algorithm(), KeyAlgorithm::kECDSA);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace hollin::tls
