/*
 * Runs whole devices over an in-memory network on a fake clock and checks what crosses the wire
 * and what each TUN writes. Packets go in by Inject or Flow; a Trace set as the network's tap
 * records datagrams and can drop or double them, and counters, logs and reported states confirm
 * the rest. Tests move the clock by hand and wait with Eventually, since the devices work on their
 * own threads. Some tables call Fresh for each row and Age to make a session look older. Whatever
 * a tap refers to must outlive the devices' sending.
 */
#include <gtest/gtest.h>

#include "wireguard/device/device_fixture.h"

#include <cerrno>

#include "base/net/errors.h"

namespace hollin::device {
namespace {

// What crossed the in-memory network, in order.
struct Trace {
  struct D {
    std::string from;
    uint32_t type;
    size_t size;
  };
  Mutex mu;
  std::vector<D> seen HOLLIN_GUARDED_BY(mu);
  std::vector<std::vector<uint8_t>> initiations HOLLIN_GUARDED_BY(mu);

  // Makes a tap that records each datagram and then returns how many copies arrive: 0 drops it, 1
  // passes it, 2 doubles it, and with no verdict it is 1. Dropped datagrams are recorded too, so
  // Count tells what was sent, not what arrived. The tap holds this, so the Trace must outlive its
  // use.
  conntest::Tap TapFn(std::function<int(const std::string&, uint32_t, size_t)> verdict = {}) {
    return [this, verdict](const std::string& from, const std::string&, std::span<const uint8_t> d) {
      // The type is the little-endian first word; a datagram too short to have one is recorded as
      // type 0.
      const uint32_t t = d.size() >= 4 ? GetUint32LE(d.data()) : 0;
      {
        // The lock ends before the verdict runs, so a verdict can call Count without locking mu
        // twice.
        MutexLock l(mu);
        seen.push_back({from, t, d.size()});
        if (t == MessageInitiationType) initiations.emplace_back(d.begin(), d.end());
      }
      return verdict ? verdict(from, t, d.size()) : 1;
    };
  }
  // size 0 stands for any size.
  int Count(const std::string& from, uint32_t type, size_t size = 0) {
    MutexLock l(mu);
    int n = 0;
    for (const D& d : seen) n += d.from == from && d.type == type && (size == 0 || d.size == size);
    return n;
  }
  std::vector<D> Seen() {
    MutexLock l(mu);
    return seen;
  }
};

// The trace outlives the devices: the fixture closes them before its members go.
class Wire : public TwoDevices {
 protected:
  Trace tr;
  std::atomic<int> dup{1};
};

TEST_F(Wire, FirstPacketMakesThePeerAndASessionWithPriorityMessagesFirst) {
  net.SetTap(tr.TapFn());
  auto prio = [](Node& self, Node& other) {
    return [&self, &other](const NoisePublicKey&) {
      std::vector<uint8_t> p = IPv4Packet(self.addr, other.addr, 0xFFFFFFFF, 40);
      // Protocol 99 marks the priority message, as IPv4Packet writes 17.
      p[9] = 99;
      return p;
    };
  };
  a.dev->SetPriorityMessageOnEstablishmentFunc(prio(a, b));
  b.dev->SetPriorityMessageOnEstablishmentFunc(prio(b, a));

  // Flow returns after one written packet, which may be the priority message alone; the next line
  // waits for both.
  Flow(a, b, 1, 1, 100);
  std::vector<tuntest::Written> got = b.tun->WaitWritten(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].packet[9], 99) << "the priority message leads the session";
  EXPECT_EQ(got[1].packet, IPv4Packet(a.addr, b.addr, 1, 100)) << "padding trimmed";
  EXPECT_TRUE(std::equal(got[1].peer.begin(), got[1].peer.end(), a.pub.b.begin()));

  // b answers: its own priority message comes first on a's side.
  Flow(b, a, 1, 1);
  std::vector<tuntest::Written> back = a.tun->WaitWritten(2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].packet[9], 99);
  EXPECT_EQ(back[1].packet, IPv4Packet(b.addr, a.addr, 1));

  // Only the side that starts the handshake reports Handshaking; b goes straight to Established.
  EXPECT_EQ(a.States(), (std::vector<PeerSessionState>{PeerSessionStateHandshaking,
                                                       PeerSessionStateEstablished}));
  EXPECT_EQ(b.States(), (std::vector<PeerSessionState>{PeerSessionStateEstablished}));
  EXPECT_EQ(tr.Count("a", MessageInitiationType, MessageInitiationSize), 1);
  EXPECT_EQ(tr.Count("b", MessageResponseType, MessageResponseSize), 1);
  EXPECT_EQ(a.initial->v.load(), 1);
  EXPECT_EQ(b.response->v.load(), 1);
  EXPECT_EQ(a.initiatorDone->v.load(), 1);
  EXPECT_EQ(b.responderDone->v.load(), 1);

  // The responder sent no transport message before the initiator's first one arrived.
  std::vector<Trace::D> seen = tr.Seen();
  // seen.size() means not found, so the check below fails if a sent no transport message.
  size_t firstA = seen.size(), firstB = seen.size();
  for (size_t i = 0; i < seen.size(); i++) {
    if (seen[i].type != MessageTransportType) continue;
    if (seen[i].from == "a" && firstA == seen.size()) firstA = i;
    if (seen[i].from == "b" && firstB == seen.size()) firstB = i;
  }
  EXPECT_LT(firstA, firstB);
  EXPECT_EQ(a.dev->PeerCount(), 1u);
  EXPECT_EQ(b.dev->PeerCount(), 1u);
}

