// The magic socket's relay path: a send until queued, a received frame into the device's slot,
// and packets through the test relay server, each beside the bare work it must stay close to.
// Allocations are counted by a replaced operator new after a warm-up ("allocs/op" must read 0).
#include <benchmark/benchmark.h>

#include "support/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "base/chan.h"
#include "base/task.h"
#include "derp/derphttp/derphttp.h"
#include "envknob/envknob.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "support/relaymap.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

namespace hollin::magicsock {
namespace {

constexpr size_t kPacket = 1280;

key::NodePrivate priv(uint8_t b) { return key::NodePrivateFromRaw32(std::vector<uint8_t>(32, b)); }

vellcfg::NodeView peerNode(const key::NodePublic& k, uint8_t octet, int home) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(octet);
  n->Key = k;
  n->DiscoKey = key::NewDisco().Public();
  n->HomeDERP = vellcfg::DERPRegionID(home);
  n->Cap = 130;
  n->Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(netip::AddrFrom4({100, 64, 0, octet}), 32)};
  return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
}

std::shared_ptr<const vellcfg::DERPMap> oneRegion(uint16_t port) {
  return std::make_shared<const vellcfg::DERPMap>(testsupport::LoopbackRelayMap(port));
}

// A relay-only socket; over the fake hub unless given a relay server's roots.
struct node {
  // The monitor is made on the bus, and the Conn is then given both, so they are built in that
  // order. With a null hub RelayClient stays unset and the roots are what the Conn has for
  // checking a test server's certificate.
  explicit node(uint8_t b, magicsocktest::Hub* hub, std::shared_ptr<const tls::CertPool> roots = nullptr)
      : key(priv(b)) {
    envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "true");
    bus = eventbus::New();
    mon = netmontest::Monitor::New(bus);
    Options o;
    o.EventBus = bus;
    o.logf = LineLogf([](std::string_view) {});
    o.NetMon = mon->Get();
    o.NoPortMapper = true;
    o.RootCAs = std::move(roots);
    if (hub) o.RelayClient = hub->Factory();
    o.NetChecker = nc.Factory();
    // The fake checker is set to fail its reports before the Conn that uses it exists, so not even
    // a first report can succeed.
    nc.FailReports(NewError("no report"));
    conn = *Conn::NewConn(std::move(o));
    (void)conn->SetPrivateKey(key);
  }
  // Runs against the order of construction: the Conn was handed the bus and the monitor's pointer,
  // so it is closed and released first, and the monitor goes before the bus it was made on.
  ~node() {
    (void)conn->Close();
    conn.reset();
    mon.reset();
    bus.Close();
  }
  key::NodePrivate key;
  magicsocktest::FakeNetChecker nc;
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::shared_ptr<Conn> conn;
};

// Call this right after the timed loop, with start read just before it. The average keeps rare
// allocations visible: 5 over 1000 iterations show as 0.005, not 0.
void allocs(benchmark::State& s, int64_t start) {
  s.counters["allocs/op"] = double(benchsupport::Allocations() - start) / double(s.iterations());
}

// ---- send: until queued, the writer draining into the fake hub ----

void BM_RelaySendQueued(benchmark::State& s) {
  magicsocktest::Hub hub;
  node a(1, &hub);
  a.conn->SetDERPMap(oneRegion(443), false);
  const key::NodePublic peer = priv(2).Public();
  std::vector<uint8_t> pkt(kPacket, 7);
  // The first send finds no connection to the region, so the set-up cost falls in this loop and
  // not in the timed one.
  for (int i = 0; i < 10000; i++) (void)a.conn->sendAddr(DerpAddr(1), peer, pkt, false, false);
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    auto r = a.conn->sendAddr(DerpAddr(1), peer, pkt, false, false);
    benchmark::DoNotOptimize(r);
  }
  allocs(s, start);
}
BENCHMARK(BM_RelaySendQueued);

