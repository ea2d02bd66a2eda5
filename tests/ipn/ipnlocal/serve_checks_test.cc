// The checks before a serve configuration is stored, in their order: ingress against shields-up,
// then a locked node configuration file. A refused configuration stores nothing. And a foreground
// entry that a new configuration drops ends the watch that owns it.
#include <gtest/gtest.h>

#include <thread>

#include "base/chan.h"

#include "base/json/json.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "fixture.h"
#include "serve_fixture.h"

namespace hollin::ipnlocal {
namespace {

using TA = LocalBackendTestAccess;

// The AllowIngrail entry is what makes this an ingress configuration. kPlain has none, so the
// shields-up check lets it through.
constexpr char kIngress[] =
    R"({"TCP":{"443":{"HTTPS":true}},"AllowIngrail":{"self.tail.example:443":true}})";
constexpr char kPlain[] = R"({"TCP":{"80":{"HTTP":true}}})";

TEST(ServeChecks, Table) {
  const char* shieldsErr = "Unable to turn on Ingrail while shields-up is enabled";
  const char* lockedErr =
      "can't reconfigure corvaned when using a config file; config file is locked";
  // Rows pair the two checks with configurations that trip one, both or neither. In the last row
  // both would refuse, and the expected text shows which runs first.
  struct {
    const char* name;
    bool shieldsUp;
    // Three cases in one field: nullopt gives no config file, an empty string gives a file that
    // leaves Locked unset, and other text sets it to true or false. The unset case counts as
    // locked.
    std::optional<std::string> locked;  // a config file with this Locked value; none: no file
    const char* config;
    const char* err;  // "" for stored
  } cases[] = {
      {"ingress with shields up", true, std::nullopt, kIngress, shieldsErr},
      {"no ingress with shields up", true, std::nullopt, kPlain, ""},
      {"ingress, shields down", false, std::nullopt, kIngress, ""},
      {"config file without Locked", false, "", kPlain, lockedErr},
      {"config file locked", false, "true", kPlain, lockedErr},
      {"config file unlocked", false, "false", kPlain, ""},
      {"shields-up is checked first", true, "true", kIngress, shieldsErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipnlocaltest::TestBackendOptions o;
    if (c.locked) {
      auto cfg = std::make_shared<conffile::Config>();
      cfg->Parsed.Version = "alpha0";
      if (!c.locked->empty()) cfg->Parsed.Locked.Set(*c.locked == "true");
      o.initialConfig = cfg;
    }
    auto t = ipnlocaltest::newTestBackend(o);
    ASSERT_TRUE(t->b) << t->err.Message();
    LocalBackend& b = *t->b;
    ipn::Prefs p = testing::LoggedInPrefs();
    p.WantRunning = false;
    p.ShieldsUp = c.shieldsUp;
    ASSERT_FALSE(testing::SetLoggedInProfile(b, std::move(p)));
    // SetServeConfig refuses to work without a network map, so an empty one is installed to let
    // the call reach the checks under test.
    b.currentNode()->SetNetMap(testing::Map({}));
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(c.config, sc));
    Error err = b.SetServeConfig(&sc, "");
    // The key contains the current profile's ID, so it has to be built after the profile is set.
    const std::string key = "_serve/" + std::string(b.CurrentProfile().ID());
    auto stored = t->store->ReadState(key);
    // Tests the first character: a row whose err is "" expects the configuration to be stored.
    // Reading the store directly shows whether a refusal came before the write.
    if (*c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_FALSE(stored.ok()) << "a refused configuration was stored";
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(stored.ok());
    }
    b.Shutdown();
  }
}

// May return a backend whose b is null, so callers assert on t->b before using it.
std::unique_ptr<ipnlocaltest::TestBackend> loggedInBackend() {
  auto t = ipnlocaltest::newTestBackend();
  if (!t->b) return t;
  ipn::Prefs p = testing::LoggedInPrefs();
  p.WantRunning = false;
  (void)testing::SetLoggedInProfile(*t->b, std::move(p));
  t->b->currentNode()->SetNetMap(testing::Map({}));
  return t;
}

TEST(ServeChecks, DroppedForegroundEntryEndsItsWatch) {
  auto t = loggedInBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  LocalBackend* b = t->b.get();
  // Two foreground sessions, each a watch that learns its ID from its first notification.
  struct watch {
    // Room for one ID, so the watch callback can leave it without waiting for the test to receive.
    // The thread works on copies of id and ended that share state with these.
    Chan<std::string> id = Chan<std::string>(1);
    Signal ended;
    std::thread th;
  };
  auto ctx = WithCancel(Background());
  watch w[2];
  for (auto& x : w) {
    x.th = std::thread([b, ctx = ctx.ctx, id = x.id, ended = x.ended]() mutable {
      b->WatchNotifications(ctx, ipn::NotifyInitialState, nullptr, [id](const ipn::Notify& n) {
        if (!n.SessionID.empty()) (void)id.TrySend(n.SessionID);
        // Returning true keeps the watch going, so it ends through the backend or the context and
        // not through this callback.
        return true;
      });
      ended.Close();
    });
  }
  std::string ids[2];
  for (int i = 0; i < 2; i++) {
    // Waits until both sessions have their IDs, since the configurations below must name them.
    // Keeping the index ties ids[i] to w[i].
    auto got = w[i].id.Recv();
    ASSERT_TRUE(got);
    ids[i] = *got;
  }
  auto set = [&](const std::string& j) {
    ipn::ServeConfig sc;
    EXPECT_FALSE(json::Unmarshal(j, sc)) << j;
    return b->SetServeConfig(&sc, "");
  };
  ASSERT_FALSE(set(Sprintf(R"({"Foreground":{"%s":{"TCP":{"8001":{"HTTP":true}}},)"
                           R"("%s":{"TCP":{"8002":{"HTTP":true}}}}})",
                           ids[0], ids[1])));
  // Leaves out the first session's entry and repeats the second's unchanged. Just the first watch
  // may end, which the two expectations below tell apart.
  ASSERT_FALSE(set(Sprintf(R"({"Foreground":{"%s":{"TCP":{"8002":{"HTTP":true}}}}})", ids[1])));
  EXPECT_TRUE(w[0].ended.WaitFor(std::chrono::seconds(10))) << "the dropped entry's watch goes on";
  EXPECT_FALSE(w[1].ended.Closed()) << "the kept entry's watch ended";
  // The second watch is still running, and cancelling the context is what lets its thread finish.
  // Both threads must be joined before the backend shuts down and before their std::thread objects
  // are destroyed.
  ctx.cancel();
  for (auto& x : w) x.th.join();
  b->Shutdown();
}

}  // namespace
}  // namespace hollin::ipnlocal
