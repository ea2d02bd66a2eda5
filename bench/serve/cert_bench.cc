// TLS handshakes on loopback, one per iteration, against web servers that differ only in where
// the certificate comes from: the serve HTTPS handler, which asks the backend's GetCertPEM (a valid
// certificate cached in the file store) on every hello and parses the pair it gets, an equal server
// with a static pair, and one that asks GetCertPEM on every hello but parses a pair only when its
// bytes change. Beside them, the two costs a hello adds: the cached lookup and the parse.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/oneconn.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/tls/pem.h"
#include "base/tls/tls.h"
#include "base/tls/x509.h"
#include "feature/acme/acme.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"

namespace {

using namespace hollin;
using namespace std::chrono_literals;

constexpr std::string_view kName = "node.example.net";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cert_bench setup: %s\n", what);
    std::abort();
  }
}

// A CA and a leaf for kName it signed, as PEM.
struct pki {
  std::shared_ptr<tls::CertPool> pool = std::make_shared<tls::CertPool>();
  std::string certPEM, keyPEM;
  pki() {
    auto caKey = tls::PrivateKey::GenerateECDSA();
    check(caKey.ok(), "ca key");
    tls::CertTemplate ct;
    ct.Subject.CommonName = "bench ca";
    ct.NotBefore = Now().Add(-1h);
    ct.NotAfter = Now().Add(24h * 3650);
    ct.IsCA = true;
    ct.KeyUsage = tls::KeyUsageCertSign | tls::KeyUsageDigitalSignature;
    auto caDER = tls::CreateCertificate(ct, nullptr, caKey->Public(), *caKey);
    check(caDER.ok(), "ca cert");
    auto ca = tls::Cert::ParseDER(*caDER);
    check(ca.ok(), "ca parse");
    pool->AddCert(*ca);
    auto key = tls::PrivateKey::GenerateECDSA();
    check(key.ok(), "leaf key");
    tls::CertTemplate lt;
    lt.Subject.CommonName = std::string(kName);
    lt.DNSNames = {std::string(kName)};
    lt.NotBefore = Now().Add(-1h);
    lt.NotAfter = Now().Add(90 * 24h);
    lt.ExtKeyUsages = {tls::ExtKeyUsage::kServerAuth};
    auto der = tls::CreateCertificate(lt, ca->get(), key->Public(), *caKey);
    check(der.ok(), "leaf cert");
    certPEM = tls::PemEncode("CERTIFICATE", *der);
    auto k = acme::encodeECDSAKey(*key);
    check(k.ok(), "leaf key encoding");
    keyPEM = *k;
  }
};

pki& certs() {
  static auto* p = new pki;
  return *p;
}

// Accepts on a loopback listener for the process, each connection served on its own thread.
std::string acceptLoop(std::function<Error(net::ConnPtr)> h) {
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  std::thread([ln, h] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      std::thread([h, c = *c] { (void)h(c); }).detach();
    }
  }).detach();
  return ln->AddrPort().String();
}

ipnlocal::LocalBackend* cachedBackend();

// The HTTPS front of a backend with the certificate feature, its store holding the pair.
std::string cachedServer() {
  auto* b = cachedBackend();
  auto h = b->tcpHandlerForServe(443, netip::MustParseAddrPort("100.64.0.2:1234"), nullptr);
  check(bool(h), "serve handler");
  return acceptLoop(h);
}

// A backend with the certificate feature, a network map naming kName and a served HTTPS port for
// it, its store holding the pair; made once.
ipnlocal::LocalBackend* cachedBackend() {
  static ipnlocal::LocalBackend* made = nullptr;
  if (made) return made;
  acme::Init();
  ipnlocaltest::TestBackendOptions o;
  o.realClock = true;
  auto* t = ipnlocaltest::newTestBackend(o).release();
  check(t->b != nullptr, "backend");
  auto* b = t->b.get();
  auto dir = std::filesystem::temp_directory_path() / ("cert_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "certs");
  static std::string varRoot;
  varRoot = dir.string();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(varRoot, ec);
  });
  b->SetVarRoot(dir.string());
  acme::setTestRootsForTest(certs().pool);
  acme::certFileStore st((dir / "certs").string());
  check(!st.WriteTLSCertAndKey(kName, certs().certPEM, certs().keyPEM), "store write");

  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  {
    MutexLock l(ipnlocal::LocalBackendTestAccess::mu(*b));
    check(!ipnlocal::LocalBackendTestAccess::pm(*b).SetPrefs(
              ipn::View(std::make_shared<const ipn::Prefs>(std::move(p))),
              ipn::NetworkProfile{"example.net", "example.net", ""}),
          "prefs");
  }
  auto nm = std::make_shared<netmap::NetworkMap>();
  auto self = std::make_shared<vellcfg::Node>();
  self->ID = vellcfg::NodeID(1);
  self->Name = std::string(kName) + ".";
  nm->SelfNode = self;
  nm->DNS.CertDomains = {std::string(kName)};
  ipnlocal::LocalBackendTestAccess::setNetMap(*b, nm);

  ipn::ServeConfig sc;
  check(!json::Unmarshal(
            R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node.example.net:443":{"Handlers":{"/":{"Text":"hi"}}}}})",
            sc),
        "serve config");
  check(!b->SetServeConfig(&sc, ""), "set serve config");
  // The first lookup settles the renewal decision; the handshakes see the steady state.
  auto warm = b->GetCertPEM(Background(), kName);
  check(warm.ok() && warm->Cached, "cached certificate");
  made = b;
  return b;
}

