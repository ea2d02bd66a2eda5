/*
 * Exercises the local API routes that ask the control server for something or open connections for
 * a client. Functions placed in the fake backend under its mutex stand in for the control server
 * and the dialer, and have to be set before the request that uses them. Table tests compare status
 * and exact body, the ID token tests follow the life of the context given to the control request,
 * and the dial tests write raw HTTP because the same connection carries the stream after the 101
 * reply.
 */
#include <gmock/gmock.h>

#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/io/io.h"
#include "base/net/sock.h"
#include "ipn/localapi/fixture.h"
#include "net/cvdial/cvdial.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using Fake = localapitest::FakeBackend;

// A loopback TCP server that echoes every connection until its peer closes.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which Addr() then reports. The accept thread alone
  // appends to conns_ and ends at the first failed Accept.
  EchoServer() {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ln_ = *ln;
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        conns_.emplace_back([c = *c] {
          (void)io::Copy(*c, *c);
          (void)c->Close();
        });
      }
    });
  }
  // Closing the listener makes Accept fail and ends the accept thread. That thread is joined
  // before conns_ is walked, since it may still be adding to it. The last joins wait until each
  // client has closed its connection.
  ~EchoServer() {
    (void)ln_->Close();
    th_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Addr() const { return ln_->Addr()->String(); }

 private:
  std::shared_ptr<net::TCPListener> ln_;
  std::thread th_;
  std::vector<std::thread> conns_;
};

// A status the routes do not use for their own errors, so seeing it in a reply shows that the
// control server's answer was passed through.
http::ResponsePtr teapot() {
  auto res = std::make_shared<http::Response>();
  res->StatusCode = 418;
  res->Body = http::StringBody("short and stout");
  return res;
}

// An empty map is enough: the routes under test only need one to be present.
std::shared_ptr<const netmap::NetworkMap> someNetMap() { return std::make_shared<netmap::NetworkMap>(); }

class ControlTest : public LocalAPIFixture {};

