#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "transport.h"

namespace hollin::magicsock::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<uint8_t> wgData(size_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  b[0] = 4;  // transport data
  b[1] = b[2] = b[3] = 0;
  return b;
}

std::pair<bool, Error> sendTo(Transport& t, int region, const key::NodePublic& k,
                              std::vector<uint8_t> b = wgData(100, 1)) {
  return t.conn->sendAddr(DerpAddr(uint16_t(region)), k, b, false, false);
}

TEST(Relay, RegionMissingOrNoKey) {
  Transport t;
  t.conn->SetDERPMap(relayMap({1}), false);
  const int64_t chan0 = Metrics().sendDerpErrorChan->Value();
  for (int i = 0; i < 2; i++) {
    auto [sent, err] = sendTo(t, 1, NodeKey(1));
    EXPECT_FALSE(sent);
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(t.logs.Count("magicsock: DERP lookup of region 1 with no private key; ignoring"), 2);
  ASSERT_FALSE(t.conn->SetPrivateKey(PrivKey(7)));
  t.logs.Clear();
  auto [sent, err] = sendTo(t, 5, NodeKey(1));
  EXPECT_FALSE(sent);
  EXPECT_FALSE(err);
  // The new key's re-probe task may still log; a missing region itself says nothing.
  for (const std::string& line : t.logs.Lines()) {
    EXPECT_EQ(line.find("DERP"), std::string::npos) << line;
    EXPECT_EQ(line.find("region 5"), std::string::npos) << line;
  }
  EXPECT_EQ(t.hub.Made(), 0);
  EXPECT_EQ(Metrics().sendDerpErrorChan->Value() - chan0, 3);
}

// Stalls region 1's writer inside its send of pkt and returns the region's write queue, empty.
Chan<derpWriteRequest> stallWithOneInFlight(Transport& t, std::vector<uint8_t> pkt) {
  t.hub.StallSends(true);
  EXPECT_TRUE(sendTo(t, 1, NodeKey(1), std::move(pkt)).first);
  Chan<derpWriteRequest> ch;
  {
    MutexLock l(t.conn->mu);
    ch = t.conn->activeDerps->at(1).writeCh;
  }
  EXPECT_TRUE(Eventually([&] { return t.hub.Stalled() == 1; }));
  EXPECT_EQ(ch.Len(), 0u);
  return ch;
}

TEST(Relay, StalledWriterDropsTheOldest) {
  Transport t;
  t.Start({1});
  const int64_t queued0 = Metrics().sendDerpQueued->Value(), dropped0 = Metrics().sendDerpDropped->Value();
  // The writer holds the first request in its stalled send.
  Chan<derpWriteRequest> ch = stallWithOneInFlight(t, wgData(100, 1));
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 32; i++) ASSERT_TRUE(sendTo(t, 1, NodeKey(1), wgData(100, uint8_t(i))).first);
  EXPECT_EQ(ch.Len(), 32u);
  EXPECT_EQ(Metrics().sendDerpDropped->Value() - dropped0, 0);
  ASSERT_TRUE(sendTo(t, 1, NodeKey(1), wgData(100, 99)).first);
  EXPECT_EQ(ch.Len(), 32u);
  EXPECT_EQ(Metrics().sendDerpDropped->Value() - dropped0, 1);
  EXPECT_EQ(Metrics().sendDerpQueued->Value() - queued0, 34);
  t.hub.StallSends(false);
}

