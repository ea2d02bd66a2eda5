// Certificate operations of a backend built without the certificate feature.
#include <gtest/gtest.h>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {
namespace {

class certRecorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  Error Flush() override { return {}; }
  int Status() const override { return code; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (code == 0) code = 200;
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  http::Header h;
  int code = 0;
  std::string body;
};

TEST(CertWithoutFeature, Operations) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  auto r = t->b->GetCertPEM(Background(), "node.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "cert support not compiled in this build");
  tls::ClientHelloInfo hello{"node.example.net", {"acme-tls/1"}};
  EXPECT_FALSE(t->b->getACMETLSALPNCert(hello).second);
  EXPECT_FALSE(t->b->getACMETLSALPNProto(hello).second);

  http::Request req;
  req.Method = "GET";
  auto u = http::URL::ParseRequestURI("/tls-cert-status?domain=node.example.net");
  ASSERT_TRUE(u.ok());
  req.URL = *u;
  certRecorder w;
  t->b->handleC2N(w, req);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"Missing\":true}");
}

}  // namespace
}  // namespace hollin::ipnlocal
