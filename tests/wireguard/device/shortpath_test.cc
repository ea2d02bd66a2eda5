// A batch with nothing queued ahead of it on its peer is sealed and sent (opened and written) by the
// task that queues it. These tests stop that task in the middle of such a batch and check what
// must hold around it: order and counters against containers queued meanwhile, a peer removed
// mid-batch, and a binding closed while a receive task sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "wireguard/device/device_fixture.h"

namespace hollin::device {
namespace {

// Holds whoever calls Hold until Open; gives up after 20 s so a fault fails instead of hanging.
class Gate {
 public:
  void Hold() {
    MutexLock l(mu_);
    held_++;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!open_ && std::chrono::steady_clock::now() < end) cv_.WaitUntil(mu_, end);
  }
  void Open() {
    MutexLock l(mu_);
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

// Transport datagrams a sent, as they reached the wire.
struct Sent {
  struct D {
    size_t size;
    uint64_t counter;
  };
  Mutex mu;
  std::vector<D> seen HOLLIN_GUARDED_BY(mu);
  void Add(size_t size, uint64_t counter) {
    MutexLock l(mu);
    seen.push_back({size, counter});
  }
  std::vector<D> Seen() {
    MutexLock l(mu);
    return seen;
  }
};

bool IsTransportFromA(const std::string& from, std::span<const uint8_t> d) {
  return from == "a" && d.size() >= MessageTransportSize &&
         GetUint32LE(d.data()) == MessageTransportType;
}

// Runs f on its own thread; Done reports whether it returned.
class Background {
 public:
  explicit Background(std::function<void()> f)
      : done_(std::make_shared<std::atomic<bool>>(false)),
        t_([f = std::move(f), done = done_] {
          f();
          done->store(true);
        }) {}
  ~Background() {
    // A task that never returns is a deadlock: no teardown can follow it.
    if (!Eventually([this] { return Done(); })) {
      std::fprintf(stderr, "background task did not return: deadlock\n");
      std::abort();
    }
    t_.join();
  }
  bool Done() const { return done_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread t_;
};

class ShortPath : public TwoDevices {
 protected:
  // Sessions both ways, each confirmed.
  void Establish() {
    Flow(a, b, 0, 1);
    Flow(b, a, 0, 1);
  }
  // Holds a's first data datagram (not a keepalive) at the wire, inside the send of whoever sent it.
  std::shared_ptr<Gate> HoldFirstDataFromA(std::shared_ptr<Sent> sent = nullptr,
                                           std::shared_ptr<Gate> keepalives = nullptr) {
    auto first = std::make_shared<Gate>();
    auto armed = std::make_shared<std::atomic<bool>>(true);
    net.SetTap([=](const std::string& from, const std::string&, std::span<const uint8_t> d) {
      if (!IsTransportFromA(from, d)) return 1;
      if (sent) sent->Add(d.size(), GetUint64LE(d.data() + MessageTransportOffsetCounter));
      if (d.size() == MessageKeepaliveSize) {
        if (keepalives) keepalives->Hold();
      } else if (armed->exchange(false)) {
        first->Hold();
      }
      return 1;
    });
    return first;
  }
  // Makes b's priority message hold b's receive task, which confirms the session on the short
  // path; then starts a's first packet.
  std::shared_ptr<Gate> HoldBConfirming() {
    auto g = std::make_shared<Gate>();
    const netip::Addr from = b.addr, to = a.addr;
    b.dev->SetPriorityMessageOnEstablishmentFunc([g, from, to](const NoisePublicKey&) {
      g->Hold();
      return IPv4Packet(from, to, 0xFFFFFFFF, 40);
    });
    a.tun->Inject(IPv4Packet(a.addr, b.addr, 1));
    EXPECT_TRUE(Eventually([&] { return g->Held() == 1; }));
    return g;
  }
};

TEST_F(ShortPath, ABatchQueuesBehindAContainerWaitingAndCountersLeaveInOrder) {
  Establish();
  auto sent = std::make_shared<Sent>();
  auto keepalive = std::make_shared<Gate>();
  std::shared_ptr<Gate> first = HoldFirstDataFromA(sent, keepalive);
  std::shared_ptr<Peer> p = PeerOf(a, b);

  a.tun->Inject(IPv4Packet(a.addr, b.addr, 100));
  ASSERT_TRUE(Eventually([&] { return first->Held() == 1; }));
  // The TUN reader is inside its send: these ten wait for its next read, and the keepalive,
  // finding the short path busy, goes to the sequential sender.
  for (uint32_t i = 101; i <= 110; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, i));
  p->SendKeepalive();
  EXPECT_EQ(p->OutboundPending(), 1);
  first->Open();
  // The ten arrive in one read while the keepalive is being sent: they queue behind it.
  ASSERT_TRUE(Eventually([&] { return keepalive->Held() == 1 && p->OutboundPending() == 2; }));
  keepalive->Open();

  std::vector<tuntest::Written> got = b.tun->WaitWritten(12);
  ASSERT_EQ(got.size(), 12u);
  for (uint32_t i = 0; i < 11; i++) EXPECT_EQ(SeqOf(got[1 + i].packet), 100 + i);
  const std::vector<Sent::D> wire = sent->Seen();
  ASSERT_EQ(wire.size(), 12u);
  EXPECT_NE(wire[0].size, MessageKeepaliveSize);
  EXPECT_EQ(wire[1].size, MessageKeepaliveSize);
  for (size_t i = 1; i < wire.size(); i++) {
    EXPECT_EQ(wire[i].counter, wire[i - 1].counter + 1) << "datagram " << i;
  }

  // With nothing queued again, the next batch takes the short path: still in order.
  std::vector<tuntest::Written> more = Flow(a, b, 200, 20);
  ASSERT_EQ(more.size(), 32u);
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(SeqOf(more[12 + i].packet), 200 + i);
  EXPECT_EQ(p->OutboundPending(), 0);
}

TEST_F(ShortPath, APeerRemovedWhileItsBatchIsBeingSent) {
  Establish();
  std::shared_ptr<Gate> first = HoldFirstDataFromA();
  std::shared_ptr<Peer> p = PeerOf(a, b);
  a.tun->Inject(IPv4Packet(a.addr, b.addr, 100));
  ASSERT_TRUE(Eventually([&] { return first->Held() == 1; }));
  for (uint32_t i = 101; i <= 105; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, i));
  // The new peer's initiation needs a later timestamp than the first one.
  clock.Advance(seconds(1));
  {
    std::shared_ptr<Device> dev = a.dev;
    const NoisePublicKey key = b.pub;
    Background removal([dev, key] { dev->RemovePeer(key); });
    ASSERT_TRUE(Eventually([&] { return !p->IsRunning(); }));
    EXPECT_FALSE(removal.Done()) << "removal waits for the batch in flight";
    first->Open();
  }
  EXPECT_FALSE(p->IsRunning());
  // The five that followed made a new peer, which handshakes and sends them.
  std::vector<tuntest::Written> got = b.tun->WaitWritten(7);
  ASSERT_EQ(got.size(), 7u);
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(SeqOf(got[1 + i].packet), 100 + i);
  std::shared_ptr<Peer> now = PeerOf(a, b);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, p);
}

TEST_F(ShortPath, APeerRemovedWhileAReceiveTaskHandlesItsBatch) {
  std::shared_ptr<Gate> g = HoldBConfirming();
  std::shared_ptr<Peer> p = PeerOf(b, a);
  ASSERT_NE(p, nullptr);
  {
    std::shared_ptr<Device> dev = b.dev;
    const NoisePublicKey key = a.pub;
    Background removal([dev, key] { dev->RemovePeer(key); });
    ASSERT_TRUE(Eventually([&] { return !p->IsRunning(); }));
    EXPECT_FALSE(removal.Done()) << "removal waits for the batch being handled";
    g->Open();
  }
  // A batch taken before the stop is still checked and written.
  std::vector<tuntest::Written> got = b.tun->WaitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(SeqOf(got[0].packet), 1u);
  EXPECT_EQ(b.dev->PeerCount(), 0u);
}

TEST_F(ShortPath, ABindingUpdatedWhileAReceiveTaskSendsCompletes) {
  std::shared_ptr<Gate> g = HoldBConfirming();
  {
    std::shared_ptr<Device> dev = b.dev;
    Background update([dev] { EXPECT_FALSE(dev->BindUpdate()); });
    // The update holds the net lock and waits for the receive task, which is about to send the
    // priority message of the session it confirmed.
    ASSERT_TRUE(Eventually([&] { return b.dev->BindClosing(); }));
    g->Open();
  }
  std::vector<tuntest::Written> got = b.tun->WaitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(SeqOf(got[0].packet), 1u);
  // The new binding's receive tasks carry on.
  got = Flow(a, b, 2, 3);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(SeqOf(got[1 + i].packet), 2 + i);
}

}  // namespace
}  // namespace hollin::device