// The writer takes everything queued when it wakes and sends it with one write, in queue order.
TEST(Relay, WriterSendsWhatIsQueuedInOneWrite) {
  Transport t;
  t.Start({1});
  Chan<derpWriteRequest> ch = stallWithOneInFlight(t, wgData(100, 200));
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 32; i++) ASSERT_TRUE(sendTo(t, 1, NodeKey(1), wgData(100, uint8_t(i))).first);
  const int64_t out0 = t.conn->metricsRecord()->outboundPacketsDERPTotal.load();
  t.hub.StallSends(false);
  auto c = t.ClientOf(1);
  ASSERT_TRUE(Eventually([&] { return c->sent.load() == 33; }));
  ASSERT_TRUE(Eventually([&] { return t.conn->metricsRecord()->outboundPacketsDERPTotal.load() == out0 + 33; }));
  MutexLock l(c->mu);
  ASSERT_EQ(c->writes.size(), 2u);
  EXPECT_EQ(c->writes[0], (std::vector<std::vector<uint8_t>>{wgData(100, 200)}));
  ASSERT_EQ(c->writes[1].size(), 32u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(c->writes[1][size_t(i)], wgData(100, uint8_t(i))) << i;
}

// With the writer idle and nothing queued a send is written on the sender's thread; while a
// write is in flight or queued, sends queue behind it (though the client would take them on the
// spot), and once the writer has sent them all, sends go on the spot again.
TEST(Relay, DirectWritesOnlyWhenTheWriterIsIdle) {
  Transport t;
  t.Start({1});
  t.hub.AllowDirect(true);
  const int64_t direct0 = Metrics().sendDerpDirect->Value();
  // The first sends queue until the region's writer is up.
  ASSERT_TRUE(Eventually([&] {
    (void)sendTo(t, 1, NodeKey(1), wgData(100, 1));
    auto c = t.ClientOf(1);
    return c && c->sentDirect.load() == 1;
  }));
  auto c = t.ClientOf(1);
  EXPECT_EQ(Metrics().sendDerpDirect->Value() - direct0, 1);
  size_t before = 0;
  {
    MutexLock l(c->mu);
    before = c->writes.size();
  }

  t.hub.AllowDirect(false);
  Chan<derpWriteRequest> ch = stallWithOneInFlight(t, wgData(100, 2));
  ASSERT_FALSE(HasFailure());
  t.hub.AllowDirect(true);
  const int64_t queued0 = Metrics().sendDerpQueued->Value();
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(sendTo(t, 1, NodeKey(1), wgData(100, uint8_t(10 + i))).first);
  }
  EXPECT_EQ(ch.Len(), 5u);
  EXPECT_EQ(Metrics().sendDerpQueued->Value() - queued0, 5);
  EXPECT_EQ(c->sentDirect.load(), 1);
  const int64_t sent0 = c->sent.load();
  t.hub.StallSends(false);
  ASSERT_TRUE(Eventually([&] { return c->sent.load() == sent0 + 6; }));
  // The writer counts its batch off after the write returns: a send right after may still queue
  // (each waits for the queue to empty, so none is dropped).
  ASSERT_TRUE(Eventually([&] {
    if (ch.Len() != 0) return false;
    (void)sendTo(t, 1, NodeKey(1), wgData(100, 99));
    return c->sentDirect.load() == 2;
  }));
  MutexLock l(c->mu);
  // In order after the stalled one: the five (in one write, with any 99 queued behind them),
  // then only 99s, the last one written on the spot.
  ASSERT_GE(c->writes.size(), before + 3);
  EXPECT_EQ(c->writes[before], (std::vector<std::vector<uint8_t>>{wgData(100, 2)}));
  ASSERT_GE(c->writes[before + 1].size(), 5u);
  std::vector<std::vector<uint8_t>> after;
  for (size_t i = before + 1; i < c->writes.size(); i++) {
    after.insert(after.end(), c->writes[i].begin(), c->writes[i].end());
  }
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_EQ(after[i], wgData(100, uint8_t(i < 5 ? 10 + i : 99))) << i;
  }
  EXPECT_EQ(c->writes.back().size(), 1u);
}

