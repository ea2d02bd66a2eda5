// The node backend's hot paths: longest-prefix lookups, the packet path's peer lookup, route
// manager commits, network-map installs and deltas, with 10,000 prefixes or peers. Allocations
// are counted by a replaced operator new ("allocs/op").
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/netip/prefix_table.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peer_lookups.h"
#include "net/routemanager/routemanager.h"
#include "support/alloc.h"
#include "types/netmap/mutation.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

constexpr int kN = 10000;

using benchsupport::AllocCounter;

netip::Addr V4(int i) { return netip::AddrFrom4({100, uint8_t(64 + (i >> 16)), uint8_t(i >> 8), uint8_t(i)}); }
// Only the low 16 bits of i are used, so addresses stay distinct up to 65,535 and would repeat
// beyond that.
netip::Addr V6(int i) {
  return netip::AddrFrom16({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0,
                            uint8_t(i >> 8), uint8_t(i)});
}

// Raising gen changes the third byte alone, which gives the same peer a different key. The last
// byte is fixed, so even Key(0) is not all zero.
key::NodePublic Key(int i, int gen = 0) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(i);
  b[1] = uint8_t(i >> 8);
  b[2] = uint8_t(gen);
  b[31] = 3;
  return key::NodePublicFromRaw32(b);
}

vellcfg::Node Peer(int i) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(i);
  n.StableID = vellcfg::StableNodeID("s" + std::to_string(i));
  n.Name = "peer" + std::to_string(i) + ".example.net.";
  n.Key = Key(i);
  n.HomeDERP = vellcfg::DERPRegionID(1);
  n.Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(V4(i), 32), netip::PrefixFrom(V6(i), 128)};
  // A peer routes just its own two host prefixes, so no two peers claim the same route.
  n.AllowedIPs = n.Addresses;
  return n;
}

std::shared_ptr<netmap::NetworkMap> BigMap() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  vellcfg::Node self = Peer(0);
  // Peers take IDs 1 to 10,000, so self moves to 10,001. Its address below also lies outside their
  // range, which ends at 100.64.39.16.
  self.ID = vellcfg::NodeID(kN + 1);
  self.Name = "self.example.net.";
  self.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.127.0.1/32")};
  nm->SelfNode = std::make_shared<const vellcfg::Node>(self);
  for (int i = 1; i <= kN; i++) nm->Peers.push_back(std::make_shared<const vellcfg::Node>(Peer(i)));
  return nm;
}

void BM_Lookup(benchmark::State& state) {
  const bool v6 = state.range(0) == 6;
  // The fixed seed gives the same prefixes and probes on every run, and the same ones for both
  // ways of building the table.
  std::mt19937 rng(1);
  std::vector<std::pair<netip::Prefix, int>> es;
  std::vector<netip::Addr> probes;
  for (int i = 0; i < kN; i++) {
    std::array<uint8_t, 16> b{};
    for (auto& x : b) x = uint8_t(rng());
    const netip::Addr a =
        v6 ? netip::AddrFrom16(b) : netip::AddrFrom4({b[0], b[1], b[2], b[3]});
    // Lengths run from 32 to 128 for IPv6 (97 values) and from 8 to 32 for IPv4 (25 values).
    const int bits = v6 ? 32 + int(rng() % 97) : 8 + int(rng() % 25);
    es.push_back({*a.Prefix(bits), i});
    // The probe is the address its prefix was cut from, so the table covers every probe and no
    // miss is measured.
    probes.push_back(a);
  }
  netip::PrefixTable<int> t;
  if (state.range(1)) {
    t = netip::PrefixTable<int>(es);
  } else {
    for (const auto& [p, v] : es) t = t.Insert(p, v);  // as commits make them: no flat index
  }
  probes.resize(8192);  // a power of two: the probe index is a mask, not a division
  AllocCounter ac(state);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Lookup(probes[i++ & 8191]));
  }
}
// Args: family, and whether the table was built whole (with its flat index) or by inserts.
BENCHMARK(BM_Lookup)->Args({4, 1})->Args({6, 1})->Args({4, 0})->Args({6, 0});

