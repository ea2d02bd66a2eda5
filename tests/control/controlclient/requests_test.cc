/*
 * Sends DNS records and device attributes through a direct client to the fixture's fake control
 * API, then checks the request that arrived, the error text that came back and the counters. A
 * login comes before the requests that are meant to succeed, because they need the node key it
 * brings. A queued reply decides the outcome of the call that follows it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace hollin::controlclient::test {
namespace {

using testsupport::Reply;

TEST(NodeRequests, SetDNS) {
  Fixture f;
  auto d = f.direct();
  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  vellcfg::SetDNSRequest req;
  req.NodeKey = d->GetPersist()->PublicNodeKey();
  req.Name = "_acme-challenge.node1.tail.example.";
  req.Type = "TXT";
  req.Value = "token";
  // Read up front and compared as differences later, so counts left by earlier tests in the same
  // process do not matter.
  const int64_t calls = metric("controlclient_setdns"), errs = metric("controlclient_setdns_error");
  ASSERT_FALSE(d->SetDNS(Background(), req));
  auto sent = f.api.Requests("/machine/set-dns");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Find("Version")->NumberText(), "148");
  EXPECT_EQ(sent[0].Find("Type")->AsString(), "TXT");
  EXPECT_EQ(f.api.RequestHeaders("/machine/set-dns")[0].Get("Cv-Lb"), req.NodeKey.String());

  // The 250 letters sit between spaces, and the expected text holds 200 letters: trimming comes
  // before the cut, since cutting first would leave only 198.
  f.api.QueueSetDNS(Reply{500, {}, "  " + std::string(250, 'e') + "  "});
  Error e = d->SetDNS(Background(), req);
  EXPECT_EQ(e.Message(), "set-dns response: 500 Internal Server Error, " + std::string(200, 'e'));
  EXPECT_EQ(metric("controlclient_setdns") - calls, 2);
  EXPECT_EQ(metric("controlclient_setdns_error") - errs, 1);
  (void)d->Close();
}

TEST(NodeRequests, SetDeviceAttrs) {
  Fixture f;
  auto d = f.direct();
  // Set by hand because no login has happened yet, which leaves the node key as the one thing
  // missing.
  d->setServerKeysForTest(f.server.PublicKey(), f.server.PublicKey());
  vellcfg::AttrUpdate up;
  up["custom:x"] = json::Value::Int(1);
  // No node key yet: refused before anything is sent.
  Error e = d->SetDeviceAttrs(Background(), up);
  EXPECT_TRUE(Is(e, errNoNodeKey()));
  EXPECT_EQ(e.Message(), "no node key");
  EXPECT_TRUE(f.api.Requests("/machine/set-device-attr").empty());

  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  ASSERT_FALSE(d->SetDeviceAttrs(Background(), up));
  auto hdr = f.server.NoiseRequests();
  EXPECT_EQ(hdr.back().Method, "PATCH");
  f.api.QueueSetDeviceAttr(Reply{403, {}, "denied"});
  EXPECT_EQ(d->SetDeviceAttrs(Background(), up).Message(), "HTTP error from control plane: 403 Forbidden: denied");
  (void)d->Close();
}

}  // namespace
}  // namespace hollin::controlclient::test
