/*
 * Runs tables of peer lookups by address, by key and by DNS name against one small network map. A
 * shared fixture builds a node backend, loads it with three peers and two extra DNS records, and
 * puts it in a cell. The lookups read through that cell, so storing another record there redirects
 * them. Route preferences are set after the map and decide whether the exit node's default routes
 * take part.
 */
#include "ipn/ipnlocal/peer_lookups.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

using namespace testing;
using vellcfg::NodeID;

struct Lookups {
  eventbus::Bus bus = eventbus::New();
  std::shared_ptr<nodeBackend> nb = nodeBackend::newNodeBackend(Background(), nullptr, bus);
  std::shared_ptr<currentNodeCell> cell =
      std::make_shared<currentNodeCell>(std::make_shared<const currentNodeRecord>(currentNodeRecord{nb}));
  peerLookups pl{cell};

  Lookups() {
    auto peer = Node(2, "laptop.example.net.", {"100.64.0.2"}, {"10.0.0.0/24"});
    auto exit = Node(3, "exit.example.net.", {"100.64.0.3", "fd7a:115c:a1e0::3"},
                     {"0.0.0.0/0", "::/0"});
    auto v4only = Node(4, "v4.example.net.", {"100.64.0.4"});
    auto nm = Map({peer, exit, v4only});
    // Shares node 4's name but has an IPv6 address, which that node lacks. The other record's name
    // has no final dot and is found all the same.
    vellcfg::DNSRecord rec{"v4.example.net.", "", "fd00::44"};
    vellcfg::DNSRecord rec6{"db.example.net", "", "fd00::55"};
    nm->DNS.ExtraRecords = {rec, rec6};
    nb->SetNetMap(nm);
    nb->updateRouteManagerPrefs({}, false, true, false);
  }
  ~Lookups() {
    // The backend was created on this bus, so it is shut down while the bus is still open.
    nb->shutdown(NewError("done"));
    bus.Close();
  }
};

TEST(PeerLookups, PeerForIP) {
  Lookups l;
  struct Case {
    const char* ip;
    int node;  // 0: not found
    bool self;
    const char* route;
  } cases[] = {
      {"100.64.0.1", 1, true, "100.64.0.1/32"},
      {"fd7a:115c:a1e0::1", 1, true, "fd7a:115c:a1e0::1/128"},
      {"100.64.0.2", 2, false, "100.64.0.2/32"},
      {"::ffff:100.64.0.2", 2, false, "100.64.0.2/32"},  // the same peer, written mapped
      {"::ffff:100.64.0.1", 1, true, "100.64.0.1/32"},
      {"::ffff:10.0.0.7", 2, false, "10.0.0.0/24"},
      {"10.0.0.7", 2, false, "10.0.0.0/24"},
      {"100.100.100.100", 0, false, ""},
      {"100.64.9.9", 0, false, ""},
      {"8.8.8.8", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto [p, ok] = l.pl.PeerForIP(MustParseAddr(c.ip));
    ASSERT_EQ(ok, c.node != 0) << c.ip;
    if (!ok) continue;
    EXPECT_EQ(p.Node.ID(), NodeID(c.node)) << c.ip;
    EXPECT_EQ(p.IsSelf, c.self) << c.ip;
    EXPECT_EQ(p.Route, MustParsePrefix(c.route)) << c.ip;
  }
  // With an exit node in use, the service address goes through it.
  l.nb->updateRouteManagerPrefs(vellcfg::StableNodeID("stable3"), true, true, false);
  auto [p, ok] = l.pl.PeerForIP(MustParseAddr("100.100.100.100"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.Node.ID(), NodeID(3));
  EXPECT_EQ(p.Route, MustParsePrefix("0.0.0.0/0"));
}

TEST(PeerLookups, LookupPeerByIPAndPeerConfig) {
  Lookups l;
  EXPECT_EQ(l.nb->NodeByAddr(MustParseAddr("::ffff:100.64.0.2")), std::pair(NodeID(2), true));
  EXPECT_EQ(l.pl.lookupPeerByIP(MustParseAddr("::ffff:100.64.0.2")).first, Key(2));
  EXPECT_EQ(l.pl.lookupPeerByIP(MustParseAddr("100.64.0.1")).first, Key(1));
  EXPECT_EQ(l.pl.lookupPeerByIP(MustParseAddr("100.64.0.2")).first, Key(2));
  EXPECT_EQ(l.pl.lookupPeerByIP(MustParseAddr("10.0.0.200")).first, Key(2));
  EXPECT_FALSE(l.pl.lookupPeerByIP(MustParseAddr("8.8.8.8")).second);
  PeerConfig cfg;
  EXPECT_TRUE(l.pl.peerConfig(Key(2), cfg));
  EXPECT_EQ(cfg.AllowedIPs.size(), 2u);
  // Gives the failed lookup below something to reset: a miss clears cfg rather than leaving the
  // last peer's settings in it.
  cfg.PresharedKey[0] = 1;
  EXPECT_FALSE(l.pl.peerConfig(Key(99), cfg));
  EXPECT_TRUE(cfg.AllowedIPs.empty());
  EXPECT_EQ(cfg.PresharedKey, (std::array<uint8_t, 32>{}));
  // After the cell moves to a new node backend the answers come from it.
  auto fresh = nodeBackend::newNodeBackend(Background(), nullptr, l.bus);
  l.cell->Store(std::make_shared<const currentNodeRecord>(currentNodeRecord{fresh}));
  // The new backend has been given no map, so an address found a moment ago is now unknown, though
  // pl itself was not touched.
  EXPECT_FALSE(l.pl.lookupPeerByIP(MustParseAddr("100.64.0.2")).second);
  // The fixture's destructor shuts down nb alone, so this one is ended here.
  fresh->shutdown(NewError("done"));
}

TEST(PeerLookups, ResolveQuillDNSByNetwork) {
  Lookups l;
  struct Case {
    const char* host;
    const char* network;
    const char* want;  // "" not found
  } cases[] = {
      {"laptop", "tcp", "100.64.0.2"},
      {"laptop.example.net", "tcp4", "100.64.0.2"},
      {"exit", "tcp6", "fd7a:115c:a1e0::3"},
      {"exit", "udp", "100.64.0.3"},
      // The peer's name wins over an extra record of the same name, even when it has no address
      // of the family.
      {"v4.example.net", "tcp6", ""},
      {"v4.example.net", "tcp", "100.64.0.4"},
      {"db.example.net", "udp4", ""},
      {"db.example.net", "udp", "fd00::55"},
      {"db.example.net", "udp6", "fd00::55"},
      {"LAPTOP", "tcp", ""},
      {"nobody", "tcp", ""},
  };
  for (const auto& c : cases) {
    auto [a, ok] = l.pl.resolveQuillDNS(c.host, c.network);
    EXPECT_EQ(ok, *c.want != 0) << c.host << " " << c.network;
    if (ok) {
      EXPECT_EQ(a, MustParseAddr(c.want)) << c.host << " " << c.network;
    }
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
