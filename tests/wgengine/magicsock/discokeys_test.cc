/*
 * Tests how a connection handles disco keys: rotating its own, taking in keys that peers
 * advertise, and building the advertisement it sends to a peer. An incoming advertisement passes
 * through HandleDiscoKeyAdvertisement into the endpoint's record, and the tests follow it there,
 * into the discoInfos table, the log lines and the counters. In the other direction, the packets
 * from PriorityMessageForPeer are turned into hex and decoded by a Python script. Counters are
 * compared with values read beforehand, so only the change matters.
 */
#include <algorithm>

#include "disco_fixture.h"
#include "support/python_cases.h"

namespace hollin::magicsock::testing {
namespace {

// Gives two lowercase digits per byte, high half first, so 0x0a becomes "0a" and leading zeros
// survive; an empty span gives an empty string.
std::string HexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Edits a copy, so the node behind the view passed in stays unchanged. The WireGuard-only flag is
// overwritten too: leaving out wgOnly clears it even if the source node had it set.
vellcfg::NodeView WithAddrs(const vellcfg::NodeView& n, std::vector<std::string> prefixes,
                            bool wgOnly = false) {
  auto c = std::make_shared<vellcfg::Node>(*n.AsStruct());
  std::vector<netip::Prefix> ps;
  for (const auto& p : prefixes) ps.push_back(netip::MustParsePrefix(p));
  c->Addresses = ps;
  c->IsWireGuardOnly = wgOnly;
  return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(c));
}

class DiscoKeysTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which matters because the tests
  // dereference conn unchecked.
  void SetUp() override { ASSERT_TRUE(d.f.conn) << d.f.err.Message(); }
  Fixture& f() { return d.f; }
  DiscoFixture d;
};

TEST_F(DiscoKeysTest, Rotate) {
  DiscoPeer& p = d.AddPeer(1);
  d.DeliverUDP(p, PingWith(1));  // makes a record under the old key
  // Taken before the rotation, since the expected log line names both the old and the new key.
  const std::string oldShort = f().conn->discoShortString();
  const key::DiscoPublic old = f().conn->DiscoPublicKey();
  f().conn->RotateDiscoKey();
  EXPECT_NE(f().conn->DiscoPublicKey(), old);
  MutexLock l(f().conn->mu);
  EXPECT_TRUE(f().conn->discoInfos.empty());
  EXPECT_EQ(f().logs.Count("magicsock: rotated disco key from " + oldShort + " to " +
                           f().conn->DiscoPublicKey().ShortString()),
            1);
  EXPECT_EQ(std::count(f().conn->reSTUNReasons.begin(), f().conn->reSTUNReasons.end(),
                       "disco-key-rotation"),
            1);
}

TEST_F(DiscoKeysTest, Advertisements) {
  DiscoPeer& p = d.AddPeer(1);
  DiscoPeer& q = d.AddPeer(2);
  endpoint* ep = f().EndpointFor(1);
  // A missing record reads as the zero key, so steps that must leave nothing behind can compare
  // against the same value.
  auto cvmpKey = [&] {
    auto r = ep->discoRecord();
    return r ? r->cvmpKey : key::DiscoPublic();
  };
  auto adv = [](const key::DiscoPublic& k) {
    packet::CVMPDiscoKeyAdvertisement a;
    a.Key = k;
    return a;
  };
  const key::DiscoPublic k1 = key::NewDisco().Public(), k2 = key::NewDisco().Public();
  struct Step {
    std::string name;
    vellcfg::NodeView node;
    key::DiscoPublic key;
    key::NodePublic session;
    std::string counter;  // "" for none
    key::DiscoPublic wantCVMP;
    std::string line;
  };
  // Never added to the connection, and its session key is its own, so the step using it fails on
  // the endpoint lookup and not on the session check.
  const vellcfg::NodeView unknown = Node(99, 99, 0);
  // The steps share one endpoint and run in order, each starting from the key the last one left.
  // "same again" is unchanged only because "first" stored k1, and the control key counts as
  // applied because k1 was the CVMP key until then.
  const Step steps[] = {
      {"zero key", p.view, key::DiscoPublic(), p.pub(), "", key::DiscoPublic(),
       "received zero disco key update"},
      {"unknown node", unknown, k1, unknown.Key(), "received", key::DiscoPublic(),
       "magicsock: endpoint not found for node"},
      {"through another peer's session", p.view, k1, q.pub(), "", key::DiscoPublic(),
       "[unexpected] magicsock: disco key advertisement for " + p.pub().ShortString() +
           " arrived from peer " + q.pub().ShortString() + "; ignoring"},
      {"zero session key", p.view, k1, key::NodePublic(), "", key::DiscoPublic(), "; ignoring"},
      {"first", p.view, k1, p.pub(), "applied", k1, "magicsock: updated disco key for peer"},
      {"same again", p.view, k1, p.pub(), "unchanged", k1, "disco key did not change"},
      {"the control key, new as CVMP key", p.view, p.disco.Public(), p.pub(), "applied",
       p.disco.Public(), "magicsock: updated disco key for peer"},
      {"another", p.view, k2, p.pub(), "applied", k2, "magicsock: updated disco key for peer"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Cleared per step because several steps expect the same line, and each must log it exactly
    // once.
    f().logs.Clear();
    std::map<std::string, int64_t> before;
    for (const char* c : {"received", "applied", "unchanged"}) {
      before[c] = CounterValue(std::string("magicsock_cvmp_disco_key_advertisement_") + c);
    }
    f().conn->HandleDiscoKeyAdvertisement(s.node, adv(s.key), s.session);
    for (const auto& [c, v] : before) {
      // "applied" and "unchanged" each come with "received", so those steps move two counters. The
      // unknown node moves "received" alone, and a step with no counter must move none of the
      // three.
      const bool want = c == s.counter || (c == "received" && (s.counter == "applied" ||
                                                               s.counter == "unchanged"));
      EXPECT_EQ(CounterValue("magicsock_cvmp_disco_key_advertisement_" + c), v + (want ? 1 : 0)) << c;
    }
    EXPECT_EQ(cvmpKey(), s.wantCVMP);
    EXPECT_EQ(f().logs.Count(s.line), 1);
  }
  // Q's key is untouched by what came through P's session; the record of a key no peer uses
  // any more is gone.
  EXPECT_FALSE(q.view.DiscoKey().IsZero());
  {
    auto r = f().EndpointFor(2)->discoRecord();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cvmpKey.IsZero());
  }
  MutexLock l(f().conn->mu);
  EXPECT_EQ(f().conn->discoInfos.count(k1), 0u);
  EXPECT_EQ(f().conn->discoInfos.count(k2), 1u);
  EXPECT_TRUE(f().conn->peers.knownPeerDiscoKey(k2));
}

