// A batch with nothing queued ahead of it on its peer is sealed and sent (opened and written) by the
// task that queues it. These tests stop that task in the middle of such a batch and check what
// must hold around it: order and counters against containers queued meanwhile, a peer removed
// mid-batch, and a binding closed while a receive task sends; and a binding's direct deliveries,
// up to a binding closed while one waits for room in a full inbound queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "wireguard/device/device_fixture.h"

namespace hollin::device {
namespace {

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
  // Whether p, once nothing it queued is left, has no send in progress either: b may see the
  // establishing packets before their sender is done, and a batch finding the send taken queues
  // for the sequential sender instead of being sent by the TUN reader, as these tests need.
  static bool Quiet(Peer& p) {
    if (!Eventually([&] { return p.OutboundPending() == 0; })) return false;
    p.SendBarrier();
    return true;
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
  ASSERT_TRUE(Quiet(*p));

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
  EXPECT_TRUE(Eventually([&] { return p->OutboundPending() == 0; })) << p->OutboundPending();
}

TEST_F(ShortPath, APeerRemovedWhileItsBatchIsBeingSent) {
  Establish();
  std::shared_ptr<Gate> first = HoldFirstDataFromA();
  std::shared_ptr<Peer> p = PeerOf(a, b);
  ASSERT_TRUE(Quiet(*p));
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

// b's binding with receive functions that take direct deliveries, as the relay's does; a
// delivery in progress holds back the receive task's end.
class DirectBind final : public conn::Bind {
 public:
  explicit DirectBind(std::shared_ptr<conn::Bind> inner) : inner_(std::move(inner)) {}
  int BatchSize() override { return inner_->BatchSize(); }
  Error Close() override { return inner_->Close(); }
  Result<conn::OpenResult> Open(uint16_t port) override {
    auto r = inner_->Open(port);
    if (!r.ok()) return r;
    r->fns[0].setDirect = [this](conn::ReceiveFunc::Direct d) {
      MutexLock l(mu_);
      installed_.push_back(bool(d));
      direct_ = std::move(d);
      while (!direct_ && busy_ > 0) idle_.Wait(mu_);
    };
    return r;
  }
  Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override {
    return inner_->ParseEndpoint(s);
  }
  Error Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<conn::Endpoint>& ep,
             int offset) override {
    return inner_->Send(bufs, ep, offset);
  }
  Error SetMark(uint32_t m) override { return inner_->SetMark(m); }

  // Hands d to the device on this thread; false with no receive task to take it.
  bool Deliver(std::span<const uint8_t> d, std::shared_ptr<conn::Endpoint> ep) {
    conn::ReceiveFunc::Direct fn;
    {
      MutexLock l(mu_);
      if (!direct_) return false;
      fn = direct_;
      busy_++;
    }
    fn(d.size(), [&](std::span<uint8_t> slab, std::span<conn::ReceivedPacket> pkts) {
      std::memcpy(slab.data(), d.data(), d.size());
      pkts[0] = conn::ReceivedPacket{0, int64_t(d.size()), ep};
      return conn::ReceiveResult{1, {}};
    });
    MutexLock l(mu_);
    if (--busy_ == 0) idle_.Broadcast();
    return true;
  }
  // Hands ds to the device in one fill, 16-byte aligned one after the other in its slab; false
  // with no receive task to take them.
  bool DeliverBatch(std::span<const std::vector<uint8_t>> ds, std::shared_ptr<conn::Endpoint> ep) {
    conn::ReceiveFunc::Direct fn;
    {
      MutexLock l(mu_);
      if (!direct_) return false;
      fn = direct_;
      busy_++;
    }
    size_t total = 0;
    for (const auto& d : ds) total = ((total + 15) & ~size_t(15)) + d.size();
    fn(total, [&](std::span<uint8_t> slab, std::span<conn::ReceivedPacket> pkts) {
      size_t n = 0, at = 0;
      for (const auto& d : ds) {
        if (n == pkts.size() || at + d.size() > slab.size()) break;
        std::memcpy(slab.data() + at, d.data(), d.size());
        pkts[n++] = conn::ReceivedPacket{int64_t(at), int64_t(d.size()), ep};
        at = (at + d.size() + 15) & ~size_t(15);
      }
      return conn::ReceiveResult{int(n), {}};
    });
    MutexLock l(mu_);
    if (--busy_ == 0) idle_.Broadcast();
    return true;
  }
  std::vector<bool> Installed() {
    MutexLock l(mu_);
    return installed_;
  }
  // Deliveries in progress.
  int Busy() {
    MutexLock l(mu_);
    return busy_;
  }

 private:
  std::shared_ptr<conn::Bind> inner_;
  Mutex mu_;
  CondVar idle_;
  conn::ReceiveFunc::Direct direct_ HOLLIN_GUARDED_BY(mu_);
  int busy_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::vector<bool> installed_ HOLLIN_GUARDED_BY(mu_);
};

class Direct : public TwoDevices {
 protected:
  Direct() {
    wrapBind = [this](Node& n) -> std::shared_ptr<conn::Bind> {
      if (&n != &b) return n.bind;
      bBind = std::make_shared<DirectBind>(n.bind);
      return bBind;
    };
  }
  std::shared_ptr<DirectBind> bBind;
};

// Datagrams handed straight to b's device are opened and written like its receive task's, in
// order with those that come after them by the wire; a binding update takes the delivery
// function back before its task ends and the new task hands out a new one.
TEST_F(Direct, DeliveriesKeepOrderWithTheWireAndFollowTheBinding) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  Mutex mu;
  std::vector<std::vector<uint8_t>> held;
  net.SetTap([&](const std::string& from, const std::string&, std::span<const uint8_t> d) {
    if (!IsTransportFromA(from, d)) return 1;
    MutexLock l(mu);
    held.emplace_back(d.begin(), d.end());
    return 0;
  });
  for (uint32_t i = 0; i < 6; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, 10 + i));
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(mu);
    return held.size() == 6;
  }));
  net.SetTap({});
  const size_t before = b.tun->WaitWritten(0, Duration(0)).size();
  std::vector<std::vector<uint8_t>> ds;
  {
    MutexLock l(mu);
    ds = held;
  }
  for (size_t i = 0; i < 3; i++) ASSERT_TRUE(bBind->Deliver(ds[i], net.Endpoint("a")));
  for (size_t i = 3; i < 6; i++) net.Inject("b", "a", ds[i]);
  std::vector<tuntest::Written> got = b.tun->WaitWritten(before + 6);
  ASSERT_EQ(got.size(), before + 6);
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(SeqOf(got[before + i].packet), 10 + i);

  ASSERT_FALSE(b.dev->BindUpdate());
  // The old task took its function back before the update returned; the new one hands its own
  // over when it starts.
  ASSERT_GE(bBind->Installed().size(), 2u);
  EXPECT_FALSE(bBind->Installed()[1]);
  ASSERT_TRUE(Eventually([&] { return bBind->Installed() == std::vector<bool>{true, false, true}; }));
  got = Flow(a, b, 20, 2);
  ASSERT_EQ(got.size(), before + 8);
  ASSERT_FALSE(b.dev->BindClose());
  EXPECT_EQ(bBind->Installed(), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(bBind->Deliver(ds[0], net.Endpoint("a")));
}