// A failed batch counts every packet in it as failed and logs once.
TEST(Relay, FailedBatchCountsEveryPacket) {
  Transport t;
  t.Start({1});
  Chan<derpWriteRequest> ch = stallWithOneInFlight(t, wgData(100, 1));
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(sendTo(t, 1, NodeKey(1)).first);
  const int64_t err0 = Metrics().sendDerpError->Value();
  const int64_t dropped0 = t.conn->metricsRecord()->outboundPacketsDroppedErrors.load();
  t.hub.FailSends(NewError("wire cut"));
  t.hub.StallSends(false);
  ASSERT_TRUE(Eventually([&] { return Metrics().sendDerpError->Value() - err0 == 6; }));
  EXPECT_EQ(t.conn->metricsRecord()->outboundPacketsDroppedErrors.load() - dropped0, 6);
  EXPECT_EQ(t.logs.Count("wire cut"), 2);
}

// The reader hands each packet over in a copy of its own and reads on; the receive function
// takes what is queued in one call, in order, as far as its records and slab go.
TEST(Relay, ReceiveTakesWhatIsQueuedInOrder) {
  struct tc {
    std::string name;
    size_t records, slab;
    std::vector<int> perCall;
  };
  const std::vector<tc> cases = {
      {"all at once", 8, 8192, {5}},
      {"two records", 2, 8192, {2, 2, 1}},
      // 40 and 41 bytes at 0 and 48; the 42-byte one would end past 128: next call.
      {"small slab", 8, 128, {2, 2, 1}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t;
    t.Start({1}, 1);
    t.conn->UpsertPeer(Node(1, 1, 1));
    auto bind = t.conn->Bind();
    ASSERT_TRUE(bind->Open(0).ok());
    ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
    auto fc = t.ClientOf(1);
    for (int i = 0; i < 5; i++) fc->InjectPacket(NodeKey(1), wgData(size_t(40 + i), uint8_t(i + 1)));
    ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 5; }));
    std::vector<uint8_t> slab(c.slab);
    std::vector<conn::ReceivedPacket> pkts(c.records);
    int next = 0;
    for (int want : c.perCall) {
      auto r = bind->receiveDERP(slab, pkts);
      ASSERT_FALSE(r.err);
      ASSERT_EQ(r.n, want);
      int64_t end = 0;
      for (int k = 0; k < r.n; k++, next++) {
        const conn::ReceivedPacket& p = pkts[size_t(k)];
        EXPECT_GE(p.Offset, end);
        EXPECT_EQ(p.Offset % 16, 0);
        end = p.Offset + p.Size;
        ASSERT_LE(size_t(end), slab.size());
        EXPECT_EQ(std::vector<uint8_t>(slab.begin() + p.Offset, slab.begin() + end),
                  wgData(size_t(40 + next), uint8_t(next + 1)));
        EXPECT_TRUE(p.Endpoint);
      }
    }
    EXPECT_EQ(next, 5);
    EXPECT_EQ(t.conn->metricsRecord()->inboundPacketsDERPTotal.load(), 5);
    EXPECT_FALSE(bind->Close());
  }
}

// A full queue holds the reader back; nothing is dropped, and closing the socket still ends the
// waiting reader.
TEST(Relay, FullReceiveQueueHoldsTheReaderBack) {
  Transport t;
  t.Start({1}, 1);
  t.conn->UpsertPeer(Node(1, 1, 1));
  auto bind = t.conn->Bind();
  ASSERT_TRUE(bind->Open(0).ok());
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  auto fc = t.ClientOf(1);
  const int total = int(kDerpRecvQueueLen) + 10;
  for (int i = 0; i < total; i++) fc->InjectPacket(NodeKey(1), wgData(60, uint8_t(i)));
  ASSERT_TRUE(Eventually([&] {
    return t.conn->derpRecvCh.Len() == kDerpRecvQueueLen && t.conn->derpRecvCh.BlockedSenders() == 1;
  }));
  std::vector<uint8_t> slab(131070);
  std::vector<conn::ReceivedPacket> pkts(128);
  int got = 0;
  while (got < total) {
    auto r = bind->receiveDERP(slab, pkts);
    ASSERT_FALSE(r.err);
    for (int k = 0; k < r.n; k++, got++) {
      const conn::ReceivedPacket& p = pkts[size_t(k)];
      ASSERT_EQ(std::vector<uint8_t>(slab.begin() + p.Offset, slab.begin() + p.Offset + p.Size),
                wgData(60, uint8_t(got)))
          << got;
    }
  }
  EXPECT_EQ(t.conn->derpRecvCh.Len(), 0u);

  for (int i = 0; i < total; i++) fc->InjectPacket(NodeKey(1), wgData(60, uint8_t(i)));
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.BlockedSenders() == 1; }));
  EXPECT_FALSE(t.conn->Close());
  EXPECT_TRUE(fc->closed.load());
  EXPECT_EQ(t.conn->derpRecvCh.BlockedSenders(), 0u);
}

