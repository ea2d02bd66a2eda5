// The backend's road with the real control client: maps and deltas from the test coordination
// server, logins that need a person, logout, the ephemeral logout at shutdown and set-dns.
#include <gtest/gtest.h>

#include "base/task.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/controlserver/rig.h"

namespace hollin::ipnlocal {
namespace {

using cstest::anyOf;
using cstest::Rig;
using cstest::str;
using cstest::Watcher;

class AgainstServer : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = LiveTasks().size(); }
  void TearDown() override {
    EXPECT_TRUE(Eventually([&] { return LiveTasks().size() <= baseline_; }))
        << LiveTasks().size() << " tasks, " << baseline_ << " before";
  }

 private:
  size_t baseline_ = 0;
};

int count(const std::vector<ipn::Notify>& ns, const std::function<bool(const ipn::Notify&)>& f) {
  return int(std::count_if(ns.begin(), ns.end(), f));
}

// Calls of the fake magic socket so far whose record starts with prefix.
int calls(ipnlocaltest::TestBackend& t, std::string_view prefix) {
  auto cs = t.rec->Calls();
  return int(std::count_if(cs.begin(), cs.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

TEST_F(AgainstServer, OnlineDeltaIsOnePatch) {
  Rig r;
  ASSERT_TRUE(r.t->b) << r.t->err.Message();
  Watcher w(r.b(), ipn::NotifyPeerPatches);
  ASSERT_TRUE(r.LogInWithMap());
  ASSERT_NE(r.Peer(), nullptr);
  EXPECT_EQ(r.Peer()->Online, std::optional<bool>(false));
  (void)w.Drain();
  const int fullMaps = calls(*r.t, "magic.SetNetworkMap");
  ASSERT_GE(fullMaps, 1);

  r.api.SendMap(R"({"OnlineChange":{"2":true}})");
  ASSERT_TRUE(
      w.Eventually(anyOf([](const ipn::Notify& n) { return n.PeerChangedPatch.has_value(); })));
  auto ns = w.Drain();
  EXPECT_EQ(count(ns, [](const ipn::Notify& n) { return n.PeerChangedPatch.has_value(); }), 1);
  EXPECT_EQ(count(ns, [](const ipn::Notify& n) { return !n.PeersChanged.empty(); }), 0);
  for (const auto& n : ns) {
    if (!n.PeerChangedPatch) continue;
    ASSERT_EQ(n.PeerChangedPatch->size(), 1u);
    const auto& pc = *(*n.PeerChangedPatch)[0];
    EXPECT_EQ(pc.NodeID, vellcfg::NodeID(2));
    EXPECT_EQ(pc.Online, std::optional<bool>(true));
  }
  // The delta took the short road: the peer changed in place, no full map came.
  EXPECT_EQ(calls(*r.t, "magic.SetNetworkMap"), fullMaps);
  EXPECT_EQ(calls(*r.t, "magic.UpdateNetmapDelta"), 1);
  ASSERT_NE(r.Peer(), nullptr);
  EXPECT_EQ(r.Peer()->Online, std::optional<bool>(true));
  EXPECT_EQ(r.b().State(), ipn::State::Starting);
  EXPECT_FALSE(r.t->logs.Has("[unexpected]"));
}

TEST_F(AgainstServer, DeltaWithoutMapIsRefusedAndAFullMapFollows) {
  Rig r;
  ASSERT_TRUE(r.t->b) << r.t->err.Message();
  ASSERT_TRUE(r.LogInWithMap());
  LocalBackendTestAccess::setNetMap(r.b(), nullptr);
  ASSERT_EQ(r.b().currentNode()->NetMap(), nullptr);
  const int fullMaps = calls(*r.t, "magic.SetNetworkMap");

  r.api.SendMap(R"({"OnlineChange":{"2":true}})");
  // The client falls back to the whole map it holds, with the delta applied.
  ASSERT_TRUE(Eventually([&] {
    auto p = r.Peer();
    return p && p->Online == std::optional<bool>(true);
  })) << "no full map after the refused delta";
  EXPECT_EQ(r.t->logs.Count("[unexpected] got node mutations but netmap is nil"), 1);
  // The refused delta reached no one; the full map reached the magic socket (just after the node
  // backend).
  EXPECT_TRUE(Eventually([&] { return calls(*r.t, "magic.SetNetworkMap") == fullMaps + 1; }));
  EXPECT_EQ(calls(*r.t, "magic.UpdateNetmapDelta"), 0);
  auto nm = r.b().currentNode()->NetMap();
  ASSERT_NE(nm, nullptr);
  ASSERT_NE(nm->SelfNode, nullptr);
  EXPECT_EQ(nm->SelfNode->Key.String(), r.NodeKey());
  // A later delta takes the short road again.
  r.api.SendMap(R"({"OnlineChange":{"2":false}})");
  ASSERT_TRUE(Eventually([&] {
    auto p = r.Peer();
    return p && p->Online == std::optional<bool>(false);
  }));
  EXPECT_TRUE(Eventually([&] { return calls(*r.t, "magic.UpdateNetmapDelta") == 1; }));
  EXPECT_EQ(r.t->logs.Count("[unexpected] got node mutations but netmap is nil"), 1);
  EXPECT_EQ(calls(*r.t, "magic.SetNetworkMap"), fullMaps + 1);
}

// A login URL from the server, for a node with no auth key, whether the login came from turning
// WantRunning on or from an interactive login; then the person approves.
TEST_F(AgainstServer, LoginNeedingAPersonReachesWatchersAsBrowseToURL) {
  struct Case {
    const char* name;
    bool interactive;  // StartLoginInteractiveAs, else WantRunning turned on
  };
  for (const Case& c : {Case{"WantRunning on", false}, Case{"interactive login", true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.t->b) << r.t->err.Message();
    const std::string url = r.api.URL("/a/login-for-test");
    r.api.QueueRegister({200, {}, R"({"AuthURL":")" + url + R"(","MachineAuthorized":false})"});
    // The follow-up waits for the person.
    Signal approved;
    testsupport::Reply followup{200, {}, testsupport::MachineAPI::kDefaultRegister};
    followup.Hold = approved;
    r.api.QueueRegister(followup);
    Watcher w(r.b(), 0);
    ASSERT_FALSE(r.Start(/*wantRunning=*/false));
    EXPECT_EQ(r.Registers(), 0u);
    if (c.interactive) {
      ASSERT_FALSE(r.b().StartLoginInteractiveAs(Background(), ipnauth::Unrestricted()));
    } else {
      ASSERT_TRUE(r.WantRunning());
    }
    ASSERT_TRUE(w.Eventually(anyOf([&](const ipn::Notify& n) { return n.BrowseToURL == url; })))
        << "the login URL reached no watcher";
    EXPECT_TRUE(Eventually([&] { return r.b().State() == ipn::State::NeedsLogin; }))
        << ipn::String(r.b().State());
    // A watcher that joins now learns the pending URL from its initial message.
    {
      Watcher late(r.b(), ipn::NotifyInitialState);
      EXPECT_TRUE(late.Eventually(anyOf([&](const ipn::Notify& n) {
        return n.State == ipn::State::NeedsLogin && n.BrowseToURL == url;
      })));
    }
    ASSERT_TRUE(Eventually([&] { return r.Registers() == 2; }));
    EXPECT_EQ(str(r.api.Requests("/machine/register")[1], "Followup"), url);
    EXPECT_EQ(count(w.Got(), [](const ipn::Notify& n) { return n.LoginFinished.has_value(); }), 0);

    approved.Close();
    ASSERT_TRUE(Eventually([&] { return r.api.StreamsOpened() > 0; })) << "no map poll after the approval";
    r.api.SendMap(r.FullMap(r.NodeKey()));
    EXPECT_TRUE(Eventually([&] { return r.b().State() == ipn::State::Starting; }))
        << ipn::String(r.b().State());
    EXPECT_TRUE(
        w.Eventually(anyOf([](const ipn::Notify& n) { return n.LoginFinished.has_value(); })));
    // The finished login turned WantRunning on where the interactive login had left it off.
    EXPECT_TRUE(r.b().Prefs().WantRunning());
    EXPECT_FALSE(r.b().Prefs().LoggedOut());
    EXPECT_EQ(r.Registers(), 2u);
  }
}

TEST_F(AgainstServer, WantRunningOnLogsInOnce) {
  Rig r;
  ASSERT_TRUE(r.t->b) << r.t->err.Message();
  ASSERT_FALSE(r.Start(/*wantRunning=*/false));
  EXPECT_EQ(r.Registers(), 0u);
  ASSERT_TRUE(r.WantRunning());
  ASSERT_TRUE(Eventually([&] { return r.api.StreamsOpened() > 0; })) << r.Registers() << " registrations";
  r.api.SendMap(r.FullMap(r.NodeKey()));
  ASSERT_TRUE(Eventually([&] { return r.b().State() == ipn::State::Starting; }))
      << ipn::String(r.b().State());
  EXPECT_EQ(r.Registers(), 1u);
  EXPECT_EQ(r.api.StreamsOpened(), 1);
}

TEST_F(AgainstServer, LogoutReachesTheServer) {
  struct Case {
    const char* name;
    bool pinnedServer;  // the LoginURL policy names the server, so the fresh profile reaches it too
  };
  for (const Case& c : {Case{"pinned by policy", true}, Case{"from the preferences only", false}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.t->b) << r.t->err.Message();
    if (c.pinnedServer) r.t->policy->Set("LoginURL", "http://" + r.server.Addr());
    ASSERT_TRUE(r.LogInWithMap());
    const std::string nk = r.NodeKey();
    ASSERT_FALSE(nk.empty());
    EXPECT_TRUE(r.api.Logouts().empty());
    Error e = r.b().Logout(Background(), ipnauth::Unrestricted());
    EXPECT_EQ(r.api.Logouts(), std::vector<std::string>{nk});
    // The profile went with the login.
    EXPECT_EQ(r.b().currentNode()->NetMap(), nullptr);
    EXPECT_FALSE(r.b().Prefs().Persist().Valid());
    if (!c.pinnedServer) continue;  // the fresh profile has no server to start against
    ASSERT_FALSE(e) << e.Message();
    // The backend starts over for the fresh profile, logged out, and stays there.
    EXPECT_TRUE(Eventually([&] { return r.b().State() == ipn::State::NeedsLogin; }))
        << ipn::String(r.b().State());
    EXPECT_EQ(r.Registers(), 2u);  // the login and the logout
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
