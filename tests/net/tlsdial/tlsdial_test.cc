// The verifier against real handshakes: openssl s_server on loopback presents chains from a PKI
// the openssl CLI made; SSL_CERT_FILE points the system pool at that PKI's "system" root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/sock.h"
#include "base/tls/tls.h"
#include "net/bakedroots/bakedroots.h"
#include "net/tlsdial/blockblame/blockblame.h"
#include "net/tlsdial/tlsdial.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::tlsdial {
namespace {

namespace fs = std::filesystem;

// A directory of the test's own, never derived from SSL_CERT_FILE: the test empties it first, and
// SSL_CERT_FILE may name the system's bundle when the program is run by hand.
fs::path pkiDir() {
  const char* d = std::getenv("HOLLIN_TLSDIAL_PKI");
  return d ? fs::path(d) : fs::temp_directory_path() / "tlsdial-pki";
}

// The fallback climbs from tests/net/tlsdial to the source root, three levels up.
fs::path srcDir() {
  const char* s = std::getenv("HOLLIN_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(__FILE__).parent_path() / "../../..";
}

// A file that cannot be opened reads as an empty string; callers notice when parsing or comparing
// it.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns standard output only. A command that cannot start gives an empty string, and the exit
// status is dropped.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// Rebuilds the PKI once before the tests. A fatal failure in SetUp makes GoogleTest skip them all,
// so none runs against a missing or stale PKI.
class pkiEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // Both checks must stay ahead of remove_all: a failed ASSERT returns from SetUp before
    // anything is deleted.
    ASSERT_EQ(pkiDir().filename(), "tlsdial-pki") << "refusing to empty " << pkiDir();
    const char* cf = std::getenv("SSL_CERT_FILE");
    ASSERT_TRUE(cf && fs::path(cf).parent_path() == pkiDir())
        << "SSL_CERT_FILE must name the test's own bundle in " << pkiDir();
    fs::remove_all(pkiDir());
    std::string cmd = "sh " + (srcDir() / "tests/net/tlsdial/mkpki.sh").string() + " " + pkiDir().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};
// Initializing a namespace-scope variable registers the environment before main runs. GoogleTest
// owns the object and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new pkiEnv);

// One openssl s_server on an ephemeral loopback port.
class sServer {
 public:
  // Starts the server in a forked child and blocks until it prints the port it got. If the child
  // exits without an ACCEPT line, addr() stays empty.
  sServer(const std::string& cert, const std::string& chain = "") {
    int out[2];
    if (pipe(out) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      // Both output streams go into the pipe, so the parent finds the ACCEPT line on whichever one
      // carries it.
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      // One private key serves all the leaf certificates, so a test picks a server by its
      // certificate file alone.
      std::string c = (pkiDir() / cert).string(), k = (pkiDir() / "leaf.key").string();
      std::string ch = chain.empty() ? "" : (pkiDir() / chain).string();
      // Without a trust store of its own, s_server presents exactly the chain it is given.
      char* const env[] = {const_cast<char*>("SSL_CERT_FILE=/nonexistent"),
                           const_cast<char*>("SSL_CERT_DIR=/nonexistent"),
                           const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                       "-cert", c, "-key", k};
      if (!ch.empty()) {
        args.push_back("-cert_chain");
        args.push_back(ch);
      }
      std::vector<char*> argv;
      // argv points into the strings of args, so args must be complete before this loop and stay
      // alive until execve.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve("/usr/bin/openssl", argv.data(), env);
      // Reached only if execve failed. _exit keeps the child from running the exit handlers and
      // flushing the buffers it copied from the test process.
      _exit(127);
    }
    // The parent has to drop its write end, or fgets would never see end of file when the child
    // dies early.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (l.rfind("ACCEPT ", 0) == 0) {
        addr_ = l.substr(7, l.find_first_of("\r\n") - 7);
        break;
      }
    }
  }
  ~sServer() {
    // The pipe is closed last. A server still running with no reader on its output would get
    // SIGPIPE at its next write; waitpid also reaps the child.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
  }
  const std::string& addr() const { return addr_; }

 private:
  pid_t pid_;
  FILE* out_ = nullptr;
  std::string addr_;
};

