// Disco on the magic socket: a relay-borne ping handled (opened, parsed, its pong scheduled)
// beside the secretbox open and parse it cannot do without, and the status of many peers.
// Allocations are counted by a replaced operator new, on every thread.
#include <benchmark/benchmark.h>

#include "support/alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "disco/disco.h"
#include "envknob/envknob.h"
#include "net/netmon/netmontest/netmontest.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

namespace hollin::magicsock {
namespace {

vellcfg::NodeView MakeNode(uint32_t i, const key::NodePublic& nk, const key::DiscoPublic& dk) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(i + 1);
  n->Key = nk;
  n->DiscoKey = dk;
  n->HomeDERP = vellcfg::DERPRegionID(1);
  n->Cap = 130;
  n->Endpoints = std::vector<netip::AddrPort>{
      netip::AddrPortFrom(netip::AddrFrom4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}), 41641)};
  n->Addresses = std::vector<netip::Prefix>{
      netip::PrefixFrom(netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)}), 32)};
  return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
}

// A relay-only magic socket with n peers; peer 0 has a real disco key pair. Region 1 of the
// fake hub is connected, so a pong is really queued and written (the hub drops it: the peer has
// no client there).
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
    o.RelayClient = hub.Factory();
    conn = *Conn::NewConn(std::move(o));
    (void)conn->SetPrivateKey(key::NewNode());
    std::vector<vellcfg::NodeView> peers;
    for (uint32_t i = 0; i < n; ++i) {
      const key::NodePublic nk = i == 0 ? peerNode.Public() : key::NewNode().Public();
      peers.push_back(MakeNode(i, nk, i == 0 ? peerDisco.Public() : key::NewDisco().Public()));
    }
    conn->setNetworkMapInternal(MakeNode(1 << 30, key::NewNode().Public(), key::NewDisco().Public()),
                                peers, false);
    conn->SetDERPMap(magicsocktest::OneRegionMap(), false);
  }
  ~World() {
    (void)conn->Close();
    conn.reset();
    mon.reset();
    bus.Close();
  }
  key::NodePrivate peerNode = key::NewNode();
  key::DiscoPrivate peerDisco = key::NewDisco();
  magicsocktest::Hub hub;
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::shared_ptr<Conn> conn;
};

Bytes SealedPing(World& w, key::DiscoShared& shared) {
  shared = *w.peerDisco.Shared(w.conn->DiscoPublicKey());
  disco::Ping p;
  p.TxID.fill(7);
  Bytes pkt(disco::Magic.begin(), disco::Magic.end());
  w.peerDisco.Public().AppendTo(pkt);
  auto box = *shared.Seal(disco::Marshal(p));
  pkt.insert(pkt.end(), box.begin(), box.end());
  return pkt;
}

// What handling cannot avoid: one secretbox open of the ping and its parse.
void BM_OpenAndParsePing(benchmark::State& s) {
  World w(1);
  key::DiscoShared shared;
  const Bytes pkt = SealedPing(w, shared);
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    auto plain = shared.Open(std::span<const uint8_t>(pkt).subspan(disco::MagicAndKeyLen));
    benchmark::DoNotOptimize(disco::Parse(*plain));
  }
  s.counters["allocs/op"] = double(benchsupport::Allocations() - start) / double(s.iterations());
}
BENCHMARK(BM_OpenAndParsePing);

// The whole handling of a relay-borne ping; the socket's lock is held for all of it, so the time
// per operation is also the time mu is held. "pongs/op" is the share of pongs that reached the
// region's write queue.
void BM_HandleRelayPing(benchmark::State& s) {
  World w(1);
  key::DiscoShared shared;
  const Bytes pkt = SealedPing(w, shared);
  const epAddr src{DerpAddr(1), {}};
  const key::NodePublic from = w.peerNode.Public();
  auto* queued = Metrics().sendDerpQueued;
  for (int i = 0; i < 1000; i++) w.conn->handleDiscoMessage(pkt, src, false, from, discoRXPathDERP);
  const int64_t q0 = queued->Value();
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) w.conn->handleDiscoMessage(pkt, src, false, from, discoRXPathDERP);
  s.counters["allocs/op"] = double(benchsupport::Allocations() - start) / double(s.iterations());
  (void)w.conn->Close();
  s.counters["pongs/op"] = double(queued->Value() - q0) / double(s.iterations());
}
BENCHMARK(BM_HandleRelayPing);

void BM_UpdateStatus(benchmark::State& s) {
  World w(size_t(s.range(0)));
  for (auto _ : s) {
    ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    w.conn->UpdateStatus(sb);
    benchmark::DoNotOptimize(sb.Status().Peer.size());
  }
}
BENCHMARK(BM_UpdateStatus)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::magicsock

BENCHMARK_MAIN();
