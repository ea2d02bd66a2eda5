// hollin-host: the development host. It loads libpellimod.so, stands in for the platform's module
// runtime and calls the module the way the application does: start with a configuration, then
// status and logs every two seconds until interrupted, then stop.
//
//   hollin-host [--lib PATH] [--rounds N] [--interval SECONDS] [--hilog] CONFIG
//
// CONFIG is a file holding the configuration JSON, or the JSON itself when it begins with "{".
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>

#include "ohos/fake/runtime.h"

namespace {

using hollin::fake::Runtime;
using hollin::fake::Value;

int Usage() {
  std::fprintf(stderr,
               "usage: hollin-host [--lib PATH] [--rounds N] [--interval SECONDS] [--hilog] CONFIG\n"
               "  CONFIG  a file with the configuration JSON, or the JSON itself\n"
               "  --lib   the library to load (default %s, or $HOLLIN_PELLIMOD)\n"
               "  --rounds  stop after N status rounds (default: until interrupted)\n"
               "  --hilog   also print the lines the library sends to the platform log\n",
               HOLLIN_PELLIMOD_PATH);
  return 2;
}

bool ReadConfig(const std::string& arg, std::string& out) {
  size_t i = arg.find_first_not_of(" \t\r\n");
  if (i != std::string::npos && arg[i] == '{') {
    out = arg;
    return true;
  }
  std::ifstream f(arg, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

std::string Text(const std::optional<Value>& v) {
  if (!v) return "<no value>";
  switch (v->kind) {
    case Value::Kind::String: return v->text;
    case Value::Kind::Undefined: return "undefined";
    default: return "<not a string>";
  }
}

void PrintLogs(Runtime& rt) {
  std::string logs = Text(rt.Call("logs", {}));
  if (!logs.empty()) std::fwrite(logs.data(), 1, logs.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib;
  if (const char* e = std::getenv("HOLLIN_PELLIMOD"); e != nullptr && *e != 0) lib = e;
  if (lib.empty()) lib = HOLLIN_PELLIMOD_PATH;
  long rounds = -1;
  double interval = 2;
  bool hilog = false;
  std::string configArg;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--lib" && i + 1 < argc) {
      lib = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--interval" && i + 1 < argc) {
      interval = std::strtod(argv[++i], nullptr);
    } else if (a == "--hilog") {
      hilog = true;
    } else if (a == "-h" || a == "--help") {
      return Usage();
    } else if (configArg.empty() && (a.empty() || a[0] != '-' || a == "-")) {
      configArg = a;
    } else {
      return Usage();
    }
  }
  if (configArg.empty()) return Usage();
  std::string config;
  if (!ReadConfig(configArg, config)) {
    std::fprintf(stderr, "hollin-host: cannot read %s: %s\n", configArg.c_str(), std::strerror(errno));
    return 1;
  }

  // Interrupts are taken by sigtimedwait below; the library's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Runtime& rt = Runtime::Get();
  rt.SetHiLogSink([hilog](const hollin::fake::HiLogLine& l) {
    if (hilog) std::fprintf(stdout, "hilog[%s] %s", l.tag.c_str(), l.text.c_str());
  });

  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "hollin-host: %s\n", dlerror());
    return 1;
  }
  const napi_module* mod = rt.Module();
  if (mod == nullptr || !rt.LoadModule()) {
    std::fprintf(stderr, "hollin-host: %s registered no native module\n", lib.c_str());
    return 1;
  }
  std::printf("module %s loaded from %s, version %s\n", mod->nm_modname, lib.c_str(),
              Text(rt.Call("version", {})).c_str());

  std::string reply = Text(rt.Call("start", {Value::String(config)}));
  std::printf("start: %s\n", reply.empty() ? "ok" : reply.c_str());
  std::fflush(stdout);

  int code = reply.empty() ? 0 : 1;
  for (long n = 0; rounds < 0 || n < rounds; n++) {
    PrintLogs(rt);
    std::printf("status: %s\n", Text(rt.Call("status", {})).c_str());
    std::fflush(stdout);
    if (rounds >= 0 && n + 1 >= rounds) break;
    timespec wait;
    wait.tv_sec = static_cast<time_t>(interval);
    wait.tv_nsec = static_cast<long>((interval - static_cast<double>(wait.tv_sec)) * 1e9);
    if (sigtimedwait(&stopSignals, nullptr, &wait) >= 0) break;
  }

  rt.Call("stop", {});
  PrintLogs(rt);
  std::printf("status: %s\n", Text(rt.Call("status", {})).c_str());
  std::fflush(stdout);
  // The library's tasks may still be running: leave without unloading it.
  std::_Exit(code);
}
