// The backend's device web interface, made by the feature and reached through the inbound
// dispatch, over the real local API handler of the same backend.
#include "feature/webclient/webclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/io/io.h"
#include "client/local/local.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "net/memnet/memnet.h"
#include "types/netmap/netmap.h"

namespace hollin::ipnlocal {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using TA = LocalBackendTestAccess;

std::shared_ptr<netmap::NetworkMap> selfMap() {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(9);
  n.StableID = vellcfg::StableNodeID("stable9");
  n.Name = "self.example.net.";
  std::array<uint8_t, 32> k{};
  k[0] = 9;
  n.Key = key::NodePublicFromRaw32(k);
  n.Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(MustParseAddr("100.64.0.1"), 32)};
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = std::make_shared<const vellcfg::Node>(std::move(n));
  nm->NodeKey = nm->SelfNode->Key;
  return nm;
}

// Writes req on one end of a pipe, hands the other to h and returns all that came back.
std::string roundTrip(TCPConnHandler h, std::string req) {
  auto pair = memnet::NewConn("t", 1 << 20);
  std::thread t([h = std::move(h), c = pair.second] { (void)h(c); });
  (void)pair.first->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  auto all = io::ReadAll(*pair.first);
  (void)pair.first->Close();
  t.join();
  return all.ok() ? *all : std::string();
}

std::string get(std::string_view host) {
  return Sprintf("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", host);
}

class WebClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { webclient::Init(); }

  void SetUp() override {
    t = ipnlocaltest::newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    b = t->b.get();
    b->currentNode()->SetNetMap(selfMap());
    auto api = localapi::NewHandler(ipnauth::Self(), localapi::NewLocalBackendAdapter(t->b), {},
                                    logid::PublicID(), t->bus);
    api->PermitRead = api->PermitWrite = true;
    ln = memnet::Listen(std::string(local::kLocalAPIAddr));
    server = std::make_shared<http::Server>();
    server->Handler = api;
    serving = std::thread([s = server, l = ln] { (void)s->Serve(l); });
    auto lc = std::make_shared<local::Client>();
    lc->Dial = [l = ln](const Context& ctx, std::string_view n, std::string_view a) {
      return l->Dial(ctx, n, a);
    };
    b->ConfigureWebClient(lc);
  }
  void TearDown() override {
    TA::webClientShutdown(*b);
    (void)server->Close();
    serving.join();
  }

  TCPConnHandler handlerFor(std::string_view dst) {
    return b->TCPHandlerForDst(MustParseAddrPort("100.64.0.2:1234"), MustParseAddrPort(dst)).first;
  }

  std::unique_ptr<ipnlocaltest::TestBackend> t;
  LocalBackend* b = nullptr;
  std::shared_ptr<memnet::Listener> ln;
  std::shared_ptr<http::Server> server;
  std::thread serving;
};

TEST_F(WebClientTest, DispatchedConnectionsReachTheInterface) {
  struct {
    std::string dst, host;
    bool permitted, runWebClient;
    bool intercepted, page;
  } cases[] = {
      {"100.64.0.1:5252", "100.64.0.1:5252", true, true, true, true},
      {"100.64.0.1:5252", "100.64.0.1:5252", true, false, false, false},  // no RunWebClient
      {"100.64.0.1:5252", "100.64.0.1:5252", false, true, false, false},  // "disable-web-client"
      {"100.100.100.100:80", "100.100.100.100", true, false, true, true},
      {"100.100.100.100:80", "100.100.100.100", false, false, true, false},  // the information page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst + (c.permitted ? " permitted" : "") + (c.runWebClient ? " RunWebClient" : ""));
    TA::setWebClientFlags(*b, c.permitted, c.runWebClient);
    auto h = handlerFor(c.dst);
    ASSERT_EQ(bool(h), c.intercepted);
    if (!h) continue;
    auto resp = roundTrip(h, get(c.host));
    EXPECT_EQ(resp.find("<title>Device</title>") != std::string::npos, c.page) << resp;
    if (c.page) {
      EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    } else {
      EXPECT_NE(resp.find("<h1>Corvane</h1>"), std::string::npos) << resp;
    }
  }
  EXPECT_EQ(t->logs.Count("webClientGetOrInit: initializing web ui"), 1);
  EXPECT_EQ(t->logs.Count("webClientGetOrInit: started web ui"), 1);
}

