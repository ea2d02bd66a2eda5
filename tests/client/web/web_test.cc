/*
 * Checks the web server's option validation, address and CSRF rules, sessions, assets, proxying
 * and node data by handing it requests in process and reading back what it wrote. A request built
 * by Do goes straight into ServeHTTP and its answer lands in a Recorder, while the server's own
 * calls to the local API travel over an in-memory listener to a handler on another thread. That
 * handler reads state the tests change between requests, which is why the state sits behind
 * mutexes or an atomic. Time comes from a fake clock, so expiry is exact. Tests of
 * session-protected routes in mode "manage" first fetch /api/auth/session/new and send its cookie
 * back.
 */
#include "client/web/web.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "base/crypto/sha384.h"
#include "base/http/cookie.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "base/zstd/zstd.h"
#include "client/web/bundle.h"
#include "envknob/envknob.h"
#include "cvweb/compserve/compserve.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/memnet/memnet.h"
#include "util/eventbus/eventbus.h"

namespace hollin::web {
namespace {

// Response writer that keeps the answer in memory. `sent` is a copy of the headers at the moment
// the status was fixed, while `h` stays open to later changes; checks on `sent` therefore prove
// that a header was set in time to reach a client.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int code) override {
    // Only the first status counts, as on a real connection. Write relies on this: its
    // WriteHeader(200) has an effect only if the handler has set no status yet.
    if (!status) {
      status = code;
      sent = h;
    }
  }
  Error Flush() override { return {}; }
  int Status() const override { return status; }
  void Abort() override { aborted = true; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    WriteHeader(200);
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  http::Header h, sent;
  int status = 0;
  bool aborted = false;
  std::string body;
};

const netip::Addr kSelf4 = netip::MustParseAddr("100.64.0.1");
const netip::Addr kSelf6 = netip::MustParseAddr("fd7a:115c:a1e0::1");
// Owns the node in the scripted status and is also the default viewer, so a test starts with the
// owner looking at their own node unless it calls SetViewer.
constexpr vellcfg::UserID kOwner{7};

// The web server over the real local API handler and a fake backend; "whois" is scripted since
// the handler answers it from the backend's peer table, which the fake does not hold.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<localapi::localapitest::FakeBackend>();
    bus_ = eventbus::New();
    {
      // The fake's fields are changed under its own mutex because local API handlers use the fake
      // from server threads.
      MutexLock l(fake_->mu);
      fake_->tracker = health::NewTracker(bus_);
      fake_->state = ipn::State::Running;
      auto p = std::make_shared<ipn::Prefs>();
      fake_->prefs = p;
      // Builds the node's identity whenever a status is asked for, so a test can replace or wrap
      // this function to change what later requests see.
      fake_->status = [](ipnstate::StatusBuilder& sb) {
        sb.MutateSelfStatus([](ipnstate::PeerStatus& s) {
          s.ID = vellcfg::StableNodeID("self-node");
          s.DNSName = "pixel.example.ts.";
          s.UserID = kOwner;
          s.CorvaneIPs = {kSelf4, kSelf6};
        });
        sb.AddUser(kOwner, vellcfg::UserProfile{kOwner, "owner@example", "Owner", "", {}});
      };
    }
    api_ = localapi::NewHandler(ipnauth::Self(), fake_, {}, logid::PublicID(), bus_);
    api_->PermitRead = api_->PermitWrite = true;
    ln_ = memnet::Listen(std::string(local::kLocalAPIAddr));
    // Sits in front of the local API handler and answers two paths itself. It runs on the server's
    // threads, so whois_ is read under mu_ and cut_ is atomic.
    server_.Handler = http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) {
      if (r.URL.Path == "/localapi/v0/whois") {
        MutexLock l(mu_);
        if (!whois_) {
          http::ReplyError(w, "no match for IP:port", 404);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)io::WriteString(w, json::Marshal(*whois_).value());
        return;
      }
      if (r.URL.Path == "/localapi/v0/usermetrics" && cut_.load()) {
        // Promises 100 bytes, sends the 7 of "partial" and drops the connection. The flush pushes
        // the status and those bytes out first, so the reader sees a started answer that ends too
        // early.
        w.Header().Set("Content-Length", "100");
        w.WriteHeader(200);
        (void)io::WriteString(w, "partial");
        (void)w.Flush();
        w.Abort();
        return;
      }
      api_->ServeHTTP(w, r);
    });
    serving_ = std::thread([this] { (void)server_.Serve(ln_); });
    lc_ = std::make_shared<local::Client>();
    auto ln = ln_;
    // Ignores real networking: the client reaches the in-memory listener whatever address it asks
    // for. The lambda holds its own shared pointer, so the listener lives as long as the client
    // can dial it.
    lc_->Dial = [ln](const Context& ctx, std::string_view n, std::string_view a) { return ln->Dial(ctx, n, a); };
    SetViewer(kOwner, vellcfg::NodeID{42}, "viewer-node", {});
  }
  void TearDown() override {
    // Releases the fixture's references to the web servers while the local API behind them is
    // still up; the bus, which the tracker and the handler were given, is closed last.
    servers_.clear();
    (void)server_.Close();
    serving_.join();
    // Close does not wait for handlers (a watch stream may still be ending); the next test's
    // backend may reuse this one's memory.
    auto cc = WithTimeout(Background(), std::chrono::seconds(10));
    (void)server_.Shutdown(cc.ctx);
    cc.cancel();
    bus_.Close();
  }

  // Replaces the whole whois answer, so a masquerade address or capability map set earlier is
  // lost. The answer is built before the lock is taken, and the handler sees either the old one or
  // the new one. Empty tags leave the node's Tags unset.
  void SetViewer(vellcfg::UserID user, vellcfg::NodeID node, std::string stable, std::vector<std::string> tags) {
    apitype::WhoIsResponse who;
    who.Node.emplace();
    who.Node->ID = node;
    who.Node->StableID = vellcfg::StableNodeID(stable);
    who.Node->Name = "viewer.example.ts.";
    if (!tags.empty()) who.Node->Tags = tags;
    who.UserProfile = vellcfg::UserProfile{user, "viewer@example", "Viewer", "", {}};
    MutexLock l(mu_);
    whois_ = who;
  }
  // Edits the current viewer in place, so a viewer must be set: after NoViewer there is no value
  // to dereference.
  void SetMasq(netip::Addr v4) {
    MutexLock l(mu_);
    whois_->Node->SelfNodeV4MasqAddrForThisPeer = v4;
  }
  // Makes the scripted whois answer 404, which stands for a peer the node does not know.
  void NoViewer() {
    MutexLock l(mu_);
    whois_.reset();
  }

  // Builds a server with the fixture's client, fake clock and login callbacks. `tweak` runs last
  // and can override these defaults. The server is also stored in servers_, which keeps it alive
  // until TearDown even if the test drops its pointer.
  ServerPtr New(std::string mode, std::function<void(ServerOptions&)> tweak = nullptr) {
    ServerOptions o;
    o.Mode = mode;
    o.LocalClient = lc_;
    o.TimeNow = [this] { return clock_.Now(); };
    o.NewAuthURL = [](const Context&, vellcfg::NodeID) { return Result<vellcfg::WebClientAuthResponse>(vellcfg::WebClientAuthResponse{"check-1", "http://login.invalid/a/check-1", false}); };
    o.WaitAuthURL = [this](const Context& ctx, std::string_view, vellcfg::NodeID) -> Result<vellcfg::WebClientAuthResponse> {
      // waitFn_ is looked up at each call, so a test can change the outcome after the server
      // exists. When it is null the login check is reported complete at once.
      if (waitFn_) return waitFn_(ctx);
      return vellcfg::WebClientAuthResponse{"check-1", "", true};
    };
    if (tweak) tweak(o);
    auto s = NewServer(std::move(o));
    EXPECT_TRUE(s.ok()) << s.err().Message();
    servers_.push_back(*s);
    return *s;
  }

  // Runs one request on the calling thread and returns when the handler does, so a request that
  // waits for an event needs a thread of its own. The peer address is fixed; who the viewer is
  // depends on whois_ alone. The default host is this node's IPv4 address with port 5252, which
  // passes the address check of mode "manage".
  Recorder Do(const ServerPtr& s, std::string method, std::string target, http::Header h = {}, std::string body = "",
              std::string host = "100.64.0.1:5252") {
    http::Request r;
    r.Method = method;
    r.URL = http::URL::ParseRequestURI(target).value();
    r.RequestURI = target;
    r.Host = host;
    r.Header = std::move(h);
    r.RemoteAddr = "100.64.0.9:40000";
    r.Body = http::StringBody(body);
    // Matches the body exactly, so a request with a wrong or unknown length cannot be made through
    // this helper.
    r.ContentLength = static_cast<int64_t>(body.size());
    Recorder w;
    s->ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<localapi::localapitest::FakeBackend> fake_;
  eventbus::Bus bus_;
  std::shared_ptr<localapi::Handler> api_;
  std::atomic<bool> cut_{false};
  std::shared_ptr<memnet::Listener> ln_;
  http::Server server_;
  std::thread serving_;
  std::shared_ptr<local::Client> lc_;
  FakeClock clock_;
  Mutex mu_;
  // Written by the test thread and read by the whois handler. Empty means that no peer matches.
  std::optional<apitype::WhoIsResponse> whois_ HOLLIN_GUARDED_BY(mu_);
  std::function<Result<vellcfg::WebClientAuthResponse>(const Context&)> waitFn_;
  std::vector<ServerPtr> servers_;
};

