// Two WireGuard devices over an in-memory binding, with a fake TUN each and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "wireguard/conn/conntest/conntest.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tuntest/tuntest.h"

namespace hollin::device {

// Waits (bounded, in real time) until cond holds.
template <class F>
bool Eventually(F cond, Duration limit = seconds(20)) {
  // Device work runs on real threads, so the limit uses the steady clock, not the fake one. cond
  // is tried before the limit is looked at, so a condition that already holds passes at any limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// An IPv4 UDP packet from src to dst carrying seq and filler up to size bytes.
inline std::vector<uint8_t> IPv4Packet(netip::Addr src, netip::Addr dst, uint32_t seq,
                                       size_t size = 64) {
  // 28 bytes are the IPv4 and UDP headers, 20 + 8; a smaller size is raised to that so the fixed
  // offsets below stay in range. The IPv4 checksum stays zero.
  std::vector<uint8_t> p(std::max<size_t>(size, 28));
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // The number sits big-endian in bytes 24 to 27, where UDP keeps length and checksum, so even the
  // smallest packet has it and SeqOf can read it back.
  p[24] = uint8_t(seq >> 24);
  p[25] = uint8_t(seq >> 16);
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  // The filler depends on seq too, so bytes from another packet show up in a comparison.
  for (size_t i = 28; i < p.size(); i++) p[i] = uint8_t(i * 7 + seq);
  return p;
}

// p must have at least 28 bytes, as IPv4Packet's results do.
inline uint32_t SeqOf(const std::vector<uint8_t>& p) {
  return uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27];
}

// Devices add from several threads, hence the atomic; tests read v directly.
class Counting final : public Counter {
 public:
  void Add(int64_t n) override { v.fetch_add(n); }
  std::atomic<int64_t> v{0};
};

// One side of the pair: identity, fake TUN, binding, device and what the device reported. The
// device's callbacks hold pointers to the Node, so it must stay in place and outlive the device.
struct Node {
  Node(const std::string& n, uint8_t lastOctet) : name(n), addr(netip::AddrFrom4({10, 0, 0, lastOctet})) {
    std::array<uint8_t, 32> raw{};
    // Each octet gives its own fixed key: octet 1 starts 30, 33, 36 and octet 2 starts 59, 62, 65.
    for (size_t i = 0; i < 32; i++) raw[i] = uint8_t(lastOctet * 29 + i * 3 + 1);
    key = NoisePrivateKey(std::span<const uint8_t, 32>(raw));
    pub = PublicKeyOf(key);
  }

  // The device's tasks log until it is destroyed, so it goes before the log it writes to.
  ~Node() { dev.reset(); }