TEST_F(WebClientTest, NotPermittedIsRefused) {
  auto pair = memnet::NewConn("t", 1 << 16);
  // A handler taken while permitted, run after the permission went away.
  TA::setWebClientFlags(*b, true, false);
  auto h = handlerFor("100.100.100.100:80");
  ASSERT_TRUE(h);
  TA::setWebClientFlags(*b, false, false);
  EXPECT_EQ(h(pair.second).Message(), "web client not enabled for this device");
  auto all = io::ReadAll(*pair.first);
  EXPECT_TRUE(all.ok() && all->empty());
  EXPECT_FALSE(t->logs.Has("webClientGetOrInit"));
}

TEST_F(WebClientTest, TwoFirstConnectionsMakeOneServer) {
  TA::setWebClientFlags(*b, true, true);
  auto h = handlerFor("100.64.0.1:5252");
  ASSERT_TRUE(h);
  auto r1 = std::make_shared<std::string>(), r2 = std::make_shared<std::string>();
  std::thread a([h, r1] { *r1 = roundTrip(h, get("100.64.0.1:5252")); });
  std::thread c([h, r2] { *r2 = roundTrip(h, get("100.64.0.1:5252")); });
  a.join();
  c.join();
  EXPECT_NE(r1->find("<title>Device</title>"), std::string::npos);
  EXPECT_NE(r2->find("<title>Device</title>"), std::string::npos);
  EXPECT_EQ(t->logs.Count("webClientGetOrInit: initializing web ui"), 1);

  // The shutdown drops the server; the next connection makes a new one.
  TA::webClientShutdown(*b);
  EXPECT_EQ(t->logs.Count("WebClientShutdown: shut down web ui"), 1);
  EXPECT_NE(roundTrip(h, get("100.64.0.1:5252")).find("<title>Device</title>"), std::string::npos);
  EXPECT_EQ(t->logs.Count("webClientGetOrInit: initializing web ui"), 2);
}

// A canned reply of the coordination server; the request path is recorded.
struct noiseReply {
  int status;
  std::string body;
};

TEST_F(WebClientTest, LoginRelay) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto reply = std::make_shared<noiseReply>();
  TA::setWebClientNoise(*b, [seen, reply](http::RequestPtr req) -> Result<http::ResponsePtr> {
    seen->push_back(req->Method + " " + req->URL.Path);
    auto r = std::make_shared<http::Response>();
    r->StatusCode = reply->status;
    r->Body = http::StringBody(reply->body);
    return r;
  });
  struct {
    std::string id;
    noiseReply reply;
    std::string path, err;
    vellcfg::WebClientAuthResponse want;
  } cases[] = {
      {"", {200, R"({"ID":"a1","URL":"https://login.invalid/a1"})"}, "POST /machine/webclient/init/7/to/9", "",
       {"a1", "https://login.invalid/a1", false}},
      {"a1", {200, R"({"ID":"a1","Complete":true})"}, "POST /machine/webclient/wait/7/to/9/a1", "",
       {"a1", "", true}},
      {"", {403, "not yours"}, "POST /machine/webclient/init/7/to/9", "failed request: not yours", {}},
  };
  for (const auto& c : cases) {
    *reply = c.reply;
    seen->clear();
    auto r = TA::webClientNoiseRequest(*b, Background(), c.id, vellcfg::NodeID(7));
    EXPECT_EQ(*seen, std::vector<std::string>{c.path});
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*r, c.want);
  }
  b->currentNode()->SetNetMap(nullptr);
  auto r = TA::webClientNoiseRequest(*b, Background(), "", vellcfg::NodeID(7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "[unexpected] no self node");
}

}  // namespace
}  // namespace hollin::ipnlocal