TEST(Relay, PeerHeardOnHomeIsAnsweredThereUntilTheClientIsReplaced) {
  Transport t;
  t.Start({1, 2}, 1);
  t.Drain();
  t.conn->UpsertPeer(Node(1, 1, 1, {}, 2));
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  t.ClientOf(1)->InjectPacket(NodeKey(1), wgData(60, 3));
  ASSERT_TRUE(Eventually([&] { return t.Got().size() == 1; }));
  auto [sent, err] = sendTo(t, 2, NodeKey(1));
  EXPECT_TRUE(sent);
  EXPECT_EQ(t.Regions(), (std::vector<int>{1}));
  EXPECT_EQ(t.conn->fallbackDERPRegionForPeer(NodeKey(1)), 1);
  {
    MutexLock l(t.conn->mu);
    t.conn->closeDerpLocked(1, "test");
  }
  t.conn->ReSTUN("unused");
  ASSERT_TRUE(sendTo(t, 1, key::NodePublic()).first);
  ASSERT_TRUE(sendTo(t, 2, NodeKey(1)).first);
  EXPECT_EQ(t.Regions(), (std::vector<int>{1, 2}));
}

// A route removed because the server lost the peer is learnt again from the peer's next packet.
TEST(Relay, PeerGoneAndHeardAgain) {
  Transport t;
  t.Start({1}, 1);
  t.Drain();
  t.conn->UpsertPeer(Node(1, 1, 1, {}, 0));
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  auto c = t.ClientOf(1);
  c->InjectPacket(NodeKey(1), wgData(60, 3));
  ASSERT_TRUE(Eventually([&] { return t.conn->fallbackDERPRegionForPeer(NodeKey(1)) == 1; }));
  const int64_t notHere0 = CatalogueCounter("magicsock_disco_recv_derp_peer_not_here")->Value();
  c->Inject(derp::PeerGoneMessage{NodeKey(1), derp::PeerGoneReasonType::NotHere});
  ASSERT_TRUE(Eventually([&] { return t.conn->fallbackDERPRegionForPeer(NodeKey(1)) == 0; }));
  EXPECT_EQ(CatalogueCounter("magicsock_disco_recv_derp_peer_not_here")->Value() - notHere0, 1);
  EXPECT_EQ(t.logs.Count("magicsock: derp-1 does not know about peer " + NodeKey(1).ShortString() +
                         ", removing route"),
            1);
  c->InjectPacket(NodeKey(1), wgData(60, 4));
  ASSERT_TRUE(Eventually([&] { return t.conn->fallbackDERPRegionForPeer(NodeKey(1)) == 1; }));
  // A peer with neither a direct path nor a home region is answered over where it was heard.
  std::shared_ptr<endpoint> ep;
  {
    MutexLock l(t.conn->mu);
    ep = t.conn->peers.endpointForNodeKey(NodeKey(1))->shared_from_this();
  }
  std::vector<uint8_t> b(108, 0);
  std::vector<std::span<uint8_t>> bufs = {b};
  const int64_t before = c->sent.load();
  EXPECT_FALSE(t.conn->Bind()->Send(bufs, ep, 8));
  ASSERT_TRUE(Eventually([&] { return c->sent.load() == before + 1; }));
}