struct Backend {
  eventbus::Bus bus = eventbus::New();
  // Members are initialised in declaration order: the backend needs the bus, the cell needs the
  // backend, and the lookups need the cell.
  std::shared_ptr<nodeBackend> nb = nodeBackend::newNodeBackend(Background(), nullptr, bus);
  std::shared_ptr<currentNodeCell> cell = std::make_shared<currentNodeCell>(
      std::make_shared<const currentNodeRecord>(currentNodeRecord{nb}));
  peerLookups pl{cell};
  Backend() { nb->SetNetMap(BigMap()); }
  ~Backend() {
    // The backend was given this bus, so it shuts down before the bus closes.
    nb->shutdown(NewError("done"));
    bus.Close();
  }
};

Backend& Shared() {
  // Benchmark threads may arrive here together; initialising a function-local static is
  // thread-safe, so one backend is built. It is never deleted, so its destructor does not run at
  // exit.
  static Backend* b = new Backend();
  return *b;
}

void BM_LookupPeerByIP(benchmark::State& state) {
  Backend& b = Shared();
  AllocCounter ac(state);
  // Threads start 997 peers apart, so thread 7 begins at offset 6,979 and they do not walk the
  // same addresses in step.
  int i = int(state.thread_index()) * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.pl.lookupPeerByIP(V4(1 + (i++ % kN))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupPeerByIP)->Threads(1)->Threads(8)->UseRealTime();

void BM_CommitFull(benchmark::State& state) {
  std::vector<vellcfg::NodeView> peers;
  for (int i = 1; i <= kN; i++) peers.emplace_back(std::make_shared<const vellcfg::Node>(Peer(i)));
  for (auto _ : state) {
    // A new manager for each iteration makes every commit start from no peers. Its construction
    // and destruction are timed too.
    routemanager::RouteManager m(nullptr);
    auto tx = m.Begin();
    for (const auto& p : peers) tx.UpsertPeer(p);
    benchmark::DoNotOptimize(tx.Commit());
  }
}
BENCHMARK(BM_CommitFull)->Unit(benchmark::kMillisecond);

void BM_CommitOnePeer(benchmark::State& state) {
  routemanager::RouteManager m(nullptr);
  {
    auto tx = m.Begin();
    for (int i = 1; i <= kN; i++) tx.UpsertPeer(vellcfg::NodeView(std::make_shared<const vellcfg::Node>(Peer(i))));
    (void)tx.Commit();
  }
  // One peer alternates between two keys, so every commit changes it.
  auto a = Peer(5000), b = Peer(5000);
  b.Key = Key(5000, 1);
  const vellcfg::NodeView va(std::make_shared<const vellcfg::Node>(a)),
      vb(std::make_shared<const vellcfg::Node>(b));
  bool flip = false;
  for (auto _ : state) {
    auto tx = m.Begin();
    // The manager starts with the generation 0 key, and the first pass flips to vb, so even the
    // first commit is a change.
    tx.UpsertPeer((flip = !flip) ? vb : va);
    benchmark::DoNotOptimize(tx.Commit());
  }
}
BENCHMARK(BM_CommitOnePeer)->Unit(benchmark::kMicrosecond);

void BM_SetNetMapFirst(benchmark::State& state) {
  auto nm = BigMap();
  for (auto _ : state) {
    // Only the install is timed: each pass needs a backend that has had no map, and making and
    // tearing it down stays off the clock.
    state.PauseTiming();
    auto bus = eventbus::New();
    auto nb = nodeBackend::newNodeBackend(Background(), nullptr, bus);
    state.ResumeTiming();
    benchmark::DoNotOptimize(nb->SetNetMap(nm));
    state.PauseTiming();
    nb->shutdown(NewError("done"));
    nb.reset();
    bus.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SetNetMapFirst)->Unit(benchmark::kMillisecond);

void BM_SetNetMapUnchanged(benchmark::State& state) {
  Backend b;
  auto nm = BigMap();
  // The constructor installed a different map object. Installing this one first means the loop
  // hands over the very same pointer from its first pass.
  b.nb->SetNetMap(nm);
  for (auto _ : state) benchmark::DoNotOptimize(b.nb->SetNetMap(nm));
}
BENCHMARK(BM_SetNetMapUnchanged)->Unit(benchmark::kMillisecond);

void BM_UpdateNetmapDeltaOnline(benchmark::State& state) {
  // Deltas change the backend, so this uses its own instance and not the shared one.
  Backend b;
  bool on = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.nb->UpdateNetmapDelta(
        {netmap::NodeMutationOnline{vellcfg::NodeID(5000), on = !on}}));
  }
}
BENCHMARK(BM_UpdateNetmapDeltaOnline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::ipnlocal

BENCHMARK_MAIN();