// The two callbacks are required in mode "manage" only: the "login" and "readonly" cases give
// neither and must still succeed. A callback counts as missing when its std::function is left
// empty.
TEST_F(WebTest, NewServerOptions) {
  struct Case {
    std::string mode;
    bool newAuth, waitAuth;
    std::string err;
  };
  const Case cases[] = {
      {"", true, true, "must specify a Mode"},
      {"admin", true, true, "invalid Mode provided"},
      {"manage", false, true, "must provide a NewAuthURL implementation"},
      {"manage", true, false, "must provide WaitAuthURL implementation"},
      {"login", false, false, ""},
      {"readonly", false, false, ""},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.Mode = c.mode;
    o.LocalClient = lc_;
    if (c.newAuth) o.NewAuthURL = [](const Context&, vellcfg::NodeID) { return Result<vellcfg::WebClientAuthResponse>(vellcfg::WebClientAuthResponse{}); };
    if (c.waitAuth) o.WaitAuthURL = [](const Context&, std::string_view, vellcfg::NodeID) { return Result<vellcfg::WebClientAuthResponse>(vellcfg::WebClientAuthResponse{}); };
    auto s = NewServer(std::move(o));
    EXPECT_EQ(s.ok() ? "" : s.err().Message(), c.err) << c.mode;
  }
  // The prefix gains a leading slash, loses a trailing one and is cleaned in between, so "//a/./b"
  // becomes "/a/b". An empty prefix stays empty and does not turn into "/".
  const std::pair<std::string, std::string> prefixes[] = {{"web/", "/web"}, {"//a/./b", "/a/b"}, {"/", "/"}, {"", ""}};
  for (const auto& [in, want] : prefixes) {
    auto s = New("login", [&in = in](ServerOptions& o) { o.PathPrefix = in; });
    EXPECT_EQ(s->pathPrefix(), want) << in;
  }
}