TEST_F(ControlTest, Requests) {
  struct Case {
    std::string name, method, path;
    std::function<void(Fake&)> setup;
    int status;
    std::string body;
    std::map<std::string, std::string> headers = {};
  };
  auto withNetMap = [](Fake& f) { f.netMap = someNetMap(); };
  // Only the two expected control paths get the teapot, so a route that asks for another path
  // fails with an error instead of 418.
  auto withTeapot = [](Fake& f) {
    f.netMap = someNetMap();
    f.noise = [](http::RequestPtr req) -> Result<http::ResponsePtr> {
      if (req->URL.Path != "/machine/id-token" && req->URL.Path != "/machine/feature/query") {
        return NewError("unexpected path " + req->URL.Path);
      }
      return teapot();
    };
  };
  // Plans each address that parses as one the node dials itself, then fails the dial with the
  // address in the error. The reply thus shows exactly what was dialed, such as [fd7a::1]:80 for
  // host fd7a::1 and port 80.
  auto viaNode = [](Fake& f) {
    f.dialPlan = [](const Context&, std::string_view, std::string_view a) -> Result<cvdial::Plan> {
      auto ap = netip::ParseAddrPort(a);
      if (!ap) return ap.err();
      return cvdial::Plan{*ap, true};
    };
    f.dial = [](const Context&, std::string_view, std::string_view a) -> Result<net::ConnPtr> {
      return NewError("refused " + std::string(a));
    };
  };
  const std::string v0 = "/localapi/v0/";
  // The lower-case upgrade is accepted as one entry of the Connection list, whereas the case below
  // that sends a capital Upgrade gets 400.
  const std::map<std::string, std::string> upgrade = {
      {"Connection", "keep-alive, upgrade"}, {"Upgrade", "cv-dial"}, {"Dial-Host", "fd7a::1"}, {"Dial-Port", "80"}};
  // Copies the good headers and changes one, so each refused dial differs from an accepted one in
  // a single place.
  auto upgradeWith = [&](std::string k, std::string v) {
    auto h = upgrade;
    h[k] = v;
    return h;
  };
  // The first id-token cases follow the order of its checks: no network map gives 503, then a
  // blank audience 400, then a missing control client 500. The %20%20 decodes to two spaces, which
  // count as blank.
  const std::vector<Case> cases = {
      {"id-token no netmap", "POST", v0 + "id-token?aud=x", nullptr, 503, "no netmap\n"},
      {"id-token blank aud", "POST", v0 + "id-token?aud=%20%20", withNetMap, 400, "no audience requested\n"},
      {"id-token no control", "POST", v0 + "id-token?aud=x", withNetMap, 500, "no control client\n"},
      {"id-token passes 418 through", "POST", v0 + "id-token?aud=x", withTeapot, 418, "short and stout"},
      {"query-feature GET", "GET", v0 + "query-feature", nullptr, 405, "use POST\n"},
      {"query-feature missing", "POST", v0 + "query-feature", nullptr, 500, "missing feature\n"},
      {"query-feature 418", "POST", v0 + "query-feature?feature=f", withTeapot, 418, "short and stout"},
      {"set-dns GET", "GET", v0 + "set-dns", nullptr, 400, "want POST\n"},
      {"set-dns", "POST", v0 + "set-dns?name=a&value=b", nullptr, 200, "{}\n"},
      {"expiry missing", "POST", v0 + "set-expiry-sooner", nullptr, 400, "missing 'expiry' parameter, a unix timestamp\n"},
      {"expiry soon", "POST", v0 + "set-expiry-sooner?expiry=soon", nullptr, 400,
       "can't parse expiry time, expects a unix timestamp\n"},
      {"expiry", "POST", v0 + "set-expiry-sooner?expiry=1700000000", nullptr, 200, "done\n"},
      {"device attrs POST", "POST", v0 + "alpha-set-device-attrs", nullptr, 405, "only PATCH allowed\n"},
      {"gui visible", "POST", v0 + "set-gui-visible", nullptr, 400, "invalid JSON body\n"},
      {"push token GET", "GET", v0 + "set-push-device-token", nullptr, 405, "unsupported method\n"},
      {"dial GET", "GET", v0 + "dial", nullptr, 405, "POST required\n"},
      {"dial capital Upgrade", "POST", v0 + "dial", viaNode, 400, "bad cv-dial upgrade\n",
       upgradeWith("Connection", "Upgrade")},
      {"dial wrong protocol", "POST", v0 + "dial", viaNode, 400, "bad cv-dial upgrade\n", upgradeWith("Upgrade", "x")},
      {"dial no port", "POST", v0 + "dial", viaNode, 400, "missing Dial-Host or Dial-Port header\n",
       upgradeWith("Dial-Port", "")},
      {"dial resolve failure", "POST", v0 + "dial", nullptr, 502, "resolve failure: no dialer\n", upgrade},
      {"dial failure brackets v6", "POST", v0 + "dial", viaNode, 502, "dial failure: refused [fd7a::1]:80\n", upgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock l(fake_->mu);
      // All hooks are cleared before the setup runs, so a case without one, such as the resolve
      // failure, does not inherit those of the case before it.
      fake_->netMap = nullptr;
      fake_->noise = nullptr;
      fake_->dialPlan = nullptr;
      fake_->dial = nullptr;
      if (c.setup) c.setup(*fake_);
    }
    Reply r = Do(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  MutexLock l(fake_->mu);
  // The value from the table's expiry=1700000000 has to arrive as whole Unix seconds.
  EXPECT_EQ(fake_->lastExpiry, Time::Unix(1700000000, 0));
}

// The missing feature is judged only after the permission and the method.
TEST_F(ControlTest, QueryFeatureChecksPermissionAndMethodFirst) {
  // Both GETs break more than one rule, so the status tells which check ran first: 403 comes
  // before 405, and 405 before the 500 for a missing feature.
  handler_->PermitRead = false;
  Reply denied = Do("GET", "/localapi/v0/query-feature");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "access denied\n");
  handler_->PermitRead = true;
  Reply get = Do("GET", "/localapi/v0/query-feature");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "use POST\n");
  EXPECT_FALSE(fake_->Called("DoNoiseRequest"));
}

class IDTokenTest : public LocalAPIFixture {
 protected:
  void SetUp() override {
    LocalAPIFixture::SetUp();
    // The base SetUp has to run first, as handler_ is needed here. The handler is given a pointer
    // to the fixture's clock, so no route may still be using it when the fixture is destroyed.
    handler_->SetClockForTest(&clock_);
  }
  FakeClock clock_;
};