// The bare work: one TrySend of a pooled copy into a queue of 32 (drained in place).
void BM_BareTrySendCopy(benchmark::State& s) {
  Chan<derpWriteRequest> ch(32);
  std::vector<uint8_t> pkt(kPacket, 7);
  const key::NodePublic peer = priv(2).Public();
  // Runs the same send and receive pair as the timed loop, so the buffers behind copyToPooled have
  // been through a cycle before counting starts.
  for (int i = 0; i < 1000; i++) {
    (void)ch.TrySend(derpWriteRequest{DerpAddr(1), peer, copyToPooled(pkt), false});
    (void)ch.TryRecv();
  }
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    bool ok = ch.TrySend(derpWriteRequest{DerpAddr(1), peer, copyToPooled(pkt), false});
    benchmark::DoNotOptimize(ok);
    // The queue holds 32 requests, so without a receive after each send it would fill and TrySend
    // would start to refuse. Pausing stops the clock but not the allocation counter, so anything
    // the drain allocated would still show.
    s.PauseTiming();
    (void)ch.TryRecv();
    s.ResumeTiming();
  }
  allocs(s, start);
}
BENCHMARK(BM_BareTrySendCopy);

// ---- receive: a frame from the reader task into the device's slot ----

void BM_RelayReceive(benchmark::State& s) {
  magicsocktest::Hub hub;
  node a(1, &hub);
  const key::NodePublic peer = priv(2).Public();
  a.conn->setNetworkMapInternal(peerNode(a.key.Public(), 1, 1), {peerNode(peer, 2, 1)}, false);
  a.conn->SetDERPMap(oneRegion(443), false);
  auto bind = a.conn->Bind();
  if (!bind->Open(0).ok()) std::abort();
  std::vector<uint8_t> frame(kPacket, 9);
  frame[0] = 4;
  (void)a.conn->sendAddr(DerpAddr(1), peer, frame, false, false);  // opens region 1
  // The relay client comes into being on another task, so it may not be there yet when sendAddr
  // returns; spin until the hub knows one for this node's key.
  std::shared_ptr<magicsocktest::FakeClient> fc;
  while (!(fc = hub.Client(a.key.Public()))) std::this_thread::yield();
  // Neither loop below sends anything: their packets come from this one repeated frame.
  fc->RepeatPacket(peer, frame);
  std::vector<uint8_t> slab(65536);
  // With a single slot a call can deliver one packet at most, and the check in the timed loop
  // aborts on any other count, so an iteration stands for exactly one frame.
  std::vector<conn::ReceivedPacket> pkts(1);
  for (int i = 0; i < 10000; i++) (void)bind->receiveDERP(slab, pkts);
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    auto r = bind->receiveDERP(slab, pkts);
    if (r.n != 1) std::abort();
  }
  allocs(s, start);
  (void)bind->Close();
}
BENCHMARK(BM_RelayReceive)->UseRealTime();

// The bare work: hand a frame to another task, which copies it and hands back a signal.
void BM_BareHandOffPingPong(benchmark::State& s) {
  Chan<const uint8_t*> req(1);
  Chan<bool> done(1);
  std::vector<uint8_t> frame(kPacket, 9), slab(65536);
  WaitGroup wg;
  // Only a pointer crosses the channel. The producer offers the frame again only after the
  // consumer has copied it and signalled, so one exchange is in flight at a time.
  wg.Go("producer", [&] {
    for (;;) {
      req.Send(frame.data());
      if (!done.Recv()) return;
    }
  });
  for (int i = 0; i < 10000; i++) {
    const uint8_t* p = *req.Recv();
    std::memcpy(slab.data(), p, kPacket);
    done.Send(true);
  }
  const int64_t start = benchsupport::Allocations();
  for (auto _ : s) {
    const uint8_t* p = *req.Recv();
    std::memcpy(slab.data(), p, kPacket);
    done.Send(true);
  }
  allocs(s, start);
  // Closing makes the producer's Recv come back empty, which ends its loop. It may have offered
  // one more frame by then; req has room for it, because the timed loop took the one before.
  done.Close();
  (void)req.TryRecv();
  wg.Wait();
}
BENCHMARK(BM_BareHandOffPingPong)->UseRealTime();

// ---- end to end through the test relay server, 16 packets in flight ----

constexpr int64_t kWindow = 16;

