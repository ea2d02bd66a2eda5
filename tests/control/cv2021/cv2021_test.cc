/*
 * Runs the client against a ControlServer reached over plain loopback TCP. The port, option and
 * dial-budget tests need no server; the others take their options from optsFor, which ties a
 * client to one server's port and public key, and send requests through get or DoWithBody.
 * Handlers on the server's Mux answer them, and its recorded requests and counts show what the
 * Noise connection carried. Handlers and hooks are set before the first request.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "control/cv2021/cv2021.h"
#include "support/controlserver/control_server.h"
#include "util/httpbody/httpbody.h"

namespace hollin::cv2021 {
namespace {

using testsupport::ControlServer;

dnscache::DialContextFunc systemDial() {
  return [](const Context& ctx, std::string_view network, std::string_view addr) {
    net::Dialer d;
    return d.DialContext(ctx, network, addr);
  };
}

ClientOpts optsFor(const ControlServer& s) {
  ClientOpts o;
  o.ServerURL = "http://127.0.0.1:" + s.Port();
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = s.PublicKey();
  o.Dialer = systemDial();
  o.Logf = Discard();
  return o;
}

struct record {
  std::string body;
  int status = 0;
};

// Folds each outcome into a comparable record: no response gives status 0, while a body that fails
// to read keeps its HTTP status and puts the error text in body.
record get(Client& c, std::string path, const Context& ctx = Background()) {
  auto req = http::NewRequest(ctx, "GET", "https://" + c.host() + path);
  EXPECT_TRUE(req.ok());
  auto resp = c.Do(*req);
  if (!resp.ok()) return {"error: " + resp.err().Message(), 0};
  auto b = net::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  return {b.ok() ? *b : "error: " + b.err().Message(), (*resp)->StatusCode};
}

TEST(CV2021, PortsFromTheURL) {
  struct tc {
    std::string url, httpPort, httpsPort;
  };
  const tc cases[] = {
      {"https://control.test:8443", "", "8443"},
      {"http://control.test:8080", "8080", "443"},
      {"http://127.0.0.1:8080", "8080", ""},
      {"http://10.1.2.3:8080", "8080", ""},
      {"http://localhost:8080", "8080", ""},
      {"http://127.0.0.1", "80", ""},
      {"http://control.test", "80", "443"},
      {"https://127.0.0.1", "80", "443"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.url);
    ClientOpts o;
    o.ServerURL = c.url;
    o.PrivKey = key::NewMachine();
    o.ServerPubKey = key::NewMachine().Public();
    o.Dialer = systemDial();
    o.Logf = Discard();
    auto cl = Client::NewClient(o);
    ASSERT_TRUE(cl.ok()) << cl.err().Message();
    EXPECT_EQ((*cl)->httpPort(), c.httpPort);
    EXPECT_EQ((*cl)->httpsPort(), c.httpsPort);
  }
}

TEST(CV2021, OptionErrors) {
  auto good = [] {
    ClientOpts o;
    o.ServerURL = "https://control.test";
    o.PrivKey = key::NewMachine();
    o.ServerPubKey = key::NewMachine().Public();
    o.Dialer = systemDial();
    return o;
  };
  struct tc {
    std::function<void(ClientOpts&)> mutate;
    std::string want;
  };
  // Each case spoils one field of otherwise complete options, so the message can be pinned to that
  // field.
  const tc cases[] = {
      {[](ClientOpts& o) { o.ServerURL.clear(); }, "ServerURL is required"},
      {[](ClientOpts& o) { o.PrivKey = {}; }, "PrivKey is required"},
      {[](ClientOpts& o) { o.ServerPubKey = {}; }, "ServerPubKey is required"},
      {[](ClientOpts& o) { o.Dialer = nullptr; }, "Dialer is required"},
      {[](ClientOpts& o) { o.ServerURL = "ftp://control.test"; }, "invalid ServerURL scheme, must be http or https"},
  };
  for (const tc& c : cases) {
    ClientOpts o = good();
    c.mutate(o);
    auto cl = Client::NewClient(o);
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.err().Message(), c.want);
  }
  ClientOpts o = good();
  o.ServerURL = "http://[::1";
  EXPECT_THAT(Client::NewClient(o).err().Message(), testing::StartsWith("invalid ClientOpts.ServerURL: "));
}

TEST(CV2021, DialBudget) {
  auto plan = [](std::vector<std::pair<double, double>> cands) {
    vellcfg::ControlDialPlan p;
    // Engages the optional list even when cands is empty, so plan({}) tests a plan without
    // candidates apart from no plan at all.
    p.Candidates.emplace();
    for (auto [delay, limit] : cands) {
      vellcfg::ControlIPCandidate c;
      c.DialStartDelaySec = delay;
      c.DialTimeoutSec = limit;
      p.Candidates->push_back(c);
    }
    return p;
  };
  using std::chrono::seconds;
  // The expected values fit the latest delay plus timeout, plus 5 s, held between 10 and 60 s:
  // 10+20+5 gives 35, 1+2+5 is raised to 10, and 30+40+5 is cut to 60.
  EXPECT_EQ(dialBudget(std::nullopt), seconds(10));
  EXPECT_EQ(dialBudget(plan({})), seconds(10));
  EXPECT_EQ(dialBudget(plan({{1, 2}})), seconds(10));
  EXPECT_EQ(dialBudget(plan({{10, 20}, {1, 2}})), seconds(35));
  EXPECT_EQ(dialBudget(plan({{30, 40}})), seconds(60));
}

TEST(CV2021, RequestsShareOneNoiseConnection) {
  ControlServer s({});
  s.Mux()->HandleFunc("/echo", [](http::ResponseWriter& w, http::Request& r) {
    (void)net::WriteString(w, r.Header.Get("Cv-Lb") + "|" + r.Header.Get("Content-Type") + "|" + r.Proto);
  });
  auto c = Client::NewClient(optsFor(s));
  ASSERT_TRUE(c.ok());
  key::NodePublic nk = key::NewNode().Public();
  std::map<std::string, int> body{{"a", 1}};
  auto resp = (*c)->DoWithBody(Background(), "POST", "/echo", body, nk);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ(*net::ReadAll(*(*resp)->Body), nk.String() + "|application/json|HTTP/2.0");
  (void)(*resp)->Body->Close();

  resp = (*c)->DoWithBody(Background(), "POST", "/echo", body, key::NodePublic());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*net::ReadAll(*(*resp)->Body), "|application/json|HTTP/2.0");
  (void)(*resp)->Body->Close();

  // Eight parallel requests follow the two POSTs, so the server must record 10 requests over one
  // connection and one upgrade.
  WaitGroup wg;
  for (int i = 0; i < 8; i++) {
    wg.Go("req", [&] { EXPECT_EQ(get(**c, "/echo").status, 200); });
  }
  wg.Wait();
  EXPECT_EQ(s.NoiseConns(), 1);
  auto seen = s.NoiseRequests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, "/echo");
  EXPECT_EQ(seen[0].Header.Get("Cv-Lb"), nk.String());
  EXPECT_EQ(seen[0].Body, "{\"a\":1}");
  // The echoed text looks the same for a missing and an empty header; Has tells them apart.
  EXPECT_FALSE(seen[1].Header.Has("Cv-Lb"));
  EXPECT_EQ(s.UpgradeRequests().size(), 1u);
  EXPECT_EQ((*c)->poolSize(), 1u);
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ((*c)->poolSize(), 0u);
}

TEST(CV2021, EarlyPayload) {
  std::string chal = "{\"nodeKeyChallenge\":\"chalpub:" + std::string(64, 'a') + "\"}";
  struct tc {
    std::string name;
    std::optional<std::string> body;
    std::optional<uint32_t> length;
    bool ok;
  };
  // The "largest" case pads the challenge with spaces, which JSON allows after a value, to exactly
  // 10485760 bytes. "too long" pairs an empty body with a length one byte higher, so the length
  // alone must cause the failure.
  const tc cases[] = {
      {"none", std::nullopt, std::nullopt, true},
      {"challenge", chal, std::nullopt, true},
      {"largest", chal + std::string(10485760 - chal.size(), ' '), std::nullopt, true},
      {"too long", std::string(), 10485761u, false},
      {"bad json", std::string("{"), std::nullopt, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ControlServer s({});
    s.SetEarlyPayload(c.body, c.length);
    s.Mux()->HandleFunc("/hi", [](http::ResponseWriter& w, http::Request&) { (void)net::WriteString(w, "hi"); });
    auto cl = Client::NewClient(optsFor(s));
    ASSERT_TRUE(cl.ok());
    record r = get(**cl, "/hi");
    EXPECT_EQ(r.status == 200, c.ok) << r.body;
    if (c.ok) {
      EXPECT_EQ(r.body, "hi");
    }
  }
}

TEST(CV2021, BodyLimit) {
  ControlServer s({});
  s.Mux()->HandleFunc("/big", [](http::ResponseWriter& w, http::Request& r) {
    (void)net::WriteString(w, std::string(std::stoul(r.FormValue("n")), 'x'));
  });
  auto c = Client::NewClient(optsFor(s));
  ASSERT_TRUE(c.ok());
  // The limit is inclusive: 1048576 bytes pass and one more fails. A maximum of 0 in the request's
  // context lifts it, so 2000000 bytes arrive whole.
  EXPECT_EQ(get(**c, "/big?n=1048576").body.size(), 1048576u);
  EXPECT_EQ(get(**c, "/big?n=1048577").body, "error: response body too large: limit 1048576 bytes");
  EXPECT_EQ(get(**c, "/big?n=2000000", httpbody::WithMaxSize(Background(), 0)).body.size(), 2000000u);
}

TEST(CV2021, CloseDuringDial) {
  ControlServer s({});
  Signal entered, release;
  // Parks the server inside the upgrade: entered shows that the dial is under way, and release
  // holds the answer back until Close has returned. Without both, Close could miss the dial.
  s.OnUpgrade = [&] {
    entered.Close();
    release.Wait();
  };
  auto c = Client::NewClient(optsFor(s));
  ASSERT_TRUE(c.ok());
  record r;
  WaitGroup wg;
  wg.Go("req", [&] { r = get(**c, "/x"); });
  entered.Wait();
  EXPECT_TRUE((*c)->Close().ok());
  release.Close();
  // The request task writes r, so it must be joined before r is read.
  wg.Wait();
  EXPECT_THAT(r.body, testing::HasSubstr("noise client closed"));
  EXPECT_EQ((*c)->poolSize(), 0u);
}

}  // namespace
}  // namespace hollin::cv2021
