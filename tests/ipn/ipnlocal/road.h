// The map road's test harness: a started backend on the shared fakes with a two-peer map
// installed, and a watcher collecting notifications.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually.h"
#include "base/sync.h"
#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

// Reach into the backend for the map road's tests.
struct mapRoadTestAccess {
  static void setPrefs(LocalBackend& base, const ipn::Prefs& p) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    (void)b.pm->SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {});
  }
  static void authReconfig(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.authReconfigLocked();
  }
  static void updateFilter(LocalBackend& base, const ipn::PrefsView& p) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.updateFilterLocked(p);
  }
  static void setNetMap(LocalBackend& base, std::shared_ptr<const netmap::NetworkMap> nm) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.setNetMapLocked(std::move(nm));
  }
  static void setOSName(LocalBackend& base, std::string os) {
    localBackendImpl& b = implOf(base);
    b.osName = std::move(os);
  }
  static void setInterfaceState(LocalBackend& base, netmon::StatePtr st) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.interfaceState = std::move(st);
  }
  static std::string capForcedNetfilter(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.capForcedNetfilter;
  }
  static std::string activeLogin(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.activeLogin;
  }
  static Mutex& mu(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.mu;
  }
  static netmap::IPServiceMappings ipVIPServiceMap(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.ipVIPServiceMap;
  }
  // Initialises ext on the backend's extension host, as the host does at the first start; under
  // mu, which every reader of the hook lists holds.
  static Error initExtension(LocalBackend& base, ipnext::Extension& ext) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return ext.Init(*b.extHost_);
  }
  static bool pendingReconfig(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.existsPendingAuthReconfig.load();
  }
  static vellcfg::Hostinfo applyPrefsToHostinfo(LocalBackend& base, vellcfg::Hostinfo hi,
                                                const ipn::Prefs& p) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.applyPrefsToHostinfoLocked(hi, ipn::View(std::make_shared<const ipn::Prefs>(p)));
    return hi;
  }
  static vellcfg::Hostinfo hostInfoWithServices(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.hostInfoWithServicesLocked();
  }
  static void setHostinfo(LocalBackend& base, vellcfg::Hostinfo hi) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.hostinfo = std::make_shared<const vellcfg::Hostinfo>(std::move(hi));
  }
  static void setEgg(LocalBackend& base, bool v) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.egg = v;
  }
  static double advertisedRoutes(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.metrics.advertisedRoutes->Value();
  }
};

namespace roadtest {

// A watcher on its own thread collecting every notification.
class Watcher {
 public:
  Watcher(LocalBackend& b, ipn::NotifyWatchOpt mask) : b_(b) {
    auto cc = WithCancel(Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    Signal added;
    std::function<void()> fire = [added]() mutable { (void)added.Close(); };
    th_ = std::thread([this, mask, fire] {
      b_.WatchNotifications(ctx_, mask, fire, [this](const ipn::Notify& n) {
        MutexLock l(mu_);
        got_.push_back(n);
        return true;
      });
    });
    added.Wait();
  }
  ~Watcher() {
    cancel_();
    th_.join();
  }
  std::vector<ipn::Notify> Got() {
    MutexLock l(mu_);
    return got_;
  }
  // Waits (bounded) until pred holds for the notifications so far.
  bool Eventually(const std::function<bool(const std::vector<ipn::Notify>&)>& pred) {
    return hollin::Eventually([&] { return pred(Got()); });
  }
  // Everything received since the last Drain, up to a marker sent now; the marker is dropped.
  std::vector<ipn::Notify> Drain() {
    ipn::Notify m;
    m.ErrMessage = "marker " + std::to_string(++marks_);
    const std::string want = *m.ErrMessage;
    b_.SendNotify(m);
    EXPECT_TRUE(Eventually([&](const auto& ns) {
      return std::any_of(ns.begin(), ns.end(),
                         [&](const ipn::Notify& n) { return n.ErrMessage == want; });
    }));
    std::vector<ipn::Notify> out;
    MutexLock l(mu_);
    for (size_t i = seen_; i < got_.size(); ++i) {
      if (got_[i].ErrMessage == want) {
        seen_ = i + 1;
        break;
      }
      out.push_back(got_[i]);
    }
    return out;
  }

 private:
  LocalBackend& b_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread th_;
  Mutex mu_;
  std::vector<ipn::Notify> got_ HOLLIN_GUARDED_BY(mu_);
  size_t seen_ HOLLIN_GUARDED_BY(mu_) = 0;
  int marks_ = 0;
};

// The notifications among ns for which keep holds: tasks the install started (host information,
// the engine poll) may still notify after a Drain, with nothing a delta test is about.
inline std::vector<ipn::Notify> Only(std::vector<ipn::Notify> ns,
                                     const std::function<bool(const ipn::Notify&)>& keep) {
  ns.erase(std::remove_if(ns.begin(), ns.end(), [&](const ipn::Notify& n) { return !keep(n); }),
           ns.end());
  return ns;
}
// How many log lines are exactly line (the log sink's Count matches substrings).
inline int lines(ipnlocaltest::TestBackend& t, std::string_view line) {
  auto ls = t.logs.Lines();
  return int(std::count(ls.begin(), ls.end(), line));
}
inline bool HasPeerNews(const ipn::Notify& n) {
  return !n.PeersChanged.empty() || !n.PeersRemoved.empty() ||
         (n.PeerChangedPatch && !n.PeerChangedPatch->empty());
}

inline ipn::Prefs runningPrefs(const key::NodePrivate& nk) {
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

inline std::shared_ptr<netmap::NetworkMap> twoPeerMap(const key::NodePrivate& nk) {
  auto self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  self.Key = nk.Public();
  self.MachineAuthorized = true;
  auto nm = testing::Map({testing::Node(2, "a.example.net.", {"100.64.0.2"}),
                          testing::Node(3, "b.example.net.", {"100.64.0.3"})},
                         self);
  nm->NodeKey = nk.Public();
  return nm;
}

inline bool has(const std::vector<std::string>& calls, std::string_view c) {
  return std::find(calls.begin(), calls.end(), c) != calls.end();
}
inline int count(const std::vector<std::string>& calls, std::string_view c) {
  return int(std::count(calls.begin(), calls.end(), c));
}

// A started backend with running prefs; Install pushes a map through the control client.
struct Road {
  std::unique_ptr<ipnlocaltest::TestBackend> t = ipnlocaltest::newTestBackend();
  key::NodePrivate nk = key::NewNode();
  std::shared_ptr<ipnlocaltest::FakeControlClient> cc;

  explicit Road(const std::function<void(ipn::Prefs&)>& edit = nullptr) {
    if (!t->b) {
      ADD_FAILURE() << t->err.Message();
      return;
    }
    ipn::Prefs p = runningPrefs(nk);
    if (edit) edit(p);
    mapRoadTestAccess::setPrefs(*t->b, p);
    EXPECT_FALSE(t->b->Start({}));
    cc = t->ccFactory->Last();
  }
  localBackendImpl& b() { return *t->b; }
  void Install(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = std::move(nm);
    cc->PushStatus(st);
    cc->Flush();
  }
  void InstallTwoPeers() { Install(twoPeerMap(nk)); }
};

}  // namespace roadtest
}  // namespace hollin::ipnlocal