// In mode "manage" a request must arrive on an accepted address, otherwise it is redirected. The
// service addresses pass with no port or with port 80, and the node's own addresses pass with port
// 5252. The target keeps the address family: "[fd7a:115c:a1e0::1]:80" goes to the IPv6 address,
// while the name "pixel" goes to the IPv4 one. The path, here /ok, is carried over.
TEST_F(WebTest, AddressCheck) {
  auto s = New("manage");
  struct Case {
    std::string host;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"100.100.100.100", 204, ""},
      {"100.100.100.100:80", 204, ""},
      {"[fd7a:115c:a1e0::53]", 204, ""},
      {"[fd7a:115c:a1e0::53]:80", 204, ""},
      {"100.100.100.100:8080", 301, "http://100.64.0.1:5252/ok"},
      {"100.64.0.1:5252", 204, ""},
      {"[fd7a:115c:a1e0::1]:5252", 204, ""},
      {"100.64.0.1", 301, "http://100.64.0.1:5252/ok"},
      {"[fd7a:115c:a1e0::1]:80", 301, "http://[fd7a:115c:a1e0::1]:5252/ok"},
      {"pixel", 301, "http://100.64.0.1:5252/ok"},
  };
  for (const auto& c : cases) {
    auto w = Do(s, "GET", "/ok", {}, "", c.host);
    EXPECT_EQ(w.status, c.status) << c.host;
    EXPECT_EQ(w.h.Get("Location"), c.location) << c.host;
  }
  // A peer that reaches this node under a masquerade address must use that one.
  SetMasq(netip::MustParseAddr("100.99.0.5"));
  EXPECT_EQ(Do(s, "GET", "/ok", {}, "", "100.99.0.5:5252").status, 204);
  // The node's own address was accepted above; for a masqueraded peer it is now redirected,
  // because that peer cannot be assumed to reach it.
  auto w = Do(s, "GET", "/ok", {}, "", "100.64.0.1:5252");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.h.Get("Location"), "http://100.99.0.5:5252/ok");
}

TEST_F(WebTest, ManageHeadersAndOk) {
  auto s = New("manage");
  auto w = Do(s, "GET", "/");
  EXPECT_EQ(w.status, 200);
  std::string page;
  {
    auto f = BundleRoot()->Open("index.html").value();
    page = io::ReadAll(*f).value();
  }
  EXPECT_EQ(w.body, page);
  // The hash is computed from the very page that was served. If page and policy came from
  // different text, the browser would refuse to run the inline script.
  std::string hash = InlineScriptHash(page);
  ASSERT_EQ(hash.rfind("sha384-", 0), 0u);
  // Read from `sent`: a policy added after the status line would never reach the browser.
  EXPECT_EQ(w.sent.Get("Content-Security-Policy"),
            "default-src 'self'; img-src * data:; script-src 'self' '" + hash + "'");
  EXPECT_EQ(w.sent.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.sent.Get("Cross-Origin-Resource-Policy"), "same-origin");
  // Outside mode "manage", /ok is just another application path.
  auto l = New("login");
  auto ok = Do(l, "GET", "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, page);
  EXPECT_FALSE(ok.sent.Has("Content-Security-Policy"));
}

// Compares the hash in the policy with one made by the openssl tool, so a mistake shared by the
// server's digest and base64 code cannot hide.
TEST_F(WebTest, CSPDigestMatchesOpenSSL) {
  std::string page;
  {
    auto f = BundleRoot()->Open("index.html").value();
    page = io::ReadAll(*f).value();
  }
  // Adds 8, the length of "<script>", to land on the first byte of the script. Only the text
  // between the tags is hashed, as browsers do, so including a tag or trimming white space would
  // change the digest.
  size_t a = page.find("<script>") + 8, b = page.find("</script>", a);
  std::string script = page.substr(a, b - a);
  std::string tmp = std::string(std::getenv("HOLLIN_TEST_TMP") ? std::getenv("HOLLIN_TEST_TMP") : "/tmp") + "/web-inline.js";
  std::string cmd = "mkdir -p \"$(dirname " + tmp + ")\" && cat > " + tmp;
  FILE* f = popen(cmd.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(script.data(), 1, script.size(), f);
  // Waiting for the writing shell to end makes sure the file is complete before openssl opens it.
  ASSERT_EQ(pclose(f), 0);
  // -w0 keeps base64 on one line with no newline at the end. A SHA-384 digest is 48 bytes, hence
  // 64 base64 characters, which fits the buffer.
  FILE* p = popen(("openssl dgst -sha384 -binary " + tmp + " | base64 -w0").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(pclose(p), 0);
  std::remove(tmp.c_str());
  EXPECT_EQ(InlineScriptHash(page), "sha384-" + std::string(buf, n));
}

TEST_F(WebTest, MetricsInEveryMode) {
  for (std::string mode : {"manage", "login", "readonly"}) {
    auto s = New(mode);
    NoViewer();
    // No viewer and no session: the request still reaches the local API's user-metrics route
    // (which answers that the fake backend keeps no user metrics).
    auto w = Do(s, "GET", "/metrics");
    EXPECT_EQ(w.body, "no user metrics\n") << mode;
    // Puts the viewer back so that the next mode is set up from the same state as the first.
    SetViewer(kOwner, vellcfg::NodeID{42}, "viewer-node", {});
  }
}

TEST_F(WebTest, CSRF) {
  auto s = New("login");
  struct Case {
    http::Header h;
    std::string host;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{{"Sec-Fetch-Site", "same-origin"}}, "100.64.0.1:5252", 200, "{}"},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://100.64.0.1:5252"}}, "100.64.0.1:5252", 403,
       "CSRF request denied with Sec-Fetch-Site \"cross-site\"\n"},
      {{{"Sec-Fetch-Site", "same-site"}}, "100.64.0.1:5252", 403, "CSRF request denied with Sec-Fetch-Site \"same-site\"\n"},
      {{}, "", 403, "CSRF request denied with no Host header\n"},
      {{}, "100.64.0.1:5252", 403, "CSRF request denied with no Origin header\n"},
      {{{"Origin", "http://%zz"}}, "100.64.0.1:5252", 403, "CSRF request denied with invalid Origin \"http://%zz\"\n"},
      {{{"Origin", "null"}}, "100.64.0.1:5252", 403, "CSRF request denied with no host in the Origin header\n"},
      {{{"Origin", "http://100.64.0.1:5252"}}, "100.64.0.1:5252", 200, "{}"},
      {{{"Origin", "http://100.64.0.1"}}, "100.64.0.1:5252", 403,
       "CSRF request denied with mismatched Origin \"100.64.0.1\" and Host \"100.64.0.1:5252\"\n"},
  };
  for (const auto& c : cases) {
    auto w = Do(s, "POST", "/api/device-details-click", c.h, "", c.host);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.body);
  }
  auto o = New("login", [](ServerOptions& opt) { opt.OriginOverride = "100.64.0.1:5252"; });
  // Host is "other:1" and would not match the Origin; the request passes because the override is
  // compared in its place.
  EXPECT_EQ(Do(o, "POST", "/api/device-details-click", {{"Origin", "http://100.64.0.1:5252"}}, "", "other:1").status, 200);
}