TEST_F(IDTokenTest, IssuanceEndsSixtySecondsOnTheHandlersClock) {
  auto seen = std::make_shared<Chan<Context>>(Chan<Context>::Unbounded());
  {
    MutexLock l(fake_->mu);
    fake_->netMap = someNetMap();
    fake_->noise = [seen](http::RequestPtr req) -> Result<http::ResponsePtr> {
      Context ctx = req->Context();
      seen->Send(ctx);
      // Holds the control request open until its context ends, then returns that context's error,
      // which becomes the body of the 500 reply.
      ctx.Done().Wait();
      return ctx.Err();
    };
  }
  auto reply = std::make_shared<Chan<Reply>>(Chan<Reply>::Unbounded());
  // The request runs in its own thread because it does not return until the clock is advanced
  // below.
  std::thread caller([this, reply] { reply->Send(Do("POST", "/localapi/v0/id-token?aud=x")); });
  // This limit runs on real time, so a control request that never comes fails the test instead of
  // hanging it.
  auto [wait, stop] = WithTimeout(Background(), std::chrono::seconds(20));
  std::optional<Context> ctx = seen->Recv(wait);
  stop();
  // Not an ASSERT, because returning here would destroy the caller thread while it is still
  // joinable and end the process.
  EXPECT_TRUE(ctx.has_value()) << "the control request was never made";
  if (ctx) {
    // After 59 seconds the context must still be live; the one second added below brings it to
    // exactly 60 and ends it.
    clock_.Advance(std::chrono::seconds(59));
    EXPECT_FALSE(ctx->Err());
  }
  clock_.Advance(std::chrono::seconds(1));
  if (ctx) {
    EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded()));
  }
  caller.join();
  // The thread has been joined, so its reply is already queued and no waiting is needed.
  std::optional<Reply> r = reply->TryRecv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "context deadline exceeded\n");
}

// The server cancels a request's context when its caller hangs up; the issuance runs on.
TEST_F(IDTokenTest, CallerLeavingDoesNotCancelTheIssuance) {
  auto seen = std::make_shared<Chan<Context>>(Chan<Context>::Unbounded());
  auto release = std::make_shared<Chan<bool>>(Chan<bool>::Unbounded());
  auto errAtReply = std::make_shared<Chan<Error>>(Chan<Error>::Unbounded());
  {
    MutexLock l(fake_->mu);
    fake_->netMap = someNetMap();
    fake_->noise = [seen, release, errAtReply](http::RequestPtr req) -> Result<http::ResponsePtr> {
      seen->Send(req->Context());
      // The control reply is held back until the test has seen the caller leave. The wait is
      // bounded so that a failed test still finishes.
      auto [wait, stop] = WithTimeout(Background(), std::chrono::seconds(20));
      (void)release->Recv(wait);
      stop();
      // Records the state of the context just before the reply, the last moment at which a
      // cancelled issuance would matter.
      errAtReply->Send(req->Context().Err());
      return teapot();
    };
  }
  // A second server in front of the handler, to see the request's own context.
  auto reqCtx = std::make_shared<Chan<Context>>(Chan<Context>::Unbounded());
  auto served = std::make_shared<Chan<bool>>(Chan<bool>::Unbounded());
  auto inner = handler_;
  auto ln = memnet::Listen("idtoken-leave.sock:80");
  auto srv = std::make_shared<http::Server>();
  // Hands out the request's context before the handler runs and signals after it returns, which
  // lets the test wait for the route to finish.
  srv->Handler = http::HandlerFunc([inner, reqCtx, served](http::ResponseWriter& w, http::Request& r) {
    reqCtx->Send(r.Context());
    inner->ServeHTTP(w, r);
    served->Send(true);
  });
  std::thread serving([srv, ln] { (void)srv->Serve(ln); });

  auto c = ln->Dial(Background(), "tcp", "idtoken-leave.sock:80");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(net::WriteString(**c,
                                "POST /localapi/v0/id-token?aud=x HTTP/1.1\r\nHost: local-corvaned.sock\r\n"
                                "Content-Length: 0\r\n\r\n"));
  // One 20-second limit covers all the waits that follow.
  auto [wait, stop] = WithTimeout(Background(), std::chrono::seconds(20));
  std::optional<Context> rc = reqCtx->Recv(wait);
  std::optional<Context> issuance = seen->Recv(wait);
  ASSERT_TRUE(rc && issuance) << "the control request was never made";
  (void)(*c)->Close();
  // The server must have cancelled the request's context before the issuance is judged; otherwise
  // a live issuance would prove nothing.
  EXPECT_FALSE(rc->Done().Wait(wait)) << "the server never saw the caller leave";
  EXPECT_FALSE(issuance->Err());
  release->Send(true);
  std::optional<Error> atReply = errAtReply->Recv(wait);
  // The route is done with the handler's clock before the test's goes.
  EXPECT_TRUE(served->Recv(wait).has_value());
  stop();
  (void)srv->Close();
  serving.join();
  ASSERT_TRUE(atReply.has_value());
  EXPECT_FALSE(*atReply) << "the issuance ended before the control reply: " << atReply->Message();
}