// The same web server with the pair fixed in its configuration.
std::string staticServer() {
  auto kp = tls::X509KeyPair(certs().certPEM, certs().keyPEM);
  check(kp.ok(), "static pair");
  auto cfg = std::make_shared<tls::Config>();
  cfg->NextProtos = {"h2", "http/1.1", "acme-tls/1"};
  cfg->Certificates = {std::make_shared<const tls::KeyPair>(std::move(*kp))};
  http::HandlerPtr handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(AsBytes(std::string_view("hi")));
  });
  return acceptLoop([cfg, handler](net::ConnPtr c) -> Error {
    auto srv = std::make_shared<http::Server>();
    srv->Handler = handler;
    srv->TLSConfig = cfg;
    return srv->ServeTLS(net::NewOneConnListener(std::move(c)));
  });
}

// A web server whose certificate selection asks GetCertPEM on every hello, as the serve handler
// does, but keeps the pair it parsed while the PEM bytes stay the same.
std::string parsedOnceServer() {
  auto* b = cachedBackend();
  struct parsed {
    Mutex mu;
    std::string certPEM, keyPEM;
    tls::KeyPairPtr kp;
  };
  auto memo = std::make_shared<parsed>();
  auto cfg = std::make_shared<tls::Config>();
  cfg->NextProtos = {"h2", "http/1.1", "acme-tls/1"};
  cfg->GetCertificate = [b, memo](const tls::ClientHelloInfo& hi) -> Result<tls::KeyPairPtr> {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60), &b->Clock());
    auto pair = b->GetCertPEM(ctx, hi.ServerName);
    cancel();
    if (!pair.ok()) return pair.err();
    MutexLock l(memo->mu);
    if (!memo->kp || memo->certPEM != pair->CertPEM || memo->keyPEM != pair->KeyPEM) {
      auto kp = tls::X509KeyPair(pair->CertPEM, pair->KeyPEM);
      if (!kp.ok()) return kp.err();
      memo->kp = std::make_shared<const tls::KeyPair>(std::move(*kp));
      memo->certPEM = pair->CertPEM;
      memo->keyPEM = pair->KeyPEM;
    }
    return memo->kp;
  };
  http::HandlerPtr handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(AsBytes(std::string_view("hi")));
  });
  return acceptLoop([cfg, handler](net::ConnPtr c) -> Error {
    auto srv = std::make_shared<http::Server>();
    srv->Handler = handler;
    srv->TLSConfig = cfg;
    return srv->ServeTLS(net::NewOneConnListener(std::move(c)));
  });
}

void run(benchmark::State& state, const std::string& addr) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = std::string(kName);
  cfg->RootCAs = certs().pool;
  cfg->NextProtos = {"http/1.1"};
  for (auto _ : state) {
    auto raw = net::Dial("tcp4", addr);
    if (!raw) {
      state.SkipWithError("dial failed");
      break;
    }
    auto c = tls::Conn::Client(*raw, cfg);
    if (Error e = c->Handshake()) {
      state.SkipWithError(("handshake: " + e.Message()).c_str());
      break;
    }
    (void)c->Close();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_HandshakeStaticCert(benchmark::State& state) {
  static const std::string addr = staticServer();
  run(state, addr);
}
void BM_HandshakeCachedCert(benchmark::State& state) {
  static const std::string addr = cachedServer();
  run(state, addr);
}
void BM_HandshakeCachedCertParsedOnce(benchmark::State& state) {
  static const std::string addr = parsedOnceServer();
  run(state, addr);
}
BENCHMARK(BM_HandshakeStaticCert)->UseRealTime();
BENCHMARK(BM_HandshakeCachedCert)->UseRealTime();
BENCHMARK(BM_HandshakeCachedCertParsedOnce)->UseRealTime();

// GetCertPEM for a valid stored pair that is not due: the store read and its checks.
void BM_GetCertPEMCached(benchmark::State& state) {
  auto* b = cachedBackend();
  for (auto _ : state) {
    auto r = b->GetCertPEM(Background(), kName);
    if (!r.ok() || !r->Cached) {
      state.SkipWithError("not served from the store");
      break;
    }
  }
}
// Parsing the pair's PEM into a TLS key pair, what the serve handler does with every answer.
void BM_ParseKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tls::X509KeyPair(certs().certPEM, certs().keyPEM));
}
BENCHMARK(BM_GetCertPEMCached);
BENCHMARK(BM_ParseKeyPair);

}  // namespace
