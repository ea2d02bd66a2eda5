// The relay-region diagnosis against real servers in the program's own network namespace:
// openssl s_server with certificates made here, coturn's STUN on 127.0.0.1:3478, the test relay
// server, and port-80 servers that answer or stay silent.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/net/sock.h"
#include "base/tls/key.h"
#include "base/tls/pem.h"
#include "base/tls/x509.h"
#include "ipn/localapi/fixture.h"
#include "net/netmon/netmon.h"
#include "net/stun/stun.h"
#include "support/child_process.h"
#include "support/derpserver/derpserver.h"
#include "support/netns_tun.h"
#include "vellcfg/derp.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ChildProcess;

// The directory is made on the first call and shared by later ones, because the static is
// initialised once. An unset or empty HOLLIN_TEST_TMP falls back to /tmp. mkdtemp fills in the
// XXXXXX inside tmpl's own buffer, so tmpl has to be a writable local string.
std::string tmpDir() {
  static std::string d = [] {
    const char* base = std::getenv("HOLLIN_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    (void)std::system(("mkdir -p " + root).c_str());
    std::string tmpl = root + "/derpregion-XXXXXX";
    return std::string(mkdtemp(tmpl.data()));
  }();
  return d;
}

// Replaces an existing file. The stream is flushed and closed on return, so a child process
// started afterwards reads the complete contents.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Output of a shell pipeline.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result stands both for a popen failure and for a pipeline that printed nothing; the
  // exit status is not passed on.
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Paths of the PEM files, not their contents. key may stay empty where just the pin is needed,
// since Pin() reads cert alone.
struct certFiles {
  std::string cert, key;
  // "sha256-raw:" and the digest of the leaf's DER as openssl and sha256sum see it.
  std::string Pin() const {
    std::string sum = shell("/usr/bin/openssl x509 -in " + cert + " -outform DER | sha256sum");
    // sha256sum prints 64 hex digits followed by a file-name column; the cut keeps the digits.
    return "sha256-raw:" + sum.substr(0, 64);
  }
};

// A test CA and leaves it signs, written as PEM files.
class Certs {
 public:
  Certs() {
    auto k = tls::PrivateKey::GenerateECDSA();
    caKey_ = *k;
    tls::CertTemplate ca;
    ca.Subject.CommonName = "derpregion test CA";
    ca.NotBefore = RealClock::Get().Now().Add(-std::chrono::hours(1));
    ca.NotAfter = RealClock::Get().Now().Add(std::chrono::hours(24));
    ca.IsCA = true;
    // With no parent certificate and its own key as signer, the CA is self-signed. The parsed form
    // in ca_ serves as the issuer in Leaf, the PEM form goes into the roots file.
    auto der = tls::CreateCertificate(ca, nullptr, caKey_.Public(), caKey_);
    ca_ = *tls::Cert::ParseDER(*der);
    caPEM_ = tls::PemEncode("CERTIFICATE", *der);
  }
  const std::string& CAPEM() const { return caPEM_; }

  // Signs a server leaf and writes it as name.pem and name.key. The name must be unique within the
  // process, because a second leaf of the same name overwrites the files of the first.
  certFiles Leaf(const std::string& name, std::vector<std::string> dns, bool expired) {
    auto k = tls::PrivateKey::GenerateECDSA();
    tls::CertTemplate t;
    t.Subject.CommonName = dns.empty() ? name : dns[0];
    Time now = RealClock::Get().Now();
    // An expired leaf is valid from 48 h ago until 24 h ago, so its dates are well formed but
    // ended a day before the test. A current one runs from an hour ago to a day ahead.
    t.NotBefore = expired ? now.Add(-std::chrono::hours(48)) : now.Add(-std::chrono::hours(1));
    t.NotAfter = expired ? now.Add(-std::chrono::hours(24)) : now.Add(std::chrono::hours(24));
    t.DNSNames = std::move(dns);
    // Just the leaf for localhost alone also names the loopback addresses. The leaves for
    // other.test and relay.test do not, so they match this host neither by name nor by address.
    if (t.DNSNames.size() == 1 && t.DNSNames[0] == "localhost") {
      t.IPAddresses = {netip::MustParseAddr("127.0.0.1"), netip::MustParseAddr("::1")};
    }
    t.ExtKeyUsages = {tls::ExtKeyUsage::kServerAuth};
    auto der = tls::CreateCertificate(t, ca_.get(), k->Public(), caKey_);
    certFiles f{tmpDir() + "/" + name + ".pem", tmpDir() + "/" + name + ".key"};
    writeFile(f.cert, tls::PemEncode("CERTIFICATE", *der));
    writeFile(f.key, *k->MarshalPEM());
    return f;
  }

 private:
  tls::PrivateKey caKey_;
  tls::CertPtr ca_;
  std::string caPEM_;
};

// Waits for a server that is still starting: up to 500 attempts with 20 ms between them, so about
// 10 s of pauses before it gives up. The probing connection is closed at once.
bool dialable(const std::string& addr) {
  for (int i = 0; i < 500; ++i) {
    auto c = net::Dial("tcp", addr);
    if (c.ok()) {
      (void)(*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// openssl s_server on 127.0.0.1 and ::1, one port.
class TLSServer {
 public:
  TLSServer(const certFiles& f) : port_(testsupport::FreeLoopbackPort()) {
    // Each s_server process is given one listening address, so there is one per family, both on
    // port_. The constructor returns after both accept connections, so a case can connect straight
    // away.
    for (std::string host : {"127.0.0.1", "[::1]"}) {
      auto& c = children_.emplace_back(std::make_unique<ChildProcess>());
      // Without the test CA among its roots s_server presents its leaf alone, as a relay does.
      EXPECT_TRUE(c->Start({"/usr/bin/env", "-u", "SSL_CERT_FILE", "/usr/bin/openssl", "s_server", "-accept", host + ":" + std::to_string(port_), "-cert",
                            f.cert, "-key", f.key, "-www", "-quiet"},
                           "/dev/null"));
      EXPECT_TRUE(dialable(host + ":" + std::to_string(port_))) << "s_server on " << host;
    }
  }
  int Port() const { return port_; }

 private:
  int port_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// A port-80 server on both families: answering 204, or accepting and never answering.
class Port80 {
 public:
  explicit Port80(bool silent) {
    for (std::string host : {"127.0.0.1:80", "[::1]:80"}) {
      auto ln = net::Listen("tcp", host);
      EXPECT_TRUE(ln.ok()) << host;
      // The failure is already recorded; the family is skipped because ASSERT macros cannot be
      // used in a constructor and *ln must not be read without a listener.
      if (!ln.ok()) continue;
      lns_.push_back(*ln);
      auto l = *ln;
      auto held = held_;
      // The thread holds its own references to the listener and the held list and does not touch
      // this object, so growth of lns_ and threads_ in the loop cannot disturb it.
      threads_.emplace_back([l, silent, held] {
        for (;;) {
          auto c = l->Accept();
          // Accept fails once the destructor has closed the listener; this is how the thread ends.
          if (!c) return;
          if (silent) {
            // Keeping the connection in the list leaves it open and unanswered until the
            // destructor closes it, so the client sees neither a reply nor an end of stream.
            MutexLock m(held->first);
            held->second.push_back(*c);
            continue;
          }
          // The request is not read: a 204 goes out after 50 ms whatever was asked, which leaves
          // the client time to send its request before the close.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          (void)net::WriteString(**c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          (void)(*c)->Close();
        }
      });
    }
  }
  // Connections a silent server holds unanswered.
  size_t Held() {
    MutexLock m(held_->first);
    return held_->second.size();
  }
  ~Port80() {
    // The order matters. Closing the listeners makes the accept loops return; joining first would
    // wait forever. The held connections are closed last, when no thread can add another.
    for (auto& l : lns_) (void)l->Close();
    for (auto& t : threads_) t.join();
    MutexLock m(held_->first);
    for (auto& c : held_->second) (void)c->Close();
  }

 private:
  std::vector<std::shared_ptr<net::TCPListener>> lns_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::pair<Mutex, std::vector<net::ConnPtr>>> held_ =
      std::make_shared<std::pair<Mutex, std::vector<net::ConnPtr>>>();
};

// coturn's STUN service on its standard port.
class Coturn {
 public:
  Coturn() {
    EXPECT_TRUE(child_.Start({"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli", "-L", "127.0.0.1", "-p", "3478",
                              "--log-file", "stdout", "--no-tls", "--no-dtls"},
                             "/dev/null"));
    auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(pc.ok());
    uint8_t buf[1500];
    // UDP has no connect to show that the server is up, so real STUN requests are sent until one
    // is answered. A lost request costs the 100 ms read deadline, which puts the limit near 10 s.
    for (int i = 0; i < 100 && !ready_; ++i) {
      auto req = stun::Request(stun::NewTxID());
      (void)(*pc)->WriteToUDPAddrPort(req, netip::MustParseAddrPort("127.0.0.1:3478"));
      (void)(*pc)->SetReadDeadline(RealClock::Get().Now().Add(std::chrono::milliseconds(100)));
      auto r = (*pc)->ReadFromUDPAddrPort(buf);
      // The arrival of a datagram is enough; its contents are not parsed.
      ready_ = r.ok();
    }
    (void)(*pc)->Close();
    EXPECT_TRUE(ready_) << "coturn does not answer";
  }

 private:
  ChildProcess child_;
  bool ready_ = false;
};

// The host name is "localhost" and both addresses are given explicitly. certName may be a pin,
// another host name, or empty, in which case the certificate is judged by the host name.
vellcfg::DERPNode node(std::string certName, int port) {
  vellcfg::DERPNode n;
  n.Name = "1a";
  n.RegionID = vellcfg::DERPRegionID(1);
  n.HostName = "localhost";
  n.CertName = std::move(certName);
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "::1";
  n.DERPPort = port;
  return n;
}

// A region "r" of one node, with a second, empty region unless single.
std::shared_ptr<vellcfg::DERPMap> mapOf(vellcfg::DERPNode n, bool single = true) {
  auto dm = std::make_shared<vellcfg::DERPMap>();
  dm->Regions.emplace();
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(1);
  r.RegionCode = "r";
  r.Nodes.emplace({std::optional<vellcfg::DERPNode>(n)});
  (*dm->Regions)[r.RegionID] = r;
  // The second region suppresses the single-region warning (kSingle), which lets a case expect
  // "Warnings":null.
  if (!single) {
    vellcfg::DERPRegion other;
    other.RegionID = vellcfg::DERPRegionID(2);
    other.RegionCode = "other";
    (*dm->Regions)[other.RegionID] = other;
  }
  return dm;
}

// A report pattern: the text is literal except <*> (any text) and <n> (digits). Matched by hand:
// std::regex recurses once per character, and a long report overflowed the stack.
bool matches(std::string_view body, std::string_view pattern) {
  // An exhausted pattern matches just an exhausted body, so a match covers the whole text. Callers
  // looking for a fragment put <*> on both sides.
  if (pattern.empty()) return body.empty();
  if (pattern.starts_with("<*>")) {
    // Tries each possible tail, including the whole body and the empty one, so <*> may stand for
    // nothing.
    for (size_t i = 0; i <= body.size(); ++i)
      if (matches(body.substr(i), pattern.substr(3))) return true;
    return false;
  }
  if (pattern.starts_with("<n>")) {
    // Needs at least one digit and tries each length of the run. For the body 40123" and the
    // pattern <n>", one to four digits leave a digit where the quote should be; five succeed.
    for (size_t i = 0; i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])); ++i)
      if (matches(body.substr(i + 1), pattern.substr(3))) return true;
    return false;
  }
  // Searching from index 1 makes the literal at least one character long, so the recursion
  // advances even when a '<' opens no wildcard: "a<b" is matched as "a" and then "<b".
  // body.substr(lit) is evaluated after starts_with has proved the body long enough.
  const size_t lit = std::min(pattern.find('<', 1), pattern.size());
  return body.starts_with(pattern.substr(0, lit)) && matches(body.substr(lit), pattern.substr(lit));
}

// Holds a complete JSON string with its quotes, ready to be placed in the expected Warnings array.
const std::string kSingle =
    "\"Having only a single DERP region (i.e. removing the default Corvane-provided regions) is a single point of "
    "failure and could hamper connectivity\"";

class DERPRegionTest : public LocalAPIFixture {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    static bool up = [] {
      (void)testsupport::Sh("sysctl -w net.ipv6.conf.all.disable_ipv6=0");
      return testsupport::Sh("ip link set lo up") == 0;
    }();
    ASSERT_TRUE(up);
    LocalAPIFixture::SetUp();
    // The backend gets a plain pointer; mon_ keeps ownership.
    MutexLock l(fake_->mu);
    fake_->netMon = mon_.get();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early. handler_ is then still null and the
    // serving thread was never started, so the base version would fail on joining it.
    if (handler_) LocalAPIFixture::TearDown();
  }

  static void SetUpTestSuite() {
    certs_ = new Certs();
    // The system roots are read once, at the first verification: this CA is among them from the start.
    (void)tmpDir();  // makes the test's directory, where the roots file lives too
    // Overwrites the file that SSL_CERT_FILE names, so the variable must point at a scratch file.
    // When it is unset or empty nothing is written.
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) writeFile(roots, certs_->CAPEM());
  }

  // Installs the map in the fake backend, asks for a report and returns its raw JSON. The region
  // is given by ID ("1") or by code ("r").
  std::string Diagnose(std::shared_ptr<vellcfg::DERPMap> dm, std::string region = "1") {
    {
      MutexLock l(fake_->mu);
      fake_->derpMap = std::move(dm);
    }
    auto cc = WithTimeout(Background(), std::chrono::seconds(120));
    auto req = http::NewRequest(cc.ctx, "POST", "http://local-corvaned.sock/localapi/v0/debug-derp-region?region=" + region, "");
    EXPECT_TRUE(req.ok());
    auto res = client_.Do(*req);
    // Cancels the context on both return paths, and not before the body has been read, since the
    // context governs the whole exchange.
    struct canceller {
      CancelFunc f;
      ~canceller() { f(); }
    } atEnd{cc.cancel};
    // A failed exchange yields text in angle brackets, which cannot match an exact report pattern,
    // as those begin with "{".
    if (!res) return "<" + res.err().Message() + ">";
    EXPECT_EQ((*res)->StatusCode, 200);
    EXPECT_EQ((*res)->Header.Get("Content-Type"), "application/json");
    auto b = io::ReadAll(*(*res)->Body);
    (void)(*res)->Body->Close();
    if (!b) ADD_FAILURE() << "reading the report: " << b.err().Message();
    return b.value_or("<read error>");
  }

  static Certs* certs_;
  FakeClock fakeClock_;  // for the tests that give it to the handler
  std::unique_ptr<netmon::Monitor> mon_ = netmon::Monitor::NewStatic();
};
Certs* DERPRegionTest::certs_ = nullptr;

// Serves one certificate after another on both families and checks how the node's CertName decides
// the outcome. A pin fixes the digest, yet an expired leaf or one for another name is still
// refused with its own message.
TEST_F(DERPRegionTest, CertificatePins) {
  Coturn stun;
  Port80 portal(false);
  certFiles good = certs_->Leaf("good", {"localhost"}, false);
  certFiles expired = certs_->Leaf("expired", {"localhost"}, true);
  certFiles wrong = certs_->Leaf("wrong", {"other.test"}, false);
  certFiles named = certs_->Leaf("named", {"relay.test"}, false);
  struct Case {
    std::string name;
    certFiles served;
    std::string certName;  // "pin": the served leaf's own pin
    std::vector<std::string> want, notWant;
  };
  // Reports are compared as raw JSON text, where a quote inside a string is written \", hence the
  // doubled escaping here.
  const std::string both = "Node \\\"localhost\\\" has working IPv4 and IPv6 connectivity";
  const std::string upgrade = "Error upgrading connection to node \\\"localhost\\\" @ ";
  // In "pin differs" the expected pin comes from a leaf of a throwaway CA for the same host name,
  // so the digest is what fails. No STUN line may appear there, as neither family got through TLS.
  const std::vector<Case> cases = {
      {"pin matches", good, "pin", {both, "returned IPv4 STUN response: 127.0.0.1:"}, {upgrade}},
      {"pin differs", good, Certs().Leaf("other", {"localhost"}, false).Pin(),
       {upgrade + "\\\"127.0.0.1:", "to TLS over IPv4: <*>cert hash does not match expected cert hash",
        "to TLS over IPv6: <*>cert hash does not match expected cert hash"},
       {both, "STUN"}},
      {"pin of an expired cert", expired, "pin", {"to TLS over IPv4: <*>cert expired"}, {both}},
      {"pin of a cert for another name", wrong, "pin",
       {"to TLS over IPv4: <*>cert does not match server name \\\"localhost\\\""}, {both}},
      {"cert name differs from the host name", named, "relay.test", {both}, {upgrade}},
      {"the host name alone is not enough", named, "", {upgrade + "\\\"127.0.0.1:"}, {both}},
  };
  ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr) << "run through ctest, which points SSL_CERT_FILE at the test CA";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case; its port and, for "pin", the digest of its leaf go into the map.
    TLSServer srv(c.served);
    std::string report = Diagnose(mapOf(node(c.certName == "pin" ? c.served.Pin() : c.certName, srv.Port())));
    for (const auto& w : c.want) EXPECT_TRUE(matches(report, "<*>" + w + "<*>")) << report << "\nwant: " << w;
    for (const auto& w : c.notWant) EXPECT_FALSE(matches(report, "<*>" + w + "<*>")) << report << "\nunwanted: " << w;
  }
}

