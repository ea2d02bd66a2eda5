// The backend's per-connection and per-request reads: the intercepted-port predicate in each of
// its shapes (0, 3, 16 and 17 ports) and as the stack asks the backend, the 4via6 test, and a
// status of 10,000 peers against a copy of those peers' records. Allocations are counted by a
// replaced operator new ("allocs/op").
#include <benchmark/benchmark.h>

#include <vector>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/cvaddr/cvaddr.h"
#include "support/alloc.h"
#include "support/mapgen.h"

namespace hollin::ipnlocal {
namespace {

using benchsupport::AllocCounter;

// n distinct ports, spread as a serving configuration would give them.
std::vector<uint16_t> Ports(int n) {
  std::vector<uint16_t> ps;
  for (int i = 0; i < n; i++) ps.push_back(uint16_t(22 + 397 * i));
  return ps;
}

// Probes: every listed port and as many misses, in a fixed shuffled order; a power of two long.
std::vector<uint16_t> Probes(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> out(1024);
  uint32_t x = 12345;
  for (auto& p : out) {
    x = x * 1103515245 + 12345;
    const uint32_t r = x >> 8;
    p = (!ports.empty() && (r & 1)) ? ports[(r >> 1) % ports.size()] : uint16_t(1 + (r >> 1) % 65535);
  }
  return out;
}

void BM_InterceptPredicate(benchmark::State& state) {
  std::vector<uint16_t> ports = Ports(int(state.range(0)));
  const std::vector<uint16_t> probes = Probes(ports);
  const tcpPortPredicate f = generateInterceptTCPPortFunc(ports);
  AllocCounter ac(state);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f(probes[i++ & 1023]));
}
BENCHMARK(BM_InterceptPredicate)->Arg(0)->Arg(3)->Arg(16)->Arg(17);

std::unique_ptr<ipnlocaltest::TestBackend> NewBackend() {
  ipnlocaltest::TestBackendOptions o;
  o.realClock = true;
  return ipnlocaltest::newTestBackend(o);
}

// ShouldInterceptTCPPort on a backend whose preferences turn on SSH (one port, 22).
void BM_ShouldInterceptTCPPort(benchmark::State& state) {
  auto t = NewBackend();
  ipn::MaskedPrefs mp;
  mp.RunSSHSet = true;
  mp.Prefs.RunSSH = true;
  if (!t->b->EditPrefs(mp).ok()) state.SkipWithError("EditPrefs");
  const std::vector<uint16_t> probes = Probes({22});
  AllocCounter ac(state);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t->b->ShouldInterceptTCPPort(probes[i++ & 1023]));
}
BENCHMARK(BM_ShouldInterceptTCPPort);

// Two advertised 4via6 routes. Arg 1: 4via6 addresses, half inside one of the routes; arg 0:
// overlay and other addresses, as most traffic is.
void BM_ShouldHandleViaIP(benchmark::State& state) {
  auto t = NewBackend();
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{
      *cvaddr::MapVia(7, netip::MustParsePrefix("10.1.0.0/16")),
      *cvaddr::MapVia(9, netip::MustParsePrefix("192.168.0.0/24"))};
  if (!t->b->EditPrefs(mp).ok()) state.SkipWithError("EditPrefs");
  std::vector<netip::Addr> probes;
  for (int i = 0; i < 1024; i++) {
    const uint32_t site = (i & 1) ? 7 : 8;
    auto p = *cvaddr::MapVia(site, netip::PrefixFrom(
                                       netip::AddrFrom4({10, 1, uint8_t(i >> 2), uint8_t(i)}), 32));
    probes.push_back(p.Addr());
  }
  if (!t->b->ShouldHandleViaIP(probes[1]) || t->b->ShouldHandleViaIP(probes[0])) {
    state.SkipWithError("via set not as built");
  }
  if (state.range(0) == 0) {
    for (int i = 0; i < 1024; i++) {
      probes[i] = (i & 1) ? netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)})
                          : netip::AddrFrom16({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0,
                                               0, 0, uint8_t(i >> 8), uint8_t(i)});
    }
  }
  AllocCounter ac(state);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t->b->ShouldHandleViaIP(probes[i++ & 1023]));
}
BENCHMARK(BM_ShouldHandleViaIP)->Arg(1)->Arg(0);

constexpr int kPeers = 10000;

std::shared_ptr<netmap::NetworkMap> BigMap() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  vellcfg::Node self = benchsupport::MakePeer(0);
  self.Name = "self.example.vell.net.";
  nm->SelfNode = std::make_shared<const vellcfg::Node>(std::move(self));
  nm->NodeKey = nm->SelfNode->Key;
  for (int i = 1; i <= kPeers; i++) {
    nm->Peers.push_back(std::make_shared<const vellcfg::Node>(benchsupport::MakePeer(i)));
  }
  return nm;
}

void BM_Status10kPeers(benchmark::State& state) {
  auto t = NewBackend();
  t->b->currentNode()->SetNetMap(BigMap());
  for (auto _ : state) {
    ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    t->b->UpdateStatus(sb);
    if (sb.Status().Peer.size() != size_t(kPeers)) state.SkipWithError("peers missing");
    benchmark::DoNotOptimize(sb.Status());
    t->rec->Clear();  // the fake engine notes every status call
  }
}
BENCHMARK(BM_Status10kPeers)->Unit(benchmark::kMillisecond);

// The yardstick: every peer's record copied by value.
void BM_DeepCopy10kPeers(benchmark::State& state) {
  auto nm = BigMap();
  for (auto _ : state) {
    std::vector<vellcfg::Node> copy;
    copy.reserve(nm->Peers.size());
    for (const auto& p : nm->Peers) copy.push_back(*p);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopy10kPeers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::ipnlocal

BENCHMARK_MAIN();