TEST(Relay, GeneveDiscoGoesTheWireGuardWayAndOversizeIsDropped) {
  Transport t;
  t.Start({1}, 1);
  t.Drain(128);
  t.conn->UpsertPeer(Node(1, 1, 1));
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  auto c = t.ClientOf(1);
  c->InjectPacket(NodeKey(1), wgData(129, 1));
  std::vector<uint8_t> g(8);
  packet::GeneveHeader h;
  h.Protocol = packet::GeneveProtocolDisco;
  h.VNI.Set(3);
  ASSERT_FALSE(h.Encode(g));
  std::vector<uint8_t> d(60, 0);
  std::copy(disco::Magic.begin(), disco::Magic.end(), d.begin());
  g.insert(g.end(), d.begin(), d.end());
  c->InjectPacket(NodeKey(1), g);
  ASSERT_TRUE(Eventually([&] { return t.Got().size() == 1; }));
  EXPECT_EQ(t.Got()[0], g);
  EXPECT_EQ(t.logs.Count("magicsock: received DERP packet of length 129 that's too big for WireGuard buf size 128"), 1);
  EXPECT_EQ(t.conn->metricsRecord()->inboundPacketsDERPTotal.load(), 1);
}

TEST(Relay, ReadErrorsBackOffAndAClosedClientExitsQuietly) {
  Transport t;
  t.Start({1}, 1);
  t.Drain();
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  auto c = t.ClientOf(1);
  ASSERT_TRUE(Eventually([&] { return t.logs.Count("magicsock: derp-1 connected; connGen=1") == 1; }));
  const auto restuns = [&] {
    auto r = t.ReSTUNs();
    return std::count(r.begin(), r.end(), "derp-recv-error");
  };
  c->InjectError(NewError("boom"));
  c->InjectError(NewError("boom again"));
  ASSERT_TRUE(Eventually([&] { return restuns() == 1; }));
  EXPECT_EQ(t.logs.Count("derp.Recv(derp-1): boom"), 1);
  // The first retry waits 10 ms × [0.5, 1.5).
  t.clock.Advance(milliseconds(4));
  EXPECT_EQ(restuns(), 1);
  ASSERT_TRUE(Eventually([&] {
    t.clock.Advance(milliseconds(1));
    return restuns() == 2;
  })) << [&] {
    std::string all;
    for (auto& l : t.logs.Lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(t.logs.Count("derp.Recv(derp-1): boom again"), 1);
  // After the second failure the wait is 40 ms × [0.5, 1.5): at least 20 ms.
  t.clock.Advance(milliseconds(19));
  ASSERT_TRUE(Eventually([&] {
    t.clock.Advance(milliseconds(1));
    return t.logs.Count("magicsock: derp-1 connected; connGen=3") == 1;
  }));
  (void)c->Close();
  // The reader has let go of the client (left: this test, the hub, the record, the writer's two).
  ASSERT_TRUE(Eventually([&] { return c.use_count() <= 5; }));
  EXPECT_EQ(restuns(), 2);
  EXPECT_EQ(t.logs.Count("derp.Recv(derp-1)"), 2);
}

TEST(Relay, ServerFramesPingAndHealth) {
  FakeClock hclock;
  auto bus = eventbus::New();
  {
    Transport::Config cfg;
    cfg.health = health::NewTracker(bus, &hclock);
    Transport t(cfg);
    t.Start({1}, 1);
    t.Drain();
    ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
    auto c = t.ClientOf(1);
    ASSERT_TRUE(Eventually(
        [&] { return !cfg.health.GetDERPRegionReceivedTime(vellcfg::DERPRegionID(1)).IsZero(); }));
    c->Inject(derp::PingMessage{{1, 2, 3, 4, 5, 6, 7, 8}});
    ASSERT_TRUE(Eventually([&] {
      MutexLock l(c->mu);
      return c->pongs.size() == 1;
    }));
    MutexLock l(c->mu);
    EXPECT_EQ(c->pongs[0], (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(c->canAckPings.load());
    EXPECT_EQ(c->preferred.load(), 1);
  }
  bus.Close();
}

// A packet taken by the relay receive function while the binding closes must not wedge its
// region: after the next open the region's next packet arrives.
TEST(Relay, PacketInFlightAcrossBindingCloseAndOpen) {
  Transport t;
  t.Start({1}, 1);
  t.conn->UpsertPeer(Node(1, 1, 1));
  auto bind = t.conn->Bind();
  ASSERT_TRUE(bind->Open(0).ok());
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  auto c = t.ClientOf(1);
  c->InjectPacket(NodeKey(1), wgData(40, 1));
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 1; }));
  EXPECT_FALSE(bind->Close());
  std::vector<uint8_t> slab(2048);
  std::vector<conn::ReceivedPacket> pkts(1);
  auto r = bind->receiveDERP(slab, pkts);
  EXPECT_TRUE(Is(r.err, net::ErrClosed()));
  ASSERT_TRUE(bind->Open(0).ok());
  c->InjectPacket(NodeKey(1), wgData(40, 2));
  r = bind->receiveDERP(slab, pkts);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(std::vector<uint8_t>(slab.begin(), slab.begin() + pkts[0].Size), wgData(40, 2));
  EXPECT_FALSE(bind->Close());
}

// What a device's direct delivery saw: each packet's first payload byte, in order, and per
// fill those bytes and what note said then.
struct directSink {
  Mutex mu;
  std::vector<uint8_t> got HOLLIN_GUARDED_BY(mu);
  std::vector<std::vector<uint8_t>> fills HOLLIN_GUARDED_BY(mu);
  std::vector<int> notes HOLLIN_GUARDED_BY(mu);
  Signal gate = closedSignal();  // a delivery waits for it
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  size_t records = 64, slabSize = 8192;
  std::function<int()> note = [] { return 0; };

  static Signal closedSignal() {
    Signal s;
    s.Close();
    return s;
  }
  conn::ReceiveFunc::Direct fn() {
    return [this](size_t, const conn::ReceiveFunc::Fill& fill) {
      inside = true;
      std::vector<uint8_t> slab(slabSize);
      std::vector<conn::ReceivedPacket> pkts(records);
      conn::ReceiveResult r = fill(slab, pkts);
      if (!r.err) {
        MutexLock l(mu);
        std::vector<uint8_t> fill;
        for (int k = 0; k < r.n; k++) fill.push_back(slab[size_t(pkts[size_t(k)].Offset) + 4]);
        got.insert(got.end(), fill.begin(), fill.end());
        fills.push_back(std::move(fill));
        notes.push_back(note());
      }
      gate.Wait();
      finished = true;
      inside = false;
    };
  }
  size_t count() {
    MutexLock l(mu);
    return got.size();
  }
};

// A socket with region 1 as home and peer 1 known, its binding open: the relay receive function
// and the region's client.
class DirectRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Start({1}, 1);
    t.conn->UpsertPeer(Node(1, 1, 1));
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened.ok());
    derp = opened->fns[2];
    ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
    fc = t.ClientOf(1);
  }
  // With a delivery held at the sink's gate: closes the binding, and checks that the receive
  // function's end waits for that delivery to finish.
  void CloseWhileDelivering() {
    EXPECT_FALSE(bind->Close());
    std::atomic<bool> ended{false};
    bool finishedFirst = false;
    std::thread end([&] {
      derp.setDirect(nullptr);
      finishedFirst = sink.finished.load();
      ended = true;
    });
    EXPECT_FALSE(ended.load());
    sink.gate.Close();
    end.join();
    EXPECT_TRUE(finishedFirst);
  }
  directSink sink;  // outlives the socket's tasks
  Transport t;
  std::shared_ptr<connBind> bind = t.conn->Bind();
  conn::ReceiveFunc derp;
  std::shared_ptr<magicsocktest::FakeClient> fc;
};

