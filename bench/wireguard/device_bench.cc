// The WireGuard device end to end: two devices over the in-memory binding or loopback UDP,
// 1,280-byte packets one way and both ways, allocations per packet after warm-up, and the
// latency a packet gains from the two devices, each beside the raw figure it is judged by.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/crypto/chacha20poly1305.h"
#include "wireguard/conn/conntest/conntest.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tuntest/tuntest.h"
#include "support/alloc.h"

namespace hollin::device {
namespace {

constexpr size_t kPacket = 1280;
constexpr int64_t kWindow = 2048;  // packets in flight, below the in-memory queue's 4,096

std::vector<uint8_t> Packet(netip::Addr src, netip::Addr dst) {
  std::vector<uint8_t> p(kPacket);
  p[0] = 0x45;
  p[2] = uint8_t(kPacket >> 8);
  p[3] = uint8_t(kPacket & 0xff);
  p[8] = 64;
  p[9] = 17;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

struct End {
  End(uint8_t n) : addr(netip::AddrFrom4({10, 0, 0, n})) {
    std::array<uint8_t, 32> raw{};
    raw.fill(uint8_t(n * 17));
    key = NoisePrivateKey(std::span<const uint8_t, 32>(raw));
    pub = PublicKeyOf(key);
    tun->SetDiscardWrites(true);
  }
  // Makes the TUN hand out budgeted packets, keeping at most kWindow ahead of what the other
  // side has written.
  void Generate(End& to) {
    pkt = Packet(addr, to.addr);
    const tuntest::FakeTUN* sink = to.tun.get();
    // Room in the window wakes the reader at once instead of at its next look.
    to.tun->SetDiscardHook([t = tun.get(), &to] {
      t->Kick();
      to.NoteWritten();
    });
    tun->SetSource([this, sink](std::span<uint8_t> slab, std::span<tun::ReadPacket> recs) {
      const int64_t inflight = int64_t(sent.load()) - int64_t(sink->WrittenCount());
      int64_t n = std::min<int64_t>({budget.load(), int64_t(recs.size()), window - inflight});
      if (n <= 0) return -1;
      size_t off = 32;
      for (int64_t i = 0; i < n; i++) {
        if (off + kPacket + 64 > slab.size()) {
          n = i;
          break;
        }
        std::copy(pkt.begin(), pkt.end(), slab.begin() + ptrdiff_t(off));
        recs[size_t(i)] = {int64_t(off), int64_t(kPacket)};
        off += kPacket + 64;
      }
      budget.fetch_sub(n);
      sent.fetch_add(uint64_t(n));
      return int(n);
    });
  }

  // Wakes a Run waiting for this end's writes, so the harness blocks instead of spinning (a
  // spinning waiter takes a core from the devices it measures).
  void NoteWritten() {
    {
      std::lock_guard<std::mutex> l(waitMu);
    }
    waitCV.notify_all();
  }
  // Waits until something was written or d passed.
  void WaitWritten(uint64_t seen, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(waitMu);
    waitCV.wait_for(l, d, [&] { return tun->WrittenCount() != seen; });
  }
  std::mutex waitMu;
  std::condition_variable waitCV;

  netip::Addr addr;
  NoisePrivateKey key;
  NoisePublicKey pub;
  std::shared_ptr<tuntest::FakeTUN> tun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<conn::Bind> bind;
  std::shared_ptr<Device> dev;
  std::vector<uint8_t> pkt;
  std::atomic<int64_t> budget{0};
  int64_t window = kWindow;
  std::atomic<uint64_t> sent{0};
};

struct Pair {
  explicit Pair(bool udp) {
    conntest::MemNetwork* mem = udp ? nullptr : &net;
    for (End* e : {&a, &b}) {
      End* other = e == &a ? &b : &a;
      if (udp) {
        e->bind = std::make_shared<conntest::UDPBind>();
        e->window = 1024;  // well within the binding's 7 MiB socket buffers
      } else {
        e->bind = net.NewBind(e == &a ? "a" : "b");
      }
      e->dev = Device::NewDevice(e->tun, e->bind, Logger{});
      (void)e->dev->SetPrivateKey(e->key);
      const std::string otherName = other == &a ? "a" : "b";
      e->dev->SetPeerLookupFunc([e, other, mem, otherName](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
        if (!(k == other->pub)) return std::nullopt;
        NewPeerConfig c;
        c.AllowedIPs = {netip::PrefixFrom(other->addr, 32)};
        if (mem != nullptr) {
          c.Endpoint = mem->Endpoint(otherName);
        } else {
          c.Endpoint = *e->bind->ParseEndpoint("127.0.0.1:" + std::to_string(other->dev->Port()));
        }
        return c;
      });
      e->dev->SetPeerByIPPacketFunc([other](const netip::Addr&, const netip::Addr& dst,
                                            std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
        if (dst == other->addr) return other->pub;
        return std::nullopt;
      });
    }
    (void)a.dev->Up();
    (void)b.dev->Up();
  }
  ~Pair() {
    a.dev->Close();
    b.dev->Close();
  }
  // Sends n packets each way requested and waits until they are written.
  // A datagram lost on a real socket is written off after 100 ms without progress.
  // block: wait on the writes instead of spinning (latency runs spin, to add no wake-up).
  void Run(End& from, End& to, int64_t n, bool block = true) {
    const uint64_t target = to.tun->WrittenCount() + uint64_t(n);
    from.budget.fetch_add(n);
    from.tun->Kick();
    uint64_t last = 0;
    auto since = std::chrono::steady_clock::now();
    for (uint64_t w; (w = to.tun->WrittenCount()) < target;) {
      if (w != last) {
        last = w;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(100) &&
                 from.budget.load() == 0) {
        from.sent.fetch_sub(target - w);
        lost += target - w;
        return;
      }
      if (block) {
        to.WaitWritten(w, std::chrono::milliseconds(10));
      } else {
        std::this_thread::yield();
      }
    }
  }
  std::atomic<uint64_t> lost{0};

  conntest::MemNetwork net;
  End a{1}, b{2};
};

constexpr int64_t kChunk = 8192;

// Runs b→a chunks on its own thread whenever asked, so a both-ways iteration starts no thread.
class Reverse {
 public:
  explicit Reverse(Pair& p) : p_(p), t_([this] { loop(); }) {}
  ~Reverse() {
    stop_.store(true);
    asked_.fetch_add(1);
    asked_.notify_all();
    t_.join();
  }
  void Start() {
    asked_.fetch_add(1);
    asked_.notify_all();
  }
  void Wait() {
    for (uint64_t d; (d = done_.load()) != asked_.load();) done_.wait(d);
  }

 private:
  void loop() {
    uint64_t seen = 0;
    for (;;) {
      asked_.wait(seen);
      if (stop_.load()) return;
      seen++;
      p_.Run(p_.b, p_.a, kChunk);
      done_.fetch_add(1);
      done_.notify_all();
    }
  }
  Pair& p_;
  std::atomic<uint64_t> asked_{0}, done_{0};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

void Throughput(benchmark::State& state, bool udp, bool both) {
  Pair p(udp);
  p.a.Generate(p.b);
  p.b.Generate(p.a);
  p.Run(p.a, p.b, 64);  // the handshake, and warm pools
  p.Run(p.b, p.a, 64);
  std::optional<Reverse> rev;
  if (both) rev.emplace(p);
  auto once = [&] {
    if (both) rev->Start();
    p.Run(p.a, p.b, kChunk);
    if (both) rev->Wait();
  };
  // Warm-up runs as the measured loop does, so every pool has reached its high-water mark.
  for (int i = 0; i < 4; i++) once();
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) once();
  const double packets = double(state.iterations()) * double(kChunk) * (both ? 2 : 1);
  state.counters["pkts/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(packets * kPacket, benchmark::Counter::kIsRate);
  state.counters["allocs/pkt"] = double(benchsupport::Allocations() - before) / packets;
  state.counters["lost"] = double(p.lost.load());
}

void BM_DeviceMemOneWay(benchmark::State& s) { Throughput(s, false, false); }
void BM_DeviceMemBothWays(benchmark::State& s) { Throughput(s, false, true); }
void BM_DeviceUDPOneWay(benchmark::State& s) { Throughput(s, true, false); }
void BM_DeviceUDPBothWays(benchmark::State& s) { Throughput(s, true, true); }
BENCHMARK(BM_DeviceMemOneWay)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceMemBothWays)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceUDPOneWay)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceUDPBothWays)->UseRealTime()->Unit(benchmark::kMillisecond);

// One core's raw seal rate at the same size: the yardstick for the throughput figures.
void BM_RawSeal1280(benchmark::State& state) {
  std::array<uint8_t, 32> key{};
  auto aead = *crypto::ChaCha20Poly1305::New(key);
  std::vector<uint8_t> buf(kPacket + 16);
  std::array<uint8_t, 12> nonce{};
  uint64_t n = 0;
  for (auto _ : state) {
    crypto::PutNonceFromCounter(nonce, n++);
    benchmark::DoNotOptimize(aead.Seal(buf, nonce, std::span<const uint8_t>(buf.data(), kPacket)));
  }
  state.counters["pkts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSeal1280);

// Ping-pong: one packet a→b, then one b→a, each waited for. Per packet one way.
void BM_DeviceMemLatency(benchmark::State& state) {
  Pair p(false);
  p.a.Generate(p.b);
  p.b.Generate(p.a);
  p.Run(p.a, p.b, 64);
  p.Run(p.b, p.a, 64);
  for (auto _ : state) {
    p.Run(p.a, p.b, 1, false);
    p.Run(p.b, p.a, 1, false);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_DeviceMemLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The in-memory transport alone, ping-pong, for subtracting from the figure above.
void BM_MemTransportLatency(benchmark::State& state) {
  conntest::MemNetwork net;
  auto x = net.NewBind("x"), y = net.NewBind("y");
  auto fx = std::move((*x->Open(0)).fns[0]);
  auto fy = std::move((*y->Open(0)).fns[0]);
  std::vector<uint8_t> pkt(kPacket + 8), slab(65536);
  std::vector<conn::ReceivedPacket> recs(128);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> s(65536);
    std::vector<conn::ReceivedPacket> r(128);
    std::vector<uint8_t> out(kPacket + 8);
    auto toX = net.Endpoint("x");
    while (!stop.load()) {
      if (fy(s, r).n <= 0) break;
      std::span<uint8_t> one[1] = {out};
      (void)y->Send(one, toX, 8);
    }
  });
  auto toY = net.Endpoint("y");
  for (auto _ : state) {
    std::span<uint8_t> one[1] = {pkt};
    (void)x->Send(one, toY, 8);
    (void)fx(slab, recs);
  }
  stop.store(true);
  (void)y->Close();
  echo.join();
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_MemTransportLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One Chan hand-off between two threads, ping-pong, per hand-off.
void BM_ChanHandoff(benchmark::State& state) {
  Chan<int> ping(1), pong(1);
  std::thread t([&] {
    while (std::optional<int> v = ping.Recv()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  t.join();
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_ChanHandoff)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Resident memory in KiB (/proc/self/statm counts pages).
double ResidentKiB() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024;
}

// What 1,000 running peers cost a device: threads (two sequential tasks each) and memory.
void BM_ThousandPeers(benchmark::State& state) {
  constexpr int kPeers = 1000;
  for (auto _ : state) {
    conntest::MemNetwork net;
    End e(1);
    e.bind = net.NewBind("a");
    e.dev = Device::NewDevice(e.tun, e.bind, Logger{});
    (void)e.dev->SetPrivateKey(e.key);
    (void)e.dev->Up();
    const size_t tasks = LiveTaskCount();
    const double kib = ResidentKiB();
    e.dev->SetPeerLookupFunc([](const NoisePublicKey&) { return std::optional<NewPeerConfig>(NewPeerConfig{}); });
    for (int i = 0; i < kPeers; i++) {
      std::array<uint8_t, 32> raw{};
      raw[0] = uint8_t(i);
      raw[1] = uint8_t(i >> 8);
      raw[2] = 1;
      benchmark::DoNotOptimize(e.dev->LookupPeer(NoisePublicKey(std::span<const uint8_t, 32>(raw))));
    }
    state.counters["tasks/peer"] = double(LiveTaskCount() - tasks) / kPeers;
    state.counters["KiB/peer"] = (ResidentKiB() - kib) / kPeers;
    e.dev->Close();
  }
}
BENCHMARK(BM_ThousandPeers)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- 1,000 active peers over loopback UDP ----

constexpr int kActivePeers = 1000;

netip::Addr ActivePeerAddr(int i) { return netip::AddrFrom4({10, 1, uint8_t(i >> 8), uint8_t(i)}); }

NoisePrivateKey ActivePeerKey(int i) {
  std::array<uint8_t, 32> raw{};
  raw.fill(7);
  // Not in byte 0, whose low bits the key's clamping clears.
  raw[1] = uint8_t(i);
  raw[2] = uint8_t(i >> 8);
  return NoisePrivateKey(std::span<const uint8_t, 32>(raw));
}

// Status fields of this process ("Threads", "VmRSS" in KiB).
double SelfStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The far ends in a process of their own (this program with --active-peers=N,HUBPORT; the hub's
// key is End(1)'s): N devices on loopback UDP, one peer each (the hub),
// pinned to one CPU so each has the fewest workers. Prints each device's port, one a line, then
// "ready"; on end of input prints how many packets they all wrote to their TUNs.
int ActivePeersChild(int n, uint16_t hubPort) {
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) == 0) {
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    (void)sched_setaffinity(0, sizeof one, &one);
  }
  End hub(1);
  std::vector<std::unique_ptr<End>> ends;
  for (int i = 0; i < n; i++) {
    auto e = std::make_unique<End>(2);
    e->key = ActivePeerKey(i);
    e->pub = PublicKeyOf(e->key);
    e->addr = ActivePeerAddr(i);
    e->bind = std::make_shared<conntest::UDPBind>();
    e->dev = Device::NewDevice(e->tun, e->bind, Logger{});
    (void)e->dev->SetPrivateKey(e->key);
    End* self = e.get();
    const NoisePublicKey hubPub = hub.pub;
    const netip::Addr hubAddr = hub.addr;
    e->dev->SetPeerLookupFunc([self, hubPub, hubAddr, hubPort](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
      if (!(k == hubPub)) return std::nullopt;
      NewPeerConfig c;
      c.AllowedIPs = {netip::PrefixFrom(hubAddr, 32)};
      c.Endpoint = *self->bind->ParseEndpoint("127.0.0.1:" + std::to_string(hubPort));
      return c;
    });
    (void)e->dev->Up();
    std::cout << e->dev->Port() << "\n";
    ends.push_back(std::move(e));
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  uint64_t written = 0;
  for (auto& e : ends) written += e->tun->WrittenCount();
  std::cout << written << " " << SelfStatus("Threads") << std::endl;
  for (auto& e : ends) e->dev->Close();
  return 0;
}

// This process's threads whose name starts with prefix.
double ThreadsNamed(const std::string& prefix) {
  double n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind(prefix, 0) == 0) n++;
  }
  return n;
}

// A hub device on loopback UDP with 1,000 peers, each sent one packet a second for the given
// seconds (handshake included), the far ends in a child process: the hub's threads and resident
// memory, in all and per peer, against the hub alone with no peer.
void BM_ThousandActivePeers(benchmark::State& state) {
  const int seconds = int(state.range(0));
  for (auto _ : state) {
    End hub(1);
    hub.bind = std::make_shared<conntest::UDPBind>();
    hub.dev = Device::NewDevice(hub.tun, hub.bind, Logger{});
    (void)hub.dev->SetPrivateKey(hub.key);
    (void)hub.dev->Up();
    const double threads0 = SelfStatus("Threads"), kib0 = SelfStatus("VmRSS");

    int toChild[2], fromChild[2];
    if (::pipe(toChild) || ::pipe(fromChild)) return state.SkipWithError("pipe");
    const std::string arg = "--active-peers=" + std::to_string(kActivePeers) + "," + std::to_string(hub.dev->Port());
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execl("/proc/self/exe", "bench_wireguard_device", arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FILE* in = ::fdopen(fromChild[0], "r");
    std::vector<uint16_t> ports;
    char line[64];
    while (std::fgets(line, sizeof line, in) && std::string(line) != "ready\n") ports.push_back(uint16_t(std::atoi(line)));
    if (int(ports.size()) != kActivePeers) return state.SkipWithError("the far ends did not start");

    std::vector<NoisePublicKey> pubs;
    for (int i = 0; i < kActivePeers; i++) pubs.push_back(PublicKeyOf(ActivePeerKey(i)));
    hub.dev->SetPeerLookupFunc([&](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
      for (int i = 0; i < kActivePeers; i++) {
        if (pubs[size_t(i)] == k) {
          NewPeerConfig c;
          c.AllowedIPs = {netip::PrefixFrom(ActivePeerAddr(i), 32)};
          c.Endpoint = *hub.bind->ParseEndpoint("127.0.0.1:" + std::to_string(ports[size_t(i)]));
          return c;
        }
      }
      return std::nullopt;
    });
    hub.dev->SetPeerByIPPacketFunc([&pubs](const netip::Addr&, const netip::Addr& dst,
                                           std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
      auto b = dst.As4();
      const int i = b[2] << 8 | b[3];
      if (b[0] != 10 || b[1] != 1 || i >= kActivePeers) return std::nullopt;
      return pubs[size_t(i)];
    });
    double peakThreads = 0;
    for (int s = 0; s < seconds; s++) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (int i = 0; i < kActivePeers; i++) hub.tun->Inject(Packet(hub.addr, ActivePeerAddr(i)));
      std::this_thread::sleep_until(next);  // the pace: one packet per peer per second
      peakThreads = std::max(peakThreads, SelfStatus("Threads"));
    }
    const double threads = SelfStatus("Threads"), kib = SelfStatus("VmRSS");
    state.counters["threads_wg_peer"] = ThreadsNamed("wg.peer.");
    state.counters["peers"] = double(hub.dev->PeerCount());
    ::close(toChild[1]);
    uint64_t written = 0;
    double farThreads = 0;
    if (std::fgets(line, sizeof line, in)) {
      char* rest = nullptr;
      written = std::strtoull(line, &rest, 10);
      farThreads = std::atof(rest);
    }
    std::fclose(in);
    ::waitpid(child, nullptr, 0);
    state.counters["threads"] = threads;
    state.counters["threads_peak"] = peakThreads;
    state.counters["threads_no_peer"] = threads0;
    state.counters["far_threads"] = farThreads;
    state.counters["threads/peer"] = (threads - threads0) / kActivePeers;
    state.counters["KiB/peer"] = (kib - kib0) / kActivePeers;
    state.counters["delivered"] = double(written) / (double(kActivePeers) * seconds);
    hub.dev->Close();
  }
}
BENCHMARK(BM_ThousandActivePeers)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace hollin::device

int main(int argc, char** argv) {
  // The far ends of BM_ThousandActivePeers.
  if (argc == 2 && std::string(argv[1]).rfind("--active-peers=", 0) == 0) {
    const std::string a = argv[1] + std::strlen("--active-peers=");
    return hollin::device::ActivePeersChild(std::atoi(a.c_str()), uint16_t(std::atoi(a.c_str() + a.find(',') + 1)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
