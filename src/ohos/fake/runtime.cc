#include "ohos/fake/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

namespace hollin::fake {

namespace {

struct Slot {
  Value v;
  std::vector<std::pair<std::string, napi_property_descriptor>> props;  // Object
};

struct CallInfo {
  std::vector<napi_value> args;
  void* data = nullptr;
};

Slot* S(napi_value v) { return reinterpret_cast<Slot*>(v); }
napi_value V(Slot* s) { return reinterpret_cast<napi_value>(s); }

}  // namespace

struct Runtime::Env {
  std::deque<Slot> persistent;  // the exports objects
  std::deque<Slot> scope;       // values made during one call into the module
  Slot* exports = nullptr;

  napi_value Make(Value v) {
    scope.push_back(Slot{std::move(v), {}});
    return V(&scope.back());
  }
};

Runtime& Runtime::Get() {
  // Never destroyed: the library's threads may still log while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime() : env_(new Env()) {}

Runtime::Env& Runtime::env() { return *env_; }

const napi_module* Runtime::Module() const {
  std::lock_guard<std::mutex> g(mu_);
  return module_;
}

int Runtime::Registrations() const {
  std::lock_guard<std::mutex> g(mu_);
  return registrations_;
}

void Runtime::RecordRegistration(napi_module* mod) {
  std::lock_guard<std::mutex> g(mu_);
  module_ = mod;
  registrations_++;
}

bool Runtime::LoadModule() {
  napi_module* mod;
  {
    std::lock_guard<std::mutex> g(mu_);
    mod = module_;
  }
  if (mod == nullptr || mod->nm_register_func == nullptr) return false;
  std::lock_guard<std::mutex> g(callMu_);
  Env& e = *env_;
  Value obj;
  obj.kind = Value::Kind::Object;
  e.persistent.push_back(Slot{obj, {}});
  Slot* exports = &e.persistent.back();
  napi_value r = mod->nm_register_func(reinterpret_cast<napi_env>(env_), V(exports));
  e.scope.clear();
  if (r == nullptr) return false;
  e.exports = S(r);
  return true;
}

void Runtime::UnloadModule() {
  std::lock_guard<std::mutex> g(callMu_);
  env_->exports = nullptr;
}

std::vector<std::string> Runtime::ExportNames() const {
  std::lock_guard<std::mutex> g(callMu_);
  std::vector<std::string> names;
  if (env_->exports == nullptr) return names;
  for (const auto& [name, desc] : env_->exports->props) names.push_back(name);
  return names;
}

const napi_property_descriptor* Runtime::Export(std::string_view name) const {
  std::lock_guard<std::mutex> g(callMu_);
  if (env_->exports == nullptr) return nullptr;
  for (const auto& [n, desc] : env_->exports->props) {
    if (n == name) return &desc;
  }
  return nullptr;
}

std::optional<Value> Runtime::Call(std::string_view name, const std::vector<Value>& args) {
  std::lock_guard<std::mutex> g(callMu_);
  Env& e = *env_;
  if (e.exports == nullptr) return std::nullopt;
  napi_callback method = nullptr;
  for (const auto& [n, desc] : e.exports->props) {
    if (n == name) method = desc.method;
  }
  if (method == nullptr) return std::nullopt;
  CallInfo info;
  for (const Value& a : args) info.args.push_back(e.Make(a));
  napi_value r = method(reinterpret_cast<napi_env>(env_), reinterpret_cast<napi_callback_info>(&info));
  std::optional<Value> out;
  if (r != nullptr) out = S(r)->v;
  e.scope.clear();
  return out;
}

std::vector<HiLogLine> Runtime::HiLog() const {
  std::lock_guard<std::mutex> g(logMu_);
  return hilog_;
}

void Runtime::ClearHiLog() {
  std::lock_guard<std::mutex> g(logMu_);
  hilog_.clear();
}

void Runtime::SetHiLogSink(std::function<void(const HiLogLine&)> sink) {
  std::lock_guard<std::mutex> g(logMu_);
  sink_ = std::move(sink);
}

void Runtime::RecordHiLog(HiLogLine line) {
  std::function<void(const HiLogLine&)> sink;
  {
    std::lock_guard<std::mutex> g(logMu_);
    if (!sink_) {
      hilog_.push_back(std::move(line));
      return;
    }
    sink = sink_;
  }
  sink(line);
}

std::string FormatHiLog(const char* fmt, va_list ap) {
  if (fmt == nullptr) return {};
  std::string f;
  for (const char* p = fmt; *p != 0; p++) {
    f += *p;
    if (*p != '%') continue;
    if (p[1] == '%') {
      f += *++p;
      continue;
    }
    for (const char* mark : {"{public}", "{private}"}) {
      size_t n = std::strlen(mark);
      if (std::strncmp(p + 1, mark, n) == 0) {
        p += n;
        break;
      }
    }
  }
  va_list aq;
  va_copy(aq, ap);
  int n = std::vsnprintf(nullptr, 0, f.c_str(), aq);
  va_end(aq);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), f.c_str(), ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace hollin::fake

using hollin::fake::Runtime;
using hollin::fake::Value;

namespace {

Runtime::Env* EnvOf(napi_env env) { return reinterpret_cast<Runtime::Env*>(env); }

}  // namespace

extern "C" {

void napi_module_register(napi_module* mod) { Runtime::Get().RecordRegistration(mod); }

napi_status napi_define_properties(napi_env env, napi_value object, size_t property_count,
                                   const napi_property_descriptor* properties) {
  if (env == nullptr || object == nullptr || (property_count > 0 && properties == nullptr)) {
    return napi_invalid_arg;
  }
  auto* obj = reinterpret_cast<hollin::fake::Slot*>(object);
  if (obj->v.kind != Value::Kind::Object) return napi_object_expected;
  for (size_t i = 0; i < property_count; i++) {
    const napi_property_descriptor& d = properties[i];
    if (d.utf8name == nullptr) return napi_invalid_arg;
    bool replaced = false;
    for (auto& [name, desc] : obj->props) {
      if (name == d.utf8name) {
        desc = d;
        replaced = true;
      }
    }
    if (!replaced) obj->props.emplace_back(d.utf8name, d);
  }
  return napi_ok;
}

napi_status napi_get_cb_info(napi_env env, napi_callback_info cbinfo, size_t* argc, napi_value* argv,
                             napi_value* this_arg, void** data) {
  if (env == nullptr || cbinfo == nullptr) return napi_invalid_arg;
  auto* info = reinterpret_cast<hollin::fake::CallInfo*>(cbinfo);
  if (argc != nullptr) {
    if (argv != nullptr) {
      for (size_t i = 0; i < *argc; i++) {
        argv[i] = i < info->args.size() ? info->args[i] : EnvOf(env)->Make(Value::Undefined());
      }
    }
    *argc = info->args.size();
  }
  if (this_arg != nullptr) *this_arg = EnvOf(env)->Make(Value::Undefined());
  if (data != nullptr) *data = info->data;
  return napi_ok;
}

napi_status napi_typeof(napi_env env, napi_value value, napi_valuetype* result) {
  if (env == nullptr || value == nullptr || result == nullptr) return napi_invalid_arg;
  switch (reinterpret_cast<hollin::fake::Slot*>(value)->v.kind) {
    case Value::Kind::Undefined: *result = napi_undefined; break;
    case Value::Kind::Null: *result = napi_null; break;
    case Value::Kind::Number: *result = napi_number; break;
    case Value::Kind::String: *result = napi_string; break;
    case Value::Kind::Object: *result = napi_object; break;
    case Value::Kind::Function: *result = napi_function; break;
  }
  return napi_ok;
}

napi_status napi_get_value_string_utf8(napi_env env, napi_value value, char* buf, size_t bufsize,
                                       size_t* result) {
  if (env == nullptr || value == nullptr) return napi_invalid_arg;
  const Value& v = reinterpret_cast<hollin::fake::Slot*>(value)->v;
  if (v.kind != Value::Kind::String) return napi_string_expected;
  if (buf == nullptr) {
    if (result == nullptr) return napi_invalid_arg;
    *result = v.text.size();
    return napi_ok;
  }
  size_t n = 0;
  if (bufsize > 0) {
    n = std::min(v.text.size(), bufsize - 1);
    std::memcpy(buf, v.text.data(), n);
    buf[n] = '\0';
  }
  if (result != nullptr) *result = n;
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                    napi_value* result) {
  if (env == nullptr || result == nullptr || (str == nullptr && length != 0)) {
    return napi_invalid_arg;
  }
  if (length == NAPI_AUTO_LENGTH) length = std::strlen(str);
  *result = EnvOf(env)->Make(Value::String(std::string(str == nullptr ? "" : str, length)));
  return napi_ok;
}

napi_status napi_get_undefined(napi_env env, napi_value* result) {
  if (env == nullptr || result == nullptr) return napi_invalid_arg;
  *result = EnvOf(env)->Make(Value::Undefined());
  return napi_ok;
}

int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag,
                 const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = hollin::fake::FormatHiLog(fmt, ap);
  va_end(ap);
  int n = static_cast<int>(text.size());
  Runtime::Get().RecordHiLog(hollin::fake::HiLogLine{static_cast<int>(type), static_cast<int>(level),
                                                     domain, tag == nullptr ? "" : tag,
                                                     fmt == nullptr ? "" : fmt, std::move(text)});
  return n;
}

}  // extern "C"