TEST_F(ControlTest, DialSelfForAddressOutsideTheNetwork) {
  {
    MutexLock l(fake_->mu);
    fake_->dialPlan = [](const Context&, std::string_view, std::string_view) -> Result<cvdial::Plan> {
      // The false marks an address that the node does not dial. The client is told to dial it
      // itself, with 200 and the address in Dial-Addr, and the backend's dialer is not called.
      return cvdial::Plan{netip::MustParseAddrPort("[2001:db8::1]:443"), false};
    };
  }
  Reply r = Do("POST", "/localapi/v0/dial", "",
               {{"Connection", "upgrade"}, {"Upgrade", "cv-dial"}, {"Dial-Host", "example.test"}, {"Dial-Port", "443"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Dial-Self"), "true");
  EXPECT_EQ(r.header.Get("Dial-Addr"), "[2001:db8::1]:443");
  EXPECT_FALSE(fake_->Called("UserDial"));
}

TEST_F(ControlTest, DialStreamsBothWays) {
  // Declared first so that it is destroyed last: its destructor waits for the echoed connections
  // to end.
  EchoServer echo;
  // Shared with the dial hook, which stays in the fake after this test body has returned.
  auto dialed = std::make_shared<std::string>();
  {
    MutexLock l(fake_->mu);
    fake_->dialPlan = [](const Context&, std::string_view, std::string_view a) -> Result<cvdial::Plan> {
      return cvdial::Plan{netip::MustParseAddrPort(a), true};
    };
    fake_->dial = [dialed, to = echo.Addr()](const Context&, std::string_view n, std::string_view a) {
      *dialed = std::string(n) + " " + std::string(a);
      return net::Dial("tcp", to);
    };
  }
  auto c = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(c.ok());
  // The first stream bytes ride in the same write as the request head.
  ASSERT_FALSE(net::WriteString(**c,
                                "POST /localapi/v0/dial HTTP/1.1\r\nHost: local-corvaned.sock\r\n"
                                "Connection: upgrade\r\nUpgrade: cv-dial\r\nDial-Host: 100.64.0.7\r\n"
                                "Dial-Port: 80\r\nContent-Length: 0\r\n\r\nearly"));
  std::string got;
  std::array<uint8_t, 4096> buf;
  // A read may stop at any byte, so the head and the first echoed bytes are collected until
  // "early" has come back.
  while (got.find("early") == std::string::npos) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 101 "));
  // The echo must follow the blank line directly, which shows that bytes received along with the
  // request head were passed on to the far side.
  EXPECT_THAT(got, HasSubstr("\r\n\r\nearly"));
  ASSERT_FALSE(net::WriteString(**c, "later"));
  got.clear();
  while (got.size() < 5) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "later");
  EXPECT_EQ(*dialed, "tcp 100.64.0.7:80");
  (void)(*c)->Close();
}

// The node's own dialer behind the route: its name lookup, its choice between the stack and the
// device, and its errors. The stack hook reaches 100.64.0.7 only, as a loopback echo server.
class NodeDialerTest : public LocalAPIFixture {
 protected:
  void SetUp() override {
    LocalAPIFixture::SetUp();
    dialer_->SetStackHooks(cvdial::StackHooks{
        [](netip::Addr ip) { return netip::MustParsePrefix("100.64.0.0/10").Contains(ip); },
        [to = echo_->Addr(), hooked = hooked_](const Context&, netip::AddrPort ap) -> Result<net::ConnPtr> {
          // Recorded before the address is judged, so refused dials show up in the queue too.
          hooked->Send(ap.String());
          if (ap.Addr() != netip::MustParseAddr("100.64.0.7")) return NewError("no route to " + ap.String());
          return net::Dial("tcp", to);
        },
        [](const Context&, netip::AddrPort) -> Result<net::ConnPtr> { return NewError("no UDP here"); }});
    // Only "laptop" is known here; for other hosts the false says that this lookup has no answer.
    dialer_->SetResolveQuillDNS([](std::string_view host, std::string_view) -> std::pair<netip::Addr, bool> {
      if (host == "laptop") return {netip::MustParseAddr("100.64.0.7"), true};
      return {{}, false};
    });
    MutexLock l(fake_->mu);
    // The backend's two dial calls are forwarded to the real dialer, each lambda holding its own
    // reference to it.
    fake_->dialPlan = [d = dialer_](const Context& ctx, std::string_view n, std::string_view a) {
      return d->UserDialPlan(ctx, n, a);
    };
    fake_->dial = [d = dialer_](const Context& ctx, std::string_view n, std::string_view a) {
      return d->UserDial(ctx, n, a);
    };
  }
  void TearDown() override {
    LocalAPIFixture::TearDown();
    (void)dialer_->Close();
  }
  std::map<std::string, std::string> dialTo(std::string host, std::string port) {
    return {{"Connection", "upgrade"}, {"Upgrade", "cv-dial"}, {"Dial-Host", host}, {"Dial-Port", port}};
  }

  std::unique_ptr<EchoServer> echo_ = std::make_unique<EchoServer>();
  std::shared_ptr<Chan<std::string>> hooked_ = std::make_shared<Chan<std::string>>(Chan<std::string>::Unbounded());
  std::shared_ptr<cvdial::Dialer> dialer_ = std::make_shared<cvdial::Dialer>();
};

TEST_F(NodeDialerTest, PlansAndFailures) {
  struct Case {
    std::string name, host, port;
    int status;
    std::string body, dialAddr;  // dialAddr: the Dial-Addr of a Dial-Self answer
  } cases[] = {
      {"outside address", "192.0.2.1", "443", 200, "", "192.0.2.1:443"},
      {"outside v6 bracketed", "fd7a::1", "80", 200, "", "[fd7a::1]:80"},
      {"bad port", "100.64.0.7", "http", 502, "resolve failure: invalid port in address \"100.64.0.7:http\"\n", ""},
      {"stack refuses", "100.64.0.8", "80", 502, "dial failure: no route to 100.64.0.8:80\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/localapi/v0/dial", "", dialTo(c.host, c.port));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Get returns an empty string for a header that is absent, so the failures also check that
    // neither Dial header was sent.
    EXPECT_EQ(r.header.Get("Dial-Self"), c.dialAddr.empty() ? "" : "true");
    EXPECT_EQ(r.header.Get("Dial-Addr"), c.dialAddr);
  }
  // Only the refused address reached the stack.
  EXPECT_EQ(hooked_->TryRecv(), std::optional<std::string>("100.64.0.8:80"));
  // The outside addresses were only planned and the bad port failed before any dial, so nothing
  // more may be queued.
  EXPECT_FALSE(hooked_->TryRecv().has_value());
}

// A peer name resolves to its node address and the stream runs through the stack hook.
TEST_F(NodeDialerTest, StreamsToAPeerByName) {
  auto c = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(net::WriteString(**c,
                                "POST /localapi/v0/dial HTTP/1.1\r\nHost: local-corvaned.sock\r\n"
                                "Connection: upgrade\r\nUpgrade: cv-dial\r\nDial-Host: laptop\r\n"
                                "Dial-Port: 80\r\nContent-Length: 0\r\n\r\nearly"));
  std::string got;
  std::array<uint8_t, 4096> buf;
  while (got.find("early") == std::string::npos) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 101 "));
  EXPECT_THAT(got, HasSubstr("\r\n\r\nearly"));
  ASSERT_FALSE(net::WriteString(**c, "later"));
  got.clear();
  while (got.size() < 5) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "later");
  (void)(*c)->Close();
  // The stack was asked for the address that "laptop" resolved to, with the port from the
  // Dial-Port header, and not for the name.
  EXPECT_EQ(hooked_->TryRecv(), std::optional<std::string>("100.64.0.7:80"));
}

}  // namespace
}  // namespace hollin::localapi