TEST_F(Wire, TenThousandPacketsEachWayArriveIntactAndInOrder) {
  constexpr int N = 10000;
  // Before a session exists packets are staged, and the staged queue drops the oldest.
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  a.tun->WaitWritten(0, Duration(0));
  // Both directions run at once, with sizes that vary from packet to packet: 200 to 1099 bytes
  // from b, 100 to 1299 from a.
  std::thread t([&] {
    for (int i = 0; i < N; i++) b.tun->Inject(IPv4Packet(b.addr, a.addr, uint32_t(i), 200 + i % 900));
  });
  for (int i = 0; i < N; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, uint32_t(i), 100 + i % 1200));
  t.join();
  // N + 1 counts the warm-up packet with number 0, which is taken off before the comparison.
  std::vector<tuntest::Written> atB = b.tun->WaitWritten(N + 1, seconds(60));
  std::vector<tuntest::Written> atA = a.tun->WaitWritten(N + 1, seconds(60));
  ASSERT_EQ(atB.size(), size_t(N + 1));
  ASSERT_EQ(atA.size(), size_t(N + 1));
  atB.erase(atB.begin());
  atA.erase(atA.begin());
  for (int i = 0; i < N; i++) {
    ASSERT_EQ(atB[size_t(i)].packet, IPv4Packet(a.addr, b.addr, uint32_t(i), 100 + i % 1200)) << i;
    ASSERT_EQ(atA[size_t(i)].packet, IPv4Packet(b.addr, a.addr, uint32_t(i), 200 + i % 900)) << i;
  }
}

TEST_F(Wire, IdleWorkersRetireAndTheNextBurstStillArrivesInOrder) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  EXPECT_GE(b.dev->LiveWorkers().handshake, 1) << "the initiation was consumed by a worker";
  // Holds once both devices have no encryption, decryption or handshake worker left.
  auto none = [&] {
    for (Node* n : {&a, &b}) {
      const Device::WorkerCounts w = n->dev->LiveWorkers();
      if (w.encryption + w.decryption + w.handshake != 0) return false;
    }
    return true;
  };
  // The session's own timers may send a keepalive meanwhile, which keeps a worker one spell more.
  for (int i = 0; i < 8 && !none(); i++) {
    // The idle wait runs on the fake clock, but the workers need real time to wake and leave,
    // hence the short wait after each step.
    clock.Advance(WorkerIdleSpell);
    (void)Eventually(none, milliseconds(200));
  }
  ASSERT_TRUE(Eventually(none));
  constexpr int N = 3000;
  // Counts so far are the base for the burst, as WaitWritten goes by the total since the start.
  const size_t atBBefore = b.tun->WaitWritten(0, Duration(0)).size();
  const size_t atABefore = a.tun->WaitWritten(0, Duration(0)).size();
  std::thread t([&] {
    for (int i = 0; i < N; i++) b.tun->Inject(IPv4Packet(b.addr, a.addr, uint32_t(i), 200 + i % 900));
  });
  for (int i = 0; i < N; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, uint32_t(i), 100 + i % 1200));
  t.join();
  std::vector<tuntest::Written> atB = b.tun->WaitWritten(atBBefore + N, seconds(60));
  std::vector<tuntest::Written> atA = a.tun->WaitWritten(atABefore + N, seconds(60));
  ASSERT_EQ(atB.size(), atBBefore + N);
  ASSERT_EQ(atA.size(), atABefore + N);
  for (int i = 0; i < N; i++) {
    ASSERT_EQ(atB[atBBefore + size_t(i)].packet, IPv4Packet(a.addr, b.addr, uint32_t(i), 100 + i % 1200)) << i;
    ASSERT_EQ(atA[atABefore + size_t(i)].packet, IPv4Packet(b.addr, a.addr, uint32_t(i), 200 + i % 900)) << i;
  }
  // Idle again: the pools give back what the burst grew.
  const size_t bufsAfterBurst = a.dev->PacketBufsMade() + b.dev->PacketBufsMade();
  for (int i = 0; i < 8 && !none(); i++) {
    clock.Advance(WorkerIdleSpell);
    (void)Eventually(none, milliseconds(200));
  }
  ASSERT_TRUE(Eventually(none));
  // The check is that idling made no more buffers; an equal count passes.
  EXPECT_LE(a.dev->PacketBufsMade() + b.dev->PacketBufsMade(), bufsAfterBurst);
  // Closing waits for the workers the burst started (the sanitizers catch one left behind).
  for (Node* n : {&a, &b}) {
    // dev is reset here, so the fixture's TearDown finds null and skips it.
    n->dev->Close();
    n->dev.reset();
  }
}

TEST_F(Wire, ADuplicatedDatagramIsDeliveredOnce) {
  Flow(a, b, 0, 1);
  net.SetTap(tr.TapFn([&](const std::string& from, uint32_t type, size_t) {
    // exchange is reached only for a's transport messages and yields 1 once, so just the first of
    // them is doubled.
    if (from == "a" && type == MessageTransportType && dup.exchange(0) == 1) return 2;
    return 1;
  }));
  std::vector<tuntest::Written> got = Flow(a, b, 1, 3);
  // The second copy must be counted as a replay before the packets are counted, or it could still
  // be on its way.
  ASSERT_TRUE(Eventually([&] { return b.replay->v.load() == 1; }));
  got = b.tun->WaitWritten(4, milliseconds(50));
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(SeqOf(got[i].packet), i);
}

TEST_F(Wire, UnansweredDataGetsOneKeepaliveAfterTenSeconds) {
  net.SetTap(tr.TapFn());
  Flow(a, b, 0, 1);
  std::shared_ptr<Peer> pa = PeerOf(a, b);
  // Read after b has the packet, so the growth seen below is the keepalive alone:
  // MessageKeepaliveSize bytes.
  const uint64_t rx = pa->rxBytes.load();
  clock.Advance(seconds(9));
  EXPECT_EQ(tr.Count("b", MessageTransportType, MessageKeepaliveSize), 0);
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return pa->rxBytes.load() == rx + MessageKeepaliveSize; }));
  EXPECT_EQ(tr.Count("b", MessageTransportType, MessageKeepaliveSize), 1);
  // A keepalive is not data to be answered, so 20 s more bring no second one.
  clock.Advance(seconds(10));
  clock.Advance(seconds(10));
  EXPECT_EQ(tr.Count("b", MessageTransportType, MessageKeepaliveSize), 1);
}