// Keeps the latest state as a health tracker would: an error is stored under its host, and an
// empty error clears that host.
struct fakeHealth final : HealthReporter {
  void SetTLSConnectionError(std::string_view host, Error err) override {
    if (err) {
      tlsErrors[std::string(host)] = err.Message();
    } else {
      tlsErrors.erase(std::string(host));
    }
  }
  void SetMITMDetected(std::optional<std::string> m) override { mitm = m; }
  std::map<std::string, std::string> tlsErrors;
  // Starts with a value no verifier reports, so an expected nullopt proves that SetMITMDetected
  // was really called.
  std::optional<std::string> mitm = "unset";
};

std::shared_ptr<const tls::CertPool> poolOf(const std::string& file) {
  auto p = std::make_shared<tls::CertPool>();
  EXPECT_TRUE(p->AppendCertsFromPEM(readFile(pkiDir() / file)));
  return p;
}

// Returns the dial error or the handshake result; no application data is exchanged. The default
// name is written into the caller's config, but only if the config has none, so tests can set
// ServerName beforehand.
Error handshake(const sServer& s, std::shared_ptr<tls::Config> cfg, const std::string& name = "good.test") {
  if (cfg->ServerName.empty()) cfg->ServerName = name;
  auto c = net::Dial("tcp", s.addr());
  if (!c.ok()) return c.err();
  auto t = tls::Conn::Client(*c, cfg);
  Error e = t->Handshake();
  (void)t->Close();
  return e;
}

// Collects log lines for as long as it lives. The destructor must remove the callback, which holds
// a pointer to this object.
struct logCapture {
  logCapture() {
    stdlog::SetOutput([this](std::string_view line) {
      MutexLock l(mu);
      lines.emplace_back(line);
    });
  }
  ~logCapture() { stdlog::SetOutput(nullptr); }
  // Counts the lines that contain sub, not its occurrences within a line.
  int count(std::string_view sub) {
    MutexLock l(mu);
    int n = 0;
    for (auto& s : lines) n += s.find(sub) != std::string::npos;
    return n;
  }
  Mutex mu;
  std::vector<std::string> lines;
};

