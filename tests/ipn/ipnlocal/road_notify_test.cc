// What watchers receive on the map road, shaped by their options, and what a full map installs
// beside the node backend.
#include "ipn/ipnauth/ipnauth.h"
#include "road.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using ipn::State;
using TA = LocalBackendTestAccess;

TEST(NotifyBus, InitialMessageByMask) {
  struct Case {
    const char* name;
    ipn::NotifyWatchOpt mask;
    std::function<void(const std::vector<ipn::Notify>&)> check;  // everything before a marker
  } cases[] = {
      // Health changes of the starting backend may be broadcast meanwhile; nothing else comes.
      {"mask 0: registered, no initial message", 0,
       [](const auto& ns) {
         auto rest = Only(ns, [](const ipn::Notify& n) { return n.Health.empty(); });
         EXPECT_TRUE(rest.empty()) << rest[0].String();
       }},
      // The initial message is delivered before anything queued.
      {"0x80 only: version and health", ipn::NotifyInitialHealthState,
       [](const auto& ns) {
         ASSERT_GE(ns.size(), 1u);
         const ipn::Notify& n = ns[0];
         EXPECT_FALSE(n.Version.empty());
         EXPECT_FALSE(n.Health.empty());
         EXPECT_TRUE(n.SessionID.empty());
         EXPECT_FALSE(n.State);
         EXPECT_FALSE(n.Prefs);
         EXPECT_FALSE(n.BrowseToURL);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    ASSERT_TRUE(r.cc);
    Watcher w(r.b(), c.mask);  // returns once the registration callback ran
    c.check(w.Drain());
  }
}

// One online change: full records for 0x1000, patches for 0x8000, no peer fields for neither.
TEST(NotifyBus, PatchesPerMask) {
  Road r;
  ASSERT_TRUE(r.cc);
  r.InstallTwoPeers();
  Watcher full(r.b(), ipn::NotifyPeerChanges);
  Watcher patches(r.b(), ipn::NotifyPeerPatches);
  Watcher none(r.b(), 0);
  (void)full.Drain();
  (void)patches.Drain();
  (void)none.Drain();

  EXPECT_TRUE(r.b().UpdateNetmapDelta({netmap::NodeMutationOnline{vellcfg::NodeID(2), true}}));

  auto f = Only(full.Drain(), HasPeerNews);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].PeersChanged.size(), 1u);
  EXPECT_EQ(f[0].PeersChanged[0]->ID, vellcfg::NodeID(2));
  EXPECT_EQ(f[0].PeersChanged[0]->Name, "a.example.net.");
  EXPECT_EQ(f[0].PeersChanged[0]->Online, std::optional<bool>(true));
  EXPECT_FALSE(f[0].PeerChangedPatch);

  auto p = Only(patches.Drain(), HasPeerNews);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].PeersChanged.empty());
  ASSERT_TRUE(p[0].PeerChangedPatch);
  ASSERT_EQ(p[0].PeerChangedPatch->size(), 1u);
  EXPECT_EQ((*p[0].PeerChangedPatch)[0]->NodeID, vellcfg::NodeID(2));
  EXPECT_EQ((*p[0].PeerChangedPatch)[0]->Online, std::optional<bool>(true));

  auto n = none.Drain();
  EXPECT_TRUE(Only(n, HasPeerNews).empty());
  // The matching session still got the message, with little more than its version.
  EXPECT_TRUE(std::any_of(n.begin(), n.end(), [](const ipn::Notify& m) {
    return !m.Version.empty() && !m.ErrMessage && !m.SelfChange && !m.State && !m.Prefs;
  }));
}

