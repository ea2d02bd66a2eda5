// Issuance against pebble (no nonces rejected at random: the retry is the fake CA's test; no
// validation sleeps) with
// pebble-challtestsrv as its DNS server: DNS-01 records published through the backend's SetDNS
// seam, a wildcard's two identifiers under one TXT name, and chains that openssl verifies against
// pebble's own roots.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/sock.h"
#include "base/tls/pem.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/internal.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "support/pebble_ca.h"

namespace hollin::acme {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    dir = fs::temp_directory_path() / ("pebble_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);

    // pebble only dials the TLS port, so the test's own listener holds it from here on.
    auto ln = net::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.err().Message();
    tlsLn = *ln;
    ASSERT_TRUE(ca.Start(dir, tlsLn->AddrPort().Port())) << ca.Logs();
    envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL", ca.DirectoryURL());
    setDNS = [this](LocalBackend&, const Context&, std::string_view name, std::string_view value) {
      return ca.SetTXT(name, value);
    };

    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;  // pebble dates its certificates by the wall clock
    t = ipnlocaltest::newTestBackend(o);
    ASSERT_TRUE(t->b) << t->err.Message();
    t->b->SetVarRoot(dir.string());
    ext = ipnlocal::GetExt<extension>(&t->b->extHost());
    ASSERT_TRUE(ext);
    ext->acmeRootsForTest = ca.Roots;
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto node = std::make_shared<vellcfg::Node>();
    node->ID = vellcfg::NodeID(1);
    node->Name = "node.example.net.";
    nm->SelfNode = node;
    nm->DNS.CertDomains = {"node.example.net"};
    nm->AllCaps.insert("dns-subdomain-resolve");
    ipnlocal::LocalBackendTestAccess::setNetMap(*t->b, nm);
  }
  void TearDown() override {
    if (t && t->b) t->b->Shutdown();
    t.reset();
    setDNS = [](LocalBackend& b, const Context& ctx, std::string_view name, std::string_view value) {
      return b.SetDNS(ctx, name, value);
    };
    envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL", "");
    ca.Stop();
    fs::remove_all(dir);
  }
  // pebble's management document at path, as PEM.
  std::string management(std::string_view path) {
    return run(Sprintf("curl -sk https://127.0.0.1:%d%s", ca.ManagementPort, path));
  }
  // openssl's verdict on the chain against pebble's root, with the chain's rest as untrusted.
  std::string verify(const std::string& chainPEM) {
    std::ofstream(dir / "root.pem") << management("/roots/0");
    std::ofstream(dir / "inter.pem") << management("/intermediates/0");
    auto leaf = tls::PemDecode(chainPEM);
    EXPECT_TRUE(leaf);
    std::ofstream(dir / "leaf.pem") << tls::PemEncode("CERTIFICATE", leaf->block.Bytes);
    return run(Sprintf("openssl verify -CAfile %s -untrusted %s %s", (dir / "root.pem").string(),
                       (dir / "inter.pem").string(), (dir / "leaf.pem").string()));
  }

  fs::path dir;
  std::shared_ptr<net::TCPListener> tlsLn;
  testsupport::PebbleCA ca;
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  std::shared_ptr<extension> ext;
};

TEST_F(PebbleTest, IssuesThroughDNS01) {
  struct {
    std::string domain;
    std::vector<std::string> names;
  } cases[] = {
      {"node.example.net", {"node.example.net"}},
      {"*.node.example.net", {"*.node.example.net", "node.example.net"}},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    auto r = t->b->GetCertPEM(ctx, c.domain);
    cancel();
    ASSERT_TRUE(r.ok()) << c.domain << ": " << r.err().Message();
    EXPECT_FALSE(r->Cached);
    EXPECT_EQ(verify(r->CertPEM), (dir / "leaf.pem").string() + ": OK\n") << c.domain;
    auto leaf = tls::Cert::ParseDER(tls::PemDecode(r->CertPEM)->block.Bytes);
    ASSERT_TRUE(leaf.ok());
    auto names = (*leaf)->DNSNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);

    // Read back from the store (pebble's roots are not trusted, the debug directory lets it pass).
    auto again = t->b->GetCertPEM(Background(), c.domain);
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_TRUE(again->Cached);
    EXPECT_EQ(again->CertPEM, r->CertPEM);
  }
  EXPECT_TRUE(t->logs.Has("acme: using dns-01: tls-alpn-01 does not support wildcard certificates"));
  EXPECT_TRUE(t->logs.Has("ARI check failed"));
}

// A bring-your-own ingress name is validated over TLS-ALPN-01: pebble's TLS port is a loopback
// adapter into the serve handler of port 443, which presents the published challenge certificate.
TEST_F(PebbleTest, IssuesThroughTLSALPN01ForIngress) {
  {  // the serve configuration is stored per profile: log one in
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
  ipn::ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(R"({"TCP":{"443":{"HTTPS":true}},
      "Web":{"byo.example.org:443":{"Handlers":{"/":{"Text":"hi"}}}},
      "AllowIngrail":{"byo.example.org:443":true}})", sc));
  ASSERT_FALSE(t->b->SetServeConfig(&sc, ""));

  std::shared_ptr<net::TCPListener> l = tlsLn;
  LocalBackend* b = t->b.get();
  std::thread adapter([l, b] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      auto h = b->tcpHandlerForServe(443, netip::MustParseAddrPort("203.0.113.9:4000"), nullptr);
      if (h) {
        (void)h(*c);
      } else {
        (void)(*c)->Close();
      }
    }
  });
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto r = t->b->GetCertPEM(ctx, "byo.example.org");
  cancel();
  (void)l->Close();
  adapter.join();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(verify(r->CertPEM), (dir / "leaf.pem").string() + ": OK\n");
  EXPECT_TRUE(t->logs.Has("acme: using tls-alpn-01 (BYO Ingrail domain)"));
  EXPECT_TRUE(t->logs.Has("serve: accepting ACME tls-alpn-01 challenge for \"byo.example.org\""));
}

}  // namespace
}  // namespace hollin::acme
