#include <atomic>
#include <thread>

#include "fixture.h"

namespace hollin::magicsock::testing {
namespace {

// Senders keep sending through endpoints they hold while maps replace the peers, rebinds swap
// the sockets and the key comes and goes. Run under the sanitizers, this finds races and
// endpoints used after the map dropped them.
TEST(Concurrency, SendersMapsRebindsKeys) {
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = false,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f.conn) << f.err.Message();
  auto rx = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(rx.ok());
  const auto dst = (*rx)->LocalAddrPort();
  auto peersFor = [&](int gen) {
    std::vector<vellcfg::NodeView> v;
    for (int id = 1; id <= 8; ++id) v.push_back(Node(id, uint8_t(id * 16 + gen % 4), uint8_t(id), {dst}, 2));
    return v;
  };
  f.conn->setNetworkMapInternal(Node(1000, 200, 200), peersFor(0), false);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> sends{0};
  // Bumped after each change of the map, key or sockets. A sender that finds no endpoint waits for
  // it rather than retaking the socket's lock at once: eight such loops starved the thread making
  // the changes (it hung under the sanitizers' slower locking).
  std::atomic<int> changes{0};
  std::vector<std::thread> senders;
  auto stopAll = [&] {
    stop.store(true);
    changes.fetch_add(1);
    changes.notify_all();
    for (auto& t : senders) t.join();
    senders.clear();
  };
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      std::vector<uint8_t> b(8 + 64, uint8_t(t));
      std::span<uint8_t> bufs[] = {b};
      while (!stop.load()) {
        const int seen = changes.load();
        std::shared_ptr<endpoint> ep;
        {
          MutexLock l(f.conn->mu);
          if (endpoint* e = f.conn->peers.endpointForNodeID(vellcfg::NodeID(1 + t))) {
            ep = e->shared_from_this();
          }
        }
        if (!ep) {
          changes.wait(seen);
          continue;
        }
        {
          MutexLock l(ep->mu);
          ep->bestAddr = addrQuality{epAddr{dst, {}}, {}, 1ms, 1360};
          ep->trustBestAddrUntil = f.conn->monoNow().Add(1h);
        }
        for (int i = 0; i < 20; ++i) (void)ep->send(bufs, 8);
        sends.fetch_add(20);
      }
    });
  }
  std::thread drain([&] {
    std::vector<uint8_t> b(2048);
    while (!stop.load()) {
      (void)(*rx)->SetReadDeadline(DefaultClock().Now().Add(10ms));
      (void)(*rx)->ReadFromUDPAddrPort(b);
    }
  });
  const auto k = key::NodePrivateFromRaw32(std::vector<uint8_t>(32, 4));
  auto changed = [&] {
    changes.fetch_add(1);
    changes.notify_all();
  };
  for (int round = 0; round < 60; ++round) {
    f.conn->setNetworkMapInternal(Node(1000, 200, 200), peersFor(round), false);
    changed();
    if (round % 5 == 0) f.conn->Rebind();
    (void)f.conn->SetPrivateKey(round % 2 ? k : key::NodePrivate());
    changed();
    f.conn->UpsertPeer(Node(9, 9, 9, {dst}));
    f.conn->RemovePeer(vellcfg::NodeID(9));
    changed();
  }
  EXPECT_TRUE(Eventually([&] { return sends.load() > 1000; })) << sends.load();
  stopAll();
  drain.join();
  (void)(*rx)->Close();
  ASSERT_FALSE(f.conn->Close());
}

}  // namespace
}  // namespace hollin::magicsock::testing
