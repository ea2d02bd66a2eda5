// The fake runtime keeps the platform calls' contracts that the module relies on.
#include "ohos/fake/runtime.h"

#include <cstring>

#include <gtest/gtest.h>

namespace hollin::fake {
namespace {

// What Probe saw in one call. types gets an entry for every slot but texts only for slots holding
// a string, so the two do not line up by index.
struct Seen {
  size_t argc = 0;
  std::vector<napi_valuetype> types;
  std::vector<std::string> texts;
  std::vector<napi_status> statuses;
};
// The callbacks here are registered with no data pointer, so Probe finds its record through this
// global. It must point at a live Seen before probe is called, as Probe does not check it.
Seen* seen = nullptr;

// Reads up to three arguments into a three-slot array and reports what it found.
napi_value Probe(napi_env env, napi_callback_info info) {
  // Goes in as the room in argv and comes back as the number of arguments passed, which may be
  // larger; hence the loop below runs over argv and not up to argc.
  size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  seen->statuses.push_back(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  seen->argc = argc;
  for (napi_value v : argv) {
    napi_valuetype t;
    seen->statuses.push_back(napi_typeof(env, v, &t));
    seen->types.push_back(t);
    size_t len = 0;
    // A null buffer asks for the length alone, in bytes without the NUL. A value that is not a
    // string leaves its error status and no text, and the loop goes on to the next slot.
    napi_status s = napi_get_value_string_utf8(env, v, nullptr, 0, &len);
    seen->statuses.push_back(s);
    if (s != napi_ok) continue;
    // A buffer one short of the text: it is cut and NUL-terminated.
    std::vector<char> buf(len, 'x');
    size_t copied = 99;
    seen->statuses.push_back(napi_get_value_string_utf8(env, v, buf.data(), buf.size(), &copied));
    seen->texts.push_back(std::string(buf.data(), copied) + "|" + std::to_string(len));
    if (len > 0) {
      EXPECT_EQ(buf[len - 1], '\0');
    }
  }
  napi_value r;
  // The explicit length carries the NUL in the middle through; a scan for the terminator would
  // stop after the a.
  napi_create_string_utf8(env, "a\0b", 3, &r);
  return r;
}

napi_value Undefined(napi_env env, napi_callback_info) {
  napi_value r;
  napi_get_undefined(env, &r);
  return r;
}

napi_value Auto(napi_env env, napi_callback_info) {
  napi_value r;
  napi_create_string_utf8(env, "auto length", NAPI_AUTO_LENGTH, &r);
  return r;
}

napi_value Init(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"probe", nullptr, Probe, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"undef", nullptr, Undefined, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"auto", nullptr, Auto, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, 3, props);
  return exports;
}

napi_module testModule = {1, 0, nullptr, Init, "fakemod", nullptr};

TEST(FakeRuntime, ModuleCallsFollowTheContracts) {
  Runtime& rt = Runtime::Get();
  napi_module_register(&testModule);
  EXPECT_EQ(rt.Module(), &testModule);
  ASSERT_TRUE(rt.LoadModule());
  EXPECT_EQ(rt.ExportNames(), (std::vector<std::string>{"probe", "undef", "auto"}));

  Seen s;
  seen = &s;
  auto r = rt.Call("probe", {Value::String("héllo"), Value::Number(42)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Value::String(std::string("a\0b", 3)));
  EXPECT_EQ(s.argc, 2u);
  EXPECT_EQ(s.types, (std::vector<napi_valuetype>{napi_string, napi_number, napi_undefined}));
  EXPECT_EQ(s.texts, std::vector<std::string>{"héll|6"});  // 6 UTF-8 bytes, 5 copied
  // One status for napi_get_cb_info, then three for the string slot (type, length, copy) and two
  // each for the number and the unfilled slot: 1 + 3 + 2 + 2 = 8.
  EXPECT_EQ(s.statuses,
            (std::vector<napi_status>{napi_ok, napi_ok, napi_ok, napi_ok, napi_ok,
                                      napi_string_expected, napi_ok, napi_string_expected}));

  // More arguments than room: argc still reports them all.
  s = Seen{};
  rt.Call("probe", {Value::Null(), Value::Null(), Value::Null(), Value::String("4th")});
  EXPECT_EQ(s.argc, 4u);
  EXPECT_EQ(s.types, (std::vector<napi_valuetype>{napi_null, napi_null, napi_null}));
  seen = nullptr;

  EXPECT_EQ(rt.Call("undef", {}), Value::Undefined());
  EXPECT_EQ(rt.Call("auto", {}), Value::String("auto length"));
  // An unknown name yields no value at all, unlike undef, which yields a value that is undefined.
  EXPECT_FALSE(rt.Call("missing", {}).has_value());
  rt.UnloadModule();
}

TEST(FakeRuntime, HiLogDropsPrivacyMarks) {
  Runtime& rt = Runtime::Get();
  rt.ClearHiLog();
  OH_LOG_Print(LOG_APP, LOG_INFO, 7, "Tag", "%{public}s and %{private}d, 100%%", "text", 5);
  auto lines = rt.HiLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "text and 5, 100%");
  EXPECT_EQ(lines[0].tag, "Tag");
  EXPECT_EQ(lines[0].domain, 7u);
  EXPECT_EQ(lines[0].level, LOG_INFO);

  std::vector<std::string> sunk;
  rt.SetHiLogSink([&](const HiLogLine& l) { sunk.push_back(l.text); });
  OH_LOG_Print(LOG_APP, LOG_INFO, 0, "Tag", "%{public}s", "to the sink\n");
  // The sink holds a reference to sunk, so it is removed before sunk goes out of scope.
  rt.SetHiLogSink(nullptr);
  EXPECT_EQ(sunk, std::vector<std::string>{"to the sink\n"});
  // Still the one line from before: what went to the sink was not stored as well.
  EXPECT_EQ(rt.HiLog().size(), 1u);
}

}  // namespace
}  // namespace hollin::fake