TEST_F(WebTest, EnforcePrefix) {
  auto s = New("login", [](ServerOptions& o) {
    o.CGIMode = true;
    o.PathPrefix = "web";
  });
  // "/web" lacks the closing slash and is redirected like a path outside the prefix. The page
  // refers to its assets as "./name", which a browser resolves against the directory, so without
  // that slash they would be looked up one level too high.
  for (std::string path : {"/other", "/web"}) {
    auto w = Do(s, "GET", path);
    EXPECT_EQ(w.status, 302) << path;
    EXPECT_EQ(w.h.Get("Location"), "/web/") << path;
  }
  auto w = Do(s, "GET", "/web/api/data");
  // The prefix is removed before routing, so this reaches the same endpoint as /api/data does
  // without a prefix.
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"DeviceName\":\"pixel\""), std::string::npos) << w.body;
}

TEST_F(WebTest, Assets) {
  auto s = New("login");
  std::string js, css, font;
  for (size_t i = 0; i < kBundleLen; i++) {
    std::string n = kBundle[i].Name;
    // Removes six leading characters, the directory with its slash, and the four of ".zst":
    // "abcde/x.js.zst" has 14 characters, so substr(6, 4) gives "x.js". The font name below has no
    // ".zst" to remove.
    if (n.size() > 7 && n.substr(n.size() - 7) == ".js.zst") js = n.substr(6, n.size() - 10);
    if (n.size() > 8 && n.substr(n.size() - 8) == ".css.zst") css = n.substr(6, n.size() - 10);
    if (n.size() > 6 && n.substr(n.size() - 6) == ".woff2") font = n.substr(6);
  }
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(font.empty());
  auto page = Do(s, "GET", "/");
  for (const auto& a : {js, css, font}) EXPECT_NE(page.body.find("./" + a), std::string::npos) << a;

  auto z = Do(s, "GET", "/" + js, {{"Accept-Encoding", "zstd"}});
  EXPECT_EQ(z.sent.Get("Content-Encoding"), "zstd");
  EXPECT_EQ(z.sent.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(z.sent.Get("Cache-Control"), "public, max-age=31535996");
  auto plain = Do(s, "GET", "/" + js, {{"Accept-Encoding", "gzip, zstd;q=0.5"}});
  EXPECT_EQ(plain.sent.Get("Content-Encoding"), "");
  // The two encodings must carry the same script. The second argument limits the output to 1 << 24
  // bytes, or 16 MiB.
  EXPECT_EQ(zstd::Decompress(z.body, 1 << 24).value(), plain.body);
  auto f = Do(s, "GET", "/" + font);
  EXPECT_EQ(f.sent.Get("Content-Type"), "font/woff2");
  // "wOF2" is the signature at the start of a WOFF2 file, so the font was served as such and not
  // replaced by the fallback page.
  EXPECT_EQ(f.body.substr(0, 4), "wOF2");

  // Paths that match no asset get the index page with status 200, so the client-side application
  // can handle them; this holds under /assets/ too. The page must carry no Cache-Control, unlike
  // the assets, since it names the current ones.
  for (std::string path : {"/", "/devices/settings", "/assets/x"}) {
    auto w = Do(s, "GET", path);
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, page.body) << path;
    EXPECT_FALSE(w.sent.Has("Cache-Control")) << path;
    // Values gives a pointer that is null when the header is absent, so this has to stop the test
    // before the next line dereferences it.
    ASSERT_NE(w.sent.Values("Vary"), nullptr);
    EXPECT_EQ(w.sent.Values("Vary")->size(), 1u) << path;
  }
}