TEST_F(Wire, UnansweredSentDataStartsANewHandshakeAfterFifteenSeconds) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  // From here b's datagrams are dropped, so a's data stays unanswered.
  net.SetTap(tr.TapFn([](const std::string& from, uint32_t, size_t) { return from == "b" ? 0 : 1; }));
  Flow(a, b, 1, 1);
  // The timer is armed after the send, which can return after b has the packet.
  std::shared_ptr<Peer> pa = PeerOf(a, b);
  ASSERT_TRUE(Eventually([&] { return pa->NewHandshakePending(); }));
  clock.Advance(seconds(14));
  EXPECT_EQ(tr.Count("a", MessageInitiationType), 0);
  // 14 s + 1.334 s = 15.334 s, the fifteen seconds plus the random delay the timer may add.
  clock.Advance(milliseconds(1334));
  ASSERT_TRUE(Eventually([&] { return tr.Count("a", MessageInitiationType) == 1; }));
}

TEST_F(Wire, WithoutAReturnPathTheHandshakeGivesUpAfterTwentyAndTheLazyPeerGoes) {
  net.SetTap(tr.TapFn([](const std::string& from, uint32_t, size_t) { return from == "b" ? 0 : 1; }));
  a.tun->Inject(IPv4Packet(a.addr, b.addr, 1));
  ASSERT_TRUE(Eventually([&] { return tr.Count("a", MessageInitiationType) == 1; }));
  // The retransmit timer is armed right before the handshake-started report.
  ASSERT_TRUE(Eventually([&] { return !a.States().empty(); }));
  for (int i = 0; i < 25; i++) {
    // 5.334 s covers the 5 s retry interval and its random delay, so one step fires one retry.
    clock.Advance(milliseconds(5334));
    // Step 0 expects 2 initiations and step 18 expects 20; the steps after that must add none,
    // which the exact count after the loop checks.
    const int want = std::min(i + 2, 20);
    ASSERT_TRUE(Eventually([&] { return tr.Count("a", MessageInitiationType) >= want; })) << i;
  }
  EXPECT_EQ(tr.Count("a", MessageInitiationType), 20);
  EXPECT_EQ(a.CountLogs("Handshake did not complete after 20 attempts, giving up"), 1);
  // Retries leave out the first attempt: 20 - 1 = 19.
  EXPECT_EQ(a.retry->v.load(), 19);
  EXPECT_EQ(a.States().back(), PeerSessionStateNoKeys);
  // Giving up leaves the peer in place; its removal comes later, within the next 540 s.
  EXPECT_NE(a.dev->LookupActivePeer(b.pub), nullptr);
  clock.Advance(seconds(540));
  ASSERT_TRUE(Eventually([&] { return a.dev->LookupActivePeer(b.pub) == nullptr; }));
  EXPECT_EQ(a.CountLogs("Removing idle lazy peer"), 1);
  // The next packet asks the callback again.
  const int before = a.lookups.load();
  a.tun->Inject(IPv4Packet(a.addr, b.addr, 2));
  ASSERT_TRUE(Eventually([&] { return a.lookups.load() == before + 1; }));
}

TEST_F(Wire, InitiatorRekeysAfterTwoMinutesAndOldSessionsAge) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  std::shared_ptr<Peer> pa = PeerOf(a, b);
  std::shared_ptr<Keypair> first = pa->CurrentKeypair();
  net.SetTap(tr.TapFn());
  // 12 steps of 10 s make 120 s; answers from b in each step keep a's unanswered-data timer from
  // starting a handshake early.
  for (int i = 0; i < 12; i++) {
    clock.Advance(seconds(10));
    Flow(a, b, uint32_t(10 + i), 1);
    Flow(b, a, uint32_t(10 + i), 1);
  }
  // Past 120 s of age, the next send asks for a new session.
  clock.Advance(seconds(1));
  Flow(a, b, 100, 1);
  ASSERT_TRUE(Eventually([&] { return tr.Count("a", MessageInitiationType) == 1; }));
  ASSERT_TRUE(Eventually([&] { return pa->CurrentKeypair() != first; }));
  Flow(a, b, 101, 1);
  Flow(b, a, 101, 1);
  {
    ReaderLock l(pa->keypairsMu);
    // The replaced session is kept as previous, so packets still under way on it can be read.
    EXPECT_EQ(pa->keypairs.previous, first);
  }
}

TEST_F(Wire, SetPrivateKeyTable) {
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  // The same key changes nothing.
  std::vector<PeerSessionState> before = a.States();
  EXPECT_FALSE(a.dev->SetPrivateKey(a.key));
  EXPECT_EQ(a.States(), before);
  // A new key expires every session.
  std::array<uint8_t, 32> raw{};
  raw.fill(0x42);
  EXPECT_FALSE(a.dev->SetPrivateKey(NoisePrivateKey(std::span<const uint8_t, 32>(raw))));
  EXPECT_EQ(a.States().back(), PeerSessionStateExpired);
  // A send counter at RejectAfterMessages bars further sends on the session.
  EXPECT_EQ(PeerOf(a, b)->CurrentKeypair()->sendNonce.load(), RejectAfterMessages);
  // A key whose public key is a peer's removes that peer.
  EXPECT_FALSE(a.dev->SetPrivateKey(b.key));
  // a now has b's identity and cannot be its own peer.
  EXPECT_EQ(a.dev->LookupActivePeer(b.pub), nullptr);
}

