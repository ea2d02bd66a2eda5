// hollin-host: the development host. It loads libpellimod.so, stands in for the platform's module
// runtime and calls the module the way the application does: start with a configuration, then
// status and logs every two seconds until interrupted, then stop.
//
//   hollin-host [--lib PATH] [--rounds N] [--interval SECONDS] [--hilog] CONFIG
//   hollin-host [--lib PATH] [--hilog] --commands
//
// CONFIG is a file holding the configuration JSON, or the JSON itself when it begins with "{".
// With --commands it reads one command a line on stdin and writes exactly one reply line each on
// stdout, for programs that drive the node (the two-node harness):
//   start <json>         the module's start reply ("ok" when it is empty)
//   status               the module's status JSON
//   wait-ready <seconds> the status JSON once it says "ready":true, else "timeout <status json>"
//   stop                 "ok"
//   stats                {"threads":N,"fds":N,"heapInUse":N,"poolIdle":N}
//   logs                 the module's logs since the last call; "\\" and "\n", "\r" escaped
//   quit                 stops a started node, "bye", and exits 0 (as does the end of stdin)
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/sanitizer.h"
#include "ohos/fake/runtime.h"

#if HOLLIN_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Leaves without running exit handlers, since the library's tasks may still be running and it is
// never unloaded. Under the address sanitizer the leak check that exit would run is run first, and a
// leak turns the status into 23.
[[noreturn]] void leave(int code) {
#if HOLLIN_ASAN
  if (__lsan_do_recoverable_leak_check() != 0 && code == 0) code = 23;
#endif
  std::fflush(nullptr);
  std::_Exit(code);
}

using hollin::fake::Runtime;
using hollin::fake::Value;

int Usage() {
  std::fprintf(stderr,
               "usage: hollin-host [--lib PATH] [--rounds N] [--interval SECONDS] [--hilog] CONFIG\n"
               "       hollin-host [--lib PATH] [--hilog] --commands\n"
               "  CONFIG  a file with the configuration JSON, or the JSON itself\n"
               "  --commands  read commands on stdin, one reply line each on stdout:\n"
               "              start <json>, status, wait-ready <seconds>, stop, stats, logs, quit\n"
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

// Entries of a /proc directory, less "." and ".." (and the directory's own descriptor).
long CountEntries(const char* path, bool ownFd) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return ownFd ? n - 1 : n;
}

// The library's pool threads waiting for work: they carry the name "hollin-idle" while parked.
long CountIdlePoolThreads() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "hollin-idle") n++;
  }
  closedir(d);
  return n;
}

std::string Stats() {
  struct mallinfo2 mi = mallinfo2();
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"threads\":%ld,\"fds\":%ld,\"heapInUse\":%zu,\"poolIdle\":%ld}",
                CountEntries("/proc/self/task", false), CountEntries("/proc/self/fd", true),
                mi.uordblks + mi.hblkhd, CountIdlePoolThreads());
  return buf;
}

std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool Ready(const std::string& status) { return status.find("\"ready\":true") != std::string::npos; }

// The command loop. Replies go to a private copy of stdout; fd 1 itself goes to stderr, so that a
// stray write by the library cannot break the one-line-per-command protocol.
int Commands(Runtime& rt) {
  int replyFd = dup(STDOUT_FILENO);
  if (replyFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "hollin-host: %s\n", std::strerror(errno));
    return 1;
  }
  FILE* out = fdopen(replyFd, "w");
  if (out == nullptr) return 1;
  auto reply = [out](const std::string& line) {
    std::string l = line;
    for (char& c : l) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fputs(l.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
  };
  bool started = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
    if (cmd == "start") {
      std::string r = Text(rt.Call("start", {Value::String(arg)}));
      if (r.empty()) started = true;
      reply(r.empty() ? "ok" : r);
    } else if (cmd == "status") {
      reply(Text(rt.Call("status", {})));
    } else if (cmd == "wait-ready") {
      double secs = std::strtod(arg.c_str(), nullptr);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
      std::string st = Text(rt.Call("status", {}));
      while (!Ready(st) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = Text(rt.Call("status", {}));
      }
      reply(Ready(st) ? st : "timeout " + st);
    } else if (cmd == "stop") {
      rt.Call("stop", {});
      started = false;
      reply("ok");
    } else if (cmd == "stats") {
      reply(Stats());
    } else if (cmd == "logs") {
      reply(Escape(Text(rt.Call("logs", {}))));
    } else if (cmd == "quit") {
      break;
    } else {
      reply("unknown command " + cmd);
    }
  }
  if (started) rt.Call("stop", {});
  reply("bye");
  std::fclose(out);
  leave(0);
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
  bool commands = false;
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
    } else if (a == "--commands") {
      commands = true;
    } else if (a == "-h" || a == "--help") {
      return Usage();
    } else if (configArg.empty() && (a.empty() || a[0] != '-' || a == "-")) {
      configArg = a;
    } else {
      return Usage();
    }
  }
  if (commands != configArg.empty()) return Usage();
  std::string config;
  if (!commands && !ReadConfig(configArg, config)) {
    std::fprintf(stderr, "hollin-host: cannot read %s: %s\n", configArg.c_str(), std::strerror(errno));
    return 1;
  }

  // Interrupts are taken by sigtimedwait below; the library's threads inherit the mask.
  // With --commands a signal just ends the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (!commands) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Runtime& rt = Runtime::Get();
  rt.SetHiLogSink([hilog, commands](const hollin::fake::HiLogLine& l) {
    if (hilog) std::fprintf(commands ? stderr : stdout, "hilog[%s] %s", l.tag.c_str(), l.text.c_str());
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
  if (commands) {
    std::fprintf(stderr, "module %s loaded from %s, version %s\n", mod->nm_modname, lib.c_str(),
                 Text(rt.Call("version", {})).c_str());
    return Commands(rt);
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
  leave(code);
}
