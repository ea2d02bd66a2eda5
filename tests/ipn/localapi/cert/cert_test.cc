// The local API's certificate route over the real backend and its ACME feature, with pebble as
// the certificate authority and pebble-challtestsrv publishing the DNS-01 records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/tls/pem.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/internal.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "net/memnet/memnet.h"
#include "support/pebble_ca.h"

namespace hollin::localapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct certRouteReply {
  int status = 0;
  http::Header header;
  std::string body;
};

// Joins a pebble authority, a real backend with the ACME extension, and a handler served over an
// in-memory listener, so that Get takes the same HTTP path as a client. Several hooks it sets are
// global to the process, and TearDown has to put them back for the tests that follow.
class CertRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acme::Init();
    // The process ID and test name keep tests that run at the same time apart; anything left under
    // that name by an earlier run is removed first.
    dir = fs::temp_directory_path() /
          ("localapi_cert_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(ca.Start(dir)) << ca.Logs();
    // The authority must be started first, because its directory URL is read here.
    envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL", ca.DirectoryURL());
    // The hook publishes the challenge records at the test's DNS server instead of through the
    // backend's SetDNS. It captures this, so it must not outlive the fixture.
    acme::setDNS = [this](ipnlocal::LocalBackend&, const Context&, std::string_view name, std::string_view value) {
      return ca.SetTXT(name, value);
    };

    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;  // pebble dates its certificates by the wall clock
    t = ipnlocaltest::newTestBackend(o);
    ASSERT_TRUE(t->b) << t->err.Message();
    t->b->SetVarRoot(dir.string());
    auto ext = ipnlocal::GetExt<acme::extension>(&t->b->extHost());
    ASSERT_TRUE(ext);
    // Pebble signs with roots of its own that no system store holds, so the extension has to be
    // given them.
    ext->acmeRootsForTest = ca.Roots;
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto node = std::make_shared<vellcfg::Node>();
    node->ID = vellcfg::NodeID(1);
    node->Name = "node.example.net.";
    nm->SelfNode = node;
    // Only names on this list can be issued. busy.example.net is here so that its request gets as
    // far as the issuer.
    nm->DNS.CertDomains = {"node.example.net", "busy.example.net"};
    nm->AllCaps.insert("dns-subdomain-resolve");
    ipnlocal::LocalBackendTestAccess::setNetMap(*t->b, nm);

    // As the node serves it: read and write, no certificate-only permission.
    auto h = NewHandler(ipnauth::Self(), NewLocalBackendAdapter(t->b), {}, logid::PublicID(), t->bus);
    h->PermitRead = h->PermitWrite = true;
    ln = memnet::Listen(std::string(kLocalHost) + ":80");
    server.Handler = h;
    serving = std::thread([this] { (void)server.Serve(ln); });
    auto tr = std::make_shared<http::Transport>();
    // The lambda keeps its own reference to the listener, and every address the client asks for
    // leads to it, so no real network is used.
    tr->DialContext = [l = ln](const Context& ctx, std::string_view network, std::string_view addr) {
      return l->Dial(ctx, network, addr);
    };
    client.Transport = tr;
  }
  // GoogleTest also calls this when SetUp stopped at a failed assertion, hence the checks for a
  // running thread and an existing backend. The server is stopped and joined first, then the
  // backend is shut down, and only then do the authority and its directory go.
  void TearDown() override {
    if (serving.joinable()) {
      (void)server.Close();
      serving.join();
    }
    server.Handler = nullptr;  // its adapter holds the backend, which the registry waits for
    if (t && t->b) t->b->Shutdown();
    t.reset();
    // The issuer is restored whether or not the test replaced it.
    acme::issueCertFunc = acme::issueCert;
    acme::setDNS = [](ipnlocal::LocalBackend& b, const Context& ctx, std::string_view name,
                      std::string_view value) { return b.SetDNS(ctx, name, value); };
    envknob::Setenv("CV_DEBUG_ACME_DIRECTORY_URL", "");
    ca.Stop();
    fs::remove_all(dir);
  }
  certRouteReply Get(const std::string& path) {
    auto req = http::NewRequest(Background(), "GET", "http://local-corvaned.sock/localapi/v0/" + path, "");
    EXPECT_TRUE(req.ok());
    // The limit is long because the first request waits for a whole issuance.
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    auto res = client.Do((*req)->WithContext(ctx));
    cancel();
    // A request that got no HTTP reply is returned as status -1 with the error text as its body,
    // so the caller's failure message shows it.
    if (!res) return {-1, {}, res.err().Message()};
    auto b = io::ReadAll(*(*res)->Body);
    (void)(*res)->Body->Close();
    return {(*res)->StatusCode, (*res)->Header, b.value_or("<read error>")};
  }

  fs::path dir;
  testsupport::PebbleCA ca;
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  std::shared_ptr<memnet::Listener> ln;
  http::Server server;
  std::thread serving;
  http::Client client;
};

// The first request issues through pebble; the others read the stored pair in each form.
TEST_F(CertRouteTest, IssuesAndServesThePair) {
  auto cert = Get("cert/node.example.net");
  ASSERT_EQ(cert.status, 200) << cert.body;
  EXPECT_EQ(cert.header.Get("Content-Type"), "text/plain");
  // PemDecode returns the first block, which must be the leaf; what follows in rest has to hold
  // the chain.
  auto leafBlock = tls::PemDecode(cert.body);
  ASSERT_TRUE(leafBlock);
  auto leaf = tls::Cert::ParseDER(leafBlock->block.Bytes);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ((*leaf)->DNSNames(), std::vector<std::string>{"node.example.net"});
  EXPECT_NE(leafBlock->rest.find("BEGIN CERTIFICATE"), std::string::npos) << "no chain after the leaf";

  auto key = Get("cert/node.example.net?type=key");
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_NE(key.body.find("PRIVATE KEY-----"), std::string::npos) << key.body;
  EXPECT_EQ(key.body.find("CERTIFICATE"), std::string::npos);

  // The expected bodies are the replies already received. A new issuance would give a different
  // certificate, so equal bytes show that the stored pair was read. The pair form is the key
  // followed by the certificates.
  struct {
    std::string query, want;
  } cases[] = {
      {"?type=crt", cert.body},
      {"?type=cert&min_validity=1h", cert.body},
      {"?type=pair", key.body + cert.body},
  };
  for (const auto& c : cases) {
    auto r = Get("cert/node.example.net" + c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.query;
  }
}

// A rate-limited issuance reaches the caller as the authority's 429 and its wait; other failures
// of the certificate service are 500 with their text.
TEST_F(CertRouteTest, ServiceRefusalsKeepTheirReply) {
  acme::issueCertFunc = [](const Context&, acme::extension&, ipnlocal::LocalBackend&, acme::certStore&,
                           const Logf&, const acme::traceFunc&, std::string_view, Time,
                           Duration) -> Result<ipnlocal::TLSCertKeyPair> {
    // The 90 seconds carried by this error must come out as a Retry-After of 90.
    return Error(std::make_shared<acme::certRateLimitedError>(90s, NewError("too many new orders")));
  };
  auto r = Get("cert/busy.example.net");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.body, "too many new orders\n");
  EXPECT_EQ(r.header.Get("Retry-After"), "90");

  // This name is not on the certificate list, so it is refused before the replaced issuer runs;
  // otherwise the reply would be another 429.
  r = Get("cert/elsewhere.example.org");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.rfind("invalid domain \"elsewhere.example.org\"; must be one of ", 0), 0u) << r.body;
  EXPECT_FALSE(r.header.Has("Retry-After"));
}

}  // namespace
}  // namespace hollin::localapi
