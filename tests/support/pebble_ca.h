// pebble as a test certificate authority, with pebble-challtestsrv as the DNS server it asks for
// DNS-01 records, both on loopback ports of their own.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/tls/pem.h"
#include "base/tls/x509.h"
#include "support/child_process.h"

namespace hollin::testsupport {

struct pebbleTXTRecord {
  std::string host, value;
  HOLLIN_RECORD(pebbleTXTRecord, "setTXT", HOLLIN_FIELD(host), HOLLIN_FIELD(value))
};

class PebbleCA {
 public:
  ~PebbleCA() { Stop(); }

  // Starts both in dir, which must exist. pebble dials tlsPort for TLS-ALPN challenges (0: a free
  // port); its own HTTPS certificate is self-signed and trusted only through Roots.
  bool Start(const std::filesystem::path& dir, int tlsPort = 0) {
    dir_ = dir;
    auto self = tls::GenerateSelfSigned({"127.0.0.1", "localhost"});
    if (!self.ok()) return false;
    std::ofstream(dir / "cert.pem") << tls::PemEncode("CERTIFICATE", self->cert->Raw());
    std::ofstream(dir / "key.pem") << tls::PemEncode("PRIVATE KEY", *self->key.MarshalPKCS8());
    Roots->AddCert(self->cert);

    // A port picked free can be taken by a test running alongside before a server binds it; the
    // server then exits, and both start again on new ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Stop();
      const int dnsPort = FreeLoopbackPort();
      ChallPort = FreeLoopbackPort();
      ACMEPort = FreeLoopbackPort();
      ManagementPort = FreeLoopbackPort();
      std::ofstream(dir / "pebble.json") << Sprintf(
          R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
          R"("certificate":"%s","privateKey":"%s","httpPort":%d,"tlsPort":%d,)"
          R"("ocspResponderURL":"","externalAccountBindingRequired":false}})",
          ACMEPort, ManagementPort, (dir / "cert.pem").string(), (dir / "key.pem").string(),
          FreeLoopbackPort(), tlsPort != 0 ? tlsPort : FreeLoopbackPort());
      // No validation sleeps, and no nonces rejected at random: retries are the fake CA's test.
      if (chall_.Start({"/usr/bin/pebble-challtestsrv", "-dns01", Sprintf("127.0.0.1:%d", dnsPort), "-http01", "",
                        "-https01", "", "-tlsalpn01", "", "-management", Sprintf("127.0.0.1:%d", ChallPort),
                        "-defaultIPv6", ""},
                       (dir / "chall.log").string()) &&
          WaitAccepting(chall_, ChallPort) &&
          pebble_.Start({"/usr/bin/env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "/usr/bin/pebble",
                         "-config", (dir / "pebble.json").string(), "-dnsserver",
                         Sprintf("127.0.0.1:%d", dnsPort)},
                        (dir / "pebble.log").string()) &&
          WaitAccepting(pebble_, ACMEPort) && WaitAccepting(pebble_, ManagementPort)) {
        return true;
      }
    }
    return false;
  }

  void Stop() {
    pebble_.Stop();
    chall_.Stop();
  }

  std::string DirectoryURL() const { return Sprintf("https://127.0.0.1:%d/dir", ACMEPort); }

  // Publishes a TXT record under host (a name without the final dot) in the DNS pebble asks.
  Error SetTXT(std::string_view host, std::string_view value) const {
    auto body = json::Marshal(pebbleTXTRecord{std::string(host) + ".", std::string(value)});
    if (!body.ok()) return body.err();
    auto r = http::Client{}.Post(Sprintf("http://127.0.0.1:%d/set-txt", ChallPort), "application/json", *body);
    if (!r.ok()) return r.err();
    (void)(*r)->Body->Close();
    return (*r)->StatusCode == 200 ? Error() : Errorf("set-txt: %s", (*r)->Status);
  }

  // What both programs logged, for a failure message.
  std::string Logs() const {
    std::string out;
    for (const char* name : {"chall.log", "pebble.log"}) {
      std::ifstream f(dir_ / name);
      out += std::string("---- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }

  std::shared_ptr<tls::CertPool> Roots = std::make_shared<tls::CertPool>();
  int ACMEPort = 0, ManagementPort = 0, ChallPort = 0;

 private:
  std::filesystem::path dir_;
  ChildProcess chall_, pebble_;
};

}  // namespace hollin::testsupport