// A packet goes straight to the device only while no relay packet is queued or in the receive
// function's hands; either way the order holds and nothing is lost.
TEST_F(DirectRelay, DirectDeliveryOnlyWithNothingAhead) {
  ASSERT_TRUE(derp.setDirect);
  std::vector<uint8_t> viaQueue;
  std::vector<uint8_t> slab(8192);
  std::vector<conn::ReceivedPacket> pkts(8);
  auto receive = [&] {
    auto r = bind->receiveDERP(slab, pkts);
    ASSERT_FALSE(r.err);
    for (int k = 0; k < r.n; k++) viaQueue.push_back(slab[size_t(pkts[size_t(k)].Offset) + 4]);
  };
  auto inject = [&](uint8_t i) { fc->InjectPacket(NodeKey(1), wgData(60, i)); };

  // No receive task yet: queued.
  inject(1);
  inject(2);
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 2; }));
  derp.setDirect(sink.fn());
  // Two ahead of it: queued too.
  inject(3);
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 3; }));
  receive();
  ASSERT_EQ(viaQueue, (std::vector<uint8_t>{1, 2, 3}));
  // Taken but not yet done with (the receive function has not been called again): queued.
  inject(4);
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 1; }));
  receive();
  // Done with everything once it waits again: straight to the device, in order.
  std::thread waiting([&] { receive(); });
  ASSERT_TRUE(Eventually([&] {
    return t.conn->derpRecvCh.BlockedReceivers() == 1 && t.conn->derpDirect_.Pending() == 0;
  }));
  for (uint8_t i = 5; i <= 8; i++) inject(i);
  ASSERT_TRUE(Eventually([&] { return sink.count() == 4; }));
  EXPECT_EQ(t.conn->derpRecvCh.Len(), 0u);
  EXPECT_EQ(t.conn->metricsRecord()->inboundPacketsDERPTotal.load(), 8);
  // Without the device's function the waiting receive function takes the next one.
  derp.setDirect(nullptr);
  inject(9);
  waiting.join();
  EXPECT_EQ(viaQueue, (std::vector<uint8_t>{1, 2, 3, 4, 9}));
  {
    MutexLock l(sink.mu);
    EXPECT_EQ(sink.got, (std::vector<uint8_t>{5, 6, 7, 8}));
  }
  EXPECT_FALSE(bind->Close());
}