// A user profile reaches a session once, until the self node changes its user.
TEST(NotifyBus, UserProfileSentOnce) {
  Road r;
  ASSERT_TRUE(r.cc);
  auto mapFor = [&](int64_t user) {
    auto nm = twoPeerMap(r.nk);
    auto self = std::make_shared<vellcfg::Node>(*nm->SelfNode);
    self->User = vellcfg::UserID(user);
    nm->SelfNode = self;
    for (int64_t id : {int64_t(7), int64_t(8)}) {
      vellcfg::UserProfile up;
      up.ID = vellcfg::UserID(id);
      up.LoginName = "u" + std::to_string(id) + "@example.com";
      nm->UserProfiles[id] = std::make_shared<const vellcfg::UserProfile>(up);
    }
    return nm;
  };
  Watcher w(r.b(), ipn::NotifyPeerChanges);
  Watcher quiet(r.b(), ipn::NotifyInitialState);
  (void)w.Drain();
  (void)quiet.Drain();
  auto profilesSent = [](const std::vector<ipn::Notify>& ns) {
    size_t k = 0;
    for (const auto& n : ns) {
      if (n.SelfChange) k += n.UserProfiles.size();
    }
    return k;
  };
  struct Step {
    const char* name;
    int64_t selfUser;
    size_t want;
  } steps[] = {
      {"first map", 7, 2},
      {"the same map again", 7, 0},
      {"the self node changes its user", 8, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    r.Install(mapFor(s.selfUser));
    EXPECT_EQ(profilesSent(w.Drain()), s.want);
    // A session without peers gets no profiles at all.
    EXPECT_EQ(profilesSent(quiet.Drain()), 0u);
  }
}

// What one watch session received, shared with its task.
struct sessionLog {
  Mutex mu;
  std::vector<std::string> msgs HOLLIN_GUARDED_BY(mu);
  Signal first, release;
  std::atomic<bool> ended{false};
  size_t Size() {
    MutexLock l(mu);
    return msgs.size();
  }
};

// A 0x10000 session whose callback holds the first message until released.
std::thread heldSession(LocalBackend& b, Context ctx, std::shared_ptr<sessionLog> log) {
  Signal added;
  std::function<void()> fire = [added]() mutable { (void)added.Close(); };
  std::thread th([&b, ctx, log, fire] {
    b.WatchNotifications(ctx, ipn::NotifyInProcessNoDisconnect, fire, [log](const ipn::Notify& n) {
      size_t k;
      {
        MutexLock l(log->mu);
        log->msgs.push_back(n.ErrMessage.value_or(""));
        k = log->msgs.size();
      }
      if (k == 1) {
        (void)log->first.Close();
        log->release.Wait();
      }
      return true;
    });
    log->ended = true;
  });
  added.Wait();
  return th;
}

ipn::Notify msg(int i) {
  ipn::Notify n;
  n.ErrMessage = "m" + std::to_string(i);
  return n;
}

// A full queue makes the sender wait for a 0x10000 session instead of closing it: nothing is lost.
TEST(NotifyBus, InProcessSessionMakesTheSenderWait) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  auto log = std::make_shared<sessionLog>();
  auto cc = WithCancel(Background());
  std::thread watcher = heldSession(*t->b, cc.ctx, log);
  t->b->SendNotify(msg(0));  // held by the callback
  log->first.Wait();
  for (int i = 1; i <= 128; ++i) t->b->SendNotify(msg(i));  // the queue is full
  auto b = t->b;
  auto sent = std::make_shared<std::atomic<bool>>(false);
  std::thread sender([b, sent] {
    b->SendNotify(msg(129));
    *sent = true;
  });
  // The sender waits holding the backend lock; a sender that did not wait is caught below.
  Mutex& mu = mapRoadTestAccess::mu(*t->b);
  EXPECT_TRUE(Eventually([&] { return sent->load() || mu.Held(); }));
  (void)log->release.Close();
  sender.join();
  ASSERT_TRUE(Eventually([&] { return log->Size() == 130; }));
  {
    MutexLock l(log->mu);
    for (int i = 0; i < 130; ++i) EXPECT_EQ(log->msgs[size_t(i)], "m" + std::to_string(i));
  }
  EXPECT_FALSE(log->ended);
  cc.cancel();
  watcher.join();
}

// The waiting sender gives up when the session's context ends; the message is dropped.
TEST(NotifyBus, InProcessSessionEndingReleasesTheSender) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  auto log = std::make_shared<sessionLog>();
  auto cc = WithCancel(Background());
  std::thread watcher = heldSession(*t->b, cc.ctx, log);
  t->b->SendNotify(msg(0));
  log->first.Wait();
  for (int i = 1; i <= 128; ++i) t->b->SendNotify(msg(i));
  auto b = t->b;
  auto sent = std::make_shared<std::atomic<bool>>(false);
  std::thread sender([b, sent] {
    b->SendNotify(msg(129));
    *sent = true;
  });
  cc.cancel();
  EXPECT_TRUE(Eventually([&] { return sent->load(); }));
  sender.join();
  (void)log->release.Close();
  watcher.join();
  EXPECT_TRUE(log->ended);
}