TEST_F(WebTest, SessionLifetimeOnFakeClock) {
  auto s = New("manage");
  auto n = Do(s, "GET", "/api/auth/session/new");
  ASSERT_EQ(n.status, 200) << n.body;
  std::string setCookie = n.sent.Get("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("CV-Web-Session=cv-web-", 0), 0u) << setCookie;
  // 15 is the length of "CV-Web-Session="; the identifier runs from there to the first semicolon.
  // Its 29 characters are the 7 of "cv-web-" and 22 more.
  std::string id = setCookie.substr(15, setCookie.find(';') - 15);
  EXPECT_EQ(id.size(), 29u);
  // The fake clock has not moved since the request, so the expiry can be compared exactly.
  Time exp = clock_.Now().Add(kSessionLifetime);
  EXPECT_EQ(setCookie, "CV-Web-Session=" + id + "; Path=/; Expires=" + http::FormatHTTPDate(exp) +
                           "; HttpOnly; SameSite=Strict");
  http::Header ck{{"Cookie", "CV-Web-Session=" + id}};
  // Identity checks are off for a control server outside the product's domain: authorised at once.
  EXPECT_EQ(Do(s, "GET", "/api/exit-nodes", ck).status, 200);
  EXPECT_EQ(Do(s, "GET", "/api/exit-nodes").body, "no valid session\n");

  // Another node's cookie is ignored and the session kept.
  SetViewer(kOwner, vellcfg::NodeID{43}, "other-node", {});
  // The cookie is genuine but was issued to node 42. Refusing it must not delete it, or another
  // node could end the owner's session.
  EXPECT_EQ(Do(s, "GET", "/api/exit-nodes", ck).status, 401);
  EXPECT_TRUE(s->loadSession(id).has_value());
  SetViewer(kOwner, vellcfg::NodeID{42}, "viewer-node", {});

  // The limit is inclusive: at exactly kSessionLifetime the session still works, and one
  // nanosecond later it is refused and gone from the store.
  clock_.Advance(kSessionLifetime);
  EXPECT_EQ(Do(s, "GET", "/api/exit-nodes", ck).status, 200);
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Do(s, "GET", "/api/exit-nodes", ck).status, 401);
  EXPECT_FALSE(s->loadSession(id).has_value());
}

// Sessions made by GETs without a cookie are bounded: expired ones go, and past the cap the oldest.
TEST_F(WebTest, SessionsExpireAndAreCapped) {
  auto s = New("manage");
  // Sends no cookie, so each call makes a new session, and returns the identifier cut out of
  // Set-Cookie.
  auto newID = [&] {
    auto n = Do(s, "GET", "/api/auth/session/new");
    EXPECT_EQ(n.status, 200) << n.body;
    std::string c = n.sent.Get("Set-Cookie");
    return c.substr(15, c.find(';') - 15);
  };
  std::string first = newID();
  clock_.Advance(kSessionLifetime + std::chrono::seconds(1));
  // Creating a session is what prunes the expired one; no request has named `first` since it was
  // made.
  newID();
  EXPECT_FALSE(s->loadSession(first).has_value()) << "expired, and pruned without being asked for";

  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxBrowserSessions + 100; i++) {
    // Gives each session its own creation time, so that "oldest" has one answer when the cap is
    // reached.
    clock_.Advance(std::chrono::milliseconds(1));
    ids.push_back(newID());
  }
  size_t kept = 0;
  for (const auto& id : ids) kept += s->loadSession(id).has_value();
  // The session made before the loop is older than these and is dropped first. Of the
  // kMaxBrowserSessions + 100 in `ids`, the first 100 go as well, which leaves exactly the cap.
  EXPECT_EQ(kept, kMaxBrowserSessions);
  EXPECT_FALSE(s->loadSession(ids.front()).has_value());
  EXPECT_TRUE(s->loadSession(ids.back()).has_value());
}

