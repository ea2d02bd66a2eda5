// The node's main road on the shared fakes: a control-client status with a map reaches the engine
// and the watchers, and the state machine goes Starting then Running.
#include <gtest/gtest.h>

#include "base/eventually.h"

#include <algorithm>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "wgengine/wgengine.h"

namespace hollin::ipnlocal {
namespace {

using ipn::State;
using ipnlocaltest::newTestBackend;
using ipnlocaltest::TestBackend;
using TA = LocalBackendTestAccess;

// A watcher on its own thread collecting every notification.
class RoadWatcher {
 public:
  // Returns only after the watch has run its added callback, so nothing sent after construction is
  // missed. A mask that WatchNotifications refuses never runs that callback and would block here
  // for good. The backend is captured by reference and must outlive the watcher.
  RoadWatcher(LocalBackend& b, ipn::NotifyWatchOpt mask) {
    auto cc = WithCancel(Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    Signal added;
    // Relies on copies of a Signal sharing one state: the lambda closes its copy on the watch
    // thread, and the Wait on the local one returns.
    std::function<void()> fire = [added]() mutable { (void)added.Close(); };
    th_ = std::thread([this, &b, mask, fire] {
      b.WatchNotifications(ctx_, mask, fire, [this](const ipn::Notify& n) {
        MutexLock l(mu_);
        got_.push_back(n);
        return true;
      });
      MutexLock l(mu_);
      ended_ = true;
    });
    added.Wait();
  }
  // Cancelling comes first because the thread ends only when WatchNotifications returns; joining
  // first would hang. The join also has to finish before the members go, since the callback still
  // writes got_ under mu_.
  ~RoadWatcher() {
    cancel_();
    th_.join();
  }
  std::vector<ipn::Notify> Got() {
    MutexLock l(mu_);
    return got_;
  }
  // Waits (bounded) until pred holds for the notifications so far.
  bool Eventually(const std::function<bool(const std::vector<ipn::Notify>&)>& pred) {
    // Each try hands pred a fresh copy, taken after mu_ is released. That lets a predicate call
    // Got() itself, as the one waiting for loginsFinished() does, without locking mu_ twice.
    return hollin::Eventually([&] { return pred(Got()); });
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::thread th_;
  Mutex mu_;
  std::vector<ipn::Notify> got_ HOLLIN_GUARDED_BY(mu_);
  bool ended_ HOLLIN_GUARDED_BY(mu_) = false;
};

// Callers pass the same key to twoPeerMap, so the node key in the stored preferences matches the
// one in the map that control sends.
ipn::Prefs runningPrefs(const key::NodePrivate& nk) {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.CorpDNS = true;
  persist::Persist ps;
  ps.PrivateNodeKey = nk;
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.LoginName = "a@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return p;
}

std::shared_ptr<netmap::NetworkMap> twoPeerMap(const key::NodePrivate& nk) {
  auto self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  self.Key = nk.Public();
  self.MachineAuthorized = true;
  auto nm = testing::Map({testing::Node(2, "a.example.net.", {"100.64.0.2"}),
                          testing::Node(3, "b.example.net.", {"100.64.0.3"})},
                         self);
  nm->NodeKey = nk.Public();
  return nm;
}

bool hasState(const std::vector<ipn::Notify>& ns, State s) {
  return std::any_of(ns.begin(), ns.end(), [&](const ipn::Notify& n) { return n.State == s; });
}

TEST(MainRoad, MapToRunning) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  key::NodePrivate nk = key::NewNode();
  {
    MutexLock l(TA::mu(*t->b));
    // The preferences go straight into the profile manager, under the backend's mutex, and before
    // Start, which is given empty options. An Error is true when it holds a failure, so
    // ASSERT_FALSE asks for success.
    ASSERT_FALSE(TA::pm(*t->b).SetPrefs(
        ipn::View(std::make_shared<const ipn::Prefs>(runningPrefs(nk))), {}));
  }
  ASSERT_FALSE(t->b->Start({}));
  // Start makes the control client, so the factory has one to hand out only from here on.
  auto cc = t->ccFactory->Last();
  ASSERT_TRUE(cc);
  RoadWatcher w(*t->b, ipn::NotifyInitialState | ipn::NotifyPeerChanges);
  ASSERT_TRUE(w.Eventually([](const auto& ns) { return !ns.empty(); }));
  EXPECT_FALSE(w.Got()[0].SessionID.empty());

  // The control client needs a login: an invalid URL reaches nobody, a valid one the watcher,
  // and a watcher that comes meanwhile finds it in its initial message.
  cc->authCantContinue = true;
  const std::string loginURL = "https://login.example.com/a/1";
  for (const char* url : {"ftp://login.example.com/a/0", loginURL.c_str()}) {
    controlclient::Status auth;
    auth.URL = url;
    cc->PushStatus(auth);
    cc->Flush();
  }
  ASSERT_TRUE(w.Eventually([&](const auto& ns) {
    return std::any_of(ns.begin(), ns.end(),
                       [&](const ipn::Notify& n) { return n.BrowseToURL == loginURL; });
  }));
  for (const auto& n : w.Got()) {  // delivered in order: an invalid one would have come first
    // Messages without a URL fall back to loginURL and pass; one that carries any other URL fails.
    EXPECT_EQ(n.BrowseToURL.value_or(loginURL), loginURL);
  }
  EXPECT_EQ(t->b->State(), State::NeedsLogin);
  {
    // The block ends this watcher, thread included, before the login goes on.
    RoadWatcher late(*t->b, ipn::NotifyInitialState);
    ASSERT_TRUE(late.Eventually([](const auto& ns) { return !ns.empty(); }));
    auto ini = late.Got()[0];
    EXPECT_EQ(ini.State, State::NeedsLogin);
    EXPECT_EQ(ini.BrowseToURL, loginURL);
  }
  cc->authCantContinue = false;
  auto loginsFinished = [&] {
    auto ns = w.Got();
    return std::count_if(ns.begin(), ns.end(),
                         [](const ipn::Notify& n) { return n.LoginFinished.has_value(); });
  };
  EXPECT_EQ(loginsFinished(), 0);

  controlclient::Status st;
  st.LoggedIn = true;
  st.NetMap = twoPeerMap(nk);
  // Once Flush returns, the test reads the engine's and the backend's state directly.
  // Notifications cross to the watcher's thread, so those checks go through Eventually instead.
  cc->PushStatus(st);
  cc->Flush();

  auto rs = t->engine->Reconfigs();
  ASSERT_FALSE(rs.empty());
  const auto& last = rs.back();
  ASSERT_FALSE(last.wg.PrivateKey.IsZero()) << rs.size();
  EXPECT_EQ(last.wg.PrivateKey.Public(), nk.Public());
  ASSERT_EQ(last.wg.Addresses.size(), 1u);
  EXPECT_EQ(last.wg.Addresses[0], testing::MustParsePrefix("100.64.0.1/32"));
  ASSERT_TRUE(last.router.Routes);
  auto routes = *last.router.Routes;
  ASSERT_FALSE(routes.empty());
  // The position matters for this route, which must come last. The peer's /32 may stand anywhere
  // in the list, hence the search below.
  EXPECT_EQ(routes.back(), testing::MustParsePrefix("100.100.100.100/32"));
  EXPECT_NE(std::find(routes.begin(), routes.end(), testing::MustParsePrefix("100.64.0.2/32")),
            routes.end());
  // A map alone does not give Running; that waits for the engine status with one DERP connection
  // further down.
  EXPECT_EQ(t->b->State(), State::Starting);
  EXPECT_TRUE(w.Eventually([](const auto& ns) {
    for (const auto& n : ns) {
      // The self node and both peers must arrive in one message; the same changes spread over
      // several would not count.
      if (n.SelfChange && n.PeersChanged.size() == 2) return true;
    }
    return false;
  }));
  auto calls = t->rec->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "engine.SetSelfNode"), calls.end());
  // The login that was in progress is finished, once.
  EXPECT_TRUE(w.Eventually([&](const auto&) { return loginsFinished() == 1; }));

