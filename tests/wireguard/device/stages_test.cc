// A peer's sender and receiver stages run as turns on workers the device owns: the threads do not
// grow with the peers, each peer's packets still leave and arrive in order when many peers are
// busy at once, and stopping a peer with turns queued or running waits for them and ends them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <thread>

#include "wireguard/device/device_fixture.h"

namespace hollin::device {
namespace {

int ProcessThreads() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

NoisePrivateKey KeyOf(int i) {
  std::array<uint8_t, 32> raw{};
  for (size_t j = 0; j < 32; j++) raw[j] = uint8_t(i * 131 + int(j) * 7 + 3);
  raw[0] = uint8_t(i);
  raw[1] = uint8_t(i >> 8);
  return NoisePrivateKey(std::span<const uint8_t, 32>(raw));
}

netip::Addr SpokeAddr(int i) { return netip::AddrFrom4({10, 1, uint8_t(i >> 8), uint8_t(i)}); }

TEST(Stages, ManyRunningPeersAddNoThreads) {
  FakeClock clock;
  conntest::MemNetwork net;
  auto tun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<Device> dev =
      Device::NewDevice(tun, net.NewBind("hub"), Logger{}, {WithClock(clock), WithWorkers(2)});
  ASSERT_FALSE(dev->SetPrivateKey(KeyOf(0)));
  ASSERT_FALSE(dev->Up());
  const int before = ProcessThreads();
  ASSERT_GT(before, 0);
  constexpr int kPeers = 500;
  for (int i = 1; i <= kPeers; i++) {
    Result<std::shared_ptr<Peer>> p = dev->NewPeer(PublicKeyOf(KeyOf(i)));
    ASSERT_TRUE(p.ok());
    (*p)->Start();
    ASSERT_TRUE((*p)->IsRunning());
  }
  // A thread or two may come and go with the device's own workers; none is a peer's.
  EXPECT_LE(ProcessThreads(), before + 4) << "threads grew with " << kPeers << " peers";
  dev->Close();
}

// A hub and spokes over the in-memory network, each spoke a device with the hub as its one peer.
class HubAndSpokes : public ::testing::Test {
 protected:
  static constexpr int kSpokes = 24;

  struct Spoke {
    NoisePrivateKey key;
    netip::Addr addr;
    std::shared_ptr<tuntest::FakeTUN> tun = std::make_shared<tuntest::FakeTUN>();
    std::shared_ptr<Device> dev;
  };

  void SetUp() override {
    hubKey = KeyOf(0);
    hub = Device::NewDevice(hubTun, net.NewBind("hub"), Logger{}, {WithClock(clock), WithWorkers(2)});
    ASSERT_FALSE(hub->SetPrivateKey(hubKey));
    hub->SetPeerByIPPacketFunc([this](const netip::Addr&, const netip::Addr& dst,
                                      std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
      for (const Spoke& s : spokes) {
        if (s.addr == dst) return PublicKeyOf(s.key);
      }
      return std::nullopt;
    });
    ASSERT_FALSE(hub->Up());
    spokes.resize(kSpokes);
    for (int i = 0; i < kSpokes; i++) {
      Spoke& s = spokes[size_t(i)];
      s.key = KeyOf(i + 1);
      s.addr = SpokeAddr(i + 1);
      const std::string name = "s" + std::to_string(i);
      s.dev = Device::NewDevice(s.tun, net.NewBind(name), Logger{},
                                {WithClock(clock), WithWorkers(1)});
      ASSERT_FALSE(s.dev->SetPrivateKey(s.key));
      ASSERT_FALSE(s.dev->Up());
      Result<std::shared_ptr<Peer>> toHub = s.dev->NewPeer(PublicKeyOf(hubKey));
      ASSERT_TRUE(toHub.ok());
      (*toHub)->SetAllowedIPs({netip::PrefixFrom(hubAddr, 32)});
      (*toHub)->SetEndpoint(net.Endpoint("hub"));
      (*toHub)->Start();
      Result<std::shared_ptr<Peer>> p = hub->NewPeer(PublicKeyOf(s.key));
      ASSERT_TRUE(p.ok());
      (*p)->SetAllowedIPs({netip::PrefixFrom(s.addr, 32)});
      (*p)->SetEndpoint(net.Endpoint(name));
      (*p)->Start();
    }
  }

  void TearDown() override {
    hub->Close();
    for (Spoke& s : spokes) s.dev->Close();
  }

  // One packet each way per spoke, so every session is up and confirmed.
  void Establish() {
    for (int i = 0; i < kSpokes; i++) {
      Spoke& s = spokes[size_t(i)];
      s.tun->Inject(IPv4Packet(s.addr, hubAddr, 0));
    }
    ASSERT_EQ(hubTun->WaitWritten(kSpokes).size(), size_t(kSpokes));
    for (Spoke& s : spokes) hubTun->Inject(IPv4Packet(hubAddr, s.addr, 0));
    for (Spoke& s : spokes) ASSERT_EQ(s.tun->WaitWritten(1).size(), 1u);
  }

