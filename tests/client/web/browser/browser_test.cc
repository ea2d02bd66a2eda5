// The device web interface in headless Chromium, in a network namespace that holds only lo with
// 100.64.0.1/32 on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/json/value.h"
#include "base/json/json.h"
#include "base/net/sock.h"
#include "client/web/bundle.h"
#include "client/web/web.h"
#include "cvweb/compserve/compserve.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/memnet/memnet.h"
#include "support/netns_tun.h"
#include "util/eventbus/eventbus.h"

namespace hollin::web {
namespace {

// Returns what the command printed on standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers judge by the output.
std::string Sh(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

constexpr vellcfg::UserID kOwner{7};

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Passes a reply on and keeps a copy of its body.
class Tee final : public http::ResponseWriter {
 public:
  // Holds a reference, so the wrapped writer must outlive the Tee; in StartWeb both last for one
  // request.
  explicit Tee(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override { w_.WriteHeader(code); }
  Error Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    // The bytes are copied before they are passed on, so body holds what the handler wrote even if
    // the write below fails.
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return w_.Write(p);
  }
  std::string body;

 private:
  http::ResponseWriter& w_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    // Puts the address on lo, so the servers and the browser can use it inside the namespace.
    ASSERT_EQ(system("ip link set lo up && ip addr replace 100.64.0.1/32 dev lo"), 0);
    fake_ = std::make_shared<localapi::localapitest::FakeBackend>();
    bus_ = eventbus::New();
    {
      MutexLock l(fake_->mu);
      fake_->tracker = health::NewTracker(bus_);
      fake_->state = ipn::State::Running;
      fake_->prefs = std::make_shared<ipn::Prefs>();
      fake_->status = [](ipnstate::StatusBuilder& sb) {
        sb.MutateSelfStatus([](ipnstate::PeerStatus& s) {
          s.ID = vellcfg::StableNodeID("self-node");
          s.DNSName = "pixel-browser.example.ts.";
          // The node belongs to the same user that the whois reply below names, which makes the
          // browser's viewer the owner of the device.
          s.UserID = kOwner;
          s.CorvaneIPs = {netip::MustParseAddr("100.64.0.1")};
        });
      };
    }
    api_ = localapi::NewHandler(ipnauth::Self(), fake_, {}, logid::PublicID(), bus_);
    api_->PermitRead = api_->PermitWrite = true;
    ln_ = memnet::Listen(std::string(local::kLocalAPIAddr));
    // Answers whois itself with a fixed node and owner, whatever address is asked about, and hands
    // every other path to the real local API handler.
    apiServer_.Handler = http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) {
      if (r.URL.Path == "/localapi/v0/whois") {
        apitype::WhoIsResponse who;
        who.Node.emplace();
        who.Node->ID = vellcfg::NodeID{1};
        who.Node->StableID = vellcfg::StableNodeID("self-node");
        who.UserProfile = vellcfg::UserProfile{kOwner, "owner@example", "Owner", "", {}};
        w.Header().Set("Content-Type", "application/json");
        (void)io::WriteString(w, json::Marshal(who).value());
        return;
      }
      api_->ServeHTTP(w, r);
    });
    apiServing_ = std::thread([this] { (void)apiServer_.Serve(ln_); });
    lc_ = std::make_shared<local::Client>();
    auto ln = ln_;
    lc_->Dial = [ln](const Context& ctx, std::string_view n, std::string_view a) { return ln->Dial(ctx, n, a); };