  Logger MakeLogger() {
    auto sink = [this](std::string_view f, std::span<const FmtArg> a) {
      // Formatting happens before the lock, so threads wait only for the append.
      std::string line = VSprintf(f, a);
      MutexLock l(logMu);
      logs.push_back(std::move(line));
    };
    // Both of the logger's functions share one sink, so CountLogs sees the lines of either.
    return Logger{Logf(sink), Logf(sink)};
  }
  int CountLogs(std::string_view needle) {
    MutexLock l(logMu);
    int n = 0;
    // A line counts once, however often needle occurs in it.
    for (const std::string& s : logs) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::vector<PeerSessionState> States() {
    MutexLock l(logMu);
    return states;
  }

  std::string name;
  netip::Addr addr;
  NoisePrivateKey key;
  NoisePublicKey pub;
  std::shared_ptr<tuntest::FakeTUN> tun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<conntest::MemBind> bind;
  std::shared_ptr<Device> dev;
  Metrics metrics;
  std::shared_ptr<Counting> initial = std::make_shared<Counting>(),
                            retry = std::make_shared<Counting>(),
                            response = std::make_shared<Counting>(),
                            cookie = std::make_shared<Counting>(),
                            initiatorDone = std::make_shared<Counting>(),
                            responderDone = std::make_shared<Counting>(),
                            replay = std::make_shared<Counting>();
  std::atomic<int> lookups{0};
  Mutex logMu;
  std::vector<std::string> logs HOLLIN_GUARDED_BY(logMu);
  std::vector<PeerSessionState> states HOLLIN_GUARDED_BY(logMu);
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override {
    // dev is null where a test has reset it or Build stopped early.
    for (Node* n : {&a, &b}) {
      if (n->dev) n->dev->Close();
    }
  }

  void Build(std::vector<Option> extra = {}) {
    for (Node* n : {&a, &b}) {
      Node* other = n == &a ? &b : &a;
      n->bind = net.NewBind(n->name);
      std::vector<Option> opts = {WithClock(clock), WithWorkers(2),
                                  WithMetrics(Metrics{n->initial, n->retry, n->response, n->cookie,
                                                      n->initiatorDone, n->responderDone,
                                                      n->replay})};
      // extra goes after the defaults, so an option given again, such as WithWorkers, comes last.
      for (auto& o : extra) opts.push_back(o);
      std::shared_ptr<conn::Bind> bind = n->bind;
      if (wrapBind) bind = wrapBind(*n);
      n->dev = Device::NewDevice(n->tun, bind, n->MakeLogger(), opts);
      EXPECT_FALSE(n->dev->SetPrivateKey(n->key));
      // A key other than the other node's, or any key while lookupKnows is false, gets no peer;
      // otherwise the peer is allowed exactly the other node's address.
      n->dev->SetPeerLookupFunc([this, n, other](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
        n->lookups.fetch_add(1);
        if (!(k == other->pub) || !lookupKnows) return std::nullopt;
        NewPeerConfig c;
        c.AllowedIPs = {netip::PrefixFrom(other->addr, 32)};
        c.Endpoint = net.Endpoint(other->name);
        return c;
      });
      n->dev->SetPeerByIPPacketFunc([other](const netip::Addr&, const netip::Addr& dst,
                                            std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
        if (dst == other->addr) return other->pub;
        return std::nullopt;
      });
      n->dev->SetSessionStateFunc([n](const NoisePublicKey&, PeerSessionState s) {
        MutexLock l(n->logMu);
        n->states.push_back(s);
      });
      ASSERT_FALSE(n->dev->Up());
    }
  }

  void CloseBoth() {
    for (Node* n : {&a, &b}) {
      if (n->dev) n->dev->Close();
    }
  }
  // Two new devices on new TUNs and a wire without a tap, for a table whose rows must not
  // inherit sessions.
  void Fresh() {
    // Closing comes first: a running device could still call the old tap, which may refer to a
    // Trace of the test. Logs, states and counters stay in the nodes and go on adding up.
    CloseBoth();
    net.SetTap({});
    for (Node* n : {&a, &b}) {
      n->dev.reset();
      n->tun = std::make_shared<tuntest::FakeTUN>();
    }
    Build();
  }

  // Sends count packets a→b (or b→a) and waits until they are all written.
  std::vector<tuntest::Written> Flow(Node& from, Node& to, uint32_t first, int count,
                                     size_t size = 64) {
    // A zero wait returns what is already written. The result holds everything since the TUN was
    // made, not just this call's packets: a Flow of 1 and then a Flow of 3 returns 4.
    const size_t before = to.tun->WaitWritten(0, Duration(0)).size();
    for (int i = 0; i < count; i++) from.tun->Inject(IPv4Packet(from.addr, to.addr, first + uint32_t(i), size));
    return to.tun->WaitWritten(before + size_t(count));
  }

  std::shared_ptr<Peer> PeerOf(Node& n, Node& other) { return n.dev->LookupActivePeer(other.pub); }

  bool lookupKnows = true;
  // What a device gets instead of its node's binding (set before SetUp).
  std::function<std::shared_ptr<conn::Bind>(Node&)> wrapBind;
  FakeClock clock;
  conntest::MemNetwork net;
  Node a{"a", 1}, b{"b", 2};
};

// Holds whoever calls Hold until Open; gives up after 20 s so a fault fails instead of hanging.
class Gate {
 public:
  void Hold() {
    MutexLock l(mu_);
    // held_ only grows, so Held counts all callers so far, also those let go.
    held_++;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!open_ && std::chrono::steady_clock::now() < end) cv_.WaitUntil(mu_, end);
  }
  void Open() {
    MutexLock l(mu_);
    // open_ stays set, so later calls to Hold return at once.
    open_ = true;
    cv_.Broadcast();
  }
  int Held() {
    MutexLock l(mu_);
    return held_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ HOLLIN_GUARDED_BY(mu_) = false;
  int held_ HOLLIN_GUARDED_BY(mu_) = 0;
};

}  // namespace hollin::device