  FakeClock clock;
  conntest::MemNetwork net;
  NoisePrivateKey hubKey;
  const netip::Addr hubAddr = netip::AddrFrom4({10, 1, 0, 0});
  std::shared_ptr<tuntest::FakeTUN> hubTun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<Device> hub;
  std::vector<Spoke> spokes;
};

TEST_F(HubAndSpokes, EachPeersPacketsArriveInOrderWhileAllAreBusy) {
  Establish();
  constexpr int kPackets = 300;
  // Every spoke sends to the hub and the hub to every spoke, all at once: the hub's stages for
  // its peers share two workers each way.
  std::vector<std::thread> senders;
  for (int i = 0; i < kSpokes; i++) {
    senders.emplace_back([this, i] {
      Spoke& s = spokes[size_t(i)];
      for (int k = 1; k <= kPackets; k++) s.tun->Inject(IPv4Packet(s.addr, hubAddr, uint32_t(k)));
    });
  }
  senders.emplace_back([this] {
    for (int k = 1; k <= kPackets; k++) {
      for (Spoke& s : spokes) hubTun->Inject(IPv4Packet(hubAddr, s.addr, uint32_t(k)));
    }
  });
  for (std::thread& t : senders) t.join();

  std::vector<tuntest::Written> got =
      hubTun->WaitWritten(size_t(kSpokes) * (kPackets + 1), seconds(60));
  ASSERT_EQ(got.size(), size_t(kSpokes) * (kPackets + 1));
  std::vector<uint32_t> last(kSpokes, 0);
  for (size_t j = size_t(kSpokes); j < got.size(); j++) {
    const std::vector<uint8_t>& p = got[j].packet;
    const int i = (p[14] << 8 | p[15]) - 1;
    ASSERT_GE(i, 0);
    ASSERT_LT(i, kSpokes);
    ASSERT_EQ(SeqOf(p), last[size_t(i)] + 1) << "from spoke " << i;
    last[size_t(i)] = SeqOf(p);
  }
  for (int i = 0; i < kSpokes; i++) {
    Spoke& s = spokes[size_t(i)];
    std::vector<tuntest::Written> w = s.tun->WaitWritten(kPackets + 1, seconds(60));
    ASSERT_EQ(w.size(), size_t(kPackets + 1)) << "spoke " << i;
    for (int k = 1; k <= kPackets; k++) {
      ASSERT_EQ(SeqOf(w[size_t(k)].packet), uint32_t(k)) << "at spoke " << i;
    }
  }
  const Device::WorkerCounts w = hub->LiveWorkers();
  EXPECT_LE(w.sender, 2);
  EXPECT_LE(w.receiver, 2);
}

TEST_F(HubAndSpokes, StoppingAPeerWithTurnsQueuedAndRunningEndsThem) {
  Establish();
  // The hub's writes to its TUN are held: the first packet from spoke 0 holds a receiver turn
  // (or the delivering thread) in its write, and the rest queue behind it.
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> holding{true};
  hubTun->SetDiscardHook([gate, &holding] {
    if (holding.load()) gate->Hold();
  });
  hubTun->SetDiscardWrites(true);
  const uint64_t written = hubTun->WrittenCount();
  Spoke& s = spokes[0];
  for (uint32_t k = 1; k <= 40; k++) s.tun->Inject(IPv4Packet(s.addr, hubAddr, k));
  ASSERT_TRUE(Eventually([&] { return gate->Held() >= 1; }));
  std::shared_ptr<Peer> p = hub->LookupActivePeer(PublicKeyOf(s.key));
  ASSERT_NE(p, nullptr);
  // Its outbound stage is busy too.
  for (uint32_t k = 1; k <= 40; k++) hubTun->Inject(IPv4Packet(hubAddr, s.addr, k));

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    hub->RemovePeer(PublicKeyOf(s.key));
    stopped.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return !p->IsRunning(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load()) << "the stop returned while a turn of the peer was in its write";
  holding.store(false);
  gate->Open();
  stop.join();
  EXPECT_EQ(p->OutboundPending(), 0);
  // Nothing of the peer runs after its stop: no write follows, and what arrives now is dropped.
  const uint64_t after = hubTun->WrittenCount();
  EXPECT_GE(after, written + 1);
  for (uint32_t k = 100; k < 110; k++) s.tun->Inject(IPv4Packet(s.addr, hubAddr, k));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hubTun->WrittenCount(), after);
  // The other peers are unaffected.
  hubTun->SetDiscardWrites(false);
  Spoke& o = spokes[1];
  const size_t had = hubTun->WaitWritten(0, Duration(0)).size();
  o.tun->Inject(IPv4Packet(o.addr, hubAddr, 500));
  std::vector<tuntest::Written> w = hubTun->WaitWritten(had + 1);
  ASSERT_EQ(w.size(), had + 1);
  EXPECT_EQ(SeqOf(w.back().packet), 500u);
}

}  // namespace
}  // namespace hollin::device
