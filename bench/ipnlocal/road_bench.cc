// The map road through the backend, as the control client drives it: a full map against the same
// map again (no filter compile, no engine change), one online delta against a full map, and one
// notification to 1, 10 and 100 watching sessions. Maps of 1,000 and 10,000 peers; allocations
// are counted by a replaced operator new ("allocs/op").
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "support/alloc.h"
#include "support/mapgen.h"
#include "wgengine/filter/filter.h"

namespace hollin::ipnlocal {
namespace {

using benchsupport::AllocCounter;
using TA = LocalBackendTestAccess;

// A started backend on the fakes, running, with the fake control client that feeds it.
struct Road {
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  key::NodePrivate nk = key::NewNode();
  std::shared_ptr<ipnlocaltest::FakeControlClient> cc;

  Road() {
    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    t = ipnlocaltest::newTestBackend(o);
    if (!t->b) Fatal(t->err.Message());
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.CorpDNS = true;
    persist::Persist ps;
    ps.PrivateNodeKey = nk;
    ps.NodeID = vellcfg::StableNodeID("n1");
    ps.UserProfile.LoginName = "a@example.com";
    p.Persist = Box<persist::Persist>(std::move(ps));
    {
      MutexLock l(TA::mu(*t->b));
      (void)TA::pm(*t->b).SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(std::move(p))),
                                   {});
    }
    if (Error e = t->b->Start({})) Fatal(e.Message());
    cc = t->ccFactory->Last();
  }
  ~Road() { t->b->Shutdown(); }
  void Install(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = std::move(nm);
    cc->PushStatus(std::move(st));
    cc->Flush();
  }
};

// A full map of n peers; variant moves every peer's endpoints and the filter's port, so two
// variants differ in everything the install compiles or hands to the engine. moveAddrs also
// moves every peer's IPv4 address by variant, so that every index entry and route changes too.
std::shared_ptr<const netmap::NetworkMap> Map(const key::NodePrivate& nk, int n, int variant,
                                              bool moveAddrs = false) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  vellcfg::Node self = benchsupport::MakePeer(0);
  self.ID = vellcfg::NodeID(1);
  self.Name = "self.example.vell.net.";
  self.Key = nk.Public();
  self.KeyExpiry = Time();
  self.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.127.0.1/32")};
  nm->SelfNode = std::make_shared<const vellcfg::Node>(self);
  nm->NodeKey = nk.Public();
  nm->Domain = "example.vell.net";
  for (int i = 1; i <= n; i++) {
    vellcfg::Node p = benchsupport::MakePeer(i);
    for (auto& ep : *p.Endpoints) ep = netip::AddrPortFrom(ep.Addr(), uint16_t(ep.Port() + variant));
    if (moveAddrs) {
      auto a = (*p.Addresses)[0].Addr().As4();
      a[1] = uint8_t(a[1] + variant);
      (*p.Addresses)[0] = (*p.AllowedIPs)[0] = netip::PrefixFrom(netip::AddrFrom4(a), 32);
    }
    nm->Peers.push_back(std::make_shared<const vellcfg::Node>(std::move(p)));
    if (i % 7 == 1) {
      auto up = std::make_shared<vellcfg::UserProfile>();
      up->ID = vellcfg::UserID(i);
      up->LoginName = "user" + std::to_string(i) + "@example.com";
      nm->UserProfiles[i] = up;
    }
  }
  vellcfg::FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{"*"};
  rule.DstPorts = {vellcfg::NetPortRange{"*", std::nullopt, {uint16_t(1 + variant), 65535}}};
  nm->PacketFilterRules = {rule};
  nm->PacketFilter = filter::MatchesFromFilterRules(nm->PacketFilterRules).first;
  return nm;
}

// Maps alternating between two variants: every install changes everything.
void BM_FullMap(benchmark::State& state) {
  Road r;
  const int n = int(state.range(0));
  const std::shared_ptr<const netmap::NetworkMap> maps[] = {Map(r.nk, n, 0), Map(r.nk, n, 1)};
  r.Install(maps[1]);
  AllocCounter ac(state);
  int i = 0;
  for (auto _ : state) r.Install(maps[i++ & 1]);
}
BENCHMARK(BM_FullMap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Maps alternating between two variants that also move every peer's address: the indexes and
// every peer's routes are rebuilt.
void BM_FullMapMovedAddresses(benchmark::State& state) {
  Road r;
  const int n = int(state.range(0));
  const std::shared_ptr<const netmap::NetworkMap> maps[] = {Map(r.nk, n, 0, true),
                                                            Map(r.nk, n, 1, true)};
  r.Install(maps[1]);
  AllocCounter ac(state);
  int i = 0;
  for (auto _ : state) r.Install(maps[i++ & 1]);
}
BENCHMARK(BM_FullMapMovedAddresses)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Equal maps built apart, as a control client sends the same map again.
void BM_SameFullMapAgain(benchmark::State& state) {
  Road r;
  const int n = int(state.range(0));
  const std::shared_ptr<const netmap::NetworkMap> maps[] = {Map(r.nk, n, 0), Map(r.nk, n, 0)};
  r.Install(maps[1]);
  AllocCounter ac(state);
  int i = 0;
  for (auto _ : state) r.Install(maps[i++ & 1]);
}
BENCHMARK(BM_SameFullMapAgain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One peer going on- and offline, delivered as a delta.
void BM_OnlineDelta(benchmark::State& state) {
  Road r;
  r.Install(Map(r.nk, int(state.range(0)), 0));
  bool on = false;
  AllocCounter ac(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        r.t->b->UpdateNetmapDelta({netmap::NodeMutationOnline{vellcfg::NodeID(1500), on = !on}}));
  }
}
BENCHMARK(BM_OnlineDelta)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One notification needing no per-session shaping (no peers, no self change) to every watcher.
// Watchers do not disconnect when behind, so the send waits for the slowest.
void BM_SendToSessions(benchmark::State& state) {
  Road r;
  r.Install(Map(r.nk, 10, 0));
  const int sessions = int(state.range(0));
  std::vector<CancelFunc> cancels;
  std::vector<std::thread> watchers;
  std::atomic<int> added{0};
  for (int i = 0; i < sessions; i++) {
    auto cc = WithCancel(Background());
    cancels.push_back(cc.cancel);
    watchers.emplace_back([b = r.t->b.get(), ctx = cc.ctx, &added] {
      b->WatchNotifications(ctx, ipn::NotifyInProcessNoDisconnect, [&added] { added++; },
                            [](const ipn::Notify&) { return true; });
    });
  }
  while (added.load() < sessions) std::this_thread::yield();
  ipn::Notify n;
  n.ErrMessage = "benchmark";
  n.Version = "1";
  AllocCounter ac(state);
  for (auto _ : state) r.t->b->SendNotify(n);
  state.counters["sessions"] = sessions;
  for (auto& c : cancels) c();
  for (auto& w : watchers) w.join();
}
BENCHMARK(BM_SendToSessions)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::ipnlocal

BENCHMARK_MAIN();
