/*
 * Checks the cookie exchange of WireGuard handshakes: a receiver answers an initiation with a
 * sealed cookie, and the sender then proves its address by a MAC2 made from it. Pair holds both
 * sides on one fake clock; Initiation builds a message and adds its MACs, the checker creates a
 * reply, the generator consumes it and the next Initiation carries MAC2. An oracle recomputes the
 * same values from the same inputs.
 */
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "support/wgoracle/wgoracle.h"
#include "wireguard/device/fixture.h"

namespace hollin::device {
namespace {

using wgoracle::Hex;
using wgoracle::Unhex;

// clock comes first because a and b are constructed from it.
struct Pair {
  FakeClock clock;
  Side a{clock, 1}, b{clock, 2};
  Pair() {
    a.Meet(b, {});
    b.Meet(a, {});
  }
  // A's next initiation to B with its MACs.
  std::array<uint8_t, MessageInitiationSize> Initiation() {
    auto ia = a.Indexes();
    Result<MessageInitiation> m = CreateMessageInitiation(a.env, a.id, a.hs, ia);
    EXPECT_TRUE(m.ok());
    std::array<uint8_t, MessageInitiationSize> bytes = m->Bytes();
    // AddMacs also makes this message the one a reply must answer, so a call to Initiation
    // outdates replies to earlier messages.
    a.generator.AddMacs(bytes);
    return bytes;
  }
};

const std::vector<uint8_t> Src = {127, 0, 0, 1, 0x1f, 0x90};

TEST(Cookie, RepliesInteroperateWithTheOracle) {
  Pair p;
  auto first = p.Initiation();
  EXPECT_TRUE(p.b.checker.CheckMAC1(first));
  EXPECT_FALSE(p.b.checker.CheckMAC2(first, Src)) << "no secret drawn yet: MAC2 must fail";

  const std::vector<uint8_t> secret = Pattern(20), nonce = Pattern(21, 24);
  // CreateReply draws the secret first and the nonce second, and the oracle gets the same two, so
  // the push order matters.
  p.b.random.Push(secret);
  p.b.random.Push(nonce);
  // The sender index is the little-endian word after the 4-byte type; the reply carries it back as
  // Receiver.
  const uint32_t sender = GetUint32LE(first.data() + 4);
  Result<MessageCookieReply> ours = p.b.checker.CreateReply(first, sender, Src);
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(ours->Receiver, sender);

  wgoracle::Values in = {{"mode", "cookie"},
                         {"responder_public", Hex(p.b.id.publicKey.span())},
                         {"msg", Hex(first)},
                         {"secret", Hex(secret)},
                         {"src", Hex(Src)},
                         {"nonce", Hex(nonce)},
                         {"receiver", Sprintf("%08x", sender)},
                         {"their_reply", Hex(ours->Bytes())}};
  std::string error;
  wgoracle::Values want = wgoracle::Run(in, &error);
  ASSERT_FALSE(want.empty()) << error;
  EXPECT_EQ(want["their_reply.cookie"], want["cookie"]) << "our reply does not open in the oracle";
  EXPECT_EQ(Hex(ours->Bytes()), want["reply"]);

  // The oracle's reply is accepted and the next MAC2 is the oracle's.
  auto theirs = MessageCookieReply::Unmarshal(Unhex(want["reply"]));
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(p.a.generator.ConsumeReply(*theirs));
  p.clock.Advance(milliseconds(30));
  auto next = p.Initiation();
  in["next_msg"] = Hex(next);
  want = wgoracle::Run(in, &error);
  ASSERT_FALSE(want.empty()) << error;
  EXPECT_EQ(want["next_msg.mac1_ok"], "1");
  // An initiation is 148 bytes and its last 16, from 132 on, are MAC2.
  EXPECT_EQ(Hex(std::span(next).subspan(132)), want["next_msg.mac2"]);
  EXPECT_TRUE(p.b.checker.CheckMAC2(next, Src));
  // Only the port differs, 8081 for 8080, which is enough to void the cookie.
  EXPECT_FALSE(p.b.checker.CheckMAC2(next, std::vector<uint8_t>{127, 0, 0, 1, 0x1f, 0x91}));

  // A reply bound to an older MAC1 is refused, and the cookie held stays.
  EXPECT_FALSE(p.a.generator.ConsumeReply(*theirs));
}

TEST(Cookie, ReplyBeforeAnyMAC1IsRefused) {
  Pair p;
  auto msg = p.Initiation();
  Result<MessageCookieReply> r = p.b.checker.CreateReply(msg, 1, Src);
  ASSERT_TRUE(r.ok());
  // fresh is set up with b's key but has added no MACs, so it has no MAC1 to match the reply to.
  CookieGenerator fresh(p.clock);
  fresh.Init(p.b.id.publicKey);
  EXPECT_FALSE(fresh.ConsumeReply(*r));
  EXPECT_TRUE(p.a.generator.ConsumeReply(*r));
}

TEST(Cookie, SecretAndCookieAges) {
  Pair p;
  auto msg = p.Initiation();
  Result<MessageCookieReply> r = p.b.checker.CreateReply(msg, 1, Src);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(p.a.generator.ConsumeReply(*r));
  auto withCookie = p.Initiation();
  p.clock.Advance(seconds(120));
  EXPECT_TRUE(p.b.checker.CheckMAC2(withCookie, Src)) << "a secret 120 s old still verifies";
  p.clock.Advance(milliseconds(1));
  EXPECT_FALSE(p.b.checker.CheckMAC2(withCookie, Src)) << "120.001 s is too old";
  // The generator's cookie is past its 120 s too: MAC2 stays zero.
  auto stale = p.Initiation();
  EXPECT_EQ(Hex(std::span(stale).subspan(132)), std::string(32, '0'));
  // The next reply draws a fresh secret.
  Result<MessageCookieReply> r2 = p.b.checker.CreateReply(stale, 1, Src);
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(p.a.generator.ConsumeReply(*r2));
  auto fresh = p.Initiation();
  EXPECT_TRUE(p.b.checker.CheckMAC2(fresh, Src));
  EXPECT_FALSE(p.b.checker.CheckMAC2(withCookie, Src)) << "MAC2 under the old secret";
}

TEST(Cookie, MAC1Refusals) {
  Pair p;
  auto msg = p.Initiation();
  EXPECT_TRUE(p.b.checker.CheckMAC1(msg));
  EXPECT_FALSE(p.a.checker.CheckMAC1(msg)) << "MAC1 is keyed by the receiver's public key";
  // Byte 50 lies in the part that MAC1 covers, so one flipped bit breaks it.
  msg[50] ^= 1;
  EXPECT_FALSE(p.b.checker.CheckMAC1(msg));
}

TEST(Cookie, RandomFailureIsReturned) {
  Pair p;
  auto msg = p.Initiation();
  // No secret exists yet, so the reply needs random bytes and must fail with an error.
  p.b.random.SetFail(true);
  EXPECT_FALSE(p.b.checker.CreateReply(msg, 1, Src).ok());
}

}  // namespace
}  // namespace hollin::device
