/*
 * Checks an allowed-IPs table as a routing trie in both directions: from destination to peer, and
 * whether a peer may use a source address. Hand-picked cases pin ownership, node counts and the
 * packet callback; random tables are then held against a plain list that is slow but simple.
 * SetAllowedIPs also fills a PeerAllowedIPs, which AllowedPeerSourceIP consults, so those tests
 * pass the same table, peer and state to both. The last test runs readers during such updates.
 */
#include "wireguard/device/allowedips.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <random>

namespace hollin::device {
namespace {

// A malformed literal records a non-fatal failure naming s, and the test goes on with whatever a
// then holds.
netip::Addr A(std::string_view s) {
  netip::Addr a;
  EXPECT_FALSE(a.UnmarshalText(s)) << s;
  return a;
}
netip::Prefix P(std::string_view s) {
  netip::Prefix p;
  EXPECT_FALSE(p.UnmarshalText(s)) << s;
  return p;
}

TEST(AllowedIPs, RoutingCases) {
  AllowedIPs<int> t;
  const int a = 1, b = 2;
  t.Insert(P("10.0.0.0/8"), a);
  t.Insert(P("10.1.0.0/16"), b);
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), b);
  EXPECT_EQ(t.Lookup(A("10.2.0.1")), a);
  EXPECT_EQ(t.Lookup(A("11.0.0.1")), std::nullopt);
  t.RemoveByPeer(b);
  EXPECT_EQ(t.Lookup(A("10.1.2.3")), a);

  // Moving a prefix takes it out of the old owner's list.
  t.Insert(P("10.1.0.0/16"), b);
  t.Insert(P("10.1.0.0/16"), a);
  EXPECT_TRUE(t.EntriesForPeer(b).empty());
  EXPECT_EQ(t.EntriesForPeer(a).size(), 2u);
  t.RemoveByPeer(a);
  EXPECT_EQ(t.NodeCount(), 0u);

  // Host bits are dropped.
  t.Insert(P("10.1.2.3/16"), a);
  EXPECT_EQ(t.EntriesForPeer(a), std::vector<netip::Prefix>{P("10.1.0.0/16")});
  EXPECT_EQ(t.Lookup(A("10.1.255.255")), a);
  t.RemoveByPeer(a);

  // Default routes; a v4-mapped destination goes to the IPv6 trie.
  t.Insert(P("0.0.0.0/0"), a);
  t.Insert(P("::/0"), b);
  EXPECT_EQ(t.Lookup(A("203.0.113.9")), a);
  EXPECT_EQ(t.Lookup(A("2001:db8::1")), b);
  EXPECT_EQ(t.Lookup(A("::ffff:203.0.113.9")), b);
  t.RemoveByPeer(a);
  t.RemoveByPeer(b);

  // Siblings make an intermediate node that owns nothing and leaves with either sibling.
  t.Insert(P("10.0.0.0/24"), a);
  t.Insert(P("10.0.1.0/24"), b);
  EXPECT_EQ(t.NodeCount(), 3u);
  EXPECT_EQ(t.Lookup(A("10.0.2.1")), std::nullopt);
  t.RemoveByPeer(b);
  EXPECT_EQ(t.NodeCount(), 1u);
  EXPECT_EQ(t.Lookup(A("10.0.0.7")), a);
}

TEST(AllowedIPs, PacketCallback) {
  AllowedIPs<int> t;
  t.Insert(P("10.0.0.0/8"), 1);
  NoisePublicKey k2;
  k2.b[0] = 2;
  bool found = true;
  t.SetPeerByIPPacketFunc(
      [&](const netip::Addr&, const netip::Addr&, std::span<const uint8_t>) {
        return found ? std::optional<NoisePublicKey>(k2) : std::nullopt;
      },
      [](const NoisePublicKey& k) { return std::optional<int>(k.b[0]); });
  const uint8_t pkt[20] = {0x45};
  EXPECT_EQ(t.LookupFromPacket(A("10.9.9.9"), A("10.0.0.1"), pkt), 2);
  found = false;
  EXPECT_EQ(t.LookupFromPacket(A("10.9.9.9"), A("10.0.0.1"), pkt), std::nullopt);
  t.SetPeerByIPPacketFunc(nullptr, nullptr);
  EXPECT_EQ(t.LookupFromPacket(A("10.9.9.9"), A("10.0.0.1"), pkt), 1);
}

