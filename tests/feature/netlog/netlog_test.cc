#include "feature/netlog/netlog.h"

#include <gtest/gtest.h>

#include "base/sync.h"
#include "envknob/envknob.h"
#include "feature/feature.h"

namespace hollin::netlog {
namespace {

class FakeSource final : public wgengine::NetLogSource {
 public:
  wgengine::NetLogIDSet NetLogIDs() override { return ids; }
  std::tuple<vellcfg::NodeView, vellcfg::UserProfileView, bool> NodeByAddr(netip::Addr) override {
    return {{}, {}, false};
  }
  std::pair<vellcfg::NodeView, vellcfg::UserProfileView> SelfNode() override { return {}; }
  wgengine::NetLogIDSet ids;
};

logid::PrivateID idOf(char c) { return *logid::ParsePrivateID(std::string(63, '0') + c); }

struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  Mutex mu;
  std::vector<std::string> lines;
  bool failUploader = false;
  std::shared_ptr<wgengine::NetLogger> nl;

  Fixture() {
    wgengine::NetLoggerDeps d;
    d.logf = LineLogf([this](std::string_view l) {
      MutexLock g(mu);
      lines.emplace_back(l);
    });
    d.Source = [this]() -> std::shared_ptr<wgengine::NetLogSource> { return src; };
    LoggerOptions o;
    o.clock = &clock;
    o.NewUploader = [this](const UploaderOptions&) -> Result<std::unique_ptr<Uploader>> {
      if (failUploader) return NewError("no uploader");
      struct U final : Uploader {
        Error Write(std::string_view) override { return {}; }
        Error Shutdown(const Context&) override { return {}; }
      };
      return std::unique_ptr<Uploader>(std::make_unique<U>());
    };
    nl = newNetLogger(std::move(d), std::move(o));
  }
  std::vector<std::string> Take() {
    MutexLock g(mu);
    return std::exchange(lines, {});
  }
};

router::Config someRoutes() {
  router::Config c;
  c.LocalAddrs = std::vector{netip::MustParsePrefix("100.64.0.1/32")};
  return c;
}

TEST(NetlogFeatureTest, ReconfigDecidesWhetherTheLoggerRuns) {
  const std::string starting = Sprintf(
      "wgengine: Reconfig: starting up network logger (node:%s vellnet:%s)",
      idOf('1').Public().String(), idOf('2').Public().String());
  const std::string stopping = "wgengine: Reconfig: shutting down network logger";
  const wgengine::NetLogIDSet valid{idOf('1'), idOf('2'), false, true};
  wgengine::NetLogIDSet exitFlows = valid;
  exitFlows.LogExitFlows = true;
  wgengine::NetLogIDSet notOK = valid;
  notOK.OK = false;

  struct Step {
    const char* name;
    wgengine::NetLogIDSet ids;
    bool routes;     // a non-empty router configuration
    bool noLogs;     // CV_NO_LOGS_NO_SUPPORT
    bool changed;    // Reconfig's answer
    std::vector<std::string> lines;  // Reconfig then ReconfigDone
  };
  const Step steps[] = {
      {"empty router configuration never starts", valid, false, false, true, {}},
      {"the knob keeps it stopped", valid, true, true, false, {}},
      {"starts", valid, true, false, false, {starting}},
      {"the same again", valid, true, false, false, {}},
      {"exit-flow flag change restarts", exitFlows, true, false, true, {stopping, starting}},
      {"IDs gone: stopped once the reconfiguration is done", notOK, true, false, true, {stopping}},
      {"IDs back: starts, no restart of a stopped logger", valid, true, false, true, {starting}},
  };
  Fixture f;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    f.src->ids = s.ids;
    envknob::Setenv("CV_NO_LOGS_NO_SUPPORT", s.noLogs ? "true" : "");
    EXPECT_EQ(f.nl->Reconfig(s.routes ? someRoutes() : router::Config{}, true), s.changed);
    f.nl->ReconfigDone();
    EXPECT_EQ(f.Take(), s.lines);
  }
  envknob::Setenv("CV_NO_LOGS_NO_SUPPORT", "");
  f.nl->Shutdown();
  f.nl->Shutdown();
  EXPECT_TRUE(f.Take().empty());
}

TEST(NetlogFeatureTest, StartupFailureIsLogged) {
  Fixture f;
  f.failUploader = true;
  f.src->ids = {idOf('1'), idOf('2'), false, true};
  EXPECT_TRUE(f.nl->Reconfig(someRoutes(), true));
  const auto lines = f.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "wgengine: Reconfig: error starting up network logger: no uploader");
  // Still stopped: the next reconfiguration tries again.
  f.failUploader = false;
  EXPECT_FALSE(f.nl->Reconfig(someRoutes(), false));
  EXPECT_EQ(f.Take().size(), 1u);
  f.nl->Shutdown();
}

TEST(NetlogFeatureTest, RegistersAndSetsTheEngineHook) {
  EXPECT_FALSE(wgengine::HookNewNetLogger.IsSet());
  Init();
  EXPECT_TRUE(feature::IsRegistered("netlog"));
  ASSERT_TRUE(wgengine::HookNewNetLogger.IsSet());
  auto nl = wgengine::HookNewNetLogger.GetOrNil()(wgengine::NetLoggerDeps{});
  ASSERT_NE(nl, nullptr);
  EXPECT_FALSE(nl->Reconfig(someRoutes(), true));  // no source: nothing to start
}

}  // namespace
}  // namespace hollin::netlog