TEST_F(Wire, ForgedAndReplayedInitiationsNeverReachTheEndpointHook) {
  net.SetTap(tr.TapFn());
  Flow(a, b, 0, 1);
  EXPECT_EQ(net.Endpoint("a")->Initiations().size(), 1u);

  // Static names a known peer, but the timestamp is sealed under a key only a forger has.
  std::array<uint8_t, 32> raw{};
  raw.fill(7);
  const NoisePrivateKey forgerKey{std::span<const uint8_t, 32>(raw)};
  // The forger claims a's public key but does not hold its private key.
  StaticIdentity forged{forgerKey, a.pub};
  Handshake hs;
  hs.remoteStatic = b.pub;
  // The shared secret comes from forgerKey, so it differs from the one b derives with a.pub.
  hs.Precompute(forgerKey);
  IndexTable<int> table;
  auto idx = table.For(1, &hs);
  NoiseEnv env;
  env.clock = &clock;
  Result<MessageInitiation> msg = CreateMessageInitiation(env, forged, hs, idx);
  ASSERT_TRUE(msg.ok());
  std::array<uint8_t, MessageInitiationSize> bytes = msg->Bytes();
  // MAC1 needs just b's public key, so the forgery passes that check and is refused later, in the
  // handshake itself.
  CookieGenerator gen(clock);
  gen.Init(b.pub);
  gen.AddMacs(bytes);
  net.Inject("b", "mallory", bytes);
  ASSERT_TRUE(Eventually([&] { return b.CountLogs("Received invalid initiation message from mallory") == 1; }));

  // The genuine initiation again, from elsewhere: a replay.
  std::vector<uint8_t> genuine;
  {
    MutexLock l(tr.mu);
    genuine = tr.initiations.at(0);
  }
  net.Inject("b", "mallory", genuine);
  ASSERT_TRUE(Eventually([&] { return b.CountLogs("Received invalid initiation message from mallory") == 2; }));
  EXPECT_TRUE(net.Endpoint("mallory")->Initiations().empty());
  EXPECT_EQ(net.Endpoint("a")->Initiations().size(), 1u);
  // Still 1, from the first handshake: neither the forged nor the replayed initiation was
  // answered.
  EXPECT_EQ(b.response->v.load(), 1);
}

TEST_F(Wire, InboundMalformedTable) {
  Flow(a, b, 0, 1);
  const int before = b.CountLogs("Received message with unknown type");
  // 40 bytes with type 5, which no WireGuard message has.
  std::vector<uint8_t> five(40, 0);
  five[0] = 5;
  net.Inject("b", "x", five);
  // Type 1 at 149 bytes, one more than an initiation.
  std::vector<uint8_t> shortInit(149, 0);
  shortInit[0] = 1;
  net.Inject("b", "x", shortInit);
  // Type 4 at 31 bytes, one less than the smallest transport message.
  std::vector<uint8_t> shortData(31, 0);
  shortData[0] = 4;
  net.Inject("b", "x", shortData);
  // One line is expected, for type 5; wrong sizes are not logged this way.
  ASSERT_TRUE(Eventually([&] { return b.CountLogs("Received message with unknown type") == before + 1; }));
  // Still working afterwards.
  EXPECT_EQ(Flow(a, b, 1, 1).size(), 2u);
}

TEST(DeviceLifecycle, TableOfStateChanges) {
  // Tasks alive before the test; the block below ends the node and its network before the count is
  // compared.
  const size_t baseline = LiveTaskCount();
  {
    FakeClock clock;
    conntest::MemNetwork net;
    Node n("n", 9);
    n.bind = net.NewBind("n");
    n.dev = Device::NewDevice(n.tun, n.bind, n.MakeLogger(), {WithClock(clock), WithWorkers(2)});
    // A failed Open leaves the device down with port 0.
    n.bind->SetOpenError(NewError("no socket"));
    // Up returns the error from Open, and the device stays down.
    EXPECT_TRUE(n.dev->Up());
    EXPECT_EQ(n.dev->State(), uint32_t(DeviceState::Down));
    EXPECT_EQ(n.dev->Port(), 0);
    EXPECT_EQ(n.CountLogs("Unable to update bind: no socket"), 1);
    n.bind->SetOpenError({});
    // BindUpdate while down opens nothing.
    EXPECT_FALSE(n.dev->BindUpdate());
    EXPECT_EQ(n.bind->Opens(), 0);
    EXPECT_FALSE(n.dev->Up());
    EXPECT_EQ(n.dev->Port(), 51820);
    EXPECT_FALSE(n.dev->Up());  // already up: nothing
    EXPECT_EQ(n.CountLogs("Interface state was"), 2);  // the failed Up logs too
    n.dev->Down();
    EXPECT_EQ(n.dev->State(), uint32_t(DeviceState::Down));
    n.dev->Close();
    n.dev->Close();
    EXPECT_TRUE(n.dev->Wait().Closed());
    // After Close, Up reports no error but does nothing except log.
    EXPECT_FALSE(n.dev->Up());
    EXPECT_EQ(n.CountLogs("Interface closed, ignored requested state up"), 1);
    EXPECT_EQ(DeviceStateString(7), "deviceState(7)");
    n.dev.reset();
  }
  EXPECT_TRUE(Eventually([&] { return LiveTaskCount() <= baseline; }));
}

TEST_F(Wire, CloseWithTrafficInFlight) {
  // Taken while both devices run, so after closing the count must fall below it, not just return
  // to it.
  const size_t baseline = LiveTaskCount();
  Flow(a, b, 0, 1);
  for (int i = 0; i < 2000; i++) a.tun->Inject(IPv4Packet(a.addr, b.addr, uint32_t(i), 1000));
  a.dev->Close();
  b.dev->Close();
  EXPECT_TRUE(a.dev->Wait().Closed());
  a.dev.reset();
  b.dev.reset();
  EXPECT_TRUE(Eventually([&] { return LiveTaskCount() < baseline; }));
}