// JSON bodies are read up to 1 MiB; a longer one is refused with 413 whatever its framing says.
TEST_F(WebTest, JSONBodiesAreCapped) {
  auto m = New("manage");
  auto n = Do(m, "GET", "/api/auth/session/new");
  std::string cookie = n.sent.Get("Set-Cookie");
  // Only the part of Set-Cookie before the first semicolon, the name and value, belongs in a
  // Cookie header; the attributes are for the browser.
  http::Header h{{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Sec-Fetch-Site", "same-origin"}};
  // The two braces take 2 bytes, so the body is valid JSON of exactly the permitted size, and one
  // more space makes `over` a single byte too long.
  const std::string atCap = "{" + std::string(kMaxJSONBodyBytes - 2, ' ') + "}";
  const std::string over = atCap + " ";
  EXPECT_EQ(Do(m, "POST", "/api/routes", h, atCap).status, 400);  // read whole: no field set
  EXPECT_EQ(Do(m, "POST", "/api/routes", h, over).status, 413);
  EXPECT_EQ(Do(New("login"), "POST", "/api/up", {{"Sec-Fetch-Site", "same-origin"}}, over).status, 413);
  // A body longer than it says is cut at the cap all the same.
  http::Request r;
  r.Method = "POST";
  r.URL = http::URL::ParseRequestURI("/api/routes").value();
  r.RequestURI = "/api/routes";
  r.Host = "100.64.0.1:5252";
  r.Header = h;
  r.RemoteAddr = "100.64.0.9:40000";
  r.Body = http::StringBody(over);
  // -1 means that the length is unknown, so the limit cannot be applied up front and has to be
  // enforced while reading.
  r.ContentLength = -1;
  Recorder w;
  m->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 413);
}

TEST_F(WebTest, ViewerRules) {
  auto s = New("manage");
  struct Case {
    vellcfg::UserID user;
    std::string stable;
    std::vector<std::string> tags;
    std::string err;
  };
  // The first case is the permitted one: the viewer lacks nothing but a session, and this endpoint
  // exists to create it, so it answers 200. A tagged viewer counts as local when its stable ID
  // equals the node's own "self-node", and as remote otherwise.
  const Case cases[] = {
      {kOwner, "viewer-node", {}, "no-browser-session"},
      {vellcfg::UserID{8}, "viewer-node", {}, "not-owner"},
      {kOwner, "viewer-node", {"tag:web"}, "tagged-remote-source"},
      {kOwner, "self-node", {"tag:web"}, "tagged-local-source"},
  };
  for (const auto& c : cases) {
    SetViewer(c.user, vellcfg::NodeID{42}, c.stable, c.tags);
    auto w = Do(s, "GET", "/api/auth/session/new");
    if (c.err == "no-browser-session") {
      EXPECT_EQ(w.status, 200);
    } else {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, c.err + "\n");
    }
  }
  NoViewer();
  EXPECT_EQ(Do(s, "GET", "/api/routes").body, "must access over corvane\n");
}

TEST_F(WebTest, Capabilities) {
  ipnstate::Status st;
  st.Self = std::make_shared<ipnstate::PeerStatus>();
  st.Self->UserID = kOwner;
  apitype::WhoIsResponse who;
  who.Node.emplace();
  who.UserProfile = vellcfg::UserProfile{kOwner, "", "", "", {}};
  // On an untagged node the owner may edit without any grant in the capability map.
  EXPECT_TRUE(toPeerCapabilities(&st, &who)->canEdit("ssh"));
  EXPECT_TRUE(toPeerCapabilities(nullptr, &who)->isEmpty());
  // With a tag the node no longer belongs to a user, so what the viewer may edit now comes from
  // the capability map.
  st.Self->Tags = std::vector<std::string>{"tag:server"};
  std::string cap = "corvane.invalid/cap/webui";
  who.CapMap = vellcfg::PeerCapMap{{cap, std::vector<vellcfg::RawMessage>{
                                             vellcfg::RawMessage(R"({"canEdit":["SSH","exitnode"]})")}}};
  auto c = toPeerCapabilities(&st, &who).value();
  EXPECT_TRUE(c.canEdit("ssh"));
  EXPECT_FALSE(c.canEdit("exitnodes"));
  // "SSH" was accepted in upper case, while "exitnode" is not a known feature and was dropped,
  // leaving one entry.
  EXPECT_EQ(c.caps.size(), 1u);
  who.CapMap = vellcfg::PeerCapMap{{cap, std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("[1]")}}};
  // A grant that is not a JSON object is an error, not an empty set of permissions.
  EXPECT_FALSE(toPeerCapabilities(&st, &who).ok());

  EXPECT_FALSE(controlHostSupportsCheckMode("controlplane.example.com"));
  EXPECT_FALSE(controlHostSupportsCheckMode(""));
}

TEST_F(WebTest, WaitOutcomes) {
  auto s = New("manage", [](ServerOptions& o) {
    o.NewAuthURL = [](const Context&, vellcfg::NodeID) {
      return Result<vellcfg::WebClientAuthResponse>(vellcfg::WebClientAuthResponse{"c", "http://login.invalid/c", false});
    };
  });
  browserSession pending;
  pending.ID = "cv-web-pending";
  pending.SrcNode = vellcfg::NodeID{42};
  pending.SrcUser = kOwner;
  pending.Created = clock_.Now();
  pending.PendingAuth = true;
  pending.AuthID = "c";
  s->storeSession(pending);
  // A cancelled wait, such as a browser closing the request, says nothing about the login itself,
  // so the session stays and can be waited on again.
  waitFn_ = [](const Context&) -> Result<vellcfg::WebClientAuthResponse> { return ErrCanceled(); };
  EXPECT_TRUE(Is(s->awaitUserAuth(Background(), pending), ErrCanceled()));
  EXPECT_TRUE(s->loadSession(pending.ID).has_value());
  // Any other error ends the attempt, and the pending session is removed.
  waitFn_ = [](const Context&) -> Result<vellcfg::WebClientAuthResponse> { return NewError("control said no"); };
  EXPECT_FALSE(s->awaitUserAuth(Background(), pending).ok());
  EXPECT_FALSE(s->loadSession(pending.ID).has_value());

  // A check completed while other requests read the session.
  s->storeSession(pending);
  waitFn_ = nullptr;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)s->loadSession(pending.ID);
  });
  // The returned error converts to false on success.
  EXPECT_FALSE(s->awaitUserAuth(Background(), pending));
  stop = true;
  reader.join();
  // Looks at the stored session, since that is what later requests are checked against, and not at
  // the local `pending`.
  EXPECT_TRUE(s->loadSession(pending.ID)->isAuthorized(clock_.Now()));
}

