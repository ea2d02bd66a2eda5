// Start, ready and stop of the bridge with a live node, over and over: the resident set after the
// warm-up must stay flat. Run inside a network namespace with loopback up.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "internal/harmony/bridge.h"
#include <hollin/hollin.h>
#include "internal/harmony/log.h"
#include "internal/harmony/live_node.h"
#include "util/memreport/memreport.h"

namespace {

double RSSMiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One cycle's view of the memory: the kernel's resident set split by kind of mapping, beside the
// allocator's own totals, so growth can be put on the heap, the arenas or the threads.
struct CycleMem {
  double rssMiB = 0;
  double arenaMiB = 0;     // main and thread arenas, obtained from the system
  double mmapMiB = 0;      // chunks mapped on their own (hblkhd)
  double inUseMiB = 0;     // uordblks
  double freeMiB = 0;      // fordblks
  int arenas = 0;          // heaps in malloc_info
  int threads = 0;
  double heapRssMiB = 0;   // [heap] and 64 MiB-aligned thread-arena heaps, resident
  double stackRssMiB = 0;  // anonymous mappings right above a guard page, resident
  double otherAnonRssMiB = 0;
  double fileRssMiB = 0;
  int mappings = 0;
  int aliveServers = 0;  // node servers made by the bridge and not yet destroyed
  int aliveBackends = 0;  // their backends not yet destroyed
};

int cyclesCountThreads() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

void cyclesReadMaps(CycleMem& m) {
  std::ifstream f("/proc/self/smaps");
  std::string line;
  enum Kind { kFile, kHeap, kStack, kAnon } kind = kAnon;
  unsigned long prevEnd = 0;
  bool prevGuard = false;
  constexpr unsigned long kHeapAlign = 64ul << 20;
  while (std::getline(f, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3) {
      m.mappings++;
      std::istringstream ls(line);
      std::string range, pm, off, dev, inode, path;
      ls >> range >> pm >> off >> dev >> inode;
      std::getline(ls >> std::ws, path);
      const bool guard = std::string_view(perms) == "---p";
      if (!path.empty() && path[0] == '/') {
        kind = kFile;
      } else if (path == "[heap]" || (path.empty() && lo % kHeapAlign == 0 && !guard)) {
        kind = kHeap;
      } else if (path.empty() && prevGuard && prevEnd == lo && perms[0] == 'r' && perms[1] == 'w') {
        kind = kStack;
      } else {
        kind = kAnon;
      }
      prevGuard = guard && path.empty();
      prevEnd = hi;
      continue;
    }
    long kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) {
      const double mib = double(kb) / 1024.0;
      switch (kind) {
        case kFile: m.fileRssMiB += mib; break;
        case kHeap: m.heapRssMiB += mib; break;
        case kStack: m.stackRssMiB += mib; break;
        case kAnon: m.otherAnonRssMiB += mib; break;
      }
    }
  }
}

CycleMem SampleCycleMem() {
  // HOLLIN_CYCLES_TRIM=1 returns every free page first, so what stays is held by live data.
  static const bool trim = [] {
    const char* e = std::getenv("HOLLIN_CYCLES_TRIM");
    return e && std::string(e) == "1";
  }();
  if (trim) malloc_trim(0);
  CycleMem m;
  m.rssMiB = RSSMiB();
  const struct mallinfo2 mi = mallinfo2();
  constexpr double kMiB = 1024.0 * 1024.0;
  m.arenaMiB = double(mi.arena) / kMiB;
  m.mmapMiB = double(mi.hblkhd) / kMiB;
  m.inUseMiB = double(mi.uordblks) / kMiB;
  m.freeMiB = double(mi.fordblks) / kMiB;
  if (auto xml = hollin::memreport::AllocatorXML(); xml.ok()) {
    for (size_t at = 0; (at = xml->find("<heap nr=", at)) != std::string::npos; at++) m.arenas++;
  }
  m.threads = cyclesCountThreads();
  cyclesReadMaps(m);
  return m;
}

