// Certificate operations of a backend built without the certificate feature.
#include <gtest/gtest.h>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "support/response_recorder.h"

namespace hollin::ipnlocal {
namespace {

// Without certificate support, asking for a certificate fails with a fixed message and the ACME
// lookups report nothing found, but the control-to-node status route still answers.
TEST(CertWithoutFeature, Operations) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  auto r = t->b->GetCertPEM(Background(), "node.example.net");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "cert support not compiled in this build");
  tls::ClientHelloInfo hello{"node.example.net", {"acme-tls/1"}};
  // The second value says whether there is an answer; it stays false even though the hello offers
  // acme-tls/1.
  EXPECT_FALSE(t->b->getACMETLSALPNCert(hello).second);
  EXPECT_FALSE(t->b->getACMETLSALPNProto(hello).second);

  http::Request req;
  req.Method = "GET";
  auto u = http::URL::ParseRequestURI("/tls-cert-status?domain=node.example.net");
  ASSERT_TRUE(u.ok());
  req.URL = *u;
  testsupport::ResponseRecorder w;
  t->b->handleC2N(w, req);
  // Having no certificate is a normal answer here, reported in the body and not through the status
  // code.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"Missing\":true}");
}

}  // namespace
}  // namespace hollin::ipnlocal