TEST_F(Wire, ConcurrentLookupsOfOneKeyMakeOnePeer) {
  Node c("c", 3);
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<Peer>> got(8);
  lookupKnows = true;
  // Any key is now accepted with an empty configuration; c has no device and just lends its key.
  a.dev->SetPeerLookupFunc([](const NoisePublicKey&) { return std::optional<NewPeerConfig>(NewPeerConfig{}); });
  // i is captured by value and each thread writes its own slot, so got needs no lock.
  for (size_t i = 0; i < got.size(); i++) ts.emplace_back([&, i] { got[i] = a.dev->LookupPeer(c.pub); });
  for (auto& t : ts) t.join();
  for (auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(a.dev->PeerCount(), 1u);
}

TEST(DeviceNames, PeerLogNameAndPadding) {
  EXPECT_EQ(PeerLogName(NoisePublicKey()), "peer(AAAA\u2026AAAA)");
  // The ellipsis takes 3 bytes in UTF-8: 5 + 4 + 3 + 4 + 1 = 17.
  EXPECT_EQ(PeerLogName(NoisePublicKey()).size(), 17u);
}

}  // namespace
}  // namespace hollin::device

namespace hollin::device {
namespace {

TEST(DevicePadding, Table) {
  // Packets are padded to a multiple of 16 but not past the MTU: 100 goes to 112 (12), 1415 would
  // go to 1424 but stops at 1420 (5), and with MTU 0 there is no cap (9). Above the MTU only the
  // rest counts: 1421 leaves 1, padded to 16 (15).
  struct Case {
    int len, mtu, want;
  } cases[] = {{100, 1420, 12}, {1415, 1420, 5}, {1415, 0, 9}, {0, 1420, 0}, {1420, 1420, 0},
               {1421, 1420, 15}, {16, 1420, 0}};
  for (const Case& c : cases) EXPECT_EQ(CalculatePaddingSize(c.len, c.mtu), c.want) << c.len << "/" << c.mtu;
}

TEST_F(Wire, TheEleventhTemporaryReceiveErrorEndsTheTask) {
  const Error temporary = net::OpErr("read", "udp", nullptr, nullptr, ErrnoErr(EAGAIN));
  // 12 errors are queued but 11 end the task, so one is left over to show a receive too many.
  b.bind->QueueReceiveErrors(std::vector<Error>(12, temporary));
  for (int i = 1; i <= 10; i++) {
    ASSERT_TRUE(Eventually([&] { return b.CountLogs("Failed to receive v4 packet") == i; })) << i;
    // The task pauses on a timer between tries; without waiting for that timer the clock would
    // have nothing to advance to.
    ASSERT_TRUE(Eventually([&] { return clock.NextTimer().has_value(); }));
    clock.AdvanceToNext();
  }
  ASSERT_TRUE(Eventually([&] { return b.CountLogs("Routine: receive incoming v4 - stopped") == 1; }));
  EXPECT_EQ(b.CountLogs("Failed to receive v4 packet"), 11);
}

// One worker and a handshake queue of 8, so a few held elements are enough to count as load.
class Loaded : public Wire {
 protected:
  void SetUp() override { Build({WithQueueHandshakeSize(8), WithWorkers(1)}); }
  // Right type and length but zero MACs, so the worker throws it away at MAC1.
  void Junk() {
    std::vector<uint8_t> j(MessageInitiationSize, 0);
    j[0] = MessageInitiationType;
    net.Inject("b", "x", j);
  }
  // A worker already waiting for the queue takes one more element before it sees the hold: feed
  // it junk and wait until it has thrown that away. With no worker alive, the one the next
  // element starts sees the hold first.
  void Hold() {
    b.dev->HoldHandshakeWorkers(true);
    // Three resting states: a worker held, a worker waiting on the empty queue, or none alive. In
    // the first and last nothing more is needed; the waiting worker has to be fed once.
    ASSERT_TRUE(Eventually([&] {
      return b.dev->HeldHandshakeWorkers() == 1 || b.dev->IdleHandshakeWorkers() == 1 ||
             b.dev->LiveWorkers().handshake == 0;
    }));
    if (b.dev->HeldHandshakeWorkers() == 1 || b.dev->LiveWorkers().handshake == 0) return;
    Junk();
    ASSERT_TRUE(Eventually([&] { return b.dev->HeldHandshakeWorkers() == 1; }));
  }
};

TEST_F(Loaded, UnderLoadAnInitiationWithoutMAC2GetsACookieAndTheRetryPasses) {
  net.SetTap(tr.TapFn());
  Hold();
  a.tun->Inject(IPv4Packet(a.addr, b.addr, 1));
  // a's initiation must be first in the queue. The junk behind it is still queued when the worker
  // takes the initiation, which keeps the device under load.
  ASSERT_TRUE(Eventually([&] { return b.dev->HandshakeQueueLen() >= 1; }));
  Junk();
  ASSERT_TRUE(Eventually([&] { return b.dev->HandshakeQueueLen() >= 2; }));
  b.dev->HoldHandshakeWorkers(false);
  ASSERT_TRUE(Eventually([&] { return tr.Count("b", MessageCookieReplyType, MessageCookieReplySize) == 1; }));
  EXPECT_EQ(b.cookie->v.load(), 1);
  EXPECT_EQ(b.response->v.load(), 0);
  // a must hold the cookie before its next initiation, or that would go out without MAC2.
  ASSERT_TRUE(Eventually([&] { return a.CountLogs("Receiving cookie response from b") == 1; }));

  // The retry carries MAC2 and is consumed although the device is still loaded.
  Hold();
  clock.Advance(milliseconds(5334));
  ASSERT_TRUE(Eventually([&] { return b.dev->HandshakeQueueLen() >= 1; }));
  Junk();
  ASSERT_TRUE(Eventually([&] { return b.dev->HandshakeQueueLen() >= 2; }));
  b.dev->HoldHandshakeWorkers(false);
  ASSERT_TRUE(Eventually([&] { return b.response->v.load() == 1; }));
  EXPECT_EQ(b.cookie->v.load(), 1);
  // The packet injected at the start was staged and arrives now.
  EXPECT_EQ(b.tun->WaitWritten(1).size(), 1u);
}

}  // namespace
}  // namespace hollin::device

