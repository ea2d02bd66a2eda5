// The local API's costs: a large status through route and client, a small round trip against a
// trivial handler, notification latency from the backend to the watcher, and memory over many
// status calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/http/server.h"
#include "base/json/json.h"
#include "base/mono.h"
#include "client/local/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/memnet/memnet.h"

namespace hollin::local {
namespace {

ipnstate::Status BigStatus(int peers) {
  ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  for (int i = 0; i < peers; ++i) {
    std::array<uint8_t, 32> raw{};
    raw[0] = uint8_t(i);
    raw[1] = uint8_t(i >> 8);
    raw[2] = 7;
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->ID = vellcfg::StableNodeID("n" + std::to_string(i) + "CNTRL");
    ps->HostName = "host-" + std::to_string(i);
    ps->DNSName = "host-" + std::to_string(i) + ".example.vellnet.";
    ps->OS = "linux";
    ps->CorvaneIPs = {*netip::ParseAddr("100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))};
    ps->Relay = "fra";
    sb.AddPeer(key::NodePublicFromRaw32(raw), ps);
  }
  return sb.Status();
}

// A handler over a fake backend on the node's in-memory address, and a client for it.
struct Rig {
  explicit Rig(http::HandlerPtr h = nullptr) {
    fake = std::make_shared<localapi::localapitest::FakeBackend>();
    bus = eventbus::New();
    {
      MutexLock l(fake->mu);
      fake->tracker = health::NewTracker(bus);
      fake->state = ipn::State::Running;
    }
    if (!h) {
      auto lh = localapi::NewHandler(ipnauth::Self(), fake, {}, logid::PublicID(), bus);
      lh->PermitRead = lh->PermitWrite = true;
      h = lh;
    }
    ln = memnet::Listen(std::string(kLocalAPIAddr));
    server.Handler = h;
    serving = std::thread([this] { (void)server.Serve(ln); });
    client = std::make_shared<Client>();
    auto l = ln;
    client->Dial = [l](const Context& ctx, std::string_view n, std::string_view a) { return l->Dial(ctx, n, a); };
  }
  ~Rig() {
    (void)server.Close();
    serving.join();
    bus.Close();
  }
  std::shared_ptr<localapi::localapitest::FakeBackend> fake;
  eventbus::Bus bus;
  std::shared_ptr<memnet::Listener> ln;
  http::Server server;
  std::thread serving;
  std::shared_ptr<Client> client;
};

void BM_Status1000Peers(benchmark::State& state) {
  auto st = std::make_shared<const ipnstate::Status>(BigStatus(1000));
  Rig rig;
  {
    MutexLock l(rig.fake->mu);
    rig.fake->status = [st](ipnstate::StatusBuilder& sb) { sb.MutateStatus([&](ipnstate::Status& s) { s = *st; }); };
  }
  for (auto _ : state) {
    auto got = rig.client->Status(Background());
    if (!got || !*got) state.SkipWithError("status failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Status1000Peers)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same value through the JSON engine alone: the floor of the route plus the client.
void BM_Status1000PeersJSONOnly(benchmark::State& state) {
  ipnstate::Status st = BigStatus(1000);
  for (auto _ : state) {
    auto out = json::MarshalIndent(st, "", "\t");
    auto back = json::Unmarshal<std::shared_ptr<ipnstate::Status>>(*out);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_Status1000PeersJSONOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusNoPeers(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto got = rig.client->StatusWithoutPeers(Background());
    if (!got) state.SkipWithError("status failed");
  }
}
BENCHMARK(BM_StatusNoPeers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A handler that answers the same small body with nothing in between.
void BM_TrivialHandler(benchmark::State& state) {
  Rig rig(http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)net::WriteString(w, "{\n\t\"Version\": \"\",\n\t\"BackendState\": \"Running\"\n}\n");
  }));
  for (auto _ : state) {
    auto got = rig.client->StatusWithoutPeers(Background());
    if (!got) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_TrivialHandler)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the backend's send to the watcher's Next; reports the 99th percentile.
void BM_NotifyLatency(benchmark::State& state) {
  Rig rig;
  auto w = rig.client->WatchIPNBus(Background(), ipn::NotifyInitialState);
  if (!w || !(*w)->Next()) {
    state.SkipWithError("watch failed");
    return;
  }
  std::vector<int64_t> lat;
  ipn::Notify n;
  n.State = ipn::State::Running;
  for (auto _ : state) {
    int64_t t0 = MonoNanos();
    rig.fake->Send(n);
    auto got = (*w)->Next();
    lat.push_back(MonoNanos() - t0);
    if (!got) state.SkipWithError("next failed");
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = double(lat[lat.size() / 2]) / 1e3;
    state.counters["p99_us"] = double(lat[lat.size() * 99 / 100]) / 1e3;
  }
  (void)(*w)->Close();
}
BENCHMARK(BM_NotifyLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

double ResidentKiB() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024;
}

// 10,000 status calls: what stays behind.
void BM_StatusRSSGrowth(benchmark::State& state) {
  Rig rig;
  rig.fake->recordCalls = false;
  for (int i = 0; i < 2000; ++i) (void)rig.client->Status(Background());  // warm the pools
  for (auto _ : state) {
    double before = ResidentKiB();
    for (int i = 0; i < 10000; ++i) (void)rig.client->Status(Background());
    double mid = ResidentKiB();
    for (int i = 0; i < 10000; ++i) (void)rig.client->Status(Background());
    state.counters["growth_KiB"] = mid - before;
    state.counters["next_growth_KiB"] = ResidentKiB() - mid;
  }
}
BENCHMARK(BM_StatusRSSGrowth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same against a trivial handler: what the HTTP layer itself keeps.
void BM_TrivialRSSGrowth(benchmark::State& state) {
  Rig rig(http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    (void)net::WriteString(w, "{}\n");
  }));
  for (int i = 0; i < 2000; ++i) (void)rig.client->Status(Background());
  for (auto _ : state) {
    double before = ResidentKiB();
    for (int i = 0; i < 10000; ++i) (void)rig.client->Status(Background());
    state.counters["growth_KiB"] = ResidentKiB() - before;
  }
}
BENCHMARK(BM_TrivialRSSGrowth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::local

BENCHMARK_MAIN();