// b's TUN writes that the test has discarded, each by the thread that made it.
class DirectCountedWrites : public Direct {
 protected:
  DirectCountedWrites() {
    b.tun->SetDiscardHook([this] {
      MutexLock l(mu);
      writers.push_back(std::this_thread::get_id());
    });
  }
  std::vector<std::thread::id> Writers() {
    MutexLock l(mu);
    return writers;
  }
  Mutex mu;
  std::vector<std::thread::id> writers HOLLIN_GUARDED_BY(mu);
};

// Several datagrams in one delivery are opened by the delivering thread and written by it in
// one TUN write, in order: no worker is woken for them.
TEST_F(DirectCountedWrites, ADeliveredBatchIsOneWriteOnTheDeliveringThread) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  Mutex hmu;
  std::vector<std::vector<uint8_t>> held;
  net.SetTap([&](const std::string& from, const std::string&, std::span<const uint8_t> d) {
    if (!IsTransportFromA(from, d)) return 1;
    MutexLock l(hmu);
    held.emplace_back(d.begin(), d.end());
    return 0;
  });
  for (uint32_t i = 0; i < 10; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, 10 + i, i % 2 ? 1200 : 64));
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(hmu);
    return held.size() == 10;
  }));
  net.SetTap({});
  std::vector<std::vector<uint8_t>> ds;
  {
    MutexLock l(hmu);
    ds = held;
  }
  const std::shared_ptr<conn::Endpoint> ep = net.Endpoint("a");
  const size_t before = b.tun->WaitWritten(0, Duration(0)).size();
  const uint64_t count = b.tun->WrittenCount();
  b.tun->SetDiscardWrites(true);
  ASSERT_TRUE(bBind->DeliverBatch(std::span(ds).first(5), ep));
  EXPECT_EQ(b.tun->WrittenCount() - count, 5u);
  EXPECT_EQ(Writers(), std::vector<std::thread::id>{std::this_thread::get_id()});
  b.tun->SetDiscardWrites(false);
  ASSERT_TRUE(bBind->DeliverBatch(std::span(ds).subspan(5), ep));
  std::vector<tuntest::Written> got = b.tun->WaitWritten(before + 5);
  ASSERT_EQ(got.size(), before + 5);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(SeqOf(got[before + i].packet), 15 + i);
}

