// Local services on the packet path: the inbound TCP dispatch with the backend lock free and while
// another thread holds it throughout (the dispatch takes no backend lock, so the two should
// match), and key-expiry flagging over a 10,000-peer map.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/node_backend.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

using TA = LocalBackendTestAccess;

constexpr int kPeers = 10000;

struct dispatchFixture {
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  netip::AddrPort src, dst;  // a peer to the node's peer API
};

dispatchFixture& fixture() {
  static dispatchFixture* f = [] {
    auto* f = new dispatchFixture();
    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    f->t = ipnlocaltest::newTestBackend(o);
    auto nm = std::make_shared<netmap::NetworkMap>();
    vellcfg::Node self;
    self.ID = vellcfg::NodeID(1);
    self.StableID = vellcfg::StableNodeID("self");
    self.Name = "self.example.net.";
    self.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32"),
                                                netip::MustParsePrefix("fd7a:115c:a1e0::1/128")};
    nm->SelfNode = std::make_shared<const vellcfg::Node>(self);
    f->t->b->currentNode()->SetNetMap(nm);
    TA::initPeerAPIListener(*f->t->b);
    auto [port, ok] = f->t->b->GetPeerAPIPort(netip::MustParseAddr("100.64.0.1"));
    if (!ok) std::abort();
    f->src = netip::MustParseAddrPort("100.64.0.2:40000");
    f->dst = netip::AddrPortFrom(netip::MustParseAddr("100.64.0.1"), port);
    return f;
  }();
  return *f;
}

void runDispatch(benchmark::State& state) {
  auto& f = fixture();
  LocalBackend& b = *f.t->b;
  for (auto _ : state) {
    auto h = b.TCPHandlerForDst(f.src, f.dst);
    if (!h.first) state.SkipWithError("no peer-API handler");
    benchmark::DoNotOptimize(h);
  }
}

void BM_TCPHandlerForDst_LockFree(benchmark::State& state) { runDispatch(state); }
BENCHMARK(BM_TCPHandlerForDst_LockFree)->UseRealTime();

void BM_TCPHandlerForDst_LockHeld(benchmark::State& state) {
  auto& f = fixture();
  LocalBackend& b = *f.t->b;
  std::promise<void> held, release;
  std::thread holder([&b, &held, fut = release.get_future()]() mutable {
    MutexLock l(TA::mu(b));
    held.set_value();
    fut.wait();
  });
  held.get_future().wait();
  // A dispatch that waits for the lock would hang the loop: one call on its own thread first.
  std::promise<void> probed;
  auto probedFut = probed.get_future();
  std::thread probe([&b, &f, &probed] {
    (void)b.TCPHandlerForDst(f.src, f.dst);
    probed.set_value();
  });
  const bool free = probedFut.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (free) runDispatch(state);
  release.set_value();
  holder.join();
  probe.join();
  if (!free) state.SkipWithError("TCPHandlerForDst waits for the backend lock");
}
BENCHMARK(BM_TCPHandlerForDst_LockHeld)->UseRealTime();

vellcfg::Node peer(int i, Time expiry) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(i);
  n.StableID = vellcfg::StableNodeID("s" + std::to_string(i));
  n.Name = "peer" + std::to_string(i) + ".example.net.";
  n.KeyExpiry = expiry;
  return n;
}

// state.range(0): how many of the 10,000 peers expired since the last pass (copied and flagged
// in the pass); range(1): how many were flagged by an earlier pass.
void BM_FlagExpiredPeers(benchmark::State& state) {
  const int fresh = int(state.range(0)), flagged = int(state.range(1));
  const Time now = Time::Unix(1800000000, 0);
  netmap::NetworkMap base;
  for (int i = 0; i < kPeers; i++) {
    const bool expired = i < fresh + flagged;
    vellcfg::Node n = peer(i, expired ? now.Add(-std::chrono::hours(1)) : now.Add(std::chrono::hours(24)));
    if (i >= fresh && i < fresh + flagged) n.Expired = true;
    base.Peers.push_back(std::make_shared<const vellcfg::Node>(std::move(n)));
  }
  eventbus::Bus bus = eventbus::New();
  expiryManager em(Discard(), bus, &DefaultClock());
  netmap::NetworkMap nm = base;
  for (auto _ : state) {
    if (fresh > 0) {
      state.PauseTiming();
      nm.Peers = base.Peers;
      state.ResumeTiming();
    }
    em.flagExpiredPeers(nm, now);
    benchmark::DoNotOptimize(nm.Peers.data());
  }
  em.close();
  bus.Close();
}
BENCHMARK(BM_FlagExpiredPeers)
    ->Args({0, 0})
    ->Args({0, kPeers})
    ->Args({100, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::ipnlocal

BENCHMARK_MAIN();
