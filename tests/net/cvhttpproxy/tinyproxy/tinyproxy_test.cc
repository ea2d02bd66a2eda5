// The CONNECT hooks against tinyproxy with BasicAuth, tunnelling to a loopback TLS server.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../support/child_process.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "base/tls/x509.h"
#include "net/cvhttpproxy/cvhttpproxy.h"

namespace hollin::cvhttpproxy {
namespace {

class Tinyproxy : public testing::Test {
 protected:
  void SetUp() override {
    auto ss = tls::GenerateSelfSigned({"127.0.0.1"});
    ASSERT_TRUE(ss) << ss.err().Message();
    auto kp = std::make_shared<tls::KeyPair>();
    kp->Certificate = {ss->cert};
    kp->Key = ss->key;
    auto cfg = std::make_shared<tls::Config>();
    cfg->Certificates = {kp};
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    target_ = (*ln)->Addr()->String();
    server_.Handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
      (void)net::WriteString(w, "through the tunnel");
    });
    net::ListenerPtr tl = std::make_shared<tls::Listener>(*ln, cfg);
    wg_.Go("tls-server", [this, tl] { (void)server_.Serve(tl); });
    roots_ = std::make_shared<tls::CertPool>();
    roots_->AddCert(ss->cert);

    const char* tmp = std::getenv("HOLLIN_TEST_TMP");
    dir_ = std::string(tmp ? tmp : "/tmp") + "/tinyproxy." + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir_).c_str()), 0);
    ASSERT_EQ(access("/usr/bin/tinyproxy", X_OK), 0) << "tinyproxy is missing: run scripts/bootstrap";
    port_ = testsupport::StartOnFreePort(
        proxy_,
        [this](int port) -> std::vector<std::string> {
          std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                                                  << "Allow 127.0.0.1\nBasicAuth Aladdin opensesame\nLogLevel Info\n";
          return {"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"};
        },
        dir_ + "/tinyproxy.log");
    ASSERT_NE(port_, 0) << "tinyproxy did not start; see " << dir_;
    SetLogfForTest(LineLogf([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    }));
  }
  void TearDown() override {
    SetLogfForTest(nullptr);
    proxy_.Stop();
    (void)server_.Close();
    wg_.Wait();
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }

  std::string target_, dir_;
  int port_ = 0;
  http::Server server_;
  WaitGroup wg_;
  std::shared_ptr<tls::CertPool> roots_;
  testsupport::ChildProcess proxy_;
  Mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Tinyproxy, ConnectWithBasicAuth) {
  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
  struct Case {
    std::string userinfo;
    bool ok;
    std::string status;
  } cases[] = {
      {"Aladdin:opensesame@", true, "200 Connection established"},
      {"", false, "407 Proxy Authentication Required"},
      {"Aladdin:wrong@", false, "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    auto tr = std::make_shared<http::Transport>();
    auto proxyURL = http::URL::Parse("http://" + c.userinfo + "127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(proxyURL);
    tr->Proxy = http::ProxyURL(*proxyURL);
    auto tc = std::make_shared<tls::Config>();
    tc->RootCAs = roots_;
    tr->TLSClientConfig = tc;
    SetTransportGetProxyConnectHeader(*tr);
    http::Client client;
    client.Transport = tr;
    auto r = client.Get("https://" + target_ + "/");
    EXPECT_EQ(r.ok(), c.ok) << c.userinfo << ": " << (r.ok() ? "" : r.err().Message());
    if (r.ok()) {
      EXPECT_EQ(net::ReadAll(*(*r)->Body).value_or("?"), "through the tunnel");
      (void)(*r)->Body->Close();
    }
    auto lines = Lines();
    ASSERT_FALSE(lines.empty()) << c.userinfo;
    const std::string auth = *GetAuthHeader(*proxyURL);
    const std::string want = "cvhttpproxy: CONNECT response from " + proxyURL->Redacted() + " for target \"" +
                             target_ + "\" (auth \"" + RedactedAuth(auth) + "\"): " + c.status;
    EXPECT_EQ(lines.back(), want);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("opensesame"), std::string::npos) << l;
      if (!auth.empty()) {
        EXPECT_EQ(l.find(auth.substr(6)), std::string::npos) << l;
      }
    }
    tr->CloseIdleConnections();
  }
}

}  // namespace
}  // namespace hollin::cvhttpproxy
