// TLS against the openssl command-line tools, both ways, and HTTPS through a CONNECT tunnel.
#include <gtest/gtest.h>

#include <thread>

#include "base/http/client.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/tls/pem.h"
#include "base/tls/tls.h"
#include "peers.h"

namespace hollin::tls {
namespace {

using namespace peers;

struct Files {
  TempDir dir;
  SelfSigned a, b;
  Files() {
    a = *GenerateSelfSigned({"a.test", "127.0.0.1"});
    b = *GenerateSelfSigned({"b.test"});
    dir.Write("a.crt", PemEncode("CERTIFICATE", a.cert->Raw()));
    dir.Write("a.key", *a.key.MarshalPEM());
    dir.Write("b.crt", PemEncode("CERTIFICATE", b.cert->Raw()));
    dir.Write("b.key", *b.key.MarshalPEM());
  }
  // A self-signed certificate is its own root, so the pool accepts that one identity. Handing out
  // the other identity's pool is how the tests provoke "unknown authority".
  std::shared_ptr<CertPool> Pool(const SelfSigned& s) {
    auto p = std::make_shared<CertPool>();
    p->AddCert(s.cert);
    return p;
  }
};

class OpenSSLServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("openssl")) GTEST_SKIP() << "no openssl";
    port_ = FreePort();
    // a.test by default, b.test for that SNI name; ALPN h2 and http/1.1; a status page for GET /.
    server_ = std::make_unique<Process>(
        "openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port_) + " -cert " + f_.dir.File("a.crt") +
            " -key " + f_.dir.File("a.key") + " -servername b.test -cert2 " + f_.dir.File("b.crt") + " -key2 " +
            f_.dir.File("b.key") + " -alpn h2,http/1.1",
        f_.dir.File("s_server.log"));
    // Starting the process returns before s_server listens, so a test that dialled at once could
    // be refused.
    ASSERT_TRUE(WaitListening(port_)) << server_->Log();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Handshake and verification failures come back as the error of the Result, which
  // BadCertificateIsRejected relies on. The 10 s limit applies to the dialer.
  Result<std::shared_ptr<Conn>> Dial(Config cfg) {
    net::Dialer d;
    d.Timeout = 10s;
    DialFunc dial = [d](const Context& ctx, std::string_view network, std::string_view addr) {
      return d.DialContext(ctx, network, addr);
    };
    return DialWith(Background(), dial, "tcp", Addr(), cfg);
  }

