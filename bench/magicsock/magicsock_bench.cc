// The magic socket's per-packet and per-map costs: peer-map lookups, the send decision, a
// placeholder write, an unchanged network map beside the node comparisons it costs at least.
// Allocations are counted by a replaced operator new ("allocs/op" must read 0 where noted).
#include <benchmark/benchmark.h>

#include "support/alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "envknob/envknob.h"
#include "net/netmon/netmontest/netmontest.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {
namespace {

using namespace std::chrono_literals;

key::NodePublic NK(uint32_t i) {
  std::array<uint8_t, 32> k{};
  std::memcpy(k.data(), &i, 4);
  k[31] = 1;
  return key::NodePublicFromRaw32(k);
}
key::DiscoPublic DK(uint32_t i) {
  std::array<uint8_t, 32> k{};
  std::memcpy(k.data(), &i, 4);
  k[31] = 2;
  return key::DiscoPublicFromRaw32(k);
}

vellcfg::NodeView MakeNode(uint32_t i) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(i + 1);
  n->Key = NK(i);
  n->DiscoKey = DK(i);
  n->HomeDERP = vellcfg::DERPRegionID(1);
  n->Cap = 130;
  n->Endpoints = std::vector<netip::AddrPort>{
      netip::AddrPortFrom(netip::AddrFrom4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}), 41641)};
  n->Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(
      netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)}), 32)};
  return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
}

// A relay-only magic socket with n peers.
struct World {
  explicit World(size_t n) {
    envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "true");
    bus = eventbus::New();
    mon = netmontest::Monitor::New(bus);
    Options o;
    o.EventBus = bus;
    o.logf = LineLogf([](std::string_view) {});
    o.NetMon = mon->Get();
    o.NoPortMapper = true;
    conn = *Conn::NewConn(std::move(o));
    for (uint32_t i = 0; i < n; ++i) peers.push_back(MakeNode(i));
    conn->setNetworkMapInternal(MakeNode(1 << 30), peers, false);
  }
  ~World() {
    (void)conn->Close();
    conn.reset();
    mon.reset();
    bus.Close();
  }
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::shared_ptr<Conn> conn;
  std::vector<vellcfg::NodeView> peers;
};

void Allocs(benchmark::State& s, int64_t start) {
  s.counters["allocs/op"] = double(benchsupport::Allocations() - start) / double(s.iterations());
}

void BM_PeerMapByNodeKey(benchmark::State& s) {
  World w(size_t(s.range(0)));
  std::vector<key::NodePublic> keys;
  for (int64_t i = 0; i < s.range(0); ++i) keys.push_back(NK(uint32_t(i)));
  MutexLock l(w.conn->mu);
  size_t i = 0;
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    benchmark::DoNotOptimize(w.conn->peers.endpointForNodeKey(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  Allocs(s, start);
}
BENCHMARK(BM_PeerMapByNodeKey)->Arg(10)->Arg(1000)->Arg(10000);

void BM_PeerMapByEpAddr(benchmark::State& s) {
  World w(size_t(s.range(0)));
  std::vector<epAddr> addrs;
  MutexLock l(w.conn->mu);
  for (int64_t i = 0; i < s.range(0); ++i) {
    epAddr a{w.peers[size_t(i)].Endpoints().At(0), {}};
    w.conn->peers.setNodeKeyForEpAddr(a, NK(uint32_t(i)));
    addrs.push_back(a);
  }
  size_t i = 0;
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    benchmark::DoNotOptimize(w.conn->peers.endpointForEpAddr(addrs[i]));
    if (++i == addrs.size()) i = 0;
  }
  Allocs(s, start);
}
BENCHMARK(BM_PeerMapByEpAddr)->Arg(10)->Arg(1000)->Arg(10000);

void BM_DiscoKeyWalk(benchmark::State& s) {
  World w(size_t(s.range(0)));
  std::vector<key::DiscoPublic> keys;
  for (int64_t i = 0; i < s.range(0); ++i) keys.push_back(DK(uint32_t(i)));
  MutexLock l(w.conn->mu);
  size_t i = 0, found = 0;
  auto visit = [&found](endpoint*) {
    ++found;
    return true;
  };
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    w.conn->peers.forEachEndpointWithDiscoKey(keys[i], visit);
    if (++i == keys.size()) i = 0;
  }
  Allocs(s, start);
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_DiscoKeyWalk)->Arg(10)->Arg(1000)->Arg(10000);

// The send decision: one endpoint lock, the path choice, the activity times. The trusted path
// writes into the relay-only placeholder, the relay path reaches the relay stand-in.
void BM_SendDecision(benchmark::State& s) {
  World w(1);
  endpoint* ep;
  {
    MutexLock l(w.conn->mu);
    ep = w.conn->peers.endpointForNodeKey(NK(0));
  }
  const bool trusted = s.range(0) == 1;
  std::vector<uint8_t> b(8 + 1280);
  std::span<uint8_t> bufs[] = {b};
  const int64_t start = benchsupport::Allocations();
  if (trusted) {
    MutexLock l(ep->mu);
    ep->bestAddr = addrQuality{epAddr{netip::AddrPortFrom(netip::AddrFrom4({192, 0, 2, 1}), 1), {}},
                               {}, 1ms, 1360};
    ep->trustBestAddrUntil = mono::Time(INT64_MAX / 2);
  }
  for (auto _ : s) benchmark::DoNotOptimize(ep->send(bufs, 8));
  Allocs(s, start);
  s.SetLabel(trusted ? "trusted direct" : "relay only");
}
BENCHMARK(BM_SendDecision)->Arg(1)->Arg(0);

void BM_PlaceholderWrite(benchmark::State& s) {
  World w(0);
  std::vector<uint8_t> b(1280);
  const auto to = netip::AddrPortFrom(netip::AddrFrom4({192, 0, 2, 1}), 1);
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) benchmark::DoNotOptimize(w.conn->pconn4.WriteToUDPAddrPort(b, to));
  Allocs(s, start);
}
BENCHMARK(BM_PlaceholderWrite);

void BM_UnchangedMap(benchmark::State& s) {
  World w(10000);
  auto self = MakeNode(1 << 30);
  // A new map brings new records with the same contents.
  std::vector<vellcfg::NodeView> fresh;
  for (uint32_t i = 0; i < 10000; ++i) fresh.push_back(MakeNode(i));
  for (auto _ : s) w.conn->setNetworkMapInternal(self, fresh, false);
}
BENCHMARK(BM_UnchangedMap)->Unit(benchmark::kMicrosecond);

// The floor of an unchanged map: comparing every peer once.
void BM_NodeViewEqual10000(benchmark::State& s) {
  std::vector<vellcfg::NodeView> a, b;
  for (uint32_t i = 0; i < 10000; ++i) {
    a.push_back(MakeNode(i));
    b.push_back(MakeNode(i));
  }
  for (auto _ : s) {
    size_t eq = 0;
    for (size_t i = 0; i < a.size(); ++i) eq += a[i].Equal(b[i]);
    benchmark::DoNotOptimize(eq);
  }
}
BENCHMARK(BM_NodeViewEqual10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::magicsock

BENCHMARK_MAIN();
