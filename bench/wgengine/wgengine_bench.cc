// The engine's hot paths: two engines passing 1,280-byte packets beside two bare WireGuard devices
// on the same in-memory binding, allocations per packet after warm-up, the open-connection hook,
// status with 1,000 device peers, and the flow logger's counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/netlog/netlog.h"
#include "wgengine/opentrack.h"
#include "wgengine/wgengine.h"
#include "wgengine/wgenginetest/wgenginetest.h"
#include "wireguard/conn/conntest/conntest.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tuntest/tuntest.h"
#include "support/alloc.h"

namespace hollin::wgengine {
namespace {

// The whole IP packet, headers included.
constexpr size_t kPacket = 1280;
constexpr int64_t kWindow = 2048;
// Packets per iteration. At four times kWindow, a chunk cannot be sent in one go: the source has
// to wait for arrivals and be woken again.
constexpr int64_t kChunk = 8192;

// A TUN that hands out budgeted packets, at most kWindow ahead of what the far side counted.
struct Source {
  std::vector<uint8_t> pkt;
  // Raised by the benchmark thread, lowered by the TUN's reader as it hands packets out. sent only
  // grows, so its distance to *arrived is the number in flight.
  std::atomic<int64_t> budget{0};
  std::atomic<uint64_t> sent{0};
  // Not owned, and read without a null check, so it is set before Install.
  const std::atomic<uint64_t>* arrived = nullptr;

  void Install(tuntest::FakeTUN& tun) {
    tun.SetSource([this](std::span<uint8_t> slab, std::span<tun::ReadPacket> recs) {
      const int64_t inflight = int64_t(sent.load()) - int64_t(arrived->load());
      // The smallest of three limits. With 5,000 sent and 4,000 arrived, 1,000 are in flight and
      // the window has room for 1,048; a budget of 3,000 and 128 records then give 128.
      int64_t n = std::min<int64_t>({budget.load(), int64_t(recs.size()), kWindow - inflight});
      // Nothing to hand out for now: the budget is spent or the window is full. A Kick after
      // either one changes makes the reader ask again.
      if (n <= 0) return -1;
      // Leaves 32 bytes free before the first packet and 64 after each one, so packets start at
      // 32, 1,376, 2,720 and so on. A slab of 65,536 bytes takes 48 of them.
      size_t off = 32;
      for (int64_t i = 0; i < n; i++) {
        if (off + kPacket + 64 > slab.size()) {
          // Lowers n to what was really placed, so that budget and sent below count no packet that
          // did not fit.
          n = i;
          break;
        }
        std::copy(pkt.begin(), pkt.end(), slab.begin() + ptrdiff_t(off));
        recs[size_t(i)] = {int64_t(off), int64_t(kPacket)};
        off += kPacket + 64;
      }
      // An atomic subtraction, not a store of the value read above, so budget added by the
      // benchmark thread in the meantime is kept.
      budget.fetch_sub(n);
      sent.fetch_add(uint64_t(n));
      return int(n);
    });
  }
};

// Lets every packet from the mesh range in.
std::shared_ptr<const filter::Filter> allowAll() {
  // Static because the filter is given its address, which must stay valid however long the filter
  // lives.
  static const std::vector<netip::Prefix> local = {netip::MustParsePrefix("10.0.0.0/8")};
  vellcfg::FilterRule r;
  r.SrcIPs = {"*"};
  r.DstPorts = {{"*", std::nullopt, {0, 65535}}};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  return filter::New(ms, nullptr, &local, nullptr, nullptr, Discard());
}

// A count of arrived packets that a waiter can sleep on: the arriving side wakes it only once the
// count reaches what it waits for, so neither side spins (a spinning waiter takes a core from the
// pipeline it measures).
struct Arrivals {
  std::atomic<uint64_t> n{0};
  // UINT64_MAX means nobody is waiting, which keeps the arriving side from notifying at all.
  std::atomic<uint64_t> want{UINT64_MAX};
  void Add(uint64_t k) {
    // fetch_add returns the old value, so k is added again to get the new total: from 8,190,
    // Add(2) reaches a want of 8,192 and wakes the waiter.
    if (n.fetch_add(k) + k >= want.load()) n.notify_all();
  }
  // For a side that already keeps a running total: v replaces the count and is not added to it.
  void Set(uint64_t v) {
    n.store(v);
    if (v >= want.load()) n.notify_all();
  }
  void WaitFor(uint64_t target) {
    // want must be stored before n is read. The arriving side changes n first and reads want
    // second, so either this loop sees the final count or the arriving side sees the target and
    // notifies; in the other order a wake-up could be lost.
    want.store(target);
    for (uint64_t v; (v = n.load()) < target;) n.wait(v);
    want.store(UINT64_MAX);
  }
};

struct EngineSide {
  eventbus::Bus bus = eventbus::New();
  health::Tracker health = health::NewTracker(bus);
  usermetric::Registry metrics;
  std::unique_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  std::shared_ptr<wgenginetest::Recorder> rec = std::make_shared<wgenginetest::Recorder>();
  std::shared_ptr<wgenginetest::FakeMagicConn> magic;
  // wrapper and tun are plain pointers to objects handed to or made by the engine, filled in by
  // Start. They are null before it.
  cvtun::Wrapper* wrapper = nullptr;
  tuntest::FakeTUN* tun = nullptr;
  key::NodePrivate key = key::NewNode();
  // Computed from key, so it has to be declared after it.
  key::NodePublic pub = key.Public();
  netip::Addr addr;
  std::shared_ptr<Engine> engine;
  Arrivals hooked;  // packets past the post-filter hook
  Source src;