// The bridge points fd 2 at hollin.log while it runs, so the lines go to a copy of the bench's own.
FILE* cyclesOut() {
  static FILE* out = [] {
    FILE* f = fdopen(dup(STDERR_FILENO), "w");
    if (f != nullptr) setvbuf(f, nullptr, _IOLBF, 0);
    return f != nullptr ? f : stderr;
  }();
  return out;
}

void PrintCycleMem(int cycle, const CycleMem& m) {
  std::fprintf(cyclesOut(),
               "cycle %3d rss %.2f | malloc arena %.2f mmap %.2f inuse %.2f free %.2f arenas %d | "
               "threads %d | rss heaps %.2f stacks %.2f anon %.2f file %.2f maps %d | servers alive %d backends alive %d\n",
               cycle, m.rssMiB, m.arenaMiB, m.mmapMiB, m.inUseMiB, m.freeMiB, m.arenas, m.threads,
               m.heapRssMiB, m.stackRssMiB, m.otherAnonRssMiB, m.fileRssMiB, m.mappings, m.aliveServers, m.aliveBackends);
}

void ReportCycleMem(benchmark::State& state, const char* tag, const CycleMem& m) {
  const std::string t(tag);
  state.counters["rss_" + t + "_MiB"] = m.rssMiB;
  state.counters["arena_" + t + "_MiB"] = m.arenaMiB;
  state.counters["inuse_" + t + "_MiB"] = m.inUseMiB;
  state.counters["free_" + t + "_MiB"] = m.freeMiB;
  state.counters["arenas_" + t] = m.arenas;
  state.counters["threads_" + t] = m.threads;
  state.counters["servers_alive_" + t] = m.aliveServers;
  state.counters["backends_alive_" + t] = m.aliveBackends;
}

bool Ready() {
  char* p = HollinStatus();
  hollin::harmony::bridgeState st;
  bool ok = !hollin::json::Unmarshal(p, st) && st.Ready;
  HollinFree(p);
  return ok;
}

bool EnvIs(const char* name, std::string_view want) {
  const char* e = std::getenv(name);
  return e != nullptr && std::string_view(e) == want;
}

// The coordination server of HOLLIN_CYCLES_CONTROL_APART: this program again, serving only the
// server until its standard input ends, its records dropped every second.
[[noreturn]] void ServeControlOnly() {
  hollin::harmonytest::LiveControl live;
  std::printf("%s\n", live.Config("-").c_str());
  std::fflush(stdout);
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 0) {
      char b;
      if (::read(0, &b, 1) <= 0) _exit(0);
    }
    live.ForgetServerRecords();
  }
}

// A child running ServeControlOnly, and its configuration line; closing `in` ends it.
struct ControlChild {
  pid_t pid = -1;
  int in = -1;
  std::string config;
};

ControlChild StartControlChild() {
  ControlChild c;
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  env.emplace_back("HOLLIN_CYCLES_CONTROL_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--benchmark_filter=BM_StartReadyStopRSS";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const int rc = posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    c.pid = -1;
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return c;
  }
  c.in = toChild[1];
  // The first line that is a configuration: the benchmark library may print before it.
  std::string line;
  for (char ch; ::read(fromChild[0], &ch, 1) == 1;) {
    if (ch != '\n') {
      line += ch;
    } else if (line.rfind(R"({"statedir")", 0) == 0) {
      c.config = line;
      break;
    } else {
      line.clear();
    }
  }
  ::close(fromChild[0]);
  return c;
}

