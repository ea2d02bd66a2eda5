// The native module as the application's runtime sees it, through the fake runtime.
#include <cstring>

#include <gtest/gtest.h>

#include "internal/harmony/bridge_fixture.h"
#include "internal/harmony/napi/module.h"
#include "ohos/fake/runtime.h"

namespace hollin::napi {
namespace {

using fake::Runtime;
using fake::Value;

class ModuleTest : public harmony::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    HollinSetLogHook(nullptr);
    Runtime::Get().ClearHiLog();
    ASSERT_TRUE(Runtime::Get().LoadModule());
  }
  void TearDown() override {
    BridgeTest::TearDown();
    Runtime::Get().UnloadModule();
  }
  Value Call(std::string_view name, std::vector<Value> args = {}) {
    auto v = Runtime::Get().Call(name, args);
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(Value::Undefined());
  }
  std::string Text(std::string_view name, std::vector<Value> args = {}) {
    Value v = Call(name, std::move(args));
    EXPECT_EQ(v.kind, Value::Kind::String) << name;
    return v.text;
  }
};

TEST_F(ModuleTest, RegisteredAtLoadWithItsDescriptor) {
  const napi_module* m = Runtime::Get().Module();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, &ModuleDescriptor());
  EXPECT_EQ(m->nm_version, 1);
  EXPECT_EQ(m->nm_flags, 0u);
  EXPECT_EQ(m->nm_filename, nullptr);
  EXPECT_EQ(m->nm_register_func, &initModule);
  EXPECT_STREQ(m->nm_modname, "pellimod");
  EXPECT_EQ(m->nm_priv, nullptr);
  EXPECT_EQ(Runtime::Get().Registrations(), 1);

  EXPECT_EQ(Runtime::Get().ExportNames(),
            (std::vector<std::string>{"start", "status", "logs", "stop", "version"}));
  for (const std::string& name : Runtime::Get().ExportNames()) {
    const napi_property_descriptor* d = Runtime::Get().Export(name);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->method, nullptr) << name;
    EXPECT_EQ(d->name, nullptr);
    EXPECT_EQ(d->getter, nullptr);
    EXPECT_EQ(d->setter, nullptr);
    EXPECT_EQ(d->value, nullptr);
    EXPECT_EQ(d->attributes, napi_default);
    EXPECT_EQ(d->data, nullptr);
  }
}

TEST_F(ModuleTest, StartWithoutAUsableTextTouchesNothing) {
  const std::vector<std::vector<Value>> cases = {
      {}, {Value::Number(42)}, {Value::String("")}, {Value::Null()}, {Value::Undefined()},
      {Value::Null(), Value::String(Config())},
  };
  for (const auto& args : cases) {
    std::string r = Text("start", args);
    EXPECT_EQ(r, "ERR: config json 为空");
    EXPECT_EQ(r.size(), 23u);
  }
  EXPECT_FALSE(harmony::Status().Started);
  EXPECT_TRUE(Servers().empty());
  // The hook was not installed.
  harmony::blog("after the refused starts");
  EXPECT_TRUE(Runtime::Get().HiLog().empty());
}

TEST_F(ModuleTest, VersionStatusLogsStopBeforeAnyStart) {
  EXPECT_EQ(Text("version"), "ohos-hollin/0.1.0");
  EXPECT_EQ(Text("status"), harmony::bridgeStatus());
  EXPECT_EQ(Text("status").rfind(R"({"started":false,"ready":false,"proxyAddr":"")", 0), 0u);
  (void)Text("logs");
  EXPECT_EQ(Text("logs"), "");
  Value stopped = Call("stop");
  EXPECT_EQ(stopped.kind, Value::Kind::Undefined);
  EXPECT_NE(Text("status").find(R"("started":false)"), std::string::npos);
  EXPECT_NE(Text("status").find(R"("backendState":"Stopped","ips":null)"), std::string::npos);
  EXPECT_EQ(Text("version"), "ohos-hollin/0.1.0");
}

TEST_F(ModuleTest, EveryBridgeLineReachesHiLogOnce) {
  OnNewServer([](cvnettest::FakeServer& s) {
    s.SetIPs({netip::MustParseAddr("100.64.0.9")});
    s.SetState("Running");
  });
  EXPECT_EQ(Text("start", {Value::String(Config())}), "");
  // Lines from the bridge's tasks, written after start returned, arrive too.
  ASSERT_TRUE(Logged("网桥就绪，节点 IP: [100.64.0.9]"));
  EXPECT_EQ(Text("version"), "ohos-hollin/0.1.0");
  Call("stop");
  harmony::WaitBridgeTasksForTest();
  std::string drained = Drained() + Text("logs");
  std::string hilog;
  for (const fake::HiLogLine& l : Runtime::Get().HiLog()) {
    EXPECT_EQ(l.type, LOG_APP);
    EXPECT_EQ(l.level, LOG_INFO);
    EXPECT_EQ(l.domain, 0u);
    EXPECT_EQ(l.tag, "HollinLog");
    EXPECT_EQ(l.format, "%{public}s");
    ASSERT_FALSE(l.text.empty());
    EXPECT_EQ(l.text.back(), '\n');
    hilog += l.text;
  }
  EXPECT_EQ(hilog, drained);
  EXPECT_NE(hilog.find("=== 停止网桥 ===\n"), std::string::npos);
}

TEST_F(ModuleTest, StartPassesTheTextUpToItsFirstNul) {
  OnNewServer([](cvnettest::FakeServer& s) {
    s.SetIPs({netip::MustParseAddr("100.64.0.9")});
    s.SetState("Running");
  });
  std::string cfg = Config();
  EXPECT_EQ(Text("start", {Value::String(cfg + std::string("\0 not json", 10))}), "");
  EXPECT_TRUE(harmony::Status().Started);
  ASSERT_TRUE(Logged("cvnet Up 完成"));
  // A running bridge leaves a second start alone.
  EXPECT_EQ(Text("start", {Value::String(cfg)}), "");
  EXPECT_EQ(Servers().size(), 1u);
}

TEST_F(ModuleTest, BridgeErrorsComeBackAsText) {
  EXPECT_EQ(Text("start", {Value::String("{}")}), "ERR: statedir 必填");
  EXPECT_EQ(Text("start", {Value::String("{")}).rfind("ERR: config json: ", 0), 0u);
}

}  // namespace
}  // namespace hollin::napi