// A 0x1 watch asks the engine for its status on every 2 s tick of the backend clock, and the
// poll ends with the watch.
TEST(NotifyBus, EnginePollEndsWithItsWatch) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  auto requests = [&] { return count(t->rec->Calls(), "engine.RequestStatus"); };
  const int64_t baseline = t->b->taskTracker().RunningTasks();
  auto w = std::make_unique<Watcher>(*t->b, ipn::NotifyWatchEngineUpdates);
  // The poll's ticker starts on its own task: tick until it has.
  ASSERT_TRUE(Eventually([&] {
    t->fakeClock->Advance(std::chrono::seconds(2));
    return requests() > 0;
  }));
  const int n = requests();
  t->fakeClock->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(Eventually([&] { return requests() > n; }));

  w.reset();  // ends the watch
  ASSERT_TRUE(Eventually([&] { return t->b->taskTracker().RunningTasks() <= baseline; }));
  const int after = requests();
  t->fakeClock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(requests(), after);
}

// With an expired key, a login URL blocks engine updates and stops the engine before the URL
// reaches the watchers. Applying the stopped engine's status re-runs the state machine, which
// leaves Running for NeedsLogin at once, so the Running-to-Starting step finds nothing to move.
TEST(NotifyBus, ExpiredKeyLoginURLStopsEngine) {
  Road r;
  ASSERT_TRUE(r.cc);
  r.InstallTwoPeers();
  wgengine::Status es;
  es.DERPs = 1;
  r.t->engine->EmitStatus(es);
  ASSERT_TRUE(Eventually([&] { return r.b().State() == State::Running; }));
  Watcher w(r.b(), ipn::NotifyInitialState);
  (void)w.Drain();
  TA::setKeyExpired(r.b(), true);
  r.t->rec->Clear();
  const size_t logged = r.t->logs.Lines().size();

  controlclient::Status st;
  st.URL = "https://login.example.com/a/2";
  r.cc->PushStatus(st);
  r.cc->Flush();

  // These lines, in this order, among those the status logged.
  const std::vector<std::string> want = {
      "Received auth URL: https://login.exampl...",
      "popBrowserAuthNow(\"\"): url=true, key-expired=true",
      "blockEngineUpdates(true)",
      "stopEngineAndWait...",
      "stopEngineAndWait: done.",
      "[v1] authReconfig: blocked, skipping.",
  };
  auto ls = r.t->logs.Lines();
  size_t at = logged;
  for (const auto& line : want) {
    auto it = std::find(ls.begin() + std::ptrdiff_t(at), ls.end(), line);
    ASSERT_NE(it, ls.end()) << line;
    at = size_t(it - ls.begin()) + 1;
  }
  EXPECT_EQ(count(r.t->rec->Calls(), "engine.ResetAndStop"), 1);
  auto ns = w.Drain();
  EXPECT_TRUE(std::any_of(ns.begin(), ns.end(), [](const ipn::Notify& n) {
    return n.BrowseToURL == "https://login.example.com/a/2";
  }));
  EXPECT_TRUE(std::any_of(ns.begin(), ns.end(),
                          [](const ipn::Notify& n) { return n.State == State::NeedsLogin; }));
  EXPECT_EQ(r.b().State(), State::NeedsLogin);
  // Still expired: a live relay does not bring it back to Running.
  r.t->engine->EmitStatus(es);
  EXPECT_EQ(r.b().State(), State::NeedsLogin);
}

// A local client: a user and, when given, a client ID.
class testActor final : public ipnauth::Actor {
 public:
  testActor(std::string user, std::string client)
      : user_(std::move(user)), client_(std::move(client)) {}
  Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                           const ipnauth::AuditLogFunc&) const override {
    return {};
  }
  std::pair<ipnauth::ClientID, bool> ClientID() const override {
    if (client_.empty()) return {{}, false};
    return {ipnauth::ClientID(json::Value::String(client_)), true};
  }
  hollin::Context Context() const override { return Background(); }
  bool IsLocalAdmin(const std::string&) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return user_; }
  Result<std::string> Username() const override { return "name-" + user_; }

 private:
  std::string user_, client_;
};

