// Start, ready and stop of the bridge with a live node, over and over: the resident set after the
// warm-up must stay flat. Run inside a network namespace with loopback up.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "internal/harmony/bridge.h"
#include <hollin/hollin.h>
#include "internal/harmony/log.h"
#include "internal/harmony/live_node.h"

namespace {

double RSSMiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

bool Ready() {
  char* p = HollinStatus();
  hollin::harmony::bridgeState st;
  bool ok = !hollin::json::Unmarshal(p, st) && st.Ready;
  HollinFree(p);
  return ok;
}

void BM_StartReadyStopRSS(benchmark::State& state) {
  char tmpl[] = "/tmp/bridge-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  hollin::harmonytest::LiveControl live;
  const std::string cfg = live.Config(dir);
  double at10 = 0, at100 = 0;
  int notReady = 0;
  for (auto _ : state) {
    for (int i = 1; i <= 100; i++) {
      HollinFree(HollinStart(cfg.c_str()));
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!Ready() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!Ready()) notReady++;
      HollinStop();
      HollinFree(HollinLogsDrain());
      if (i == 10) at10 = RSSMiB();
      if (i == 100) at100 = RSSMiB();
    }
  }
  state.counters["rss_cycle10_MiB"] = at10;
  state.counters["rss_cycle100_MiB"] = at100;
  state.counters["growth_MiB"] = at100 - at10;
  state.counters["not_ready"] = notReady;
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
  for (auto _ : state) {
    for (int i = 0; i < 200000; i++) {
      hollin::harmony::blog("PROXYREQ begin CONNECT %s:%d -> refused", i % 7 == 0 ? host : "h.test", i);
      logf("proxy dial %s: refused", "h.test:443");
      lines += 2;
      if (i % 1000 == 0) HollinFree(HollinLogsDrain());
    }
  }
  HollinStop();
  auto size = [](const std::string& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0.0 : double(n) / (1024.0 * 1024.0);
  };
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