    attacker_.Handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)io::WriteString(w, "<!doctype html><title>other</title><p>other page</p>");
    });
    // A second page on the same address but another port. That makes it a different origin and yet
    // the same site, so a SameSite=Strict cookie still goes along with its requests. The listener
    // is opened before the thread starts, so an early connection waits instead of being refused.
    auto aln = net::Listen("tcp", "100.64.0.1:8080").value();
    attackerServing_ = std::thread([this, aln] { (void)attacker_.Serve(aln); });
  }
  void TearDown() override {
    // The web server goes first because it calls the local API through lc_. The joinable checks
    // cover a SetUp that stopped early, before the threads were started.
    StopWeb();
    if (attackerServing_.joinable()) {
      (void)attacker_.Close();
      attackerServing_.join();
    }
    if (apiServing_.joinable()) {
      (void)apiServer_.Close();
      apiServing_.join();
      bus_.Close();
    }
  }

  void StartWeb(fstree::FSPtr assets) {
    ServerOptions o;
    o.Mode = std::string(ManageServerMode);
    o.LocalClient = lc_;
    o.Logf = Logf();
    o.Assets = std::move(assets);
    // Both login callbacks answer at once with an empty response, so no control server is needed.
    o.NewAuthURL = [](const Context&, vellcfg::NodeID) { return Result<vellcfg::WebClientAuthResponse>(vellcfg::WebClientAuthResponse{}); };
    o.WaitAuthURL = [](const Context&, std::string_view, vellcfg::NodeID) { return Result<vellcfg::WebClientAuthResponse>(vellcfg::WebClientAuthResponse{}); };
    auto web = NewServer(std::move(o)).value();
    web_ = std::make_unique<http::Server>();
    // Wraps the web server to record, for each path, the encodings the browser accepted and the
    // one it got. The lock is not held during ServeHTTP, so requests can run side by side.
    web_->Handler = http::HandlerFunc([this, web](http::ResponseWriter& w0, http::Request& r) {
      {
        MutexLock l(mu_);
        accept_[r.URL.Path] = r.Header.Get("Accept-Encoding");
      }
      Tee w(w0);
      web->ServeHTTP(w, r);
      if (r.Method == "POST" && r.URL.Path == "/api/routes") {
        MutexLock l(mu_);
        // One entry is the status, a space and the body, so a 200 with no body is recorded as "200
        // " with the space at the end.
        routes_.push_back(std::to_string(w.Status()) + " " + w.body);
      }
      MutexLock l(mu_);
      served_[r.URL.Path] = w.Header().Get("Content-Encoding");
    });
    auto wln = net::Listen("tcp", "100.64.0.1:5252").value();
    webServing_ = std::thread([this, wln] { (void)web_->Serve(wln); });
  }
  void StopWeb() {
    if (webServing_.joinable()) {
      (void)web_->Close();
      webServing_.join();
    }
  }

  // Runs the browser script for one phase and returns the JSON it prints last. The scratch
  // directory is emptied before the run and removed after it.
  json::Value Drive(const std::string& phase) {
    std::string tmp = std::string(std::getenv("HOLLIN_TEST_TMP") ? std::getenv("HOLLIN_TEST_TMP") : "/tmp") + "/browser-" + phase;
    (void)Sh("rm -rf " + tmp + " && mkdir -p " + tmp);
    std::string src = std::getenv("HOLLIN_SOURCE_DIR") ? std::getenv("HOLLIN_SOURCE_DIR") : ".";
    // -B: no __pycache__ left in the source tree.
    std::string out = Sh("/usr/bin/python3 -B " + src + "/tests/client/web/browser/drive.py " + phase +
                         " http://100.64.0.1:5252 http://100.64.0.1:8080 " + tmp + " 2>&1");
    (void)Sh("rm -rf " + tmp);
    // Takes the last line. The search starts two from the end to step over the final newline: in
    // "log\n{}\n", 7 characters long, it starts at 5, finds the newline at 3 and keeps "{}\n".
    // Empty output finds no newline, is parsed whole and fails.
    auto v = json::Unmarshal<json::Value>(out.substr(out.rfind('\n', out.size() - 2) == std::string::npos ? 0 : out.rfind('\n', out.size() - 2) + 1));
    // Standard error is part of the output, so a failed run shows its messages here. The caller
    // then gets an empty value and its own checks fail in turn.
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }

  std::shared_ptr<localapi::localapitest::FakeBackend> fake_;
  eventbus::Bus bus_;
  std::shared_ptr<localapi::Handler> api_;
  std::shared_ptr<memnet::Listener> ln_;
  http::Server apiServer_, attacker_;
  std::unique_ptr<http::Server> web_;
  std::thread apiServing_, attackerServing_, webServing_;
  std::shared_ptr<local::Client> lc_;
  Mutex mu_;
  // Filled by the web server's handler threads and read by the test body, hence the guard.
  std::map<std::string, std::string> accept_ HOLLIN_GUARDED_BY(mu_), served_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::string> routes_ HOLLIN_GUARDED_BY(mu_);
};