TEST(TLSDial, RootPoolsAndHealth) {
  // Makes bake.pem the built-in root, so that bakeleaf.pem can pass without any extra root.
  bakedroots::ResetForTest baked(poolOf("bake.pem"));
  struct tc {
    std::string name, cert, chain;
    bool extra;
    bool ok;
    std::optional<std::string> mitm;
    // Empty means that no error may be recorded for the host. Most failures here are just returned
    // by the handshake; only the self-signed case is also recorded under the host's name.
    std::string tlsError;
  };
  const tc cases[] = {
      {"system root via intermediate", "good.pem", "inter.pem", false, true, std::nullopt, ""},
      {"missing intermediate", "good.pem", "", false, false, std::nullopt, ""},
      {"extra root, not given", "extraleaf.pem", "", false, false, std::nullopt, ""},
      {"extra root, given", "extraleaf.pem", "", true, true, std::nullopt, ""},
      {"built-in root", "bakeleaf.pem", "", false, true, std::nullopt, ""},
      {"expired", "expired.pem", "", false, false, std::nullopt, ""},
      {"not yet valid", "future.pem", "", false, false, std::nullopt, ""},
      {"wrong name", "wrongname.pem", "", false, false, std::nullopt, ""},
      {"self-signed", "selfsigned.pem", "", false, false, std::nullopt,
       "likely intercepted connection; certificate is self-signed by CN=good.test,O=Middlebox"},
      {"Fortinet issuer", "fortileaf.pem", "", false, false, "Fortinet", ""},
      {"Fortinet support mailbox", "mailleaf.pem", "", false, false, "Fortinet", ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    sServer s(c.cert, c.chain);
    ASSERT_FALSE(s.addr().empty());
    fakeHealth h;
    auto base = std::make_shared<tls::Config>();
    // Roots in the base config are added to the system and built-in ones. The same leaf is tried
    // with and without them, so the extra pool alone decides the result.
    if (c.extra) base->RootCAs = poolOf("extra.pem");
    Error e = handshake(s, Config(&h, base));
    EXPECT_EQ(e.ok(), c.ok) << "error: " << e.Message();
    EXPECT_EQ(h.mitm, c.mitm);
    if (c.tlsError.empty()) {
      EXPECT_EQ(h.tlsErrors.count("good.test"), 0u);
    } else {
      EXPECT_EQ(h.tlsErrors["good.test"], c.tlsError);
    }
  }
}

TEST(TLSDial, HealthClearsOnTheNextGoodHandshake) {
  sServer good("good.pem", "inter.pem");
  // One certificate is reported as a TLS error and the other as an interception vendor, so both
  // kinds of state have to be cleared.
  for (const char* bad : {"selfsigned.pem", "fortileaf.pem"}) {
    SCOPED_TRACE(bad);
    fakeHealth h;
    sServer s(bad);
    EXPECT_FALSE(handshake(s, Config(&h, nullptr)).ok());
    EXPECT_TRUE(h.mitm.has_value() || !h.tlsErrors.empty());
    // The same reporter is used again, now against the good server; a success must undo what the
    // failure before it left.
    EXPECT_TRUE(handshake(good, Config(&h, nullptr)).ok());
    EXPECT_EQ(h.mitm, std::nullopt);
    EXPECT_TRUE(h.tlsErrors.empty());
  }
}

TEST(TLSDial, ErrorLineOncePerNameAndNoneForBuiltInRoots) {
  bakedroots::ResetForTest baked(poolOf("bake.pem"));
  // The error line is printed once per server name, and other tests also fail handshakes for
  // good.test. Without the reset, a line printed there would suppress the one counted here.
  ResetErrorLinesForTest();
  logCapture logs;
  {
    sServer s("bakeleaf.pem");
    EXPECT_TRUE(handshake(s, Config(nullptr, nullptr)).ok());
  }
  // Falling back to the built-in roots is a normal success and must not log an error.
  EXPECT_EQ(logs.count("tlsdial: error:"), 0);
  sServer s("expired.pem");
  for (int i = 0; i < 3; i++) EXPECT_FALSE(handshake(s, Config(nullptr, nullptr)).ok());
  EXPECT_EQ(logs.count("tlsdial: error: server cert for \"good.test\" failed both system roots & Let's Encrypt root validation"), 1);
  auto withExtra = std::make_shared<tls::Config>();
  withExtra->RootCAs = poolOf("extra.pem");
  // A new name gets its own line even though good.test has already been logged. Its text also
  // mentions the extra roots, because this config has some.
  EXPECT_FALSE(handshake(s, Config(nullptr, withExtra), "other-name.test").ok());
  EXPECT_EQ(logs.count("tlsdial: error: server cert for \"other-name.test\" failed system roots, extra roots & Let's Encrypt root validation"), 1);
}

TEST(TLSDial, SelfSignedButTrustedIsOnlyAWarning) {
  logCapture logs;
  fakeHealth h;
  sServer s("selfsigned.pem");
  auto base = std::make_shared<tls::Config>();
  // Making the certificate its own root lets validation pass, so being self-signed leaves a log
  // line but no health error.
  base->RootCAs = poolOf("selfsigned.pem");
  EXPECT_TRUE(handshake(s, Config(&h, base)).ok());
  EXPECT_TRUE(h.tlsErrors.empty());
  EXPECT_EQ(logs.count("passed x509 validation but is self-signed by"), 1);
}

TEST(TLSDial, ExpectedCertName) {
  sServer s("wrongname.pem");
  auto cfg = Config(nullptr, nullptr);
  // ServerName stays good.test while the certificate is checked against other.test, the name that
  // wrongname.pem is valid for.
  cfg->ServerName = "good.test";
  SetConfigExpectedCert(*cfg, "other.test");
  EXPECT_TRUE(handshake(s, cfg).ok());

  auto onlyName = Config(nullptr, nullptr);
  SetConfigExpectedCert(*onlyName, "other.test");
  // With no ServerName set, the expected name takes its place, so the handshake helper does not
  // put in its default.
  EXPECT_EQ(onlyName->ServerName, "other.test");
  EXPECT_TRUE(static_cast<bool>(onlyName->VerifyConnection));  // ordinary verification stays
  EXPECT_TRUE(handshake(s, onlyName).ok());

  auto wrong = Config(nullptr, nullptr);
  wrong->ServerName = "good.test";
  SetConfigExpectedCert(*wrong, "third.test");
  // Shows that the expected name is really checked: the same server passed with other.test above.
  EXPECT_FALSE(handshake(s, wrong).ok());
}

TEST(TLSDial, HashPinning) {
  // The digest comes from the openssl and sha256sum tools, so SHA256Hex is not checked against
  // itself.
  std::string hash = run("openssl x509 -in " + (pkiDir() / "selfsigned.pem").string() +
                         " -outform DER | sha256sum");
  // sha256sum prints the file name after the 64 hex digits.
  hash = hash.substr(0, 64);
  auto leaf = tls::Cert::ParsePEM(readFile(pkiDir() / "selfsigned.pem"));
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ((*leaf)[0]->SHA256Hex(), hash);

  auto hashOf = [](const std::string& f) {
    return (*tls::Cert::ParsePEM(readFile(pkiDir() / f)))[0]->SHA256Hex();
  };
  // These pins match their certificates, so only the date or name check can refuse them. A correct
  // hash does not switch those checks off.
  std::string expiredHash = hashOf("expired.pem"), futureHash = hashOf("future.pem"),
              wrongNameHash = hashOf("wrongname.pem");
  struct tc {
    std::string name, cert, chain, hash, want;
  };
  // The matching pin accepts a self-signed certificate without any root. The key metadata
  // certificate sent along is not counted, while a real second certificate is refused.
  const tc cases[] = {
      {"match", "selfsigned.pem", "", hash, ""},
      {"metadata cert skipped", "selfsigned.pem", "derpkey.pem", hash, ""},
      {"mismatch", "selfsigned.pem", "", std::string(64, '0'), "cert hash does not match expected cert hash"},
      {"two real certs", "good.pem", "inter.pem", hash, "unexpected multiple certs presented"},
      {"expired", "expired.pem", "", expiredHash, "cert expired "},
      {"not yet valid", "future.pem", "", futureHash, "cert not yet valid until "},
      {"wrong name", "wrongname.pem", "", wrongNameHash, "cert does not match server name \"good.test\": "},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    sServer s(c.cert, c.chain);
    auto cfg = Config(nullptr, nullptr);
    SetConfigExpectedCertHash(*cfg, c.hash);
    Error e = handshake(s, cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(e.ok()) << e.Message();
    } else {
      // Only the fixed part of the message is compared, since a date or further detail may follow
      // it.
      EXPECT_THAT(e.Message(), testing::HasSubstr(c.want));
    }
  }
}

TEST(BakedRoots, ISRGRootsAsDebianShipsThem) {
  std::string want;
  for (const char* f : {"ISRG_Root_X1", "ISRG_Root_X2"}) {
    // The embedded text must equal Debian's files byte for byte, with a "# name" line before each
    // and X1 first.
    want += std::string("# ") + f + "\n" +
            readFile(fs::path("/usr/share/ca-certificates/mozilla") / (std::string(f) + ".crt"));
  }
  EXPECT_EQ(bakedroots::PEM(), want);
  auto pool = bakedroots::Get();
  ASSERT_EQ(pool->Len(), 2u);
  // Compares pointers: repeated calls share one pool instead of parsing the PEM again.
  EXPECT_EQ(pool, bakedroots::Get());
  EXPECT_EQ(pool->Certs()[0]->Subject().CommonName, "ISRG Root X1");
}

TEST(BlockBlame, Vendors) {
  struct tc {
    std::string file;
    std::optional<std::string> want;
  };
  for (const tc& c : {tc{"fortileaf.pem", "Fortinet"}, tc{"mailleaf.pem", "Fortinet"},
                      tc{"good.pem", std::nullopt}}) {
    auto cert = tls::Cert::ParsePEM(readFile(pkiDir() / c.file));
    ASSERT_TRUE(cert.ok());
    auto m = blockblame::VerifyCertificate(*(*cert)[0]);
    // No match comes back as a null result, which is turned into nullopt. The good certificate
    // guards against blaming a vendor for an ordinary issuer.
    EXPECT_EQ(m ? std::optional<std::string>(m->Name) : std::nullopt, c.want) << c.file;
  }
}

// Config takes over verification, so a base that already changes it is a programming error and
// aborts. EXPECT_DEATH runs the statement in a child process and matches the text on its standard
// error.
TEST(TLSDialDeathTest, BaseMustNotVerifyItself) {
  auto skip = std::make_shared<tls::Config>();
  skip->InsecureSkipVerify = true;
  EXPECT_DEATH(Config(nullptr, skip), "unexpected base.InsecureSkipVerify");
  auto vc = std::make_shared<tls::Config>();
  // The callback accepts any connection, which shows that its mere presence is refused, whatever
  // it would return.
  vc->VerifyConnection = [](const tls::ConnectionState&) { return Error(); };
  EXPECT_DEATH(Config(nullptr, vc), "unexpected base.VerifyConnection");
}

}  // namespace
}  // namespace hollin::tlsdial