// Collects what one actor's session receives; Drained up to a broadcast marker.
class actorWatcher {
 public:
  actorWatcher(LocalBackend& b, const ipnauth::Actor& a) : b_(b) {
    auto cc = WithCancel(Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    Signal added;
    std::function<void()> fire = [added]() mutable { (void)added.Close(); };
    const ipnauth::Actor* ap = &a;
    th_ = std::thread([this, ap, fire] {
      b_.WatchNotificationsAs(ctx_, *ap, 0, fire, [this](const ipn::Notify& n) {
        MutexLock l(mu_);
        got_.push_back(n);
        return true;
      });
    });
    added.Wait();
  }
  ~actorWatcher() {
    cancel_();
    th_.join();
  }
  // Whether a BrowseToURL of url came before the marker broadcast by the caller.
  bool GotURLBefore(const std::string& url, const std::string& marker) {
    bool done = Eventually([&] {
      MutexLock l(mu_);
      return std::any_of(got_.begin(), got_.end(),
                         [&](const ipn::Notify& n) { return n.ErrMessage == marker; });
    });
    EXPECT_TRUE(done);
    MutexLock l(mu_);
    for (const auto& n : got_) {
      if (n.ErrMessage == marker) break;
      if (n.BrowseToURL == url) return true;
    }
    return false;
  }

 private:
  LocalBackend& b_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread th_;
  Mutex mu_;
  std::vector<ipn::Notify> got_ HOLLIN_GUARDED_BY(mu_);
};

// An interactive login's URL goes to the client that asked; the empty target reaches everyone.
TEST(NotifyBus, TargetMatching) {
  Road r;
  ASSERT_TRUE(r.cc);
  const testActor asker("u1", "A"), other("u2", "A"), noClient("u3", "");
  const testActor sameUserOtherClient("u1", "B"), sameUserNoClient("u1", "");
  actorWatcher wAsker(r.b(), asker), wOther(r.b(), other), wNoClient(r.b(), noClient);
  actorWatcher wOtherClient(r.b(), sameUserOtherClient), wUserOnly(r.b(), sameUserNoClient);
  actorWatcher wLocal(r.b(), ipnauth::Unrestricted());  // no user
  ASSERT_FALSE(r.b().StartLoginInteractiveAs(Background(), asker));

  const std::string url = "https://login.example.com/t/1";
  controlclient::Status st;
  st.URL = url;
  r.cc->PushStatus(st);
  r.cc->Flush();
  EXPECT_EQ(lines(*r.t, "popBrowserAuthNow(\"name-u1\"): url=true, key-expired=false"), 1);
  ipn::Notify m;
  m.ErrMessage = "marker 1";
  r.b().SendNotify(m);
  EXPECT_TRUE(wAsker.GotURLBefore(url, "marker 1"));
  EXPECT_FALSE(wOther.GotURLBefore(url, "marker 1"));
  EXPECT_FALSE(wNoClient.GotURLBefore(url, "marker 1"));
  EXPECT_FALSE(wOtherClient.GotURLBefore(url, "marker 1"));
  EXPECT_FALSE(wUserOnly.GotURLBefore(url, "marker 1"));
  EXPECT_FALSE(wLocal.GotURLBefore(url, "marker 1"));

  // Asking again while the URL is fresh shows it to the new asker only, without a new login.
  const size_t logins = r.cc->Logins().size();
  ASSERT_FALSE(r.b().StartLoginInteractiveAs(Background(), sameUserOtherClient));
  EXPECT_EQ(r.cc->Logins().size(), logins);
  m.ErrMessage = "marker 3";
  r.b().SendNotify(m);
  EXPECT_TRUE(wOtherClient.GotURLBefore(url, "marker 3"));
  for (actorWatcher* w : {&wOther, &wNoClient, &wUserOnly, &wLocal}) {
    EXPECT_FALSE(w->GotURLBefore(url, "marker 3"));
  }

  // Without a waiting login the URL goes to the empty target.
  const std::string url2 = "https://login.example.com/t/2";
  st.URL = url2;
  r.cc->PushStatus(st);
  r.cc->Flush();
  m.ErrMessage = "marker 2";
  r.b().SendNotify(m);
  for (actorWatcher* w : {&wAsker, &wOther, &wNoClient, &wOtherClient, &wUserOnly, &wLocal}) {
    EXPECT_TRUE(w->GotURLBefore(url2, "marker 2"));
  }
}

double approvedRoutes(ipnlocaltest::TestBackend& t) {
  std::string out;
  t.sys->UserMetricsRegistry().WritePrometheus(out);
  const std::string name = "corvaned_approved_routes ";
  for (size_t at = 0; (at = out.find(name, at)) != std::string::npos; at += name.size()) {
    if (at == 0 || out[at - 1] == '\n') return std::stod(out.substr(at + name.size()));
  }
  ADD_FAILURE() << out;
  return -1;
}

TEST(MapInstall, Table) {
  struct Case {
    const char* name;
    std::function<void(netmap::NetworkMap&, vellcfg::Node&)> edit;  // of the two-peer map
    std::string login;
    double approved;
    std::string netfilter = "";  // the forced netfilter kind
  } cases[] = {
      {"no profile for the self user", nullptr, "<missing-profile>", 0},
      {"a profile without a login name",
       [](netmap::NetworkMap& nm, vellcfg::Node& self) {
         self.User = vellcfg::UserID(7);
         nm.UserProfiles[7] = std::make_shared<const vellcfg::UserProfile>();
       },
       "<missing-profile>", 0},
      {"the nftables attribute",
       [](netmap::NetworkMap& nm, vellcfg::Node&) { nm.AllCaps.insert("linux-netfilter?v=nftables"); },
       "<missing-profile>", 0, "nftables"},
      {"both netfilter attributes: iptables wins",
       [](netmap::NetworkMap& nm, vellcfg::Node&) {
         nm.AllCaps.insert("linux-netfilter?v=nftables");
         nm.AllCaps.insert("linux-netfilter?v=iptables");
       },
       "<missing-profile>", 0, "iptables"},
      {"the self user's login; routes beyond the own addresses and the default routes",
       [](netmap::NetworkMap& nm, vellcfg::Node& self) {
         self.User = vellcfg::UserID(7);
         vellcfg::UserProfile up;
         up.LoginName = "a@example.com";
         nm.UserProfiles[7] = std::make_shared<const vellcfg::UserProfile>(up);
         auto allowed = *self.AllowedIPs;
         for (const char* p : {"10.1.0.0/16", "192.168.7.0/24", "0.0.0.0/0", "::/0"}) {
           allowed.push_back(testing::MustParsePrefix(p));
         }
         self.AllowedIPs = allowed;
       },
       "a@example.com", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    ASSERT_TRUE(r.cc);
    auto nm = twoPeerMap(r.nk);
    vellcfg::Node self = *nm->SelfNode;
    if (c.edit) c.edit(*nm, self);
    nm->SelfNode = std::make_shared<const vellcfg::Node>(self);
    r.Install(nm);
    r.Install(nm);
    EXPECT_EQ(mapRoadTestAccess::activeLogin(r.b()), c.login);
    EXPECT_EQ(lines(*r.t, "active login: " + c.login), 1);  // logged on change only
    EXPECT_EQ(approvedRoutes(*r.t), c.approved);
    EXPECT_EQ(mapRoadTestAccess::capForcedNetfilter(r.b()), c.netfilter);
    // No map: the gauge drops to 0, the login and the forced kind are cleared.
    mapRoadTestAccess::setNetMap(r.b(), nullptr);
    EXPECT_EQ(approvedRoutes(*r.t), 0);
    EXPECT_EQ(mapRoadTestAccess::activeLogin(r.b()), "");
    EXPECT_EQ(mapRoadTestAccess::capForcedNetfilter(r.b()), "");
  }
}

// The map's display messages reach the health tracker; an action whose URL is no acceptable login
// URL is stripped, its message kept. No map clears them.
TEST(MapInstall, DisplayMessages) {
  Road r;
  ASSERT_TRUE(r.cc);
  auto msg = [](std::string title, std::string url) {
    vellcfg::DisplayMessage m;
    m.Title = std::move(title);
    m.Text = "text of " + m.Title;
    m.Severity = vellcfg::DisplayMessageSeverity("medium");
    if (!url.empty()) m.PrimaryAction = vellcfg::DisplayMessageAction{url, "Open"};
    return m;
  };
  auto nm = twoPeerMap(r.nk);
  nm->DisplayMessages["good"] = msg("Good", "https://admin.example.com/fix");
  nm->DisplayMessages["ftp"] = msg("Ftp", "ftp://files.example.com/fix");
  nm->DisplayMessages["junk"] = msg("Junk", "::not a url");
  nm->DisplayMessages["plain"] = msg("Plain", "");
  r.Install(nm);

  auto st = r.b().HealthTracker().CurrentState();
  struct Want {
    const char* code;
    const char* title;
    std::optional<std::string> actionURL;
  } wants[] = {
      {"control-health.good", "Good", "https://admin.example.com/fix"},
      {"control-health.ftp", "Ftp", std::nullopt},
      {"control-health.junk", "Junk", std::nullopt},
      {"control-health.plain", "Plain", std::nullopt},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.code);
    auto it = st.Warnings.find(w.code);
    ASSERT_NE(it, st.Warnings.end());
    EXPECT_EQ(it->second.Title, w.title);
    EXPECT_EQ(it->second.Text, std::string("text of ") + w.title);
    if (w.actionURL) {
      ASSERT_TRUE(it->second.PrimaryAction);
      EXPECT_EQ(it->second.PrimaryAction->URL, *w.actionURL);
      EXPECT_EQ(it->second.PrimaryAction->Label, "Open");
    } else {
      EXPECT_FALSE(it->second.PrimaryAction);
    }
  }

  mapRoadTestAccess::setNetMap(r.b(), nullptr);
  for (const auto& [code, _] : r.b().HealthTracker().CurrentState().Warnings) {
    EXPECT_FALSE(std::string_view(code).starts_with("control-health.")) << code;
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