  explicit EngineSide(uint8_t n) : addr(netip::AddrFrom4({10, 0, 0, n})) {}
  // The engine is closed first, while the bus, monitor, metrics and recorder it was given still
  // exist.
  ~EngineSide() {
    if (engine) engine->Close();
    bus.Close();
  }
  void Start(wgenginetest::FakeNetwork& net, const std::string& name) {
    net.Register(pub, name);
    Config c;
    auto dev = std::make_unique<tuntest::FakeTUN>();
    dev->SetDiscardWrites(true);
    // Taken before the move, which leaves dev empty.
    tun = dev.get();
    c.Tun = std::move(dev);
    c.NetMon = mon.get();
    c.HealthTracker = health;
    c.Metrics = &metrics;
    c.EventBus = bus;
    c.NewMagicConn = wgenginetest::FakeMagicConnFactory(net.NewBind(name), rec, &magic);
    // Called while the engine is being built; wrapper is dereferenced right after construction, so
    // the "tun" call must have happened by then.
    c.SetSubsystem = [this](std::string_view kind, void* p) {
      if (kind == "tun") wrapper = static_cast<cvtun::Wrapper*>(p);
    };
    auto e = NewUserspaceEngine(Discard(), std::move(c));
    if (!e.ok()) Fatal(e.err().Message());
    engine = *e;
    engine->SetFilter(allowAll());
    // Counts each packet and accepts it with its batch unchanged. This count both ends a chunk and
    // opens the far sender's window.
    wrapper->PostFilterPacketInboundFromWireGuard.Set(
        [this](packet::Parsed&, cvtun::Wrapper&, cvtun::InboundBatch* b) {
          hooked.Add(1);
          return std::pair{filter::Response::Accept, b};
        });
    router::Config rc;
    if (engine->Reconfig(wgcfg::Config{key, {netip::PrefixFrom(addr, 32)}}, &rc,
                         std::make_shared<dns::Config>())) {
      Fatal("reconfig");
    }
  }
};

// Both sides must have been started, since their engines and TUNs are used here. The callbacks
// keep a plain pointer to the other side, so neither may move or go away while the engines run.
void pairUp(EngineSide& a, EngineSide& b) {
  for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}}) {
    // Peers are not listed up front: the engine asks for one by key here, and by destination
    // address below. Anything but the other side gets false.
    from->engine->SetPeerConfigFunc([to](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
      if (k == to->pub) return {{{netip::PrefixFrom(to->addr, 32)}, {}}, true};
      return {{}, false};
    });
    from->engine->SetPeerByIPPacketFunc([to](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
      if (dst == to->addr) return {to->pub, true};
      return {{}, false};
    });
    // 20 bytes of IPv4 header and 8 of UDP leave 1,252 for the payload, so the packet comes to
    // exactly kPacket.
    from->src.pkt = wgenginetest::UDP4(from->addr, to->addr, Bytes(kPacket - 28));
    from->src.arrived = &to->hooked.n;
    from->src.Install(*from->tun);
  }
}

// Sends n packets from one TUN and waits until the far side counted them; returns the
// allocations made meanwhile.
int64_t runChunk(Source& from, tuntest::FakeTUN& fromTun, Arrivals& arrived, int64_t n) {
  // Counted from the current total, as counts are never reset: after the three warm-up chunks it
  // stands at 24,576, and the next target is 32,768.
  const uint64_t target = arrived.n.load() + uint64_t(n);
  const int64_t before = benchsupport::Allocations();
  from.budget.fetch_add(n);
  // The kick follows the budget; a reader woken earlier would find nothing to send and go back to
  // waiting.
  fromTun.Kick();
  arrived.WaitFor(target);
  return benchsupport::Allocations() - before;
}