void BM_EndToEndMagicSock(benchmark::State& s) {
  derpserver::Options so;
  so.IPv6 = false;
  auto server = derpserver::Server::Start(so);
  node a(1, nullptr, server->Roots()), b(2, nullptr, server->Roots());
  auto dm = oneRegion(server->Port4());
  // The two network maps mirror each other: each side has itself as self node and the other as its
  // only peer, both with home region 1.
  a.conn->setNetworkMapInternal(peerNode(a.key.Public(), 1, 1), {peerNode(b.key.Public(), 2, 1)}, false);
  b.conn->setNetworkMapInternal(peerNode(b.key.Public(), 2, 1), {peerNode(a.key.Public(), 1, 1)}, false);
  a.conn->SetDERPMap(dm, false);
  b.conn->SetDERPMap(dm, false);
  std::vector<uint8_t> pkt(kPacket, 5);
  pkt[0] = 4;
  (void)b.conn->sendAddr(DerpAddr(1), a.key.Public(), pkt, false, false);  // b's connection
  // The server can only forward to a client it knows. A packet sent to b any earlier could be
  // lost, and the loops below wait for every packet sent.
  server->WaitPeer(b.key.Public());
  auto bind = b.conn->Bind();
  if (!bind->Open(0).ok()) std::abort();
  std::atomic<int64_t> got{0};
  WaitGroup wg;
  wg.Go("recv", [&] {
    std::vector<uint8_t> slab(65536);
    std::vector<conn::ReceivedPacket> pkts(1);
    for (;;) {
      auto r = bind->receiveDERP(slab, pkts);
      if (r.err) return;
      got.fetch_add(1);
    }
  });
  // Touched by this thread alone, while got is shared with the receiver. With 20 sent and 4
  // received, 16 are in flight and the sender yields; a fifth arrival lets it go on.
  int64_t sent = 0;
  for (auto _ : s) {
    while (sent - got.load() >= kWindow) std::this_thread::yield();
    (void)a.conn->sendAddr(DerpAddr(1), b.key.Public(), pkt, false, false);
    sent++;
  }
  while (got.load() < sent) std::this_thread::yield();
  s.SetItemsProcessed(sent);
  (void)bind->Close();
  // Closing the bind makes receiveDERP return an error, which ends the receiver. It uses bind and
  // got by reference, so it must finish before they go out of scope.
  wg.Wait();
}
BENCHMARK(BM_EndToEndMagicSock)->UseRealTime();

void BM_EndToEndBareClients(benchmark::State& s) {
  derpserver::Options so;
  so.IPv6 = false;
  auto server = derpserver::Server::Start(so);
  auto bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  auto dm = oneRegion(server->Port4());
  // Copied out of the map, and again into each client's callback, so a later call of the callback
  // doesn't depend on dm.
  auto region = *dm->Regions->begin()->second;
  auto client = [&](const key::NodePrivate& k) {
    auto c = derphttp::Client::NewRegionClient(k, Discard(), mon->Get(), [region] { return std::optional(region); });
    auto cfg = std::make_shared<tls::Config>();
    cfg->RootCAs = server->Roots();
    c->TLSConfig = cfg;
    if (c->Connect(Background())) std::abort();
    return c;
  };
  const key::NodePrivate ka = priv(1), kb = priv(2);
  auto a = client(ka), b = client(kb);
  server->WaitPeer(kb.Public());
  std::atomic<int64_t> got{0};
  WaitGroup wg;
  wg.Go("recv", [&] {
    std::vector<uint8_t> slab(65536);
    int gen;
    for (;;) {
      auto m = b->RecvDetail(&gen);
      if (!m.ok()) return;
      // Other kinds of message are passed over, so got counts packets alone and stays comparable
      // with sent.
      if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) {
        std::memcpy(slab.data(), p->Data.data(), p->Data.size());
        got.fetch_add(1);
      }
    }
  });
  std::vector<uint8_t> pkt(kPacket, 5);
  const key::NodePublic dst = kb.Public();
  int64_t sent = 0;
  for (auto _ : s) {
    while (sent - got.load() >= kWindow) std::this_thread::yield();
    if (a->Send(dst, pkt)) std::abort();
    sent++;
  }
  while (got.load() < sent) std::this_thread::yield();
  s.SetItemsProcessed(sent);
  (void)b->Close();
  wg.Wait();
  // The clients were given the monitor's pointer, so they go before it, and the bus is closed
  // last.
  a.reset();
  b.reset();
  mon.reset();
  bus.Close();
}
BENCHMARK(BM_EndToEndBareClients)->UseRealTime();

}  // namespace
}  // namespace hollin::magicsock

BENCHMARK_MAIN();
