// Login, logout, shutdown, interactive login and DNS records: the backend with the real control
// client against the test coordination server, checked by what the server receives.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/eventually.h"
#include "base/signal.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/machine_api.h"

namespace hollin::ipnlocal {
namespace {

using testsupport::Reply;

std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->IsString() ? f->AsString() : std::string();
}

// A local caller with a user of its own, so notifications for it have a target.
class UserActor final : public ipnauth::Actor {
 public:
  explicit UserActor(std::string uid) : uid_(std::move(uid)) {}
  Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                           const ipnauth::AuditLogFunc&) const override {
    return {};
  }
  std::pair<ipnauth::ClientID, bool> ClientID() const override { return {{}, false}; }
  hollin::Context Context() const override { return Background(); }
  bool IsLocalAdmin(const std::string&) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return uid_; }
  Result<std::string> Username() const override { return "user-" + uid_; }

 private:
  std::string uid_;
};

struct NodeOptions {
  bool wantRunning = true;
  bool authKey = true;
  bool ephemeral = false;
};

// One backend with the real control client, and the server it talks to.
struct Node {
  testsupport::ControlServer server{testsupport::ControlServer::Options{}};
  testsupport::MachineAPI api{server};
  std::unique_ptr<ipnlocaltest::TestBackend> t;

  explicit Node(const NodeOptions& no) {
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "true");
    auto cfg = std::make_shared<conffile::Config>();
    cfg->Parsed.Version = "alpha0";
    if (no.authKey) cfg->Parsed.AuthKey = "hskey-auth-login";
    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    o.initialConfig = cfg;
    if (no.ephemeral) o.loginFlags |= LoginFlagEphemeral;
    t = ipnlocaltest::newTestRegistry(o);
    // This build names no default server, so the fresh profile after a logout finds this one
    // the way a managed device would.
    t->policy->Set("LoginURL", "http://" + server.Addr());
    ipnlocaltest::Build(*t, o);
    if (!t->b) return;
    t->b->SetControlClientGetterForTesting(nullptr);
    ipn::Options so;
    ipn::Prefs p = ipn::NewPrefs();
    p.ControlURL = "http://" + server.Addr();
    p.WantRunning = no.wantRunning;
    so.UpdatePrefs = p;
    if (Error e = t->b->Start(so)) ADD_FAILURE() << e.Message();
  }
  ~Node() {
    if (t && t->b) t->b->Shutdown();
    server.Close();
  }
  localBackendImpl& b() { return *t->b; }
  std::vector<json::Value> Registers() { return api.Requests("/machine/register"); }

  // Waits for a registration and the map stream that follows a finished login.
  bool LoggedIn() {
    return t->b && Eventually([&] { return !Registers().empty(); }) &&
           Eventually([&] { return api.StreamsOpened() > 0; });
  }
  std::string NodeKey() {
    auto r = Registers();
    return r.empty() ? std::string() : str(r[0], "NodeKey");
  }
  // A map for the registered node; true once the backend has installed it.
  bool SendMap() {
    api.SendMap(R"({"Domain":"login.hollin.test","Node":{"ID":1,"StableID":"n1","Name":"self.login.hollin.test.","User":7,"Key":")" +
                NodeKey() + R"(","Addresses":["100.64.0.1/32"],"MachineAuthorized":true},"Peers":[]})");
    return Eventually([&] {
      auto nm = b().NetMapWithPeers();
      return nm && nm->Domain == "login.hollin.test";
    });
  }
};

TEST(LoginServer, WantRunningLogsInOnce) {
  Node n({.wantRunning = false});
  ASSERT_TRUE(n.t->b) << n.t->err.Message();
  ipn::MaskedPrefs mp;
  mp.WantRunningSet = true;
  mp.Prefs.WantRunning = true;
  auto r = n.b().EditPrefs(mp);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(n.LoggedIn()) << "no login reached the server";
  ASSERT_TRUE(n.SendMap());
  ASSERT_TRUE(Eventually([&] { return n.b().State() == ipn::State::Starting; }))
      << ipn::String(n.b().State());
  auto regs = n.Registers();
  ASSERT_EQ(regs.size(), 1u);
  const json::Value* auth = regs[0].Find("Auth");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(str(*auth, "AuthKey"), "hskey-auth-login");
  EXPECT_TRUE(n.api.Logouts().empty());
}