// A's TUN to B's post-filter hook through two engines.
void BM_TwoEngines1280(benchmark::State& state) {
  wgenginetest::FakeNetwork net;
  // Declared after net, so both engines are closed before the network they are bound to is
  // destroyed.
  EngineSide a(1), b(2);
  a.Start(net, "a");
  b.Start(net, "b");
  pairUp(a, b);
  // The wrapper's room in the window wakes A's reader at once.
  b.tun->SetDiscardHook([t = a.tun] { t->Kick(); });
  for (int i = 0; i < 3; i++) runChunk(a.src, *a.tun, b.hooked, kChunk);  // handshake, pools
  int64_t n = 0;
  for (auto _ : state) n += runChunk(a.src, *a.tun, b.hooked, kChunk);
  const double packets = double(state.iterations()) * double(kChunk);
  state.counters["pkts/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["allocs/pkt"] = double(n) / packets;
}
// The packets are moved by other threads while this one sleeps in WaitFor. Its CPU time would be
// close to nothing and make the rate meaningless, so wall time is used.
BENCHMARK(BM_TwoEngines1280)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same traffic through two bare devices on the same binding.
struct BareEnd {
  explicit BareEnd(uint8_t n) : addr(netip::AddrFrom4({10, 0, 0, n})) {
    std::array<uint8_t, 32> raw{};
    // Gives each end a fixed key of its own: 32 bytes of 17 for n = 1, of 34 for n = 2.
    raw.fill(uint8_t(n * 17));
    key = device::NoisePrivateKey(std::span<const uint8_t, 32>(raw));
    pub = device::PublicKeyOf(key);
    tun->SetDiscardWrites(true);
  }
  netip::Addr addr;
  device::NoisePrivateKey key;
  device::NoisePublicKey pub;
  std::shared_ptr<tuntest::FakeTUN> tun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<device::Device> dev;
  Source src;
  Arrivals arrived;
};

void BM_TwoBareDevices1280(benchmark::State& state) {
  conntest::MemNetwork net;
  BareEnd a(1), b(2);
  for (BareEnd* e : {&a, &b}) {
    BareEnd* other = e == &a ? &b : &a;
    const std::string name = e == &a ? "a" : "b", otherName = e == &a ? "b" : "a";
    e->dev = device::Device::NewDevice(e->tun, net.NewBind(name), device::Logger{});
    (void)e->dev->SetPrivateKey(e->key);
    // otherName is captured by copy because it ends with this loop pass; net outlives the devices'
    // use and is taken by reference.
    e->dev->SetPeerLookupFunc([other, &net, otherName](const device::NoisePublicKey& k)
                                  -> std::optional<device::NewPeerConfig> {
      if (!(k == other->pub)) return std::nullopt;
      device::NewPeerConfig c;
      c.AllowedIPs = {netip::PrefixFrom(other->addr, 32)};
      c.Endpoint = net.Endpoint(otherName);
      return c;
    });
    e->dev->SetPeerByIPPacketFunc([other](const netip::Addr&, const netip::Addr& dst,
                                          std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
      if (dst == other->addr) return other->pub;
      return std::nullopt;
    });
    e->src.pkt = wgenginetest::UDP4(e->addr, other->addr, Bytes(kPacket - 28));
    e->src.arrived = &other->arrived.n;
    e->src.Install(*e->tun);
    (void)e->dev->Up();
  }
  // B's TUN write is the point the engine figure counts at (its post-filter hook runs just before).
  b.tun->SetDiscardHook([&] {
    // Set comes before the kick: A's source measures its window against this count, and a reader
    // woken first could still find the window full.
    b.arrived.Set(b.tun->WrittenCount());
    a.tun->Kick();
  });
  auto run = [&] {
    // Based on the TUN's own total, the number the discard hook copies into arrived.
    const uint64_t target = b.tun->WrittenCount() + uint64_t(kChunk);
    const int64_t before = benchsupport::Allocations();
    a.src.budget.fetch_add(kChunk);
    a.tun->Kick();
    b.arrived.WaitFor(target);
    return benchsupport::Allocations() - before;
  };
  for (int i = 0; i < 3; i++) run();
  int64_t n = 0;
  for (auto _ : state) n += run();
  const double packets = double(state.iterations()) * double(kChunk);
  state.counters["pkts/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["allocs/pkt"] = double(n) / packets;
  a.dev->Close();
  b.dev->Close();
}
BENCHMARK(BM_TwoBareDevices1280)->UseRealTime()->Unit(benchmark::kMillisecond);

// The inbound hook on an established TCP segment: the path every decrypted packet takes.
void BM_TrackOpenPreFilterInNonSYN(benchmark::State& state) {
  auto t = std::make_shared<openConnTracker>(openTrackDeps{Discard(), nullptr, {}, {}, {}});
  Bytes b(40, 0);
  b[0] = 0x45, b[3] = 40, b[8] = 64, b[9] = 6;
  b[12] = 100, b[15] = 1, b[16] = 100, b[19] = 2;
  // Byte 32 is the TCP data offset, five words and so no options; byte 33 holds the flags, with
  // SYN clear.
  b[32] = 0x50, b[33] = 0x10;  // ACK
  packet::Parsed p;
  p.Decode(b);
  const int64_t before = benchsupport::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(t->trackOpenPreFilterIn(p));
  // kAvgIterations divides the difference by the number of iterations.
  state.counters["allocs/op"] = benchmark::Counter(double(benchsupport::Allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrackOpenPreFilterInNonSYN);

// Status with 1,000 device peers, made on demand by one packet each.
void BM_Status1000Peers(benchmark::State& state) {
  constexpr int kPeers = 1000;
  wgenginetest::FakeNetwork net;
  EngineSide a(1);
  a.Start(net, "a");
  std::vector<key::NodePublic> keys;
  std::map<netip::Addr, key::NodePublic> byAddr;
  for (int i = 0; i < kPeers; i++) {
    keys.push_back(key::NewNode().Public());
    // No bind in this benchmark has the name "nowhere", so no device stands behind these peers.
    net.Register(keys.back(), "nowhere");
    byAddr[netip::AddrFrom4({10, 1, uint8_t(i >> 8), uint8_t(i)})] = keys.back();
  }
  a.engine->SetPeerByIPPacketFunc([&](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
    auto it = byAddr.find(dst);
    if (it == byAddr.end()) return {{}, false};
    return {it->second, true};
  });
  a.engine->SetPeerConfigFunc([&](const key::NodePublic&) -> std::pair<wgcfg::PeerConfig, bool> {
    return {{{netip::MustParsePrefix("10.1.0.0/16")}, {}}, true};
  });
  for (const auto& [addr, k] : byAddr) {
    (void)a.wrapper->InjectOutbound(wgenginetest::UDP4(a.addr, addr, Bytes(kPacket - 28)));
  }
  // Injecting a packet does not mean its peer exists yet, so the timed loop starts once every key
  // can be found.
  for (const auto& k : keys) {
    while (!a.engine->PeerByKey(k).second) std::this_thread::yield();
  }
  size_t peers = 0;
  a.engine->SetStatusCallback([&](const Status* s, const Error&) {
    // A call without a status leaves the last count in place. The counter reads 1,000 if the last
    // status held every peer.
    if (s) peers = s->Peers.size();
  });
  for (auto _ : state) a.engine->RequestStatus();
  state.counters["peers"] = double(peers);
}
BENCHMARK(BM_Status1000Peers)->Unit(benchmark::kMicrosecond);

// The flow logger's counter for a connection already in the record.
void BM_NetlogCounterKnownConn(benchmark::State& state) {
  struct Src final : netlog::NodeSource {
    std::tuple<vellcfg::NodeView, vellcfg::UserProfileView, bool> NodeByAddr(netip::Addr) override {
      return {{}, {}, false};
    }
    std::pair<vellcfg::NodeView, vellcfg::UserProfileView> SelfNode() override { return {}; }
  };
  // Keeps the callback that Startup installs, so the benchmark can call it directly with no TUN or
  // packets involved. fn is empty until then.
  struct Dev final : netlog::Device {
    void SetConnectionCounter(netlog::ConnectionCounter c) override { fn = std::move(c); }
    netlog::ConnectionCounter fn;
  };
  struct Up final : netlog::Uploader {
    Error Write(std::string_view) override { return {}; }
    Error Shutdown(const Context&) override { return {}; }
  };
  FakeClock clock;
  netlog::Logger lg(netlog::LoggerOptions{
      [](const netlog::UploaderOptions&) -> Result<std::unique_ptr<netlog::Uploader>> {
        return std::unique_ptr<netlog::Uploader>(std::make_unique<Up>());
      },
      &clock});
  Dev tun;
  netlog::StartupOptions o;
  o.Source = std::make_shared<Src>();
  o.Tun = &tun;
  o.NodeID = *logid::NewPrivateID();
  o.DomainID = *logid::NewPrivateID();
  if (lg.Startup(std::move(o))) Fatal("startup");
  const auto src = netip::MustParseAddrPort("100.64.0.1:40000");
  const auto dst = netip::MustParseAddrPort("100.64.0.2:443");
  // The first call puts the connection in the record. It runs before the allocation count is read,
  // so the loop shows only the cost of updating an existing entry.
  tun.fn(ipproto::TCP, src, dst, 1, 1280, false);
  const int64_t before = benchsupport::Allocations();
  for (auto _ : state) tun.fn(ipproto::TCP, src, dst, 1, 1280, false);
  state.counters["allocs/op"] = benchmark::Counter(double(benchsupport::Allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
  (void)lg.Shutdown(Background());
}
BENCHMARK(BM_NetlogCounterKnownConn);

}  // namespace
}  // namespace hollin::wgengine

BENCHMARK_MAIN();
