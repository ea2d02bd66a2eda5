/*
 * Drives the handshake functions directly between two sides in one process: messages pass as plain
 * values and the fake clock stands still until a test moves it. A full exchange goes Initiate,
 * Consume, Respond, ConsumeResponse, then BeginSymmetricSession on both sides, and each step
 * relies on the state the previous one left in a side's handshake. Indexes tie the steps together:
 * a message names its addressee's index, and that index passes from handshake to keypair once a
 * session begins. The tests check refusals, timing limits, index draws and keypair rotation along
 * this path.
 */
#include <gtest/gtest.h>

#include <functional>

#include "wireguard/device/fixture.h"

namespace hollin::device {
namespace {

// Starts 5 ms before a TAI64N slot boundary, so that 10 ms later a timestamp is already newer.
Time Start() { return Time::Unix(1700000000, 3 * (1 << 24) - 5'000'000); }

// The clock is declared first because both sides are constructed from it. Sharing it means one
// Advance moves initiator and responder together.
struct Pair {
  FakeClock clock{Start()};
  Side a{clock, 1}, b{clock, 2};
  Pair() {
    a.Meet(b, {});
    b.Meet(a, {});
  }
  MessageInitiation Initiate(Side& from) {
    auto idx = from.Indexes();
    Result<MessageInitiation> m = CreateMessageInitiation(from.env, from.id, from.hs, idx);
    EXPECT_TRUE(m.ok()) << m.err().Message();
    return *m;
  }
  // The receiving half: both steps of consuming an initiation.
  InitiationVerdict Consume(Side& to, const MessageInitiation& m) {
    std::optional<InitiationStatic> p = ConsumeInitiationStatic(to.env, to.id, m);
    // A static that cannot be recovered ends here as Invalid, before B's handshake is even passed
    // in. Flood and Replay can therefore only come from the second step.
    if (!p.has_value()) return InitiationVerdict::Invalid;
    return ConsumeInitiationWithPeer(to.env, to.hs, m, *p);
  }
  MessageResponse Respond(Side& from) {
    auto idx = from.Indexes();
    Result<MessageResponse> m = CreateMessageResponse(from.env, from.hs, idx);
    EXPECT_TRUE(m.ok()) << m.err().Message();
    return *m;
  }
  // What the receive path does with a response: the Receiver must name a handshake.
  bool ConsumeResponse(Side& to, const MessageResponse& m) {
    // The lookup decides first: when the index is unknown or now belongs to a keypair, the message
    // is refused without reaching ConsumeMessageResponse.
    auto e = to.table.LookupHandshake(m.Receiver);
    return e.has_value() && ConsumeMessageResponse(to.env, to.id, *e->handshake, m);
  }
};

// A refused message must leave the handshake as it was, or a forged packet could disturb an
// exchange in progress. Each case prepares a pair and returns the one failing call, so that a
// snapshot can be taken between the two.
TEST(Noise, ConsumeFailuresWriteNothing) {
  using Op = std::function<bool()>;
  struct Case {
    const char* name;
    // Brings the pair to the failing step and returns it: true when the consume succeeded.
    std::function<Op(Pair&)> setup;
    bool watchB;  // the handshake that must stay unchanged: B's, else A's
  };
  const Case cases[] = {
      {"low-order ephemeral", [](Pair& p) -> Op {
         MessageInitiation m = p.Initiate(p.a);
         // An all-zero X25519 point gives an all-zero shared secret whatever the private key, so
         // it must be refused.
         m.Ephemeral.fill(0);
         // The message is captured by value because this lambda runs after setup has returned; the
         // pair outlives both and is captured by reference.
         return [&p, m] { return p.Consume(p.b, m) == InitiationVerdict::Accepted; };
       }, true},
      {"static does not authenticate", [](Pair& p) -> Op {
         MessageInitiation m = p.Initiate(p.a);
         // One flipped bit in the encrypted static key makes its authentication tag fail.
         m.Static[3] ^= 1;
         return [&p, m] { return p.Consume(p.b, m) == InitiationVerdict::Accepted; };
       }, true},
      {"zero static-static secret", [](Pair& p) -> Op {
         MessageInitiation m = p.Initiate(p.a);
         // Cleared after A built its message, so the message itself is sound and the refusal comes
         // from B's missing secret.
         p.b.hs.precomputedStaticStatic = {};
         return [&p, m] { return p.Consume(p.b, m) == InitiationVerdict::Accepted; };
       }, true},
      {"replayed timestamp", [](Pair& p) -> Op {
         MessageInitiation m = p.Initiate(p.a);
         EXPECT_EQ(p.Consume(p.b, m), InitiationVerdict::Accepted);
         // 25 ms is past the flood limit, which leaves the repeated timestamp as the reason for
         // refusal.
         p.clock.Advance(milliseconds(25));
         // The comparison is inverted so that the final EXPECT_FALSE passes for Replay alone; an
         // Invalid or Flood verdict would fail the case.
         return [&p, m] { return p.Consume(p.b, m) != InitiationVerdict::Replay; };
       }, true},
      {"flood at 10 ms", [](Pair& p) -> Op {
         EXPECT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
         // From 45.3 ms into the second, 10 ms lead to 55.3 ms, across the slot boundary at 50.3
         // ms. The new timestamp is thus newer and cannot count as a replay, which isolates the
         // flood check.
         p.clock.Advance(milliseconds(10));
         MessageInitiation m = p.Initiate(p.a);
         return [&p, m] { return p.Consume(p.b, m) != InitiationVerdict::Flood; };
       }, true},
      {"response to a keypair index", [](Pair& p) -> Op {
         EXPECT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
         MessageResponse r = p.Respond(p.b);
         EXPECT_TRUE(p.ConsumeResponse(p.a, r));
         auto ia = p.a.Indexes();
         // Beginning the session hands A's index over to the keypair, so the same response, valid
         // a moment ago, no longer finds a handshake.
         EXPECT_TRUE(BeginSymmetricSession(p.a.env, p.a.hs, p.a.keypairs, ia).ok());
         return [&p, r] { return p.ConsumeResponse(p.a, r); };
       }, false},
      {"response in the wrong state", [](Pair& p) -> Op {
         EXPECT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
         MessageResponse r = p.Respond(p.b);
         p.a.hs.state = HandshakeState::InitiationConsumed;
         // Calls the consume step directly, because the index lookup would still succeed and the
         // state is what is under test.
         return [&p, r] { return ConsumeMessageResponse(p.a.env, p.a.id, p.a.hs, r); };
       }, false},
      {"response with a low-order ephemeral", [](Pair& p) -> Op {
         EXPECT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
         MessageResponse r = p.Respond(p.b);
         r.Ephemeral.fill(0);
         return [&p, r] { return p.ConsumeResponse(p.a, r); };
       }, false},
      {"simultaneous initiation", [](Pair& p) -> Op {
         // B must initiate before it consumes A's message, so that its handshake holds an
         // initiation of its own when A's arrives and takes over.
         MessageInitiation fromB = p.Initiate(p.b);
         MessageInitiation fromA = p.Initiate(p.a);
         EXPECT_EQ(p.Consume(p.b, fromA), InitiationVerdict::Accepted);
         EXPECT_EQ(p.b.hs.state, HandshakeState::InitiationConsumed);
         p.Respond(p.b);  // drops the index of B's own initiation
         EXPECT_FALSE(p.b.table.Lookup(fromB.Sender).handshake);
         EXPECT_EQ(p.Consume(p.a, fromB), InitiationVerdict::Accepted);
         MessageResponse late = p.Respond(p.a);
         EXPECT_EQ(late.Receiver, fromB.Sender);
         // A's answer is well formed but addressed to the index B gave up when it responded, so it
         // must not touch the handshake B now shares with A.
         return [&p, late] { return p.ConsumeResponse(p.b, late); };
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair per case keeps clock, indexes and timestamps of one case out of the next.
    Pair p;
    Op op = c.setup(p);
    const Handshake& watched = c.watchB ? p.b.hs : p.a.hs;
    // Taken after setup, so changes made by its successful steps are not held against the failing
    // call.
    const std::string before = Snapshot(watched);
    EXPECT_FALSE(op());
    EXPECT_EQ(Snapshot(watched), before);
  }
}

// Brackets the flood limit from both sides: 10 ms after an accepted initiation is too soon, 25 ms
// is enough.
TEST(Noise, InitiationAcceptedAfter20ms) {
  Pair p;
  ASSERT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
  const tai64n::Timestamp first = p.b.hs.lastTimestamp;
  p.clock.Advance(milliseconds(10));
  MessageInitiation m = p.Initiate(p.a);
  EXPECT_EQ(p.Consume(p.b, m), InitiationVerdict::Flood);
  p.clock.Advance(milliseconds(15));
  // Acceptance also proves that the Flood verdict stored nothing: had it recorded this message's
  // timestamp, the second attempt would be a Replay.
  EXPECT_EQ(p.Consume(p.b, m), InitiationVerdict::Accepted) << "the same message 25 ms later";
  EXPECT_TRUE(p.b.hs.lastTimestamp.After(first));
  EXPECT_EQ(p.b.hs.lastInitiationConsumption, p.clock.Mono());
}

// A last consumption time of 0 must differ from none at all. If "never" were stored as 0, the
// first initiation at monotonic time 0 would look 0 ms old and be refused.
TEST(Noise, FirstInitiationAtClockZeroIsNoFlood) {
  Pair p;
  ASSERT_EQ(p.clock.Mono(), 0);
  EXPECT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
}

TEST(Noise, CreateErrors) {
  Pair p;
  auto ib = p.b.Indexes();
  // B's handshake is still untouched here, so both the response and the session below are asked
  // for too early.
  Result<MessageResponse> r = CreateMessageResponse(p.b.env, p.b.hs, ib);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "handshake initiation must be consumed first");
  Result<std::shared_ptr<Keypair>> k = BeginSymmetricSession(p.b.env, p.b.hs, p.b.keypairs, ib);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.err().Message(), "invalid state for keypair derivation: handshakeZeroed");
  p.a.hs.precomputedStaticStatic = {};
  auto ia = p.a.Indexes();
  Result<MessageInitiation> m = CreateMessageInitiation(p.a.env, p.a.id, p.a.hs, ia);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.err().Message(), "invalid public key");
  // Restores the secret cleared above, so the failing random source is the sole cause of the next
  // error.
  p.a.hs.Precompute(p.a.id.privateKey);
  p.a.random.SetFail(true);
  EXPECT_FALSE(CreateMessageInitiation(p.a.env, p.a.id, p.a.hs, ia).ok());
  EXPECT_EQ(HandshakeStateString(HandshakeState(7)), "Handshake(UNKNOWN:7)");
}

TEST(Noise, ClassifyMessage) {
  struct Case {
    uint8_t type;
    size_t size;
    uint32_t want;
  };
  // A result of 0 means no known message. Types 1 to 3 need their exact size, while type 4 has a
  // minimum of 32 bytes, a 16-byte header and a 16-byte tag, and may be longer.
  const Case cases[] = {
      {1, 148, 1}, {1, 149, 0}, {2, 92, 2}, {2, 148, 0}, {3, 64, 3}, {3, 65, 0},
      {4, 32, 4},  {4, 1500, 4}, {4, 31, 0}, {5, 64, 0}, {0, 148, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d(c.size);
    d[0] = c.type;
    EXPECT_EQ(ClassifyMessage(d), c.want) << int(c.type) << "/" << c.size;
  }
  std::vector<uint8_t> d(148);
  d[1] = 1;  // the three bytes after the type must be zero
  EXPECT_EQ(ClassifyMessage(d), 0u);
  EXPECT_FALSE(MessageInitiation::Unmarshal(std::vector<uint8_t>(147)).has_value());
  // 148 bytes is a valid initiation but not a response: being long enough does not suffice.
  EXPECT_FALSE(MessageResponse::Unmarshal(std::vector<uint8_t>(148)).has_value());
  EXPECT_FALSE(MessageCookieReply::Unmarshal(std::vector<uint8_t>(63)).has_value());
}

TEST(Noise, TimestampsNeverMoveBackwards) {
  Pair p;
  ASSERT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Accepted);
  const tai64n::Timestamp last = p.b.hs.lastTimestamp;
  const int64_t consumed = *p.b.hs.lastInitiationConsumption;
  // The initiator's wall clock is set back: its next initiation is older and refused.
  p.clock.Set(p.clock.Now().Add(-seconds(10)));
  // 30 ms gets past the flood limit, so the verdict below rests on the older timestamp.
  p.clock.Advance(milliseconds(30));
  EXPECT_EQ(p.Consume(p.b, p.Initiate(p.a)), InitiationVerdict::Replay);
  EXPECT_EQ(p.b.hs.lastTimestamp, last);
  EXPECT_EQ(*p.b.hs.lastInitiationConsumption, consumed);
}

TEST(Noise, IndexDraws) {
  ScriptedRandom r;
  IndexTable<int> t(r.Func());
  Handshake hs;
  r.PushIndex(0);
  r.PushIndex(7);
  EXPECT_EQ(*t.NewIndexForHandshake(1, &hs), 7u) << "0 means none and is drawn again";
  r.PushIndex(7);
  r.PushIndex(9);
  // The same handshake now has two entries, as the size of 2 below confirms: the table does not
  // drop an earlier index by itself.
  EXPECT_EQ(*t.NewIndexForHandshake(2, &hs), 9u) << "a taken index is drawn again";
  EXPECT_EQ(t.Lookup(9).peer, 2);
  t.Delete(0);
  EXPECT_EQ(t.Size(), 2u);
  t.SwapIndexForKeypair(12345, nullptr);  // absent: nothing
  EXPECT_EQ(t.Size(), 2u);
}

// Keypair rotation through whole handshakes, checking the index table after each step.
TEST(Noise, KeypairRotation) {
  Pair p;
  // Returns the initiator's keypair first, so the names on the left follow the direction of the
  // call.
  auto handshake = [&p](Side& init, Side& resp) {
    // 30 ms clears the flood limit and exceeds a timestamp slot of 2^24 ns, about 16.8 ms, so each
    // initiation is newer than the last.
    p.clock.Advance(milliseconds(30));
    EXPECT_EQ(p.Consume(resp, p.Initiate(init)), InitiationVerdict::Accepted);
    MessageResponse r = p.Respond(resp);
    EXPECT_TRUE(p.ConsumeResponse(init, r));
    auto ii = init.Indexes();
    auto ir = resp.Indexes();
    auto ki = BeginSymmetricSession(init.env, init.hs, init.keypairs, ii);
    auto kr = BeginSymmetricSession(resp.env, resp.hs, resp.keypairs, ir);
    EXPECT_TRUE(ki.ok() && kr.ok());
    return std::make_pair(*ki, *kr);
  };
  auto live = [](Side& s, const std::shared_ptr<Keypair>& k) {
    return s.table.Lookup(k->localIndex).keypair == k;
  };

  auto [a1, b1] = handshake(p.a, p.b);
  EXPECT_EQ(p.a.keypairs.current, a1) << "initiator: current at once";
  // The responder cannot tell yet whether its response arrived, so it holds the new pair back
  // until a message comes in under it.
  EXPECT_EQ(p.b.keypairs.next(), b1) << "responder: pending";
  EXPECT_EQ(p.b.keypairs.current, nullptr);
  EXPECT_TRUE(live(p.a, a1) && live(p.b, b1));
  EXPECT_EQ(p.a.table.Size(), 1u);

  auto [a2, b2] = handshake(p.a, p.b);
  EXPECT_EQ(p.a.keypairs.current, a2);
  EXPECT_EQ(p.a.keypairs.previous, a1);
  EXPECT_EQ(p.b.keypairs.next(), b2) << "next replaced";
  EXPECT_FALSE(live(p.b, b1)) << "the replaced next's index is gone";
  EXPECT_EQ(p.b.table.Size(), 1u);

  auto ib = p.b.Indexes();
  // b1 was replaced before it was confirmed, so traffic under it must not promote anything.
  EXPECT_FALSE(p.b.keypairs.ReceivedWithKeypair(b1.get(), ib));
  EXPECT_TRUE(p.b.keypairs.ReceivedWithKeypair(b2.get(), ib)) << "next confirmed";
  EXPECT_EQ(p.b.keypairs.current, b2);
  EXPECT_EQ(p.b.keypairs.next(), nullptr);
  EXPECT_FALSE(p.b.keypairs.IsNext(b2.get()));

  auto [a3, b3] = handshake(p.a, p.b);
  EXPECT_EQ(p.a.keypairs.previous, a2);
  EXPECT_FALSE(live(p.a, a1)) << "the old previous drops out";
  EXPECT_EQ(p.a.table.Size(), 2u);
  EXPECT_TRUE(p.b.keypairs.ReceivedWithKeypair(b3.get(), ib));
  EXPECT_EQ(p.b.keypairs.previous, b2);

  // B now initiates while holding a pending next from A: next becomes previous and the old
  // current is dropped.
  auto [a4, b4] = handshake(p.a, p.b);
  ASSERT_EQ(p.b.keypairs.next(), b4);
  auto [b5, a5] = handshake(p.b, p.a);
  EXPECT_EQ(p.b.keypairs.current, b5);
  // A went on sending under a4 and holds a5 as pending, so B must keep b4 to open what still
  // arrives.
  EXPECT_EQ(p.b.keypairs.previous, b4);
  EXPECT_EQ(p.b.keypairs.next(), nullptr);
  EXPECT_FALSE(live(p.b, b3));
  EXPECT_FALSE(live(p.b, b2));
  EXPECT_EQ(p.b.table.Size(), 2u);

  // Transport under the confirmed pair works in both directions.
  std::vector<uint8_t> buf(16 + 5 + 16);
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(SealTransport(buf, *b5, 0, hello).ok());
  std::vector<uint8_t> plain(5);
  auto opened = OpenTransport(plain, *a5, buf);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello");
  // Byte 20 is the last of the five ciphertext bytes, which follow the 16-byte header, so the tag
  // no longer matches.
  buf[20] ^= 1;
  EXPECT_FALSE(OpenTransport(plain, *a5, buf).ok());
}

}  // namespace
}  // namespace hollin::device