TEST_F(WebTest, RoutesKeepOtherEdits) {
  auto s = New("login");
  {
    // The inner block gives the lock back before a request is sent; the local API handler works on
    // the fake from another thread.
    MutexLock l(fake_->mu);
    auto p = std::make_shared<ipn::Prefs>();
    p->AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("10.0.0.0/24")};
    fake_->prefs = p;
  }
  // Login mode has no routes endpoint; the manage API runs it for the owner.
  auto m = New("manage");
  auto n = Do(m, "GET", "/api/auth/session/new");
  std::string cookie = n.sent.Get("Set-Cookie");
  http::Header h{{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Sec-Fetch-Site", "same-origin"}};
  auto w = Do(m, "POST", "/api/routes", h, R"({"SetExitNode":true,"UseExitNode":"exit-1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  MutexLock l(fake_->mu);
  ASSERT_TRUE(fake_->lastEdit.has_value());
  EXPECT_TRUE(fake_->lastEdit->ExitNodeIDSet);
  EXPECT_FALSE(fake_->lastEdit->AdvertiseRoutesSet);
  EXPECT_EQ(fake_->lastEdit->Prefs.ExitNodeID.String(), "exit-1");
}

TEST_F(WebTest, RoutesErrors) {
  auto m = New("manage");
  auto n = Do(m, "GET", "/api/auth/session/new");
  std::string cookie = n.sent.Get("Set-Cookie");
  http::Header h{{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Sec-Fetch-Site", "same-origin"}};
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"{}", 400, "must specify SetExitNode or SetRoutes\n"},
      {R"({"SetExitNode":true,"UseExitNode":"x","AdvertiseExitNode":true})", 500,
       "cannot use and advertise exit node at same time\n"},
      {"not json", 500, ""},
  };
  for (const auto& c : cases) {
    auto w = Do(m, "POST", "/api/routes", h, c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    // An empty text means that only the status is compared, so the JSON parser's wording is not
    // fixed by this test.
    if (!c.text.empty()) {
      EXPECT_EQ(w.body, c.text);
    }
  }
  auto p = Do(m, "PATCH", "/api/local/v0/prefs",
              {{"Cookie", h.Get("Cookie")}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/json; charset=utf-8"}},
              R"({"RunSSHSet":true,"RunSSH":true})");
  EXPECT_EQ(p.status, 400);
  // The same path with GET is not an endpoint: the method is part of the match.
  EXPECT_EQ(Do(m, "GET", "/api/local/v0/prefs", h).body, "invalid endpoint\n");
  // The proxied routes answer as the local API does.
  EXPECT_EQ(Do(m, "POST", "/api/local/v0/update/progress", h).status, 404);
}

TEST_F(WebTest, ReadonlyRefusesUp) {
  auto s = New("readonly");
  auto w = Do(s, "POST", "/api/up", {{"Sec-Fetch-Site", "same-origin"}}, R"({"Reauthenticate":true})");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "not allowed in readonly mode\n");
  // The refusal must come before the backend is touched, so no login may have been started.
  EXPECT_FALSE(fake_->Called("StartLoginInteractiveAs"));
  // A running node gets {} at once and no watcher.
  auto l = New("login");
  auto up = Do(l, "POST", "/api/up", {{"Sec-Fetch-Site", "same-origin"}}, "{}");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "{}");
  EXPECT_EQ(fake_->Watchers(), 0);
}

TEST_F(WebTest, UpReauthenticateGetsTheNewURL) {
  auto s = New("login");
  // Taken before the request starts, so the watcher's arrival cannot be missed.
  Signal added = fake_->WatcherAdded();
  Recorder w;
  // The request does not finish until the backend announces a login address, so it runs beside the
  // test.
  std::thread t([&] { w = Do(s, "POST", "/api/up", {{"Sec-Fetch-Site", "same-origin"}}, R"({"Reauthenticate":true})"); });
  // Sending before the watcher is registered would leave nobody to receive the address, and the
  // request would keep waiting.
  added.Wait();
  ipn::Notify n;
  n.BrowseToURL = "http://login.invalid/a/1";
  fake_->Send(n);
  // The thread assigns `w`, so it may be read only after the join.
  t.join();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"url\":\"http://login.invalid/a/1\"}\n");
}

TEST_F(WebTest, ProxyRoutes) {
  auto m = New("manage");
  auto session = [&] {
    auto n = Do(m, "GET", "/api/auth/session/new");
    std::string c = n.sent.Get("Set-Cookie");
    return http::Header{{"Cookie", c.substr(0, c.find(';'))}, {"Sec-Fetch-Site", "same-origin"}};
  };
  auto h = session();
  // Proxied routes answer as the local API does, whatever it makes of the method or path.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/api/local/v0/update/check", 405, "only GET allowed\n"},
      {"POST", "/api/local/v0/update/progress", 404, "404 page not found\n"},
      {"GET", "/api/local/v0/update/check", 200, R"({"RunningLatest":true})"},
  };
  for (const auto& c : cases) {
    auto r = Do(m, c.method, c.path, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // Compares just the beginning of the body, which lets the local API add a newline or more
    // members.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.method << " " << c.path;
  }
  // The owner may log out: the request reaches the backend.
  auto out = Do(m, "POST", "/api/local/v0/logout", h);
  EXPECT_TRUE(fake_->Called("Logout")) << out.status << " " << out.body;
  // The browser's Origin, Referer and query stay behind: the local API refuses requests that carry
  // an Origin, and this one passes.
  http::Header withOrigin = h;
  withOrigin.Set("Origin", "http://100.64.0.1:5252");
  withOrigin.Set("Referer", "http://100.64.0.1:5252/");
  auto up = Do(m, "POST", "/api/local/v0/upload-client-metrics?x=1", withOrigin, "[]");
  EXPECT_NE(up.status, 403) << up.body;

  // On a tagged node a viewer granted only "ssh" may not log out.
  {
    MutexLock l(fake_->mu);
    auto prev = fake_->status;
    // Wraps the earlier status function and adds the tag afterwards, so the identity and addresses
    // stay as SetUp made them.
    fake_->status = [prev](ipnstate::StatusBuilder& sb) {
      prev(sb);
      sb.MutateSelfStatus([](ipnstate::PeerStatus& s) { s.Tags = std::vector<std::string>{"tag:server"}; });
    };
  }
  {
    MutexLock l(mu_);
    whois_->CapMap = vellcfg::PeerCapMap{{"corvane.invalid/cap/webui", std::vector<vellcfg::RawMessage>{
                                                                         vellcfg::RawMessage(R"({"canEdit":["ssh"]})")}}};
  }
  auto hs = session();
  for (const char* path : {"/api/local/v0/logout", "/api/local/v0/update/check"}) {
    auto t = Do(m, "POST", path, hs);
    // POST to update/check gave the owner 405 from the local API. Here it gives 401, so the
    // permission is checked before the request is forwarded.
    EXPECT_EQ(t.status, 401) << path;
    EXPECT_EQ(t.body, "not allowed\n") << path;
  }
}

TEST_F(WebTest, ProxyAbortsACutBody) {
  auto s = New("login");
  cut_ = true;
  auto w = Do(s, "GET", "/metrics");
  EXPECT_EQ(w.status, 200);
  // The 200 has already been passed on when the upstream body breaks off, so the status can no
  // longer report the failure. Aborting is the remaining way to show the client that the 7 bytes
  // are not the whole answer.
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body, "partial");
}