namespace hollin::device {
namespace {

// The priority message opens the session when it fits 512 bytes, and is refused above that.
void PriorityOfSize(TwoDevices& t, Node& a, Node& b, size_t size, bool sent) {
  a.dev->SetPriorityMessageOnEstablishmentFunc([&a, &b, size](const NoisePublicKey&) {
    return IPv4Packet(a.addr, b.addr, 0xABCDEF, size);
  });
  a.tun->Inject(IPv4Packet(a.addr, b.addr, 1));
  // A refused message does not stop the session: the 64-byte data packet arrives alone.
  std::vector<tuntest::Written> got = b.tun->WaitWritten(sent ? 2 : 1);
  ASSERT_EQ(got.size(), sent ? 2u : 1u);
  EXPECT_EQ(got[0].packet.size(), sent ? size : 64u);
  EXPECT_EQ(a.CountLogs("Failed to queue priority message due to size"), sent ? 0 : 1);
  (void)t;
}

TEST_F(Wire, PriorityMessageOf512BytesIsSent) { PriorityOfSize(*this, a, b, 512, true); }
TEST_F(Wire, PriorityMessageOf513BytesIsRefused) { PriorityOfSize(*this, a, b, 513, false); }

TEST_F(Wire, DisallowedSourcesAreDroppedAndLogged) {
  Flow(a, b, 0, 1);
  a.tun->Inject(IPv4Packet(netip::AddrFrom4({10, 0, 0, 99}), b.addr, 1));
  ASSERT_TRUE(Eventually([&] { return b.CountLogs("IPv4 packet with disallowed source address from peer(") == 1; }));
  // The next allowed one still arrives, alone.
  EXPECT_EQ(Flow(a, b, 2, 1).size(), 2u);
}

}  // namespace
}  // namespace hollin::device

namespace hollin::device {
namespace {

// An IPv6 UDP packet of size bytes whose payload-length field says payload.
std::vector<uint8_t> IPv6Packet(const netip::Addr& src, const netip::Addr& dst, size_t size,
                                size_t payload) {
  // The header needs 40 bytes to be written; a smaller size is cut at the end, so 39 gives a
  // packet with an incomplete header.
  std::vector<uint8_t> p(std::max<size_t>(size, 40));
  p[0] = 0x60;
  p[4] = uint8_t(payload >> 8);
  p[5] = uint8_t(payload);
  p[6] = 17;
  p[7] = 64;
  auto s = src.As16(), d = dst.As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  for (size_t i = 40; i < p.size(); i++) p[i] = uint8_t(i * 11);
  p.resize(size);
  return p;
}

// Ages a session by age, and lets its peer initiate again at once (one initiation per 5 s would
// hold back the rekey under test). The clock moves a second first: the other side takes a new
// initiation only with a later timestamp, and not within a fiftieth of a second of the last.
void Age(Peer& p, FakeClock& clock, Duration age) {
  // A send still finishing would check the session's age after this and rekey early.
  p.SendBarrier();
  clock.Advance(seconds(1));
  std::shared_ptr<Keypair> kp = p.CurrentKeypair();
  if (kp == nullptr) {
    ADD_FAILURE() << "no session to age";
    return;
  }
  // Taken from the clock after it moved, so the session's age is exactly age.
  kp->created = clock.Mono() - age.count();
  WriterLock l(p.handshakeMu);
  p.handshake.lastSentHandshake.reset();
}

TEST_F(Wire, SendCounterTable) {
  // nonce is the next send counter. From two below, two sends end at the rekey count and start
  // nothing; one send from the count goes past it and starts a handshake. From one below the
  // reject count, the first packet takes the last usable number and the second must wait for a new
  // session.
  struct Case {
    const char* name;
    uint64_t nonce;  // set on a's current keypair
    int packets;     // sent one at a time
    int initiations;
  } cases[] = {
      {"two below the rekey count", RekeyAfterMessages - 2, 2, 0},
      {"at the rekey count", RekeyAfterMessages, 1, 1},
      {"one below the reject count", RejectAfterMessages - 1, 2, 1},
  };
  // Traces live outside the loop, since a row's tap stays in use until the next Fresh or the final
  // CloseBoth.
  Trace traces[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    Trace& t = traces[i];
    SCOPED_TRACE(c.name);
    Fresh();
    Flow(a, b, 0, 1);
    Flow(b, a, 0, 1);
    net.SetTap(t.TapFn());
    std::shared_ptr<Keypair> kp = PeerOf(a, b)->CurrentKeypair();
    // Age 0 leaves the session new; the call is for its barrier and for lifting the 5 s limit on
    // initiations, before the counter is set.
    Age(*PeerOf(a, b), clock, Duration(0));
    kp->sendNonce.store(c.nonce);
    // 2 + j is the warm-up packet plus the j + 1 sent so far.
    for (int j = 0; j < c.packets; j++) ASSERT_EQ(Flow(a, b, uint32_t(1 + j), 1).size(), size_t(2 + j));
    ASSERT_TRUE(Eventually([&] { return t.Count("a", MessageInitiationType) == c.initiations; }));
    if (c.initiations > 0) {
      ASSERT_TRUE(Eventually([&] { return PeerOf(a, b)->CurrentKeypair() != kp; }));
    }
    std::vector<tuntest::Written> got = b.tun->WaitWritten(size_t(1 + c.packets));
    ASSERT_EQ(got.size(), size_t(1 + c.packets));
    for (int j = 0; j < c.packets; j++) EXPECT_EQ(SeqOf(got[size_t(1 + j)].packet), uint32_t(1 + j));
    // Past the reject count the old keypair sends nothing more.
    if (c.nonce >= RejectAfterMessages - 1) {
      EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);
    }
  }
  CloseBoth();
}

TEST_F(Wire, ReceivedOnAKeypairOf180SecondsIsDeliveredOf181Dropped) {
  struct Case {
    Duration age;
    bool delivered;
  } cases[] = {{seconds(180), true}, {seconds(181), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    Fresh();
    Flow(a, b, 0, 1);
    Flow(b, a, 0, 1);
    // Only a's copy of the session is aged, so b still sends on it as current.
    Age(*PeerOf(a, b), clock, c.age);
    // The probe leaves b on the aged session before a starts a new one.
    std::shared_ptr<Peer> pb = PeerOf(b, a);
    const std::shared_ptr<Keypair> aged = pb->CurrentKeypair();
    // A dropped packet is not written at a, so the test waits for b to have sent it.
    const uint64_t tx = pb->txBytes.load();
    b.tun->Inject(IPv4Packet(b.addr, a.addr, 1));
    ASSERT_TRUE(Eventually([&] { return pb->txBytes.load() > tx; }));
    // a's own next send needs a new session; b answers on it afterwards.
    Flow(a, b, 2, 1);
    ASSERT_TRUE(Eventually([&] { return pb->CurrentKeypair() != aged; }));
    b.tun->Inject(IPv4Packet(b.addr, a.addr, 3));
    // Delivered: packets 0, 1 and 3; dropped: 0 and 3.
    const size_t want = c.delivered ? 3 : 2;
    std::vector<tuntest::Written> got = a.tun->WaitWritten(want);

    ASSERT_EQ(got.size(), want);
    if (c.delivered) {
      EXPECT_EQ(SeqOf(got[1].packet), 1u);
    }
    EXPECT_EQ(SeqOf(got.back().packet), 3u);
  }
}

TEST_F(Wire, SendingOnAKeypairOf179SecondsUsesItOf180StartsANewSessionFirst) {
  struct Case {
    Duration age;
    bool oldSessionFirst;
  } cases[] = {{seconds(179), true}, {seconds(180), false}};
  Trace traces[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    Trace& t = traces[i];
    SCOPED_TRACE(c.age.count());
    Fresh();
    Flow(a, b, 0, 1);
    Flow(b, a, 0, 1);
    net.SetTap(t.TapFn());
    Age(*PeerOf(a, b), clock, c.age);
    // Past 120 s the initiator rekeys either way; what differs is whether data goes first.
    ASSERT_EQ(Flow(a, b, 1, 1).size(), 2u);
    ASSERT_TRUE(Eventually([&] { return t.Count("a", MessageInitiationType) == 1; }));
    std::vector<Trace::D> seen = t.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].from, "a");
    // At 179 s the data leaves on the old session and the initiation follows; at 180 s the order
    // is reversed.
    EXPECT_EQ(seen[0].type, c.oldSessionFirst ? MessageTransportType : MessageInitiationType);
  }
  CloseBoth();
}