  // A live relay gives Running, seen once.
  wgengine::Status es;
  es.DERPs = 1;
  t->engine->EmitStatus(es);
  EXPECT_TRUE(w.Eventually([](const auto& ns) { return hasState(ns, State::Running); }));
  // Repeats both the engine status and the map, neither of which may announce Running a second
  // time.
  t->engine->EmitStatus(es);
  cc->PushStatus(st);
  cc->Flush();
  auto ns = w.Got();
  EXPECT_EQ(std::count_if(ns.begin(), ns.end(),
                          [](const ipn::Notify& n) { return n.State == State::Running; }),
            1);

  // The same map again: the engine reports no changes, nothing is logged for it and the filter
  // is not rebuilt. No login is in progress, so none finishes.
  t->engine->SetReconfigErr(wgengine::ErrNoChanges());
  // Taken after the error is set, so the later comparison shows that the engine was still asked to
  // reconfigure and that its "no changes" answer was taken quietly.
  size_t before = t->engine->Reconfigs().size();
  // Marks where the log stands, so the loop below looks only at lines written for the repeated
  // map.
  const size_t logged = t->logs.Lines().size();
  const auto filterSets = [&] {
    auto cs = t->rec->Calls();
    return std::count_if(cs.begin(), cs.end(), [](const std::string& c) {
      return c == "engine.SetFilter" || c == "engine.SetJailedFilter" || c == "magic.SetFilter";
    });
  };
  const auto sets = filterSets();
  cc->PushStatus(st);
  cc->Flush();
  EXPECT_GT(t->engine->Reconfigs().size(), before);
  EXPECT_EQ(filterSets(), sets);
  auto ls = t->logs.Lines();
  for (size_t i = logged; i < ls.size(); ++i) {
    EXPECT_EQ(ls[i].find("authReconfig"), std::string::npos) << ls[i];
    EXPECT_EQ(ls[i].find("packet filter"), std::string::npos) << ls[i];
  }
  EXPECT_EQ(loginsFinished(), 1);
}

TEST(NotifyBus, RefusedBits) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  struct Case {
    uint64_t mask;
    const char* err;
  } cases[] = {
      {ipn::ObsoleteNotifyRateLimit | ipn::ObsoleteNotifyInitialNetMap,
       "the NotifyRateLimit IPN bus subscription bit is no longer supported"},
      {ipn::ObsoleteNotifyInitialNetMap,
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from "
       "NotifyInitialStatus instead"},
  };
  for (const auto& c : cases) {
    int calls = 0, added = 0;
    std::string err;
    // Runs on the test's own thread with a context that is never cancelled, so it returns only
    // because the mask is refused. The refusal comes as a single notification with the error, and
    // the added callback stays unrun. With both obsolete bits set, the rate-limit message wins.
    t->b->WatchNotifications(
        Background(), c.mask, [&] { ++added; },
        [&](const ipn::Notify& n) {
          ++calls;
          err = n.ErrMessage.value_or("");
          return true;
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(err, c.err);
  }
}

TEST(NotifyBus, LaggingSessionClosed) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  // The callback blocks on the first message until released, so the queue fills.
  Signal release;
  Signal first;
  std::function<void()> fireFirst = [first]() mutable { (void)first.Close(); };
  // Needs no lock: only the watch thread touches it until the join.
  std::vector<ipn::Notify> got;
  Signal added;
  std::function<void()> fireAdded = [added]() mutable { (void)added.Close(); };
  std::thread th([&] {
    t->b->WatchNotifications(Background(), 0, fireAdded, [&](const ipn::Notify& n) {
      got.push_back(n);
      if (got.size() == 1) {
        fireFirst();
        release.Wait();
      }
      return true;
    });
  });
  // Without this wait the first notification could be sent before the session is on the bus and be
  // lost.
  added.Wait();
  ipn::Notify n;
  n.ErrMessage = "x";
  t->b->SendNotify(n);  // the one the callback holds
  // Once the callback holds the first message, that message no longer takes room in the queue, and
  // the sends below pile up behind it.
  first.Wait();
  for (int i = 0; i < 129; ++i) t->b->SendNotify(n);
  (void)release.Close();
  // The context is never cancelled, so the join succeeds only if the backend closes the lagging
  // session by itself.
  th.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().ErrMessage.value_or(""), "IPN bus consumer fell behind; closing watch");
  // The held message and the closing one: 1 + 1 = 2. The notifications still queued are dropped,
  // not delivered first.
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace hollin::ipnlocal