TEST_F(WebTest, NodeData) {
  {
    MutexLock l(fake_->mu);
    auto p = std::make_shared<ipn::Prefs>();
    p->ControlURL = "https://control.example.net";
    fake_->prefs = p;
  }
  auto s = New("login");
  auto w = Do(s, "GET", "/api/data");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json");
  auto v = json::Unmarshal<json::Value>(w.body).value();
  // Members in the order of the node data table; the fake reports no version, OS or profiles.
  const std::string golden =
      R"({"ID":"self-node","Status":"Running","DeviceName":"pixel","VellnetName":"","DomainName":"",)"
      R"("IPv4":"100.64.0.1","IPv6":"fd7a:115c:a1e0::1","OS":"","IPNVersion":"",)"
      R"("Profile":{"ID":7,"LoginName":"owner@example","DisplayName":"Owner"},"IsTagged":false,"Tags":null,)"
      R"("KeyExpiry":"","KeyExpired":false,"TUNMode":false,"IsSynology":false,"DSMVersion":0,"IsUnraid":false,)"
      R"("UnraidToken":"","URLPrefix":"","UsingExitNode":null,"AdvertisingExitNode":false,)"
      R"("AdvertisingExitNodeApproved":false,"AdvertisedRoutes":null,"RunningSSHServer":false,"ClientVersion":{"RunningLatest":true},)"
      R"("ACLAllowsAnyIncomingTraffic":false,"ControlAdminURL":"https://control.example.net/admin","LicensesURL":"",)"
      R"("Features":{"advertise-exit-node":true,"advertise-routes":true,"auto-update":false,"ssh":true,"use-exit-node":true}})";
  EXPECT_EQ(w.body, golden + "\n");
  EXPECT_NE(w.body.find(R"("ID":"self-node","Status":"Running","DeviceName":"pixel")"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("IPv4":"100.64.0.1","IPv6":"fd7a:115c:a1e0::1")"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("Tags":null)"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("AdvertisedRoutes":null)"), std::string::npos) << w.body;
  auto m = New("manage");
  auto n = Do(m, "GET", "/api/auth/session/new");
  std::string cookie = n.sent.Get("Set-Cookie");
  auto e = Do(m, "GET", "/api/exit-nodes", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  // With no exit nodes to offer, the answer is a JSON null.
  EXPECT_EQ(e.body, "null\n");
}

// An administratively disabled SSH server is not offered.
TEST_F(WebTest, NodeDataFeaturesFollowTheKnobs) {
  auto s = New("login");
  auto features = [&] {
    auto w = Do(s, "GET", "/api/data");
    EXPECT_EQ(w.status, 200) << w.body;
    auto i = w.body.find(R"("Features":)");
    EXPECT_NE(i, std::string::npos) << w.body;
    // Skips the 11 characters of "Features": with its quotes and colon, and stops before the last
    // brace, which closes the outer object. It depends on Features being the last member.
    return json::Unmarshal<std::map<std::string, bool>>(w.body.substr(i + 11, w.body.rfind('}') - i - 11)).value();
  };
  EXPECT_TRUE(features().at("ssh"));
  envknob::Setenv("CV_DISABLE_SSH_SERVER", "true");
  auto off = features();
  // The environment belongs to the whole process, so the knob is cleared before the checks, where
  // a missing key would throw from at().
  envknob::Setenv("CV_DISABLE_SSH_SERVER", "");
  EXPECT_FALSE(off.at("ssh"));
  EXPECT_TRUE(off.at("use-exit-node"));  // a plain Linux host may use exit nodes
  // The feature returns on the same server, so the knob is consulted for each request and not just
  // at start.
  EXPECT_TRUE(features().at("ssh"));
}

}  // namespace
}  // namespace hollin::web