// Both peers advertise k1, then P moves to k2. A record may go only when its last user leaves,
// unlike in the previous test, where P alone used k1.
TEST_F(DiscoKeysTest, AdvertisedKeySharedByAnotherPeerKeepsItsRecord) {
  DiscoPeer& p = d.AddPeer(1);
  DiscoPeer& q = d.AddPeer(2);
  const key::DiscoPublic k1 = key::NewDisco().Public(), k2 = key::NewDisco().Public();
  packet::CVMPDiscoKeyAdvertisement a;
  a.Key = k1;
  f().conn->HandleDiscoKeyAdvertisement(p.view, a, p.pub());
  f().conn->HandleDiscoKeyAdvertisement(q.view, a, q.pub());
  a.Key = k2;
  f().conn->HandleDiscoKeyAdvertisement(p.view, a, p.pub());
  MutexLock l(f().conn->mu);
  EXPECT_EQ(f().conn->discoInfos.count(k1), 1u);  // Q still uses it
}

TEST_F(DiscoKeysTest, PriorityMessage) {
  d.self = WithAddrs(d.self, {"10.0.0.0/24", "100.64.0.1/32", "fd7a::1/128"});
  DiscoPeer& p4 = d.AddPeer(2, 1, {}, false, {"100.64.0.2/32"});
  DiscoPeer& p6 = d.AddPeer(3, 1, {}, false, {"fd7a::3/128"});
  DiscoPeer& wg = d.AddPeer(4, 1, {}, true, {"100.64.0.4/32"});

  const int64_t errs = CounterValue("magicsock_cvmp_disco_key_advertisement_error");
  const int64_t sent = CounterValue("magicsock_cvmp_disco_key_advertisement_sent");
  Bytes v4 = f().conn->PriorityMessageForPeer(p4.pub());
  Bytes v6 = f().conn->PriorityMessageForPeer(p6.pub());
  // 20 bytes of IPv4 header plus a 33-byte payload (one type byte and the 32-byte key) make 53;
  // the 40-byte IPv6 header makes 73.
  EXPECT_EQ(v4.size(), 53u);
  EXPECT_EQ(v6.size(), 73u);
  // A WireGuard-only peer gets no message, and that is not an error: the error counter stays put,
  // while the unknown key below raises it by one.
  EXPECT_TRUE(f().conn->PriorityMessageForPeer(wg.pub()).empty());
  EXPECT_EQ(CounterValue("magicsock_cvmp_disco_key_advertisement_error"), errs);
  EXPECT_EQ(CounterValue("magicsock_cvmp_disco_key_advertisement_sent"), sent + 2);
  EXPECT_TRUE(f().conn->PriorityMessageForPeer(NodeKey(77)).empty());
  EXPECT_EQ(CounterValue("magicsock_cvmp_disco_key_advertisement_error"), errs + 1);

  bool ok = false;
  auto lines = testsupport::PythonLines(
      "tests/wgengine/magicsock/cvmp_scapy.py " + HexOf(v4) + " " + HexOf(v6), &ok);
  ASSERT_TRUE(ok);
  // Must be fatal, as lines[0] and lines[1] are read next.
  ASSERT_EQ(lines.size(), 2u);
  const std::string payload = "61" + HexOf(f().conn->DiscoPublicKey().Raw32());
  EXPECT_EQ(lines[0], "v4 proto=99 chksum=ok src=100.64.0.1 dst=100.64.0.2 payload=" + payload);
  EXPECT_EQ(lines[1], "v6 proto=99 src=fd7a::1 dst=fd7a::3 payload=" + payload);

  // Only single addresses count: a /24 alone gives no IPv4 source.
  EXPECT_FALSE(selfIPMatchingFamily(WithAddrs(d.self, {"10.0.0.0/24"}),
                                    netip::MustParseAddr("100.64.0.2"))
                   .IsValid());
  // The /24 comes first in the list and is also IPv4, yet it is passed over for the /32.
  EXPECT_EQ(selfIPMatchingFamily(d.self, netip::MustParseAddr("100.64.0.2")),
            netip::MustParseAddr("100.64.0.1"));
  // An invalid destination belongs to neither family, so no source matches although self has one
  // of each.
  EXPECT_FALSE(selfIPMatchingFamily(d.self, netip::Addr()).IsValid());
}

}  // namespace
}  // namespace hollin::magicsock::testing
