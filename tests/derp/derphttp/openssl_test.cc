// The openssl command line on both sides of the relay TLS: s_client checks the test relay server
// on its own (chain, version, a raw upgrade), and s_server is the TLS peer of DialRegionTLS.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "derp/derphttp/derphttp.h"
#include "envknob/envknob.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "util/eventbus/eventbus.h"

namespace hollin::derphttp {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes running side by side apart, and
// create_directories accepts a directory that is already there.
fs::path tmpDir(const std::string& name) {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path d = fs::path(t ? t : "/tmp") / (name + "-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

// A child with stdin and stdout piped; stdout and stderr share one pipe.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Starts openssl with args, where args[0] is the program name and not a path. If a pipe can't be
  // made the constructor returns early with pid at -1, so a caller checks pid > 0 before using the
  // child.
  explicit child(std::vector<std::string> args) {
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Has the kernel stop openssl if the test dies before ~child runs. The setting survives
      // execv.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(o[1], 2);
      // The child drops the parent's pipe ends. If it kept the write end of its own stdin, it
      // could not see end of file when the parent closes in.
      close(i[1]);
      close(o[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/openssl", argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process. It is
      // reached only when execv fails.
      _exit(127);
    }
    // The parent must close the child's ends too. With o[1] still open here, read would not return
    // 0 after openssl exits and readUntil would block.
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~child() {
    // The signal goes first, since openssl may otherwise keep running and waitpid would wait for
    // it. waitpid then reaps the child.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  // Reads until pred holds for everything read so far, or the output ends.
  std::string readUntil(const std::function<bool(const std::string&)>& pred) {
    std::string all;
    char buf[4096];
    // pred sees the whole text so far, so a match split over two reads is still found. End of
    // output and a read error both end the loop, so the caller has to look for its text again in
    // the result.
    while (!pred(all)) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, size_t(n));
    }
    return all;
  }
};

int count(const std::string& s, const std::string& what) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(DerpServerSelfCheck, OpensslClientSeesChainVersionAndUpgrade) {
  struct tc {
    int serial;
    uint16_t maxVersion;
    int certs;
    std::string version;
  };
  // The first row leaves the version cap at 0 and expects TLS 1.3 with two certificates. The
  // second caps at TLS 1.2, and its serial of -1 goes with a single certificate and skips the
  // derpkey check.
  for (const tc& t : std::vector<tc>{{2, 0, 2, "TLSv1.3"}, {-1, tls::VersionTLS12, 1, "TLSv1.2"}}) {
    SCOPED_TRACE(t.version);
    derpserver::Options o;
    o.MetaSerial = t.serial;
    o.MaxTLSVersion = t.maxVersion;
    o.IPv6 = false;
    auto s = derpserver::Server::Start(o);
    // -ign_eof also stops s_client from treating letters at the start of its input as commands, so
    // the request passes through as it is.
    child c({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s->Port4()), "-servername",
             "relay1", "-showcerts", "-ign_eof"});
    ASSERT_GT(c.pid, 0);
    std::string req = "GET /derp HTTP/1.1\r\nHost: relay1\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
    ASSERT_EQ(write(c.in, req.data(), req.size()), ssize_t(req.size()));
    const key::NodePublic pubKey = s->PrivateKey().Public();
    const auto& pub = pubKey.Raw32();
    // One type byte, then the length as four big-endian bytes: 0x28 is 40, made of 8 magic bytes
    // and the 32-byte key. The explicit 5 is needed because the literal holds NUL bytes.
    const std::string keyFrame = std::string("\x01\x00\x00\x00\x28", 5) + "DERP\xF0\x9F\x94\x91" +
                                 std::string(pub.begin(), pub.end());
    // The key frame follows the 101 reply, so once it shows up the text checked below has been
    // printed as well.
    std::string out = c.readUntil([&](const std::string& all) { return all.find(keyFrame) != std::string::npos; });
    EXPECT_NE(out.find(keyFrame), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 101 Switching Protocols"), std::string::npos);
    EXPECT_EQ(count(out, "-----BEGIN CERTIFICATE-----"), t.certs);
    EXPECT_NE(out.find("New, " + t.version + ", Cipher"), std::string::npos) << out.substr(0, 4000);
    if (t.serial >= 0) {
      EXPECT_NE(out.find("CN = derpkey" + s->PrivateKey().Public().UntypedHexString()), std::string::npos);
    }
  }
}

TEST(DerpHTTPOpenssl, DialRegionTLSToAnOpensslServer) {
  auto s = derpserver::Server::Start();  // only for its PKI
  fs::path d = tmpDir("derphttp-sserver");
  std::ofstream(d / "leaf.pem") << s->LeafPEM();
  std::ofstream(d / "leaf.key") << s->LeafKeyPEM();
  // Any server name but relay1 ends the handshake with a fatal alert.
  child srv({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (d / "leaf.pem").string(), "-key",
             (d / "leaf.key").string(), "-cert2", (d / "leaf.pem").string(), "-key2",
             (d / "leaf.key").string(), "-servername", "relay1", "-servername_fatal"});
  // Waits for the newline too, as a read may end in the middle of the port.
  std::string out = srv.readUntil([](const std::string& all) { return all.find("ACCEPT ") != std::string::npos &&
                                                                      all.find('\n', all.find("ACCEPT ")) != std::string::npos; });
  size_t at = out.find("ACCEPT ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string addr = out.substr(at + 7, out.find('\n', at) - at - 7);
  uint16_t port = netip::MustParseAddrPort(addr).Port();

  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  struct tc {
    const char* name;
    std::string certName;
    bool roots;
    bool ok;
    bool hostMap = false;
  };
  std::string fp = s->Leaf()->SHA256Hex();
  // The pin row and the one after it both lack roots and differ only in the pin, so the pin alone
  // accounts for the success.
  for (const tc& t : std::vector<tc>{{"CA roots", "", true, true},
                                     {"pin", "sha256-raw:" + fp, false, true},
                                     {"no roots", "", false, false},
                                     {"host map, SNI stays relay1", "", true, true, true}}) {
    SCOPED_TRACE(t.name);
    // Set on each round, also to empty, so that one row's mapping does not carry over to the next.
    envknob::Setenv("QXLINK_DERP_HOSTMAP", t.hostMap ? "relay1=127.0.0.1" : "");
    auto c = Client::NewNetcheckClient(Discard(), mon->Get());
    if (t.roots) {
      auto cfg = std::make_shared<tls::Config>();
      cfg->RootCAs = s->Roots();
      c->TLSConfig = cfg;
    }
    vellcfg::DERPNode n;
    n.Name = "1a";
    n.HostName = "relay1";
    // With the host map both address fields stay empty, which leaves the address of relay1 to the
    // map.
    n.IPv4 = t.hostMap ? "" : "127.0.0.1";
    n.IPv6 = t.hostMap ? "" : "none";
    n.DERPPort = port;
    n.CertName = t.certName;
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(7);
    r.RegionCode = "os";
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    auto res = c->DialRegionTLS(Background(), r);
    EXPECT_EQ(res.ok(), t.ok) << (res.ok() ? "" : res.err().Message());
    if (res.ok()) {
      EXPECT_EQ(res->Node.Name, "1a");
      EXPECT_TRUE(res->TLS->State().HandshakeComplete);
      EXPECT_EQ(netip::MustParseAddrPort(res->TCP->RemoteAddr()->String()).Addr().String(), "127.0.0.1");
      (void)res->TCP->Close();
    }
  }
  // Clears the variable for tests that run later in this process.
  envknob::Setenv("QXLINK_DERP_HOSTMAP", "");
}

}  // namespace
}  // namespace hollin::derphttp