TEST_F(BrowserTest, PageSessionAndCSRF) {
  StartWeb(nullptr);
  const int64_t before = UnixSeconds();
  auto v = Drive("main");
  // UnixSeconds rounds down, so a second is added to keep the end of the drive inside the
  // interval.
  const int64_t after = UnixSeconds() + 1;
  std::string dump = json::Marshal(v).value_or("");
  EXPECT_NE(dump.find(R"("deviceName":"pixel-browser")"), std::string::npos) << dump;
  // An empty list means the untouched page runs without breaking its own Content Security Policy;
  // the tampered test expects the opposite.
  EXPECT_NE(dump.find(R"("cspViolations":[])"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("sessionNew":200)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("httpOnly":true)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("sameSite":"Strict")"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("secure":false)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("path":"/")"), std::string::npos) << dump;
  // The cookie lasts 30 days from when the session was made (within the drive), give or take a
  // minute.
  {
    const json::Value* cookies = v.Find("cookies");
    // Exactly one cookie is required. Anything else leaves expires null and is reported as a
    // failure instead of being dereferenced.
    const json::Value* expires = cookies != nullptr && cookies->IsArray() && cookies->Elements().size() == 1
                                     ? cookies->Elements()[0].Find("expires")
                                     : nullptr;
    if (expires == nullptr || !expires->IsNumber()) {
      ADD_FAILURE() << "one CV-Web-Session cookie with an expiry wanted: " << dump;
    } else {
      const int64_t at = std::llround(expires->AsFloat().value());
      // 30 * 24 * 3600 = 2592000 seconds.
      constexpr int64_t kDays30 = 30 * 24 * 3600;
      EXPECT_GE(at, before + kDays30 - 60) << dump;
      EXPECT_LE(at, after + kDays30 + 60) << dump;
    }
  }
  EXPECT_NE(dump.find(R"("ownPost":200)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("crossStatus":403)"), std::string::npos) << dump;
  // The page's own POST passed; the other port's was refused by the CSRF check (so its cookie went
  // along: without one the viewer check would have answered 401 first).
  {
    MutexLock l(mu_);
    // ASSERT, because the entries are indexed below. The page's own POST comes first, then the one
    // from the other port.
    ASSERT_EQ(routes_.size(), 2u);
    EXPECT_EQ(routes_[0], "200 ");
    // Chromium sends Sec-Fetch-Site only to trustworthy origins; over plain HTTP to 100.64.0.1 the
    // refusal is the Origin check's.
    const std::string sameSite = "403 CSRF request denied with Sec-Fetch-Site \"same-site\"\n";
    const std::string mismatch = "403 CSRF request denied with mismatched Origin \"100.64.0.1:8080\" and Host \"100.64.0.1:5252\"\n";
    // Either refusal will do, as which check fires depends on whether the browser sent
    // Sec-Fetch-Site.
    EXPECT_TRUE(routes_[1] == sameSite || routes_[1] == mismatch) << routes_[1];
  }
  // The script and stylesheet went out as the negotiation says for what the browser accepted.
  MutexLock l(mu_);
  int seen = 0;
  for (const auto& [path, accept] : accept_) {
    // The length check keeps both substr calls in range: a path of at least four characters has
    // room for either suffix.
    if (path.size() > 3 && (path.substr(path.size() - 3) == ".js" || path.substr(path.size() - 4) == ".css")) {
      // Only zstd copies are stored: zstd goes out as stored, anything else transcoded to plain.
      const auto* enc = compserve::negotiate(accept, compserve::DefaultEncodings());
      std::string want = enc != nullptr && enc->Token == "zstd" ? "zstd" : "";
      EXPECT_EQ(served_[path], want) << path << " accepted " << accept;
      seen++;
    }
  }
  // One script and one stylesheet. Without this count the loop would pass even if the browser had
  // loaded neither.
  EXPECT_EQ(seen, 2);
}

TEST_F(BrowserTest, TamperedInlineScriptIsBlocked) {
  auto fs = std::make_shared<fstree::MemFS>();
  // Copies every bundled file and alters one, so the page differs from the real one in a single
  // character.
  for (size_t i = 0; i < kBundleLen; i++) {
    std::string data(reinterpret_cast<const char*>(kBundle[i].Data), kBundle[i].Size);
    if (std::string(kBundle[i].Name) == "build/index.html") {
      size_t at = data.find("unavailable.");
      ASSERT_NE(at, std::string::npos);
      // The full stop is at index 11 of "unavailable.". Replacing it keeps the length and leaves
      // the script valid, so a refusal is due to the changed content and not to a syntax error.
      data[at + 11] = '!';
    }
    fs->Add(kBundle[i].Name, data);
  }
  // The bundle names start with build/, and Sub makes that directory the root.
  StartWeb(fstree::Sub(fs, "build"));
  auto v = Drive("tampered");
  std::string dump = json::Marshal(v).value_or("");
  // This alone would also pass if the field were missing, so the next check asks for the browser's
  // own message about the policy.
  EXPECT_EQ(dump.find(R"("cspViolations":[])"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Content Security Policy"), std::string::npos) << dump;
}

}  // namespace
}  // namespace hollin::web