// Packets a's TUN hands to a's device on the test's thread are sealed and sent like its reader's,
// in order with those read after them; the reader takes its function back before it ends.
// A packet too big for a small slab is handed over whole.
TEST_F(Direct, TUNHandOversKeepOrderWithReads) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  const size_t before = b.tun->WaitWritten(0, Duration(0)).size();
  const size_t sizes[6] = {64, 3000, 64, 64, 3000, 64};
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_TRUE(a.tun->HandOver(IPv4Packet(a.addr, b.addr, 10 + i, sizes[i])));
  }
  for (uint32_t i = 3; i < 6; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, 10 + i, sizes[i]));
  std::vector<tuntest::Written> got = b.tun->WaitWritten(before + 6);
  ASSERT_EQ(got.size(), before + 6);
  for (uint32_t i = 0; i < 6; i++) {
    EXPECT_EQ(SeqOf(got[before + i].packet), 10 + i);
    EXPECT_EQ(got[before + i].packet.size(), sizes[i]);
  }
  a.dev->Close();
  EXPECT_EQ(a.tun->DirectsSet(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(a.tun->HandOver(IPv4Packet(a.addr, b.addr, 20)));
}

// A burst handed over in one fill goes out in order, each packet to the peer its own addresses
// name: one with no peer between packets for b is dropped, not sent after them.
TEST_F(Direct, ABurstHandedOverKeepsOrderAndEachPacketsPeer) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  const size_t before = b.tun->WaitWritten(0, Duration(0)).size();
  const netip::Addr nowhere = netip::MustParseAddr("10.99.0.1");
  std::vector<std::vector<uint8_t>> burst;
  for (uint32_t i = 0; i < 8; i++) {
    burst.push_back(IPv4Packet(a.addr, i % 3 == 1 ? nowhere : b.addr, 10 + i, i == 3 ? 3000 : 64));
  }
  ASSERT_EQ(a.tun->HandOver(burst), burst.size());
  ASSERT_EQ(b.tun->WaitWritten(before + 5).size(), before + 5);
  std::vector<tuntest::Written> got = Flow(a, b, 30, 1);
  std::vector<uint32_t> seqs;
  for (size_t i = before; i < got.size(); i++) seqs.push_back(SeqOf(got[i].packet));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{10, 12, 13, 15, 16, 30}));
  EXPECT_EQ(got[before + 2].packet.size(), 3000u);
}

