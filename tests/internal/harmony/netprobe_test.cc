#include "internal/harmony/netprobe.h"

#include <gtest/gtest.h>

#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "base/tls/x509.h"

namespace hollin::harmony {
namespace {

// Answers every request once with reply and keeps the request heads it read.
class OneShotHTTP {
 public:
  // Over TLS when tlsConfig is given.
  explicit OneShotHTTP(std::string reply, tls::ConfigPtr tlsConfig = nullptr) {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    if (!ln.ok()) Fatal(ln.err().Message());
    ln_ = *ln;
    if (tlsConfig) ln_ = tls::NewListener(ln_, tlsConfig);
    wg_.Go("oneshot.accept", [this, reply] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::string head;
        uint8_t b;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
          if (!net::ReadFull(**c, {&b, 1}).ok()) break;
          head.push_back(char(b));
        }
        {
          MutexLock l(mu_);
          heads_.push_back(head);
        }
        (void)net::WriteString(**c, reply);
        (void)(*c)->Close();
      }
    });
  }
  ~OneShotHTTP() {
    (void)ln_->Close();
    wg_.Wait();
  }
  std::string Addr() const { return ln_->Addr()->String(); }
  std::vector<std::string> Heads() {
    MutexLock l(mu_);
    return heads_;
  }

 private:
  net::ListenerPtr ln_;
  WaitGroup wg_;
  Mutex mu_;
  std::vector<std::string> heads_ HOLLIN_GUARDED_BY(mu_);
};

std::string ReadAllText(net::Conn& c) {
  auto all = net::ReadAll(c);
  return all.ok() ? *all : std::string();
}

std::string ClosedPort() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  std::string addr = (*ln)->Addr()->String();
  (void)(*ln)->Close();
  return addr;
}

// Replaces the digits of the first "(Nms)" by "N".
std::string MaskMillis(std::string line) {
  size_t open = line.find('(');
  size_t ms = line.find("ms)", open);
  if (open != std::string::npos && ms != std::string::npos) line.replace(open + 1, ms - open - 1, "N");
  return line;
}

TEST(NetProbe, ReachableTargets) {
  OneShotHTTP relay("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string open = (*ln)->Addr()->String();
  std::string closed = ClosedPort();

  NetProbeTargets t;
  t.relayHost = "127.0.0.1";
  t.tcp = {open, "", closed};
  t.relayURL = "http://" + relay.Addr() + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  (void)(*ln)->Close();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DNS 127.0.0.1 -> [127.0.0.1]");
  EXPECT_EQ(lines[1], "PROBE " + open + "=OK " + closed + "=FAIL(dial tcp " + closed +
                          ": connect: connection refused) ");
  EXPECT_EQ(MaskMillis(lines[2]), "DERP 探测成功(Nms): HTTP 101 upgrade=\"DERP\"");
  auto heads = relay.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /derp HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUpgrade: DERP\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nConnection: Upgrade\r\n"), std::string::npos) << heads[0];
}

TEST(NetProbe, RelayAnswersWithoutUpgrade) {
  OneShotHTTP relay("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n");
  NetProbeTargets t;
  t.relayURL = "http://" + relay.Addr() + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PROBE ");
  EXPECT_EQ(MaskMillis(lines[1]), "DERP 探测成功(Nms): HTTP 426 upgrade=\"\"");
}

TEST(NetProbe, Failures) {
  std::string closed = ClosedPort();
  NetProbeTargets t;
  t.tcp = {closed};
  t.relayURL = "http://" + closed + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PROBE " + closed + "=FAIL(dial tcp " + closed + ": connect: connection refused) ");
  EXPECT_EQ(MaskMillis(lines[1]).rfind("DERP 探测失败(Nms): ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("connection refused"), std::string::npos) << lines[1];
}

TEST(NetProbe, RelayCertificateIsVerified) {
  auto self = tls::GenerateSelfSigned({"127.0.0.1"});
  ASSERT_TRUE(self.ok()) << self.err().Message();
  auto pair = std::make_shared<tls::KeyPair>();
  pair->Certificate = {self->cert};
  pair->Key = self->key;
  auto cfg = std::make_shared<tls::Config>();
  cfg->Certificates = {pair};
  OneShotHTTP relay("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n", cfg);
  NetProbeTargets t;
  t.relayURL = "https://" + relay.Addr() + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 2u);
  // A certificate the system does not trust ends the probe before any request is sent.
  EXPECT_EQ(MaskMillis(lines[1]).rfind("DERP 探测失败(Nms): ", 0), 0u) << lines[1];
  for (const auto& h : relay.Heads()) EXPECT_EQ(h, "");

  // The relay itself works for a client that trusts its certificate.
  auto raw = net::Dial("tcp", relay.Addr());
  ASSERT_TRUE(raw.ok());
  auto roots = std::make_shared<tls::CertPool>();
  roots->AddCert(self->cert);
  auto ccfg = std::make_shared<tls::Config>();
  ccfg->RootCAs = roots;
  ccfg->ServerName = "127.0.0.1";
  auto tc = tls::Conn::Client(*raw, ccfg);
  Error hs = tc->Handshake();
  ASSERT_FALSE(hs) << hs.Message();
  ASSERT_FALSE(net::WriteString(*tc, "GET /derp HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadAllText(*tc).rfind("HTTP/1.1 101 ", 0), 0u);
  (void)tc->Close();
}

TEST(NetProbe, NothingConfiguredProbesNothing) {
  std::vector<std::string> lines;
  netProbe(NetProbeTargets{}, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{"PROBE "});
}

}  // namespace
}  // namespace hollin::harmony