// Each way a logged-in node leaves, and whether the server is told.
TEST(LoginServer, LeavingLogsOutAtServer) {
  enum class Way { logout, shutdown };
  struct Case {
    std::string name;
    bool ephemeral;
    Way way;
    bool wantLogout;
  };
  const std::vector<Case> cases = {
      {"Logout", false, Way::logout, true},
      {"ephemeral Shutdown", true, Way::shutdown, true},
      {"plain Shutdown", false, Way::shutdown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n({.ephemeral = c.ephemeral});
    ASSERT_TRUE(n.LoggedIn());
    const std::string nodeKey = n.NodeKey();
    ASSERT_FALSE(nodeKey.empty());
    const auto first = n.Registers();
    const json::Value* eph = first[0].Find("Ephemeral");
    EXPECT_EQ(eph && eph->AsBool(), c.ephemeral);
    ASSERT_TRUE(n.SendMap());
    // The login is saved in a profile of its own once the backend has heard of it.
    ASSERT_TRUE(Eventually([&] { return !n.b().CurrentProfile().ID().empty(); }));
    const ipn::ProfileID before = n.b().CurrentProfile().ID();
    if (c.way == Way::logout) {
      Error err = n.b().Logout(Background(), ipnauth::Unrestricted());
      EXPECT_FALSE(err) << err.Message();
      for (const auto& p : n.b().ListProfiles()) EXPECT_NE(p.ID(), before) << "the profile survived";
      EXPECT_NE(n.b().State(), ipn::State::Running);
    } else {
      n.b().Shutdown();
      EXPECT_EQ(n.t->logs.Has("logged out ephemeral node on shutdown"), c.ephemeral);
    }
    // The control client has answered (logout) or stopped (shutdown): nothing more is coming.
    const auto outs = n.api.Logouts();
    if (c.wantLogout) {
      ASSERT_EQ(outs.size(), 1u);
      EXPECT_EQ(outs[0], nodeKey);
      const auto regs = n.Registers();
      EXPECT_EQ(str(regs.back(), "Expiry"), "1970-01-01T00:02:03Z");
    } else {
      EXPECT_TRUE(outs.empty());
    }
  }
}

// The watcher's view of the notification bus, shared with its task by value.
struct Watched {
  Mutex mu;
  std::vector<std::string> urls HOLLIN_GUARDED_BY(mu);
  bool loginFinished HOLLIN_GUARDED_BY(mu) = false;
};

TEST(LoginServer, InteractiveLoginURLReachesWatcher) {
  Node n({});
  ASSERT_TRUE(n.LoggedIn());
  const std::string firstKey = n.NodeKey();
  auto watched = std::make_shared<Watched>();
  auto watcher = std::make_shared<UserActor>("u-1");
  auto [wctx, wcancel] = WithCancel(Background());
  Signal added;
  std::thread th([b = n.t->b, watched, watcher, wctx = wctx, added]() mutable {
    b->WatchNotificationsAs(wctx, *watcher, 0, [added]() mutable { (void)added.Close(); },
                            [watched](const ipn::Notify& nt) {
                              MutexLock l(watched->mu);
                              if (nt.BrowseToURL) watched->urls.push_back(*nt.BrowseToURL);
                              if (nt.LoginFinished.has_value()) watched->loginFinished = true;
                              return true;
                            });
  });
  added.Wait();

  const std::string url = n.api.URL("/a/login-4711");
  Signal answer;
  Reply pending{200, {}, R"({"AuthURL":")" + url + R"(","MachineAuthorized":false})"};
  pending.Hold = answer;
  n.api.QueueRegister(std::move(pending));
  {
    // The caller is gone before the server answers, as a local-API request would be.
    auto caller = std::make_unique<UserActor>("u-1");
    Error err = n.b().StartLoginInteractiveAs(Background(), *caller);
    EXPECT_FALSE(err) << err.Message();
  }
  ASSERT_TRUE(Eventually([&] { return n.Registers().size() >= 2; }));
  (void)answer.Close();
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(watched->mu);
    return !watched->urls.empty();
  })) << "no BrowseToURL reached the watcher";
  {
    MutexLock l(watched->mu);
    ASSERT_FALSE(watched->urls.empty());
    EXPECT_EQ(watched->urls[0], url);
  }
  auto regs = n.Registers();
  EXPECT_NE(str(regs[1], "NodeKey"), firstKey) << "an interactive login registers a new key";
  EXPECT_EQ(str(regs[1], "OldNodeKey"), firstKey);
  // The follow-up for that URL finds the login done, and the watcher hears of it.
  EXPECT_TRUE(Eventually([&] {
    auto rs = n.Registers();
    return rs.size() >= 3 && str(rs[2], "Followup") == url;
  }));
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(watched->mu);
    return watched->loginFinished;
  }));
  wcancel();
  th.join();
}

TEST(LoginServer, SetDNSReachesServer) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;
    std::string wantErr;  // empty: success
  };
  const std::vector<Case> cases = {
      {"accepted", std::nullopt, ""},
      {"refused", Reply{500, {}, "  no such zone \n"}, "set-dns response: "},
  };
  Node n({});
  ASSERT_TRUE(n.LoggedIn());
  // Once the map is in, the backend holds the login's node key.
  ASSERT_TRUE(n.SendMap());
  const std::string nodeKey = n.NodeKey();
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) n.api.QueueSetDNS(*c.reply);
    const std::string name = "_acme-challenge.self-" + c.name + ".login.hollin.test";
    Error err = n.b().SetDNS(Background(), name, "tok-" + c.name);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err) << "a refused record reported as published";
      EXPECT_NE(err.Message().find(c.wantErr), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find("no such zone"), std::string::npos) << err.Message();
    }
    auto reqs = n.api.Requests("/machine/set-dns");
    ASSERT_EQ(reqs.size(), ++seen);
    const json::Value& q = reqs.back();
    ASSERT_TRUE(q.IsObject()) << "not JSON";
    const json::Value* v = q.Find("Version");
    ASSERT_NE(v, nullptr);
    auto ver = v->AsInt();
    ASSERT_TRUE(ver.ok());
    EXPECT_EQ(*ver, 148);
    EXPECT_EQ(str(q, "NodeKey"), nodeKey);
    EXPECT_EQ(str(q, "Type"), "TXT");
    EXPECT_EQ(str(q, "Name"), name);
    EXPECT_EQ(str(q, "Value"), "tok-" + c.name);
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