TEST_F(Wire, ReceiveSideRekeysOnceAfter165Seconds) {
  // The limit is 180 - 10 - 5 = 165 s, so 164 starts nothing and 166 does. Only the initiator
  // rekeys on receipt, which the third row shows, and the second packet must not add another
  // initiation.
  struct Case {
    const char* name;
    bool agedInitiator;  // else the responder's keypair is aged
    Duration age;
    int initiations;     // from the aged side
  } cases[] = {
      {"initiator at 164 s", true, seconds(164), 0},
      {"initiator at 166 s", true, seconds(166), 1},
      {"responder at 166 s", false, seconds(166), 0},
  };
  Trace traces[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    Trace& t = traces[i];
    SCOPED_TRACE(c.name);
    Fresh();
    Flow(a, b, 0, 1);
    Flow(b, a, 0, 1);
    Node& aged = c.agedInitiator ? a : b;
    Node& other = c.agedInitiator ? b : a;
    // Responses are held back, so the aged session stays current for both packets.
    net.SetTap(t.TapFn([](const std::string&, uint32_t type, size_t) {
      return type == MessageResponseType ? 0 : 1;
    }));
    Age(*PeerOf(aged, other), clock, c.age);
    Flow(other, aged, 1, 1);
    Flow(other, aged, 2, 1);
    EXPECT_EQ(t.Count(aged.name, MessageInitiationType), c.initiations);
  }
  CloseBoth();
}

