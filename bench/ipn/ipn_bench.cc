#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipn/prefs.h"
#include "ipn/store/store.h"

namespace {

using namespace hollin;

std::string TempPath() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ipnbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A write of the bytes already held: compared under the lock, nothing serialised or written.
void BM_WriteStateUnchanged(benchmark::State& state) {
  std::string dir = TempPath();
  auto s = *store::NewFileStore(Discard(), dir + "/corvaned.state");
  std::string prefs = ipn::NewPrefs().ToBytes();
  if (s->WriteState("profile-1a2b", ipn::StateBytes(prefs))) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->WriteState("profile-1a2b", ipn::StateBytes(prefs)));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteStateUnchanged);

// An effective write: the whole file serialised and replaced atomically (with fsync).
void BM_WriteStateChanged(benchmark::State& state) {
  std::string dir = TempPath();
  auto s = *store::NewFileStore(Discard(), dir + "/corvaned.state");
  int64_t n = 0;
  for (auto _ : state) {
    if (ipn::PutStoreInt(*s, "gen", n++)) std::abort();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteStateChanged);

void BM_PrefsToBytes(benchmark::State& state) {
  ipn::Prefs p = ipn::NewPrefs();
  for (auto _ : state) benchmark::DoNotOptimize(p.ToBytes());
}
BENCHMARK(BM_PrefsToBytes);

void BM_PrefsPretty(benchmark::State& state) {
  ipn::Prefs p = ipn::NewPrefs();
  for (auto _ : state) benchmark::DoNotOptimize(p.Pretty());
}
BENCHMARK(BM_PrefsPretty);

}  // namespace
BENCHMARK_MAIN();
