// Our device against the independent oracle peer over loopback UDP: handshakes in both
// directions, transport each way with the padding the oracle sees, keepalives, and a replay.
#include <gtest/gtest.h>

#include "support/wgoracle/wgoracle.h"
#include "wireguard/device/device_fixture.h"

namespace hollin::device {
namespace {

using wgoracle::Hex;

class OraclePeer : public testing::Test {
 protected:
  void SetUp() override {
    std::array<uint8_t, 32> raw{};
    for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t(200 - i * 5);
    const NoisePrivateKey theirKey{std::span<const uint8_t, 32>(raw)};
    theirs = PublicKeyOf(theirKey);
    oracle = std::make_unique<wgoracle::Peer>(Hex(raw), Hex(us.pub.span()), std::string(64, '0'));
    ASSERT_NE(oracle->Port(), 0) << "the oracle peer did not start";

    bind = std::make_shared<conntest::UDPBind>();
    us.dev = Device::NewDevice(us.tun, bind, us.MakeLogger(),
                               {WithClock(clock), WithWorkers(2),
                                WithMetrics(Metrics{us.initial, us.retry, us.response, us.cookie,
                                                    us.initiatorDone, us.responderDone, us.replay})});
    ASSERT_FALSE(us.dev->SetPrivateKey(us.key));
    us.dev->SetPeerLookupFunc([this](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
      if (!(k == theirs)) return std::nullopt;
      NewPeerConfig c;
      c.AllowedIPs = {netip::PrefixFrom(theirAddr, 32)};
      c.Endpoint = *bind->ParseEndpoint("127.0.0.1:" + std::to_string(oracle->Port()));
      return c;
    });
    us.dev->SetPeerByIPPacketFunc([this](const netip::Addr&, const netip::Addr& dst,
                                         std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
      if (dst == theirAddr) return theirs;
      return std::nullopt;
    });
    ASSERT_FALSE(us.dev->Up());
  }
  void TearDown() override {
    if (us.dev) us.dev->Close();
  }

  // Our packet reaches the oracle sealed, padded as the protocol asks at MTU 1420.
  void OursArrivesPadded(uint32_t seq, size_t size, size_t padded) {
    const std::vector<uint8_t> p = IPv4Packet(us.addr, theirAddr, seq, size);
    us.tun->Inject(p);
    const std::string got = oracle->Expect("recv ");
    ASSERT_FALSE(got.empty()) << "nothing reached the oracle";
    const std::string plain = got.substr(got.rfind(' ') + 1);
    std::vector<uint8_t> want = p;
    want.resize(padded, 0);
    EXPECT_EQ(plain, Hex(want)) << size << " bytes";
  }

  // The oracle's packet reaches our TUN once, trimmed to its IP length.
  std::vector<tuntest::Written> TheirsArrive(uint32_t seq, size_t size, size_t total) {
    oracle->Command("send " + Hex(IPv4Packet(theirAddr, us.addr, seq, size)));
    EXPECT_FALSE(oracle->Expect("sent ").empty());
    return us.tun->WaitWritten(total);
  }

  FakeClock clock;
  Node us{"us", 1};
  netip::Addr theirAddr = netip::AddrFrom4({10, 0, 0, 2});
  NoisePublicKey theirs;
  std::shared_ptr<conntest::UDPBind> bind;
  std::unique_ptr<wgoracle::Peer> oracle;
};

TEST_F(OraclePeer, WeInitiateThenDataBothWaysKeepalivesAndAReplay) {
  OursArrivesPadded(1, 100, 112);
  EXPECT_FALSE(oracle->Expect("initiation").empty());
  EXPECT_EQ(us.initiatorDone->v.load(), 1);
  OursArrivesPadded(2, 1415, 1420);

  std::vector<tuntest::Written> got = TheirsArrive(7, 60, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, IPv4Packet(theirAddr, us.addr, 7, 60));
  EXPECT_TRUE(std::equal(got[0].peer.begin(), got[0].peer.end(), theirs.b.begin()));

  // Their keepalive is authenticated and delivers nothing.
  oracle->Command("keepalive");
  ASSERT_TRUE(Eventually([&] { return us.CountLogs("Receiving keepalive packet") == 1; }));

  // The same datagram twice: delivered once, counted as a replay; the next one still arrives.
  got = TheirsArrive(8, 80, 2);
  oracle->Command("replay");
  ASSERT_TRUE(Eventually([&] { return us.replay->v.load() == 1; }));
  got = TheirsArrive(9, 90, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(SeqOf(got[1].packet), 8u);
  EXPECT_EQ(SeqOf(got[2].packet), 9u);

  // Their data unanswered for 10 s: our keepalive, an empty plaintext to the oracle.
  clock.Advance(seconds(10));
  const std::string ka = oracle->Expect("recv ");
  ASSERT_FALSE(ka.empty());
  EXPECT_EQ(ka.substr(ka.rfind(' ')), " ") << ka;
}

TEST_F(OraclePeer, TheyInitiateAndWeSendNothingBeforeTheirFirstMessage) {
  oracle->Command("initiate " + std::to_string(us.dev->Port()));
  ASSERT_FALSE(oracle->Expect("response").empty());
  EXPECT_EQ(us.response->v.load(), 1);
  // Our data waits for their confirmation.
  us.tun->Inject(IPv4Packet(us.addr, theirAddr, 1, 100));
  for (const std::string& l : oracle->Rest(std::chrono::milliseconds(200))) {
    EXPECT_EQ(l.rfind("recv ", 0), std::string::npos) << l;
  }
  oracle->Command("keepalive");
  ASSERT_TRUE(Eventually([&] { return us.responderDone->v.load() == 1; }));
  // The staged packet leaves with the confirmation.
  const std::string first = oracle->Expect("recv ");
  ASSERT_FALSE(first.empty());
  std::vector<uint8_t> want = IPv4Packet(us.addr, theirAddr, 1, 100);
  want.resize(112, 0);
  EXPECT_EQ(first.substr(first.rfind(' ') + 1), Hex(want));
  OursArrivesPadded(2, 1415, 1420);
  std::vector<tuntest::Written> got = TheirsArrive(5, 200, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, IPv4Packet(theirAddr, us.addr, 5, 200));
}

}  // namespace
}  // namespace hollin::device
