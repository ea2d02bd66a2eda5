#include "internal/harmony/napi/module.h"

#include <cstring>
#include <string>
#include <vector>

#include "internal/harmony/libinit.h"
#include "ohos/hilog.h"

namespace hollin::napi {

namespace {

napi_value ReturnText(napi_env env, const char* s) {
  napi_value v = nullptr;
  (void)napi_create_string_utf8(env, s, std::strlen(s), &v);
  return v;
}

// Copies a text returned by the C interface into a string value, then releases it.
napi_value ReturnOwned(napi_env env, char* s, const char* ifNull) {
  napi_value v = ReturnText(env, s == nullptr ? ifNull : s);
  HollinFree(s);
  return v;
}

// The single string argument of a call; empty when absent, not a string or unreadable.
std::string StringArg(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  (void)napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc < 1 || argv[0] == nullptr) return {};
  napi_valuetype t = napi_undefined;
  if (napi_typeof(env, argv[0], &t) != napi_ok || t != napi_string) return {};
  size_t len = 0;
  if (napi_get_value_string_utf8(env, argv[0], nullptr, 0, &len) != napi_ok) return {};
  std::vector<char> buf(len + 1, '\0');
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, argv[0], buf.data(), buf.size(), &copied) != napi_ok) {
    return {};
  }
  return std::string(buf.data(), copied);
}

napi_value Start(napi_env env, napi_callback_info info) {
  try {
    std::string cfg = StringArg(env, info);
    if (cfg.empty()) return ReturnText(env, EmptyConfigReply);
    HollinSetLogHook(onLogLine);
    // The bridge reads the text up to its first NUL.
    return ReturnOwned(env, HollinStart(cfg.c_str()), "");
  } catch (...) {
    return ReturnText(env, "ERR: internal failure");
  }
}

napi_value Status(napi_env env, napi_callback_info) {
  try {
    return ReturnOwned(env, HollinStatus(), "{}");
  } catch (...) {
    return ReturnText(env, "{}");
  }
}

napi_value Logs(napi_env env, napi_callback_info) {
  try {
    return ReturnOwned(env, HollinLogsDrain(), "");
  } catch (...) {
    return ReturnText(env, "");
  }
}

napi_value Stop(napi_env env, napi_callback_info) {
  HollinStop();
  napi_value v = nullptr;
  (void)napi_get_undefined(env, &v);
  return v;
}

napi_value Version(napi_env env, napi_callback_info) { return ReturnText(env, ModuleVersion); }

const napi_property_descriptor kProperties[] = {
    {"start", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"status", nullptr, Status, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"logs", nullptr, Logs, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"stop", nullptr, Stop, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"version", nullptr, Version, nullptr, nullptr, nullptr, napi_default, nullptr},
};

napi_module kModule = {
    1,           // version
    0,           // flags
    nullptr,     // file name
    initModule,  // register function
    "pellimod",  // module name
    nullptr,     // private data
};

}  // namespace

const napi_module& ModuleDescriptor() { return kModule; }

napi_value initModule(napi_env env, napi_value exports) {
  (void)napi_define_properties(env, exports, sizeof(kProperties) / sizeof(kProperties[0]),
                               kProperties);
  return exports;
}

void onLogLine(int, const char* line) {
  if (line == nullptr) return;
  OH_LOG_Print(LOG_APP, LOG_INFO, 0, "HollinLog", "%{public}s", line);
}

}  // namespace hollin::napi

extern "C" __attribute__((constructor)) void RegisterPellimodModule(void) {
  napi_module_register(&hollin::napi::kModule);
  try {
    hollin::harmony::InitLibrary();
  } catch (...) {
  }
}