// The receive task's empty function waits for a delivery in progress; after the binding's close
// nothing goes straight to the device.
TEST_F(DirectRelay, DirectDeliveryInProgressHoldsTheReceiveTaskEnd) {
  sink.gate = Signal();
  derp.setDirect(sink.fn());
  fc->InjectPacket(NodeKey(1), wgData(60, 1));
  ASSERT_TRUE(Eventually([&] { return sink.inside.load(); }));
  CloseWhileDelivering();
  // Closed: the next packet is queued behind the close's wake-up, for the receive function to
  // drop.
  fc->InjectPacket(NodeKey(1), wgData(60, 2));
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 2; }));
  EXPECT_EQ(sink.count(), 1u);
}

// The packet frames of one relay read reach the device together, in order, in as few fills as
// its records and slab allow; a frame of another kind ends the batch and is handled before the
// packets after it. Each fill is made before the reader reads again: a lone packet waits for
// nothing. Notes are the reads made since the first frame's, and the "connected" lines.
TEST_F(DirectRelay, ARelayReadGoesToTheDeviceAsOneBatch) {
  using Frames = std::vector<magicsocktest::FakeClient::RecordFrame>;
  auto pkts = [](std::vector<uint8_t> ids) {
    Frames f;
    for (uint8_t i : ids) f.push_back({NodeKey(1), wgData(60, i), std::nullopt});
    return f;
  };
  auto join = [](std::vector<Frames> parts) {
    Frames f;
    for (Frames& p : parts) f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  const Frames info{{key::NodePublic(), {}, derp::ReceivedMessage(derp::ServerInfoMessage{})}};
  struct tc {
    std::string name;
    std::vector<Frames> reads;
    size_t records, slab;
    std::vector<std::vector<uint8_t>> fills;
    std::vector<int> notes;  // reads since the first * 10 + "connected" lines since
  };
  const std::vector<tc> cases = {
      {"a lone packet", {pkts({1})}, 64, 8192, {{1}}, {0}},
      {"two reads", {pkts({1, 2, 3}), pkts({4, 5})}, 64, 8192, {{1, 2, 3}, {4, 5}}, {0, 10}},
      {"another frame in the middle", {join({pkts({1, 2}), info, pkts({3, 4})})}, 64, 8192,
       {{1, 2}, {3, 4}}, {0, 21}},
      {"the device's records", {pkts({1, 2, 3, 4, 5})}, 2, 8192, {{1, 2}, {3, 4}, {5}}, {0, 0, 0}},
      // 60 bytes at 0 and 64; the third would end past 128.
      {"the device's slab", {pkts({1, 2, 3, 4, 5})}, 64, 128, {{1, 2}, {3, 4}, {5}}, {0, 0, 0}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Eventually([&] { return fc->ReaderWaiting(); }));
    const int reads0 = fc->reads.load();
    const int connected0 = t.logs.Count("derp-1 connected");
    {
      MutexLock l(sink.mu);
      sink.got.clear();
      sink.fills.clear();
      sink.notes.clear();
    }
    sink.records = c.records;
    sink.slabSize = c.slab;
    sink.note = [&] { return (fc->reads.load() - reads0) * 10 + t.logs.Count("derp-1 connected") - connected0; };
    derp.setDirect(sink.fn());
    for (const Frames& r : c.reads) fc->InjectRecord(r);
    size_t total = 0;
    for (const auto& f : c.fills) total += f.size();
    ASSERT_TRUE(Eventually([&] { return sink.count() == total; }));
    MutexLock l(sink.mu);
    EXPECT_EQ(sink.fills, c.fills);
    EXPECT_EQ(sink.notes, c.notes);
  }
  EXPECT_EQ(t.conn->derpRecvCh.Len(), 0u);
  derp.setDirect(nullptr);
  sink.note = [] { return 0; };
  EXPECT_FALSE(bind->Close());
}

// The binding closes while the first fill of a batch is in the device's hands: the receive
// task's end waits for it, the rest of the batch goes to the queue the closed binding drops, and
// the reader reads on.
TEST_F(DirectRelay, CloseWhileABatchIsInDelivery) {
  sink.gate = Signal();
  sink.records = 2;
  derp.setDirect(sink.fn());
  std::vector<magicsocktest::FakeClient::RecordFrame> rec;
  for (uint8_t i = 1; i <= 4; i++) rec.push_back({NodeKey(1), wgData(60, i), std::nullopt});
  fc->InjectRecord(rec);
  ASSERT_TRUE(Eventually([&] { return sink.inside.load(); }));
  CloseWhileDelivering();
  // The close's wake-up and the two packets the device did not take.
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 3; }));
  fc->InjectPacket(NodeKey(1), wgData(60, 5));
  ASSERT_TRUE(Eventually([&] { return t.conn->derpRecvCh.Len() == 4; }));
  MutexLock l(sink.mu);
  EXPECT_EQ(sink.fills, (std::vector<std::vector<uint8_t>>{{1, 2}}));
}

TEST(Relay, ReopenedRegionReadsOnlyAfterTheOldTasksEnd) {
  Transport t;
  t.Start({1}, 1);
  t.Drain();
  t.conn->UpsertPeer(Node(1, 1, 1));
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr; }));
  auto old = t.ClientOf(1);
  std::shared_ptr<syncs::WaitGroupChan> oldGen;
  {
    MutexLock l(t.conn->mu);
    oldGen = t.conn->prevDerp.at(1);
    t.conn->closeDerpLocked(1, "test");
  }
  ASSERT_TRUE(sendTo(t, 1, key::NodePublic()).first);
  auto fresh = t.ClientOf(1);
  ASSERT_NE(fresh, old);
  ASSERT_TRUE(Eventually([&] { return oldGen->DoneChan().Closed(); }));
  fresh->InjectPacket(NodeKey(1), wgData(40, 5));
  ASSERT_TRUE(Eventually([&] { return t.Got().size() == 1; }));
}

}  // namespace
}  // namespace hollin::magicsock::testing