  // Members are destroyed in reverse order: server_ is stopped first, and then f_ removes the
  // directory holding its keys and log.
  Files f_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(OpenSSLServer, SNIAndALPN) {
  struct Case {
    const char* name;
    std::string serverName;
    std::shared_ptr<CertPool> roots;
    std::vector<std::string> protos;
    std::string wantCN;
    // nullopt skips the check, while an empty string demands that no protocol was agreed.
    std::optional<std::string> wantALPN;  // s_server answers ALPN only on its first context
  };
  // In "server preference" the client lists http/1.1 first but the server's list starts with h2,
  // so h2 wins. The IP case sends no name, gets the default certificate, and verifies because a
  // also covers 127.0.0.1.
  std::vector<Case> cases = {
      {"default certificate", "a.test", f_.Pool(f_.a), {"http/1.1"}, "a.test", "http/1.1"},
      {"server preference", "a.test", f_.Pool(f_.a), {"http/1.1", "h2"}, "a.test", "h2"},
      {"by name", "b.test", f_.Pool(f_.b), {"h2", "http/1.1"}, "b.test", std::nullopt},
      {"IP literal, no SNI", "127.0.0.1", f_.Pool(f_.a), {}, "a.test", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ServerName = c.serverName;
    cfg.RootCAs = c.roots;
    cfg.NextProtos = c.protos;
    auto conn = Dial(cfg);
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    ConnectionState st = (*conn)->State();
    // The peer's own certificate comes first in the list; at() throws on an empty one instead of
    // reading past its end.
    EXPECT_EQ(st.PeerCertificates.at(0)->Subject().CommonName, c.wantCN);
    if (c.wantALPN) {
      EXPECT_EQ(st.NegotiatedProtocol, *c.wantALPN);
    }
    // A chain is present when verification really took place, so this rules out a connection that
    // merely skipped it.
    EXPECT_FALSE(st.VerifiedChains.empty());
    (void)(*conn)->Close();
  }
}

TEST_F(OpenSSLServer, BadCertificateIsRejected) {
  struct Case {
    const char* name;
    Config cfg;
    std::string err;
  };
  std::vector<Case> cases;
  Config unknown;
  unknown.ServerName = "a.test";
  // The server presents a, but the client trusts b alone.
  unknown.RootCAs = f_.Pool(f_.b);
  cases.push_back({"unknown authority", unknown,
                   "tls: failed to verify certificate: x509: certificate signed by unknown authority"});
  Config wrongName;
  // s_server has no certificate for c.test and falls back to a. The chain is then fine with this
  // pool, and the name is what fails.
  wrongName.ServerName = "c.test";
  wrongName.RootCAs = f_.Pool(f_.a);
  cases.push_back({"wrong name", wrongName,
                   "tls: failed to verify certificate: x509: certificate is valid for a.test, not c.test"});
  // Without RootCAs the system's roots apply, and a certificate generated for this test is not
  // among them.
  Config systemRoots;
  systemRoots.ServerName = "a.test";
  cases.push_back({"system roots", systemRoots,
                   "tls: failed to verify certificate: x509: certificate signed by unknown authority"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(c.cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().Message(), c.err);
    // The table mixes both kinds of failure, so either type passes here; the exact message above
    // tells them apart.
    EXPECT_TRUE(As<UnknownAuthorityError>(conn.err()) || As<HostnameError>(conn.err()));
  }
  // The server is fine afterwards.
  Config good;
  good.ServerName = "a.test";
  good.RootCAs = f_.Pool(f_.a);
  EXPECT_TRUE(Dial(good).ok());
}

TEST_F(OpenSSLServer, HTTPSClient) {
  auto t = std::make_shared<http::Transport>();
  // ServerName stays unset, so the name to verify has to come from the URL.
  auto cfg = std::make_shared<Config>();
  cfg->RootCAs = f_.Pool(f_.a);
  t->TLSClientConfig = cfg;
  // The name is only for TLS; the connection goes to the loopback server.
  t->DialContext = [this](const Context& ctx, std::string_view network, std::string_view) {
    return net::Dialer{}.DialContext(ctx, network, Addr());
  };
  http::Client c;
  c.Transport = t;
  auto r2 = c.Get("https://a.test/");
  ASSERT_TRUE(r2.ok()) << r2.err().Message();
  EXPECT_EQ((*r2)->StatusCode, 200);
  ASSERT_TRUE((*r2)->TLS);
  auto body = net::ReadAll(*(*r2)->Body);
  (void)(*r2)->Body->Close();
  ASSERT_TRUE(body.ok());
  // The status page made by -www names the s_server command, which shows that the body came from
  // openssl.
  EXPECT_NE(body->find("s_server"), std::string::npos);
}

// Our TLS server against openssl s_client.
class OpenSSLClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("openssl")) GTEST_SKIP() << "no openssl";
  }
  // Connections are handled one after another on a single thread, so errs_ holds handshake results
  // in the order the clients came. A test can therefore match errs[0] to its first Client() call.
  // A success is stored as an empty Error.
  void Serve(std::shared_ptr<Config> cfg) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    thread_ = std::thread([this, cfg] {
      for (;;) {
        auto c = ln_->Accept();
        // Closing the listener in TearDown makes Accept fail, which is how this thread ends.
        if (!c.ok()) return;
        auto tc = Conn::Server(*c, cfg);
        Error e = tc->Handshake();
        {
          MutexLock l(mu_);
          errs_.push_back(e);
        }
        if (!e) {
          (void)net::WriteString(*tc, "hello from hollin\n");
          // Takes the client's "bye" before closing. Closing a socket with unread input can reset
          // the connection and cost the client the greeting.
          uint8_t buf[64];
          (void)tc->Read(buf);
        }
        (void)tc->Close();
      }
    });
  }
  void TearDown() override {
    // ln_ is null when the test was skipped before Serve. Otherwise it must be closed before the
    // join, or Accept would keep the thread waiting.
    if (ln_) (void)ln_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // echo closes stdin right after "bye"; -ign_eof keeps s_client running past that, so it can
  // still print what the server sends. The exit status is ignored because some runs are meant to
  // fail, and callers judge by the output.
  std::string Client(const std::string& args) {
    std::string out;
    Shell("echo bye | timeout 20 openssl s_client -ign_eof -connect " + ln_->Addr()->String() + " " + args, &out);
    return out;
  }
  std::vector<Error> Errors() {
    MutexLock l(mu_);
    return errs_;
  }

  Files f_;
  std::shared_ptr<net::TCPListener> ln_;
  std::thread thread_;
  Mutex mu_;
  std::vector<Error> errs_;
};