// Each pattern covers the entire report, so an extra, missing or reordered line fails the case.
// Wildcards stand in for port numbers, times and system error texts.
TEST_F(DERPRegionTest, ExactReports) {
  Coturn stun;
  auto relay = [](bool switching) {
    // With NewKeyPerConnection the relay shows a different public key on each connection, which
    // the report turns into the "multiple server public keys (2)" error.
    derpserver::Options o;
    o.NewKeyPerConnection = switching;
    o.Port = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
    return derpserver::Server::Start(o);
  };
  auto steady = relay(false);
  auto switching = relay(true);
  // The relay's leaf, pinned by its digest as openssl and sha256sum see it.
  auto relayNode = [](const derpserver::Server& srv, const std::string& name) {
    certFiles f{tmpDir() + "/" + name + ".pem", ""};
    writeFile(f.cert, srv.LeafPEM());
    return node(f.Pin(), srv.Port4());
  };
  // A port that was free when asked for and on which the test starts no server, so connections to
  // it are refused.
  const int closed = testsupport::FreeLoopbackPort();
  const std::string loc = "\\\"localhost\\\"";
  struct Case {
    std::string name;
    // Called when the case runs, after the blocks below have ended. That is why the node n is
    // captured by copy, while closed lives in the test body and may be captured by reference.
    std::function<std::shared_ptr<vellcfg::DERPMap>()> map;
    std::string region;
    int port80 = 0;  // 0: none, 1: answering, 2: silent
    std::string report;
  };
  std::vector<Case> cases;
  {
    vellcfg::DERPNode n = node("", closed);
    // The node points at the closed port, yet the report has no error: a STUN-only node is not
    // dialled for TLS.
    n.STUNOnly = true;
    cases.push_back({"STUN only", [n] { return mapOf(n); }, "r", 0,
                     "{\"Info\":[\"Region 1 == \\\"r\\\"\",\"Node " + loc +
                         " is marked STUNOnly; skipped non-STUN checks\",\"Node " + loc +
                         " returned IPv4 STUN response: 127.0.0.1:<n>\"],\"Warnings\":[" + kSingle +
                         "],\"Errors\":null}"});
  }
  // Shared by the three closed-port cases, which differ just in what port 80 does. coturn is
  // running, but no STUN line is expected because no connection to the node succeeded.
  const std::string closedErrors = "\"Errors\":[\"Error connecting to node " + loc + " @ \\\"127.0.0.1:" +
                                   std::to_string(closed) + "\\\" over IPv4: <*>\",\"Error connecting to node " + loc +
                                   " @ \\\"[::1]:" + std::to_string(closed) + "\\\" over IPv6: <*>\"]}";
  cases.push_back({"closed on both families, port 80 answers", [&] { return mapOf(node("", closed), false); }, "1", 1,
                   "{\"Info\":[\"Region 1 == \\\"r\\\"\"],\"Warnings\":null," + closedErrors});
  cases.push_back({"closed on both families, no port 80", [&] { return mapOf(node("", closed), false); }, "1", 0,
                   "{\"Info\":[\"Region 1 == \\\"r\\\"\"],\"Warnings\":[\"Error making request to the captive portal "
                   "check \\\"http://localhost/generate_204?t=<n>\\\"; is port 80 blocked?\"]," +
                       closedErrors});
  // A silent server leads to the same warning as a missing one, but the probe first has to run
  // into its time limit.
  cases.push_back({"closed on both families, port 80 silent", [&] { return mapOf(node("", closed), false); }, "1", 2,
                   "{\"Info\":[\"Region 1 == \\\"r\\\"\"],\"Warnings\":[\"Error making request to the captive portal "
                   "check \\\"http://localhost/generate_204?t=<n>\\\"; is port 80 blocked?\"]," +
                       closedErrors});
  {
    vellcfg::DERPNode n = relayNode(*switching, "switching");
    cases.push_back({"a relay whose key changes", [n] { return mapOf(n); }, "1", 1,
                     "{\"Info\":[\"Region 1 == \\\"r\\\"\",\"Node " + loc +
                         " has working IPv4 and IPv6 connectivity\",\"Successfully established a DERP connection "
                         "with node " + loc + "\",\"Node " + loc + " returned IPv4 STUN response: 127.0.0.1:<n>\"],"
                         "\"Warnings\":[" + kSingle + "],\"Errors\":[\"Received multiple server public keys (2); is "
                         "the DERP server behind a load balancer?\"]}"});
  }
  {
    vellcfg::DERPNode n = relayNode(*steady, "steady");
    // The unusable address costs the IPv4 dial and the IPv4 STUN line, while IPv6 still carries
    // the relay connection. The result is one error, one extra warning and a success line.
    n.IPv4 = "bogus";
    cases.push_back({"an invalid IPv4 gets no STUN line", [n] { return mapOf(n); }, "r", 1,
                     "{\"Info\":[\"Region 1 == \\\"r\\\"\",\"Successfully established a DERP connection with "
                     "node " + loc + "\"],\"Warnings\":[" + kSingle + ",\"Node " + loc +
                         " only has IPv6 connectivity, not IPv4\"],\"Errors\":[\"Error connecting to node " + loc +
                         " @ \\\"bogus:" + std::to_string(steady->Port4()) + "\\\" over IPv4: <*>\"]}"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to the iteration so that port 80 is released before the next case binds it or expects
    // it to be closed.
    std::optional<Port80> portal;
    if (c.port80) portal.emplace(c.port80 == 2);
    std::string report = Diagnose(c.map(), c.region);
    EXPECT_TRUE(matches(report, c.report)) << report << "\nwant: " << c.report;
  }
}

// The probe of a silent port-80 server ends 5 s on the handler's clock, whatever the real clock does.
TEST_F(DERPRegionTest, CaptivePortalLimitIsOnTheHandlersClock) {
  FakeClock* clock = &fakeClock_;
  // Set before the request is sent, so that the probe's timer is created on this clock.
  handler_->SetClockForTest(clock);
  Port80 portal(true);
  const int closed = testsupport::FreeLoopbackPort();
  // Unbounded, so Send cannot block and the caller thread can finish even after the test has
  // stopped waiting.
  auto reply = std::make_shared<Chan<std::string>>(Chan<std::string>::Unbounded());
  std::thread caller([this, reply, closed] { reply->Send(Diagnose(mapOf(node("", closed), false))); });
  // A limit in real time, shared by the wait for the probe's connection and the later wait for the
  // report.
  auto [wait, stop] = WithTimeout(Background(), std::chrono::seconds(30));
  while (portal.Held() == 0 && !wait.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(portal.Held(), 0u) << "the probe never reached the port-80 server";
  const Time start = clock->Now();
  // A held connection shows that the probe is under way, so its timer must be pending, exactly 5 s
  // after a start time that has not moved.
  EXPECT_EQ(clock->NextTimer(), std::optional<Time>(start.Add(std::chrono::seconds(5))));
  clock->Advance(std::chrono::milliseconds(4999));
  // Fake time stands at 4.999 s. The real pause gives a probe that ended too early time to deliver
  // its report; the last millisecond then completes the 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(reply->TryRecv().has_value()) << "the probe ended before its limit";
  clock->Advance(std::chrono::milliseconds(1));
  std::optional<std::string> report = reply->Recv(wait);
  stop();
  // Joined before the ASSERT below, because returning with a joinable std::thread terminates the
  // process.
  caller.join();
  ASSERT_TRUE(report.has_value()) << "the probe outlived its limit";
  EXPECT_TRUE(matches(*report, "<*>Error making request to the captive portal check "
                               "\\\"http://localhost/generate_204?t=1700000000\\\"; is port 80 blocked?<*>"))
      << *report;
}

}  // namespace
}  // namespace hollin::localapi
