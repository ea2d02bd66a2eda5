// A fake of the platform's native-module runtime and log, for tests and the development host. It
// implements the calls declared in ohos/napi.h and ohos/hilog.h over a small value model
// (undefined, null, number, string, and objects holding methods), records the module that the
// library registers and every log line, and lets the caller invoke the module's functions the way
// the application's runtime does.
//
//   auto& rt = fake::Runtime::Get();
//   rt.LoadModule();                                  // runs the registered module's init
//   fake::Value r = rt.Call("start", {fake::Value::String(cfg)});
//
// Calls into the module are serialised (the platform calls a module on one thread at a time).
// Log lines may arrive from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ohos/hilog.h"
#include "ohos/napi.h"

namespace hollin::fake {

struct Value {
  enum class Kind { Undefined, Null, Number, String, Object, Function };
  Kind kind = Kind::Undefined;
  double number = 0;
  std::string text;  // String: the UTF-8 bytes, NULs included

  static Value Undefined() { return {}; }
  static Value Null() { return {Kind::Null, 0, {}}; }
  static Value Number(double n) { return {Kind::Number, n, {}}; }
  static Value String(std::string s) { return {Kind::String, 0, std::move(s)}; }

  bool operator==(const Value&) const = default;
};

struct HiLogLine {
  int type = 0;
  int level = 0;
  unsigned domain = 0;
  std::string tag;
  std::string format;
  std::string text;  // the formatted message
  bool operator==(const HiLogLine&) const = default;
};

class Runtime {
 public:
  // The process's runtime: the one the C calls act on.
  static Runtime& Get();

  // The last module passed to napi_module_register, and how many registrations there were.
  const napi_module* Module() const;
  int Registrations() const;

  // Runs the registered module's register function on a new exports object; false when no module
  // was registered or its function returned null.
  bool LoadModule();
  // The exported names, in the order they were defined.
  std::vector<std::string> ExportNames() const;
  // The descriptor an export was defined with, or null.
  const napi_property_descriptor* Export(std::string_view name) const;

  // Calls an exported method with the arguments; nullopt when there is no such method or it
  // returned no value.
  std::optional<Value> Call(std::string_view name, const std::vector<Value>& args);

  // Every log line so far (when no sink is set).
  std::vector<HiLogLine> HiLog() const;
  void ClearHiLog();
  // Sends log lines to sink instead of keeping them; null restores keeping.
  void SetHiLogSink(std::function<void(const HiLogLine&)> sink);

  // Forgets the exports (the registered module stays: it is registered once, at load).
  void UnloadModule();

  // For the C calls.
  struct Env;
  Env& env();
  void RecordHiLog(HiLogLine line);
  void RecordRegistration(napi_module* mod);

 private:
  Runtime();
  mutable std::mutex mu_;
  napi_module* module_ = nullptr;
  int registrations_ = 0;
  mutable std::mutex callMu_;
  Env* env_;  // never freed: the library may log from its own threads during exit
  mutable std::mutex logMu_;
  std::vector<HiLogLine> hilog_;
  std::function<void(const HiLogLine&)> sink_;
};

// The text a HiLog format and its arguments give: the privacy marks ("{public}", "{private}")
// are dropped, the rest is printf.
std::string FormatHiLog(const char* fmt, va_list ap);

}  // namespace hollin::fake