void BM_StartReadyStopRSS(benchmark::State& state) {
  if (EnvIs("HOLLIN_CYCLES_CONTROL_CHILD", "1")) ServeControlOnly();
  char tmpl[] = "/tmp/bridge-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // HOLLIN_CYCLES_CONTROL_APART=1 runs the coordination server in a process of its own, so that
  // its allocations share no arena with the library's and the RSS measured is the library's.
  const bool apart = EnvIs("HOLLIN_CYCLES_CONTROL_APART", "1");
  std::optional<hollin::harmonytest::LiveControl> live;
  ControlChild child;
  std::string cfg;
  if (apart) {
    hollin::envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
    child = StartControlChild();
    const std::string placeholder = R"({"statedir":"-",)";
    if (child.pid <= 0 || child.config.rfind(placeholder, 0) != 0) {
      return state.SkipWithError("the coordination server's process did not start");
    }
    cfg = R"({"statedir":")" + dir + "\"," + child.config.substr(placeholder.size());
  } else {
    live.emplace();
    cfg = live->Config(dir);
  }
  // The same node factory as the fixture's, keeping a weak reference to every node server made,
  // so the count of those still alive after their stop shows whether a stopped node is kept.
  auto made = std::make_shared<std::vector<std::weak_ptr<hollin::cvnet::Server>>>();
  auto madeMu = std::make_shared<std::mutex>();
  auto open = std::make_shared<std::atomic<int>>(0);
  hollin::harmony::SetNodeFactoryForTest(
      [made, madeMu, open](const hollin::harmony::NodeParams& p) -> hollin::cvnet::EmbeddedNodePtr {
        auto s = std::make_shared<hollin::cvnet::Server>();
        s->Hostname = p.Hostname;
        s->Dir = p.Dir;
        s->ControlURL = p.ControlURL;
        s->Logf = p.Logf;
        {
          std::lock_guard<std::mutex> l(*madeMu);
          made->push_back(s);
        }
        return std::make_shared<hollin::harmonytest::CountedNode>(std::move(s), open);
      });
  // The backend of each run, taken once it is ready: a stopped run's backend that outlives its
  // server is held by something other than the server.
  std::vector<std::weak_ptr<hollin::ipnlocal::LocalBackend>> backends;
  // An expired reference is dropped: it would pin the object's storage made with make_shared and
  // show as the bench's own growth.
  auto aliveBackends = [&backends] {
    std::erase_if(backends, [](const auto& w) { return w.expired(); });
    return int(backends.size());
  };
  auto aliveServers = [made, madeMu] {
    std::lock_guard<std::mutex> l(*madeMu);
    std::erase_if(*made, [](const auto& w) { return w.expired(); });
    return int(made->size());
  };
  // HOLLIN_CYCLES_POOL_IDLE_MS=N: the task pool's idle threads exit after N ms instead of 10 s.
  if (const char* e = std::getenv("HOLLIN_CYCLES_POOL_IDLE_MS"); e != nullptr && std::atoi(e) > 0) {
    hollin::SetTaskPoolIdleTimeout(std::chrono::milliseconds(std::atoi(e)));
  }
  CycleMem at10, at100;
  int notReady = 0;
  // HOLLIN_CYCLES_STOP_AFTER=N ends the process right after cycle N's stop, for heap profiles of
  // two runs taken at the same point of a cycle.
  const char* stopEnv = std::getenv("HOLLIN_CYCLES_STOP_AFTER");
  const int stopAfter = stopEnv != nullptr ? std::atoi(stopEnv) : 0;
  // HOLLIN_CYCLES_KEEP_SERVER_RECORDS=1 keeps the coordination server's record of every request,
  // to measure its share.
  const char* keepEnv = std::getenv("HOLLIN_CYCLES_KEEP_SERVER_RECORDS");
  const bool forgetServer = keepEnv == nullptr || std::string_view(keepEnv) != "1";
  // HOLLIN_CYCLES_COUNT=N runs N cycles instead of 100, to see where the growth levels off.
  const char* countEnv = std::getenv("HOLLIN_CYCLES_COUNT");
  const int cycles = countEnv != nullptr && std::atoi(countEnv) > 0 ? std::atoi(countEnv) : 100;
  (void)cyclesOut();
  for (auto _ : state) {
    for (int i = 1; i <= cycles; i++) {
      HollinFree(HollinStart(cfg.c_str()));
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!Ready() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!Ready()) notReady++;
      {
        std::lock_guard<std::mutex> l(*madeMu);
        if (!made->empty()) {
          if (auto s = made->back().lock()) backends.push_back(s->Backend());
        }
      }
      HollinStop();
      HollinFree(HollinLogsDrain());
      if (forgetServer && live) live->ForgetServerRecords();
      CycleMem m = SampleCycleMem();
      m.aliveServers = aliveServers();
      m.aliveBackends = aliveBackends();
      if (i == 1 || i % 10 == 0) PrintCycleMem(i, m);
      if (i == 10) at10 = m;
      if (i == 100) at100 = m;
      if (i == stopAfter) {
        // A heap profile taken here sees the process idle between two cycles; leaving without
        // the exit handlers keeps what the process-wide registries hold in the profile.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::fflush(nullptr);
        _exit(0);
      }
    }
  }
  ReportCycleMem(state, "cycle10", at10);
  ReportCycleMem(state, "cycle100", at100);
  state.counters["growth_MiB"] = at100.rssMiB - at10.rssMiB;
  state.counters["not_ready"] = notReady;
  if (child.pid > 0) {
    ::close(child.in);
    ::waitpid(child.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_StartReadyStopRSS)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A chatty run: a flood of log lines through the bridge for a while, then the sizes of hollin.log
// and hollin.log.1 beside the cap.
void BM_ChattyLogSize(benchmark::State& state) {
  char tmpl[] = "/tmp/bridge-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string cfg = R"({"statedir":")" + dir + R"(","proxylisten":"127.0.0.1:0","control":"http://127.0.0.1:1"})";
  HollinFree(HollinStart(cfg.c_str()));
  const std::string host(60000, 'h');
  hollin::Logf logf = hollin::harmony::BlogLogf();
  int64_t lines = 0;
  auto size = [](const std::string& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0.0 : double(n) / (1024.0 * 1024.0);
  };
  auto chat = [&](int i) {
    hollin::harmony::blog("PROXYREQ begin CONNECT %s:%d -> refused", i % 7 == 0 ? host : "h.test", i);
    logf("proxy dial %s: refused", "h.test:443");
    lines += 2;
    if (i % 1000 == 0) HollinFree(HollinLogsDrain());
  };
  // HOLLIN_CHATTY_SECONDS: a long run at the rate refused CONNECTs reach (4,000 lines a second),
  // with the sizes printed each minute; by default one burst of 400,000 lines.
  const char* secsEnv = std::getenv("HOLLIN_CHATTY_SECONDS");
  const int secs = secsEnv ? std::atoi(secsEnv) : 0;
  for (auto _ : state) {
    if (secs <= 0) {
      for (int i = 0; i < 200000; i++) chat(i);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0, minute = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(secs);) {
      for (int k = 0; k < 20; k++) chat(i++);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const auto m = int(std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start).count());
      if (m > minute) {
        minute = m;
        // To stdout: the bridge sends the process's stderr to hollin.log.
        std::fprintf(stdout, "minute %d lines %lld hollin.log %.2f MiB hollin.log.1 %.2f MiB rss %.1f MiB\n", m,
                     static_cast<long long>(lines), size(dir + "/hollin.log"), size(dir + "/hollin.log.1"), RSSMiB());
        std::fflush(stdout);
      }
    }
  }
  HollinStop();
  state.counters["lines"] = double(lines);
  state.counters["log_MiB"] = size(dir + "/hollin.log");
  state.counters["log1_MiB"] = size(dir + "/hollin.log.1");
  state.counters["cap_MiB"] = double(hollin::harmony::LogRotateSize) / (1024.0 * 1024.0);
  state.counters["rss_MiB"] = RSSMiB();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ChattyLogSize)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