// Random prefixes of every length against the longest match over a plain list.
TEST(AllowedIPs, MatchesBruteForceReference) {
  // A fixed seed repeats the same tables and probes on each run, so a failure can be reproduced.
  std::mt19937_64 rng(109);
  auto randomAddr = [&](bool v6) {
    if (!v6) return netip::AddrFrom4({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    std::array<uint8_t, 16> b;
    for (uint8_t& x : b) x = uint8_t(rng());
    if (rng() % 2) b[0] = 0x20, b[1] = 0x01;  // cluster, so prefixes nest
    return netip::AddrFrom16(b);
  };
  for (int round = 0; round < 20; round++) {
    AllowedIPs<int> t;
    std::map<netip::Prefix, int> ref;  // masked prefix -> peer
    auto refLookup = [&](const netip::Addr& ip) -> std::optional<int> {
      // Starting at -1 lets a /0 match, whose length is 0, beat having no match.
      int best = -1;
      std::optional<int> peer;
      for (const auto& [p, peerOf] : ref) {
        if (p.Contains(ip) && p.Bits() > best) best = p.Bits(), peer = peerOf;
      }
      return peer;
    };
    std::vector<netip::Prefix> raw;
    for (int i = 0; i < 300; i++) {
      const bool v6 = rng() % 2;
      netip::Addr a = randomAddr(v6);
      if (!raw.empty() && rng() % 3 == 0) {
        // Nest inside an earlier prefix of the same family.
        const netip::Prefix base = raw[rng() % raw.size()];
        // raw keeps the host bits, so a longer prefix cut from the same address lies inside the
        // earlier one.
        if (base.Addr().Is6() == v6) a = base.Addr();
      }
      const int bits = int(rng() % (v6 ? 129 : 33));
      const netip::Prefix p = netip::PrefixFrom(a, bits);  // host bits set
      const int peer = int(rng() % 12) + 1;
      raw.push_back(p);
      t.Insert(p, peer);
      // The masked key makes a repeated prefix overwrite its owner, as Insert moves it in the
      // trie.
      ref[p.Masked()] = peer;
      if (rng() % 25 == 0) {
        const int gone = int(rng() % 12) + 1;
        t.RemoveByPeer(gone);
        std::erase_if(ref, [&](const auto& kv) { return kv.second == gone; });
      }
    }
    std::vector<netip::Addr> probes;
    for (int i = 0; i < 500; i++) probes.push_back(randomAddr(rng() % 2));
    for (const auto& [p, peer] : ref) {
      const netip::Addr first = p.Addr();
      probes.push_back(first);
      probes.push_back(first.Prev());
      netip::Addr last = first;
      // The last address of p: set every host bit.
      if (first.Is4()) {
        std::array<uint8_t, 4> b = first.As4();
        for (int bit = p.Bits(); bit < 32; bit++) b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        last = netip::AddrFrom4(b);
      } else {
        std::array<uint8_t, 16> b = first.As16();
        for (int bit = p.Bits(); bit < 128; bit++) b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        last = netip::AddrFrom16(b);
      }
      probes.push_back(last);
      probes.push_back(last.Next());
    }
    for (const netip::Addr& ip : probes) {
      if (!ip.IsValid()) continue;
      ASSERT_EQ(t.Lookup(ip), refLookup(ip)) << "round " << round << " " << ip.String();
    }
    // Peers are numbered 1 to 12, so this empties the table, and intermediate nodes must go too.
    for (int peer = 1; peer <= 12; peer++) t.RemoveByPeer(peer);
    EXPECT_EQ(t.NodeCount(), 0u);
  }
}

TEST(AllowedIPs, PerPeerSourceTestsMatchContainment) {
  std::mt19937_64 rng(5);
  const std::vector<netip::Prefix> pool = {
      P("10.0.0.0/8"), P("192.168.1.0/24"), P("100.64.0.1/32"), P("fd7a:115c:a1e0::/48"),
      P("2001:db8::/32"), P("172.16.0.0/12"), P("::1/128"),
  };
  for (size_t n = 0; n <= 6; n++) {
    SCOPED_TRACE(n);
    std::vector<netip::Prefix> prefixes(pool.begin(), pool.begin() + n);
    AllowedIPs<int> t;
    PeerAllowedIPs state;
    const int self = 7;
    // The first call reports a change even for n = 0, where the list is empty.
    EXPECT_TRUE(t.SetAllowedIPs(self, state, prefixes));
    EXPECT_FALSE(t.SetAllowedIPs(self, state, prefixes)) << "an unchanged list is no work";
    std::vector<netip::Addr> probes = {A("10.1.2.3"), A("11.0.0.1"), A("192.168.1.255"),
                                       A("100.64.0.1"), A("100.64.0.2"), A("fd7a:115c:a1e0::5"),
                                       A("2001:db8:1::1"), A("172.31.255.255"), A("::1"),
                                       A("::ffff:10.1.2.3"), A("fe80::1%eth0")};
    for (int i = 0; i < 200; i++) {
      probes.push_back(
          netip::AddrFrom4({uint8_t(rng() % 2 ? 10 : rng()), uint8_t(rng()), uint8_t(rng()), 1}));
    }
    for (const netip::Addr& ip : probes) {
      bool want = false;
      for (const netip::Prefix& p : prefixes) want = want || p.Contains(ip);
      EXPECT_EQ(t.AllowedPeerSourceIP(self, state, ip), want) << ip.String();
    }
    EXPECT_FALSE(t.AllowedPeerSourceIP(self, state, A("::ffff:10.1.2.3")))
        << "a v4-mapped address is not inside an IPv4 prefix";
  }
}

// state never went through SetAllowedIPs here, so the answers come from the trie's owner of the
// address; an invalid address is refused.
TEST(AllowedIPs, SourceTestWithoutPublishedTestUsesTheTrie) {
  AllowedIPs<int> t;
  PeerAllowedIPs state;
  t.Insert(P("10.0.0.0/8"), 1);
  EXPECT_TRUE(t.AllowedPeerSourceIP(1, state, A("10.0.0.1")));
  EXPECT_FALSE(t.AllowedPeerSourceIP(2, state, A("10.0.0.1")));
  EXPECT_FALSE(t.AllowedPeerSourceIP(1, state, netip::Addr()));
}

}  // namespace
}  // namespace hollin::device

namespace hollin::device {
namespace {

// Readers on the packet paths while the prefixes of their peer change; run under ThreadSanitizer.
TEST(AllowedIPs, ConcurrentReadersAndWriter) {
  AllowedIPs<int> t;
  PeerAllowedIPs state;
  const std::vector<netip::Prefix> lists[2] = {
      {P("10.0.0.0/8")},
      {P("10.0.0.0/8"), P("10.1.0.0/16"), P("10.2.0.0/16"), P("10.3.0.0/16"), P("10.4.0.0/16")}};
  t.SetAllowedIPs(1, state, lists[0]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      const uint8_t pkt[20] = {0x45};
      while (!stop.load()) {
        EXPECT_TRUE(t.AllowedPeerSourceIP(1, state, A("10.1.2.3")));
        EXPECT_EQ(t.LookupFromPacket(A("10.9.9.9"), A("10.1.2.3"), pkt), 1);
      }
    });
  }
  for (int i = 0; i < 2000; i++) t.SetAllowedIPs(1, state, lists[i % 2]);
  stop = true;
  for (std::thread& r : readers) r.join();
}

}  // namespace
}  // namespace hollin::device