// Direct deliveries to b, whose peers' inbound queues hold one container; b's TUN writes can be
// held (once the test has them discarded).
class DirectSmallInbound : public Direct {
 protected:
  DirectSmallInbound() {
    b.tun->SetDiscardHook([gate = heldWrites] { gate->Hold(); });
  }
  void SetUp() override { Build({WithQueueInboundSize(1)}); }
  std::shared_ptr<Gate> heldWrites = std::make_shared<Gate>();
};

// A direct delivery waits for room in b's full inbound queue while the sequential receiver, the
// queue's only reader, is about to send the priority message that confirming a's new session
// asks for; a binding close holds the net lock and waits for that delivery. The receiver gives
// up the send and drains the queue, and the close completes.
TEST_F(DirectSmallInbound, ABindingCloseWithAFullInboundQueueCompletes) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  const netip::Addr from = b.addr, to = a.addr;
  b.dev->SetPriorityMessageOnEstablishmentFunc([from, to](const NoisePublicKey&) {
    return IPv4Packet(from, to, 0xFFFFFFFF, 40);
  });
  Mutex mu;
  std::vector<std::vector<uint8_t>> held;
  auto heldCount = [&] {
    MutexLock l(mu);
    return held.size();
  };
  net.SetTap([&](const std::string& src, const std::string&, std::span<const uint8_t> d) {
    if (!IsTransportFromA(src, d)) return 1;
    MutexLock l(mu);
    held.emplace_back(d.begin(), d.end());
    return 0;
  });
  // A packet under the first session; then a new session, opened by a's keepalive, and two
  // packets under it.
  a.tun->Inject(IPv4Packet(a.addr, b.addr, 10));
  ASSERT_TRUE(Eventually([&] { return heldCount() == 1; }));
  clock.Advance(RekeyTimeout + seconds(1));
  ASSERT_FALSE(PeerOf(a, b)->SendHandshakeInitiation(false));
  ASSERT_TRUE(Eventually([&] { return heldCount() == 2; }));
  for (uint32_t i = 11; i <= 12; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, i));
  ASSERT_TRUE(Eventually([&] { return heldCount() == 4; }));
  net.SetTap({});
  std::vector<std::vector<uint8_t>> ds;
  {
    MutexLock l(mu);
    ds = held;
  }
  ASSERT_EQ(ds[1].size(), MessageKeepaliveSize);

  const uint64_t written = b.tun->WrittenCount();
  b.tun->SetDiscardWrites(true);
  const std::shared_ptr<conn::Endpoint> ep = net.Endpoint("a");
  // The first packet is opened and written on the delivering thread, which keeps the peer's
  // receive turn while its write is held.
  Background first([&] { EXPECT_TRUE(bBind->Deliver(ds[0], ep)); });
  ASSERT_TRUE(Eventually([&] { return heldWrites->Held() == 1; }));
  // The new session's first message queues for the sequential receiver, which takes it and waits
  // for the turn; the next one fills the queue, and the last waits for room.
  { Background confirming([&] { EXPECT_TRUE(bBind->Deliver(ds[1], ep)); }); }
  { Background filling([&] { EXPECT_TRUE(bBind->Deliver(ds[2], ep)); }); }
  Background waiting([&] { EXPECT_TRUE(bBind->Deliver(ds[3], ep)); });
  ASSERT_TRUE(Eventually([&] { return bBind->Busy() == 2; }));

  std::shared_ptr<Device> dev = b.dev;
  Background close([dev] { EXPECT_FALSE(dev->BindClose()); });
  ASSERT_TRUE(Eventually([&] { return b.dev->BindClosing(); }));
  heldWrites->Open();
  EXPECT_TRUE(Eventually([&] { return close.Done(); }, seconds(60))) << "the binding close hangs";
  EXPECT_TRUE(Eventually([&] { return waiting.Done() && first.Done(); }));
  // The session was confirmed and every data packet written; only the priority message is lost.
  // The last delivery returns once queued: the sequential receiver may still be writing.
  EXPECT_TRUE(Eventually([&] { return b.tun->WrittenCount() >= written + 3; }));
  EXPECT_EQ(b.responderDone->v.load(), 2);
  EXPECT_EQ(b.tun->WrittenCount(), written + 3);
}

}  // namespace
}  // namespace hollin::device
