// The handshake against the independent oracle in tests/support/wgoracle, byte for byte.
#include <gtest/gtest.h>

#include <map>

#include "base/fmt.h"
#include "support/wgoracle/wgoracle.h"
#include "wireguard/device/fixture.h"
#include "wireguard/device/keypair.h"

namespace hollin::device {
namespace {

using wgoracle::Hex;

// Keys are built as "trace.<step>.h" and "trace.<step>.c", the spelling the oracle uses in its
// results, so the test can look up each oracle key here directly. A step reported twice keeps only
// its last value.
struct Recorder : NoiseTrace {
  std::map<std::string, std::string> v;
  std::string send, receive;
  void Mixed(std::string_view step, std::span<const uint8_t, 32> h,
             std::span<const uint8_t, 32> c) override {
    v["trace." + std::string(step) + ".h"] = Hex(h);
    v["trace." + std::string(step) + ".c"] = Hex(c);
  }
  // Send and receive are from the reporting side's own view, so the two recorders of one handshake
  // hold the same pair crossed over.
  void TransportKeys(std::span<const uint8_t, 32> s, std::span<const uint8_t, 32> r) override {
    send = Hex(s);
    receive = Hex(r);
  }
};

// The buffer has 16 bytes of header, the plaintext and a 16-byte tag: 16 bytes of plaintext give
// 48, an empty keepalive 32. EXPECT is used because gtest's ASSERT macros need a function
// returning void.
std::string Seal(const Keypair& kp, uint64_t counter, std::vector<uint8_t> plain) {
  std::vector<uint8_t> out(16 + plain.size() + 16);
  Result<std::span<uint8_t>> m = SealTransport(out, kp, counter, plain);
  EXPECT_TRUE(m.ok());
  return Hex(out);
}

struct Case {
  const char* name;
  bool psk;
  bool reverse;  // the second side initiates
  bool cookie;   // the initiator holds a cookie from the responder
};

class OracleHandshake : public testing::TestWithParam<Case> {};

TEST_P(OracleHandshake, BothDirectionsMatchByteForByte) {
  FakeClock clock(Time::Unix(1700000123, 456789012));
  Side first(clock, 1), second(clock, 2);
  // References, not copies: each Side's random functions capture the address of its own
  // ScriptedRandom.
  Side& a = GetParam().reverse ? second : first;  // the initiator
  Side& b = GetParam().reverse ? first : second;
  NoisePresharedKey psk;
  if (GetParam().psk) psk = NoisePresharedKey(std::span<const uint8_t, 32>(Pattern(9).data(), 32));
  a.Meet(b, psk);
  b.Meet(a, psk);
  // The cookie is bound to the source bytes, so CreateReply and CheckMAC2 must be given the same
  // cookieSrc.
  const std::vector<uint8_t> cookieSecret = Pattern(30), cookieSrc = {192, 0, 2, 7, 0xa2, 0xa9};
  if (GetParam().cookie) {
    // An earlier initiation got a cookie reply; the next one carries MAC2.
    auto idx = a.Indexes();
    // With nothing queued yet, this draws its randomness from the counter pattern. The responder
    // never consumes this message, so the later initiation may carry the same timestamp from the
    // stopped clock.
    std::array<uint8_t, MessageInitiationSize> earlier =
        CreateMessageInitiation(a.env, a.id, a.hs, idx)->Bytes();
    a.generator.AddMacs(earlier);
    // The responder's first draw in CreateReply must be this 32-byte secret, which the oracle is
    // also given. Later draws find the queue empty and use the counter pattern.
    b.random.Push(cookieSecret);
    Result<MessageCookieReply> reply = b.checker.CreateReply(earlier, 1, cookieSrc);
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(a.generator.ConsumeReply(*reply));
  }
  Recorder ta, tb;
  // Attached only now, so the mixes of the earlier initiation are not recorded.
  a.env.trace = &ta;
  b.env.trace = &tb;
  const std::vector<uint8_t> ephA = Pattern(3), ephB = Pattern(4);
  const uint32_t idxA = 0x11223344, idxB = 0xa1b2c3d4;

  // A initiates.
  a.random.Push(ephA);
  // The initiator draws its ephemeral first, then its index. The queue must follow that order, as
  // a 4-byte entry met by a 32-byte request is an error.
  a.random.PushIndex(idxA);
  auto ia = a.Indexes();
  Result<MessageInitiation> init = CreateMessageInitiation(a.env, a.id, a.hs, ia);
  ASSERT_TRUE(init.ok()) << init.err().Message();
  std::array<uint8_t, MessageInitiationSize> initBytes = init->Bytes();
  a.generator.AddMacs(initBytes);
  ASSERT_TRUE(b.checker.CheckMAC1(initBytes));
  EXPECT_EQ(b.checker.CheckMAC2(initBytes, cookieSrc), GetParam().cookie);

  // B consumes it and responds.
  auto parsed = MessageInitiation::Unmarshal(initBytes);
  ASSERT_TRUE(parsed.has_value());
  // This step takes no Handshake: the responder learns who is calling only by decrypting the
  // static key. The pending result carries the progress on to the step that does need the peer's
  // handshake.
  std::optional<InitiationStatic> pending = ConsumeInitiationStatic(b.env, b.id, *parsed);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->initiator, a.id.publicKey);
  ASSERT_EQ(ConsumeInitiationWithPeer(b.env, b.hs, *parsed, *pending), InitiationVerdict::Accepted);
  // The responder draws in the opposite order to the initiator: index first, then ephemeral.
  b.random.PushIndex(idxB);
  b.random.Push(ephB);
  auto ib = b.Indexes();
  Result<MessageResponse> resp = CreateMessageResponse(b.env, b.hs, ib);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  std::array<uint8_t, MessageResponseSize> respBytes = resp->Bytes();
  b.generator.AddMacs(respBytes);
  ASSERT_TRUE(a.checker.CheckMAC1(respBytes));