TEST_F(OpenSSLClient, SNIALPNAndVerification) {
  auto cfg = std::make_shared<Config>();
  std::vector<ClientHelloInfo> seen;
  Mutex seenMu;
  KeyPairPtr a = std::make_shared<KeyPair>(KeyPair{{f_.a.cert}, f_.a.key});
  KeyPairPtr b = std::make_shared<KeyPair>(KeyPair{{f_.b.cert}, f_.b.key});
  // Called on the serving thread during a handshake, hence the lock around seen. Any name but
  // b.test, including none at all, gets a.
  cfg->GetCertificate = [&](const ClientHelloInfo& hi) -> Result<KeyPairPtr> {
    MutexLock l(seenMu);
    seen.push_back(hi);
    return hi.ServerName == "b.test" ? b : a;
  };
  // The client below offers http/1.1 first and h2 is still expected, so the server's order
  // decides.
  cfg->NextProtos = {"h2", "http/1.1"};
  Serve(cfg);
  // -verify_return_error makes openssl abort on a bad chain or name instead of carrying on, so the
  // greeting also proves that verification passed.
  std::string out = Client("-servername b.test -alpn http/1.1,h2 -CAfile " + f_.dir.File("b.crt") +
                           " -verify_return_error -verify_hostname b.test");
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("hello from hollin"), std::string::npos) << out;
  std::string noSNI = Client("-noservername -CAfile " + f_.dir.File("a.crt"));
  EXPECT_NE(noSNI.find("subject=O = hollin test, CN = a.test"), std::string::npos) << noSNI;
  MutexLock l(seenMu);
  // Stops the test here if a hello is missing, before seen[1] would be read out of range.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].ServerName, "b.test");
  EXPECT_EQ(seen[0].SupportedProtos, (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(seen[1].ServerName, "");
}

TEST_F(OpenSSLClient, ClientCertificateRequired) {
  auto cfg = std::make_shared<Config>();
  cfg->Certificates = {std::make_shared<KeyPair>(KeyPair{{f_.a.cert}, f_.a.key})};
  cfg->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  // The server shows a but trusts client certificates from b, so of the three runs below just the
  // one presenting b gets through.
  cfg->ClientCAs = f_.Pool(f_.b);
  Serve(cfg);
  std::string without = Client("");
  // The greeting is written after a successful handshake, so its absence means the client was
  // refused.
  EXPECT_EQ(without.find("hello from hollin"), std::string::npos) << without;
  std::string with = Client("-cert " + f_.dir.File("b.crt") + " -key " + f_.dir.File("b.key"));
  EXPECT_NE(with.find("hello from hollin"), std::string::npos) << with;
  std::string wrong = Client("-cert " + f_.dir.File("a.crt") + " -key " + f_.dir.File("a.key"));
  EXPECT_EQ(wrong.find("hello from hollin"), std::string::npos) << wrong;
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_TRUE(errs[0]) << "a client without a certificate is refused";
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  ASSERT_TRUE(errs[2]);
  EXPECT_EQ(errs[2].Message(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST_F(OpenSSLServer, HTTPSThroughConnectTunnel) {
  // A CONNECT proxy that relays bytes to the openssl server.
  auto proxy = *net::Listen("tcp", "127.0.0.1:0");
  // Written by the proxy thread and read after join, which orders the two without a lock.
  std::string connectLine;
  std::thread proxyThread([&] {
    auto c = proxy->Accept();
    if (!c.ok()) return;
    net::BufferedReader br(c->get(), 4096);
    auto req = http::ReadRequest(br);
    if (!req.ok()) return;
    connectLine = (*req)->Method + " " + (*req)->RequestURI;
    // The name in the CONNECT line is not looked up: the tunnel goes to the openssl server
    // whatever was asked for.
    auto up = net::Dial("tcp", Addr());
    (void)net::WriteString(**c, "HTTP/1.1 200 Connection Established\r\n\r\n");
    // The buffered reader may have taken bytes beyond the CONNECT head. They are put back in front
    // of the connection so that the tunnel loses nothing.
    net::ConnPtr client = net::WithPrefix(*c, br.TakeBuffered()), upstream = *up;
    // A copy blocks until its source ends, and a TLS handshake needs both directions at once, so
    // one of them gets its own thread.
    std::thread back([client, upstream] {
      (void)net::Copy(*client, *upstream);
      EXPECT_FALSE(upstream->CloseWrite());
    });
    (void)net::Copy(*upstream, *client);
    EXPECT_FALSE(client->CloseWrite());
    back.join();
  });
  auto t = std::make_shared<http::Transport>();
  auto cfg = std::make_shared<Config>();
  cfg->RootCAs = f_.Pool(f_.a);
  t->TLSClientConfig = cfg;
  t->Proxy = http::ProxyURL(*http::URL::Parse("http://" + proxy->Addr()->String()));
  // The connection is closed after the answer instead of being kept for reuse. Otherwise the
  // copies would go on waiting and the join below would not return.
  t->DisableKeepAlives = true;
  http::Client c;
  c.Transport = t;
  auto r = c.Get("https://a.test/");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  auto body = net::ReadAll(*(*r)->Body);
  (void)(*r)->Body->Close();
  (void)proxy->Close();
  proxyThread.join();
  // The URL has no port, so the default for https is filled in.
  EXPECT_EQ(connectLine, "CONNECT a.test:443");
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("s_server"), std::string::npos);
}

}  // namespace
}  // namespace hollin::tls