TEST_F(Wire, InboundIPLengthFieldsTable) {
  const netip::Addr a6 = *netip::ParseAddr("fd00::1"), b6 = *netip::ParseAddr("fd00::2");
  Flow(a, b, 0, 1);
  Flow(b, a, 0, 1);
  PeerOf(a, b)->SetAllowedIPs({netip::PrefixFrom(b.addr, 32), netip::PrefixFrom(b6, 128)});
  PeerOf(b, a)->SetAllowedIPs({netip::PrefixFrom(a.addr, 32), netip::PrefixFrom(a6, 128)});
  // The fixture's callback knows only b's IPv4 address, so it is replaced.
  a.dev->SetPeerByIPPacketFunc([&](const netip::Addr&, const netip::Addr& dst,
                                   std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
    if (dst == b.addr || dst == b6) return b.pub;
    return std::nullopt;
  });
  // size is the real length and total what the header claims.
  auto v4 = [&](size_t size, size_t total) {
    std::vector<uint8_t> p = IPv4Packet(a.addr, b.addr, 77, size);
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    return p;
  };
  // A 100-byte packet is padded to 112 on the wire, so a claimed length of up to 112 is covered by
  // received bytes, and 113 is not. For IPv6 the claim is the payload plus 40: 73 + 40 = 113.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    size_t delivered;  // bytes written; 0: dropped
  } cases[] = {
      {"v4 length equals size", v4(100, 100), 100},
      {"v4 length below size trims", v4(100, 60), 60},
      {"v4 length within the padding", v4(100, 112), 112},
      {"v4 length above the padded size", v4(100, 113), 0},
      {"v4 length below the header", v4(100, 19), 0},
      {"v6 payload equals size", IPv6Packet(a6, b6, 100, 60), 100},
      {"v6 payload below size trims", IPv6Packet(a6, b6, 100, 20), 60},
      {"v6 empty payload", IPv6Packet(a6, b6, 100, 0), 40},
      {"v6 payload above the padded size", IPv6Packet(a6, b6, 100, 73), 0},
      {"v6 shorter than its header", IPv6Packet(a6, b6, 39, 0), 0},
  };
  uint32_t sentinel = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = b.tun->WaitWritten(0, Duration(0)).size();
    a.tun->Inject(c.packet);
    // The sentinel follows each case, so a dropped packet shows as the sentinel arriving alone,
    // without waiting for a timeout.
    a.tun->Inject(IPv4Packet(a.addr, b.addr, sentinel));
    std::vector<tuntest::Written> got = b.tun->WaitWritten(before + (c.delivered ? 2 : 1));
    ASSERT_GT(got.size(), before);
    if (c.delivered != 0) {
      ASSERT_EQ(got.size(), before + 2);
      std::vector<uint8_t> want = c.packet;
      want.resize(c.delivered, 0);  // the sender's padding, when the length field reaches into it
      EXPECT_EQ(got[before].packet, want);
    }
    EXPECT_EQ(got.back().packet, IPv4Packet(a.addr, b.addr, sentinel));
    sentinel++;
  }
  CloseBoth();  // the routing callback reads b6
}

TEST(DeviceBuffers, SmallBufferCopyTable) {
  std::vector<uint8_t> fullMem(4096), smallMem(SmallPacketBufSize);
  PacketBuf full, small;
  full.slab = fullMem;
  small.slab = smallMem;
  for (size_t i = 0; i < full.slab.size(); i++) full.slab[i] = uint8_t(i * 13);
  // Tail room must stay free behind the last packet. From offset 24 a size of s - t - 24 ends at s
  // - t, the last end that fits; one byte more is refused.
  const int64_t s = int64_t(SmallPacketBufSize), t = TailRoom;
  struct Case {
    const char* name;
    std::vector<tun::ReadPacket> recs;
    int n;
    bool same;  // small is the full slab itself
    bool copied;
  } cases[] = {
      {"one packet that fits", {{24, 100}}, 1, false, true},
      {"several, the last ends with tail room to spare", {{24, 100}, {200, 1000}}, 2, false, true},
      {"last ends exactly tail room before the end", {{24, s - t - 24}}, 1, false, true},
      {"one byte too long", {{24, s - t - 23}}, 1, false, false},
      {"only the counted packets matter", {{24, 100}, {24, 4000}}, 1, false, true},
      {"no packets", {{24, 100}}, 0, false, false},
      {"negative offset", {{-1, 100}}, 1, false, false},
      {"empty last packet", {{24, 0}}, 1, false, false},
      {"past the full slab's tail room", {{24, 4096 - 24 - t + 1}}, 1, false, false},
      {"one pool for both", {{24, 100}}, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(small.slab.begin(), small.slab.end(), uint8_t(0));
    // With both pointers the same there is nothing to copy, yet the result is true.
    PacketBuf* into = c.same ? &full : &small;
    EXPECT_EQ(CopyPacketBufIfFits(into, &full, c.recs, c.n), c.copied);
    if (c.copied && !c.same) {
      // The copy runs from the slab's start to the end of the last counted packet, so headroom and
      // earlier packets come along at unchanged offsets.
      const tun::ReadPacket& last = c.recs[size_t(c.n - 1)];
      EXPECT_TRUE(std::equal(small.slab.begin(), small.slab.begin() + last.Offset + last.Size,
                             full.slab.begin()));
    }
  }
  EXPECT_FALSE(CopyPacketBufIfFits(nullptr, &full, cases[0].recs, 1));
}

class Staged : public Wire {
 protected:
  void SetUp() override { Build({WithQueueStagedSize(2)}); }
};

TEST_F(Staged, WithoutASessionTheOldestStagedPacketsGoAndOneInitiationLeaves) {
  std::atomic<int> open{0};  // b's answers are dropped until set
  net.SetTap(tr.TapFn([&open](const std::string& from, uint32_t, size_t) {
    return from == "b" ? open.load() : 1;
  }));
  for (uint32_t i = 1; i <= 5; i++) {
    a.tun->Inject(IPv4Packet(a.addr, b.addr, i));
    // Each packet is taken by the device before the next goes in.
    ASSERT_TRUE(Eventually([&] { return a.tun->ReadCount() == i; }));
  }
  ASSERT_TRUE(Eventually([&] { return tr.Count("a", MessageInitiationType) == 1; }));
  EXPECT_EQ(tr.Count("a", MessageInitiationType), 1) << "one initiation per 5 s";
  // b has answered (into the void) before the clock moves, or it would take the retry as a flood.
  ASSERT_TRUE(Eventually([&] { return tr.Count("b", MessageResponseType) == 1; }));
  open = 1;
  clock.Advance(milliseconds(5334));
  std::vector<tuntest::Written> got = b.tun->WaitWritten(2);
  ASSERT_EQ(got.size(), 2u);
  // With room for two, 1, 2 and 3 were pushed out by later packets.
  EXPECT_EQ(SeqOf(got[0].packet), 4u);
  EXPECT_EQ(SeqOf(got[1].packet), 5u);
  EXPECT_EQ(tr.Count("a", MessageInitiationType), 2);
  CloseBoth();  // the tap reads open
}

}  // namespace
}  // namespace hollin::device