  // A consumes the response; both derive their keys.
  auto parsedResp = MessageResponse::Unmarshal(respBytes);
  ASSERT_TRUE(parsedResp.has_value());
  // Finds the handshake by the receiver index in the message, as a real receive path would. The
  // table was bound to a.hs, so the entry leads back to the same object that BeginSymmetricSession
  // uses below.
  auto entry = a.table.LookupHandshake(parsedResp->Receiver);
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(ConsumeMessageResponse(a.env, a.id, *entry->handshake, *parsedResp));
  Result<std::shared_ptr<Keypair>> ka = BeginSymmetricSession(a.env, a.hs, a.keypairs, ia);
  Result<std::shared_ptr<Keypair>> kb = BeginSymmetricSession(b.env, b.hs, b.keypairs, ib);
  ASSERT_TRUE(ka.ok() && kb.ok());

  // The timestamp can be computed here, after the handshake, because the fake clock has not moved.
  // Indexes are passed as the digits of the value, "11223344", not in little-endian wire order.
  // The transport entries are packets sealed here for the oracle to open.
  wgoracle::Values in = {
      {"mode", "handshake"},
      {"init_static", Hex(a.raw)},
      {"resp_static", Hex(b.raw)},
      {"init_ephemeral", Hex(ephA)},
      {"resp_ephemeral", Hex(ephB)},
      {"init_index", Sprintf("%08x", idxA)},
      {"resp_index", Sprintf("%08x", idxB)},
      {"timestamp", Hex(tai64n::Timestamp::Stamp(clock.Now()).bytes())},
      {"psk", Hex(psk.span())},
      {"transport.i2r.0", Seal(**ka, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {"transport.i2r.1", Seal(**ka, 1, std::vector<uint8_t>(32, 0x45))},
      {"transport.i2r.keepalive", Seal(**ka, 2, {})},
      {"transport.r2i.0", Seal(**kb, 0, std::vector<uint8_t>(16, 0x99))},
  };
  if (GetParam().cookie) {
    in["init_cookie_secret"] = Hex(cookieSecret);
    in["init_cookie_src"] = Hex(cookieSrc);
  }
  std::string error;
  wgoracle::Values want = wgoracle::Run(in, &error);
  ASSERT_FALSE(want.empty()) << error;

  EXPECT_EQ(Hex(initBytes), want["initiation"]);
  // MAC2 is the last 16 bytes and MAC1 the 16 before: 132 and 116 in the 148-byte initiation, 76
  // and 60 in the 92-byte response.
  EXPECT_EQ(Hex(std::span(initBytes).subspan(132, 16)), want["initiation.mac2"]);
  EXPECT_EQ(Hex(std::span(respBytes).subspan(76, 16)), want["response.mac2"]);
  EXPECT_EQ(Hex(init->Static), want["initiation.static"]);
  EXPECT_EQ(Hex(init->Timestamp), want["initiation.timestamp"]);
  EXPECT_EQ(Hex(std::span(initBytes).subspan(116, 16)), want["initiation.mac1"]);
  EXPECT_EQ(Hex(respBytes), want["response"]);
  EXPECT_EQ(Hex(resp->Empty), want["response.empty"]);
  EXPECT_EQ(Hex(std::span(respBytes).subspan(60, 16)), want["response.mac1"]);
  int traced = 0;
  for (const auto& [k, v] : want) {
    if (k.rfind("trace.", 0) != 0) continue;
    traced++;
    // A step the recorder never saw reads as an empty string through operator[], and so fails the
    // comparison.
    EXPECT_EQ(ta.v[k], v) << "initiator " << k;
    EXPECT_EQ(tb.v[k], v) << "responder " << k;
  }
  // Without this count, an oracle that returned no trace entries would let the loop pass having
  // compared nothing.
  EXPECT_EQ(traced, 28) << "h and c after each of 14 mixes";
  EXPECT_EQ(ta.send, want["initiator.send"]);
  EXPECT_EQ(ta.receive, want["initiator.receive"]);
  // Crossed on purpose: what the responder sends with is what the initiator receives with.
  EXPECT_EQ(tb.send, want["initiator.receive"]);
  EXPECT_EQ(tb.receive, want["initiator.send"]);
  // An opened packet reads as its counter, a colon and the plaintext in hex, so a keepalive leaves
  // nothing after the colon.
  EXPECT_EQ(want["opened.i2r.0"], "0:0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(want["opened.i2r.1"], "1:" + Hex(std::vector<uint8_t>(32, 0x45)));
  EXPECT_EQ(want["opened.i2r.keepalive"], "2:");
  EXPECT_EQ(want["opened.r2i.0"], "0:" + Hex(std::vector<uint8_t>(16, 0x99)));
  // Sixteen zero bytes are 32 hex digits. MAC2 must be zero exactly when no cookie is held, which
  // shows that the cookie case really exercises it.
  EXPECT_EQ(want["initiation.mac2"] == std::string(32, '0'), !GetParam().cookie);
}

// The flags are in the order psk, reverse, cookie. Names become part of the test names, so gtest
// needs them unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, OracleHandshake,
                         testing::Values(Case{"ZeroPsk", false, false, false},
                                         Case{"SetPsk", true, false, false},
                                         Case{"OtherSideInitiates", true, true, false},
                                         Case{"CookieHeld", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollin::device
