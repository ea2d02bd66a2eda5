/*
 * Checks the outbound table, the OS routes and the per-peer allowed IPs that a route manager
 * derives from peers, preferences and network settings. Changes are staged in a transaction and
 * take effect at its commit, which also reports what changed; a transaction has to be finished
 * before the next one begins. The main test applies random operations both to the manager and to a
 * simple model that recomputes everything from the peers' records, and compares the two after each
 * commit. The other tests pin down single rules, object identity, the range thresholds and misuse.
 */
#include "net/routemanager/routemanager.h"
#include "net/cvaddr/cvaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hollin::netip {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Prefix and not in the unnamed one below.
inline void PrintTo(const Prefix& p, std::ostream* os) { *os << p.String(); }
}  // namespace hollin::netip

namespace hollin::routemanager {
namespace {

using netip::Addr;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using netip::Prefix;

// Spreads the number over three bytes, so numbers below 2^24 give distinct keys. The fixed last
// byte keeps the key from being all zero.
key::NodePublic Key(int i) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(i);
  b[1] = uint8_t(i >> 8);
  b[2] = uint8_t(i >> 16);
  b[31] = 1;
  return key::NodePublicFromRaw32(b);
}

// Uses only the low byte, so peers 1 and 257 share a disco key. That is enough where a test needs
// just a key that is not zero.
key::DiscoPublic Disco(int i) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(i);
  b[31] = 2;
  return key::DiscoPublicFromRaw32(b);
}

std::vector<Prefix> Ps(std::initializer_list<const char*> l) {
  std::vector<Prefix> out;
  for (const char* s : l) out.push_back(MustParsePrefix(s));
  return out;
}

// An allowed-IP list as the manager sorts it.
std::vector<Prefix> Sorted(std::vector<Prefix> ps) {
  cvaddr::SortPrefixes(ps);
  return ps;
}

// A peer that the manager gives prefixes to (it has a disco key).
vellcfg::Node Peer(int id, std::vector<Prefix> addrs, std::vector<Prefix> routes = {}) {
  vellcfg::Node n;
  n.ID = NodeID(id);
  n.Key = Key(id);
  n.DiscoKey = Disco(id);
  n.Addresses = addrs;
  // Addresses are always among the allowed IPs; the manager has to tell them from the routes by
  // comparing with Addresses.
  std::vector<Prefix> allowed = addrs;
  allowed.insert(allowed.end(), routes.begin(), routes.end());
  n.AllowedIPs = allowed;
  return n;
}

vellcfg::NodeView View(const vellcfg::Node& n) {
  return vellcfg::NodeView(std::make_shared<const vellcfg::Node>(n));
}

CommitResult Upsert(RouteManager& m, const vellcfg::Node& n) {
  auto tx = m.Begin();
  tx.UpsertPeer(View(n));
  return tx.Commit();
}

// Replaces the network settings as well: a call without them resets both to their defaults.
CommitResult SetPrefs(RouteManager& m, Prefs p, VellnetConfig c = {}) {
  auto tx = m.Begin();
  tx.SetPrefs(p);
  tx.SetVellnetConfig(c);
  return tx.Commit();
}

// Drops the flag that says whether the peer was found, so a test for absence has to call
// PeerAllowedIPs itself.
std::vector<Prefix> Allowed(const RouteManager& m, int id) { return m.PeerAllowedIPs(NodeID(id)).first; }

std::vector<Prefix> OS(const RouteManager& m) { return m.OSRoutes()->Prefixes(); }

// ---- naive model: everything recomputed from the peers' records ----

struct Model {
  // Ordered by node ID, which Outbound relies on to let the lowest ID win.
  std::map<int, vellcfg::Node> peers;
  Prefs prefs;
  VellnetConfig cfg;
  // Kept for peers that do not exist yet too, since extras may be staged before their peer
  // arrives.
  std::map<int, std::vector<Prefix>> extras;

  // Maps each usable prefix to the reasons it is offered for, as bits: 1 for a self address, 2 for
  // a route, 4 for an extra. One prefix can have several. A peer that is expired, or has neither a
  // disco key nor a home region and is not WireGuard-only, offers nothing.
  std::map<Prefix, uint8_t> Contribs(const vellcfg::Node& n) const {
    std::map<Prefix, uint8_t> c;
    if (n.Expired || (n.DiscoKey.IsZero() && n.HomeDERP.IsZero() && !n.IsWireGuardOnly)) return c;
    auto put = [&](Prefix p, uint8_t k) {
      if (p.Addr().Is4In6()) p = netip::PrefixFrom(p.Addr().Unmap(), p.Bits());
      if (p.IsValid() && p.Masked() == p) c[p] |= k;
    };
    for (const auto& p : *n.AllowedIPs) {
      const auto& as = *n.Addresses;
      // A single overlay address counts as a self address even if the peer does not list it among
      // its addresses.
      const bool self = (p.IsSingleIP() && cvaddr::IsCorvaneIP(p.Addr())) ||
                        std::find(as.begin(), as.end(), p) != as.end();
      put(p, self ? 1 : 2);
    }
    // Extras only add to a peer that already offers something; alone they give it no prefixes.
    if (!c.empty() && extras.count(int(n.ID))) {
      for (const auto& p : extras.at(int(n.ID))) put(p, 4);
    }
    return c;
  }
  // The order of the tests matters. A self address counts unless it is IPv4 and IPv4 is disabled.
  // Failing that, the route bit decides alone: a default route needs this peer to be the exit
  // node, any other needs RouteAll. The extra bit is reached only without a route bit, so an extra
  // that is also a route (k = 6) does not count while RouteAll is off.
  bool Counts(int id, Prefix p, uint8_t k) const {
    if ((k & 1) && !(p.Addr().Is4() && cfg.DisableIPv4)) return true;
    if (k & 2) return p.Bits() == 0 ? int(prefs.ExitNodeID) == id && id != 0 : prefs.RouteAll;
    return k & 4;
  }
  std::vector<Prefix> AllowedOf(int id) const {
    std::vector<Prefix> out;
    for (const auto& [p, k] : Contribs(peers.at(id))) {
      if (Counts(id, p, k)) out.push_back(p);
    }
    cvaddr::SortPrefixes(out);
    return out;
  }
  // Outbound winners: lowest node ID.
  std::map<Prefix, int> Outbound() const {
    std::map<Prefix, int> out;
    for (const auto& [id, n] : peers) {
      for (const auto& [p, k] : Contribs(n)) {
        // Peers are visited by ascending ID, so the first entry for a prefix stays.
        if (Counts(id, p, k) && !out.count(p)) out[p] = id;
      }
    }
    return out;
  }
  std::vector<Prefix> OSRoutes() const {
    std::set<Prefix> set, cgnat;
    bool ula = false;
    for (const auto& [id, n] : peers) {
      for (const auto& [p, k] : Contribs(n)) {
        // The second test leaves out the extra bit, so a prefix in force only as an extra is
        // allowed for the peer but not routed by the OS.
        if (!Counts(id, p, k) || !Counts(id, p, uint8_t(k & ~4))) continue;
        // Single overlay addresses are set apart: the IPv4 ones may be folded into one range
        // below, and any IPv6 one stands for the whole overlay range.
        if (p.IsSingleIP() && p.Addr().Is4() && cvaddr::CGNATRange().Contains(p.Addr())) {
          cgnat.insert(p);
        } else if (p.IsSingleIP() && p.Addr().Is6() &&
                   cvaddr::CorvaneULARange().Contains(p.Addr())) {
          ula = true;
        } else {
          set.insert(p);
        }
      }
    }
    // Default routes depend on an exit node being selected, not on a peer that can serve as one,
    // so traffic is captured even when no peer would carry it.
    if (prefs.ExitNodeSelected) {
      set.insert(MustParsePrefix("0.0.0.0/0"));
      set.insert(MustParsePrefix("::/0"));
    }
    if (ula) set.insert(cvaddr::CorvaneULARange());
    // The limit is exclusive: 10000 addresses are still routed singly and 10001 become the range.
    // With OneCGNAT the switch comes at the second address.
    if (cgnat.size() > (cfg.OneCGNAT ? 1u : 10000u)) {
      set.insert(cvaddr::CGNATRange());
    } else {
      set.insert(cgnat.begin(), cgnat.end());
    }
    std::vector<Prefix> v(set.begin(), set.end());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::map<int, std::pair<key::NodePublic, std::vector<Prefix>>> AllAllowed() const {
    std::map<int, std::pair<key::NodePublic, std::vector<Prefix>>> out;
    for (const auto& [id, n] : peers) out[id] = {n.Key, AllowedOf(id)};
    return out;
  }
};

// Works out the changes a commit should report, by node key. With an unchanged key, a peer appears
// if its list differs, even if the new list is empty. When the key changes, the old one is
// reported with an empty list and the new one with its own. A peer that comes or goes without any
// prefixes is not reported.
PeersWithRouteChanges Diff(const std::map<int, std::pair<key::NodePublic, std::vector<Prefix>>>& a,
                           const std::map<int, std::pair<key::NodePublic, std::vector<Prefix>>>& b) {
  PeersWithRouteChanges out;
  std::set<int> ids;
  for (const auto& [id, v] : a) ids.insert(id);
  for (const auto& [id, v] : b) ids.insert(id);
  for (int id : ids) {
    const bool inA = a.count(id), inB = b.count(id);
    if (inA && inB && a.at(id).first == b.at(id).first) {
      if (a.at(id).second != b.at(id).second) out[b.at(id).first] = b.at(id).second;
      continue;
    }
    if (inA && !a.at(id).second.empty()) out[a.at(id).first] = {};
    if (inB && !b.at(id).second.empty()) out[b.at(id).first] = b.at(id).second;
  }
  return out;
}

TEST(RouteManager, MatchesNaiveRecomputation) {
  const auto addrPool = Ps({"100.64.0.1/32", "100.64.0.2/32", "100.64.0.3/32", "100.100.1.1/32",
                            "fd7a:115c:a1e0::1/128", "fd7a:115c:a1e0::2/128", "10.9.9.9/32"});
  // The pool mixes in prefixes that must be rejected or rewritten: one with host bits set and one
  // in IPv4-mapped form.
  const auto routePool = Ps({"10.0.0.0/24", "10.0.1.0/24", "0.0.0.0/0", "::/0", "10.0.0.1/24",
                             "::ffff:10.0.0.0/24", "192.168.0.0/16", "100.64.0.9/32",
                             "fd7a:115c:a1e0::9/128", "2001:db8::/32"});
  // The fixed seed makes each run the same, so the seq/step printed on failure is enough to find
  // the operation again.
  std::mt19937 rng(35);
  // Fresh keys start above the numbers Peer uses, 1 to 8, so no two peers end up with the same
  // key.
  int keyGen = 1000;
  for (int seq = 0; seq < 40; seq++) {
    RouteManager m(nullptr);
    Model model;
    for (int step = 0; step < 60; step++) {
      const auto before = model.AllAllowed();
      auto tx = m.Begin();
      const int nops = int(rng() % 4);  // 0: an empty commit
      for (int i = 0; i < nops; i++) {
        const int id = 1 + int(rng() % 8);
        switch (rng() % 6) {
          case 0:
          case 1: {
            std::vector<Prefix> as, rs;
            for (const auto& p : addrPool) {
              if (rng() % 4 == 0) as.push_back(p);
            }
            for (const auto& p : routePool) {
              if (rng() % 5 == 0) rs.push_back(p);
            }
            vellcfg::Node n = Peer(id, as, rs);
            // A known peer usually keeps its key, and a new one always gets a fresh one. The key
            // is settled here because Peer alone would return to Key(id) at each upsert.
            if (model.peers.count(id) && rng() % 4) n.Key = model.peers[id].Key;
            if (!model.peers.count(id) || rng() % 4 == 0) n.Key = Key(keyGen++);
            if (rng() % 6 == 0) n.DiscoKey = key::DiscoPublic();
            if (rng() % 10 == 0) n.Expired = true;
            if (rng() % 5 == 0) n.IsJailed = true;
            if (rng() % 5 == 0) n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1");
            tx.UpsertPeer(View(n));
            model.peers[id] = n;
            break;
          }
          case 2:
            // The ID may be unknown, in which case the removal must change nothing.
            tx.RemovePeer(NodeID(id));
            model.peers.erase(id);
            break;
          case 3: {
            Prefs p;
            p.RouteAll = rng() % 2;
            p.ExitNodeSelected = rng() % 2;
            // Two times in three no exit node is named, even if one is marked as selected;
            // otherwise the ID may belong to a peer that does not exist.
            p.ExitNodeID = NodeID(rng() % 3 ? 0 : 1 + int(rng() % 8));
            tx.SetPrefs(p);
            model.prefs = p;
            break;
          }
          case 4: {
            VellnetConfig c{bool(rng() % 3 == 0), bool(rng() % 2)};
            tx.SetVellnetConfig(c);
            model.cfg = c;
            break;
          }
          case 5: {
            std::unordered_map<NodeID, std::vector<Prefix>> ex;
            // A call replaces the extras of all peers, so the model forgets the old ones first.
            model.extras.clear();
            for (int j = 1; j <= 8; j++) {
              if (rng() % 3) continue;
              std::vector<Prefix> l{routePool[rng() % routePool.size()]};
              ex[NodeID(j)] = l;
              model.extras[j] = l;
            }
            tx.SetExtraAllowedIPs(ex);
            break;
          }
        }
      }
      // Taken before the commit, so that the result flags can be checked against whether a new
      // table or set was really published.
      const auto oldTable = m.Outbound();
      const auto oldSet = m.OSRoutes();
      const CommitResult r = tx.Commit();
      if (nops == 0) {
        ASSERT_FALSE(r.OutboundChanged || r.OSRoutesChanged);
        ASSERT_TRUE(r.RouteChanges.empty());
      }
      ASSERT_EQ(r.OutboundChanged, m.Outbound() != oldTable);
      ASSERT_EQ(r.OSRoutesChanged, m.OSRoutes() != oldSet);
      // Outbound winners.
      const auto want = model.Outbound();
      std::vector<Prefix> got = m.Outbound()->Routes().Prefixes();
      std::vector<Prefix> wantPfx;
      for (const auto& [p, id] : want) wantPfx.push_back(p);
      std::sort(wantPfx.begin(), wantPfx.end());
      ASSERT_EQ(got, wantPfx) << seq << "/" << step;
      for (const auto& [p, id] : want) {
        // The prefixes agree at this point; this checks that the right peer owns each of them.
        ASSERT_EQ((*m.Outbound()->Routes().Get(p))->Key, model.peers[id].Key) << p.String();
      }
      ASSERT_EQ(OS(m), model.OSRoutes()) << seq << "/" << step;
      for (const auto& [id, n] : model.peers) ASSERT_EQ(Allowed(m, id), model.AllowedOf(id));
      ASSERT_EQ(r.RouteChanges, Diff(before, model.AllAllowed())) << seq << "/" << step;
      int attrs = 0;
      for (const auto& [id, n] : model.peers) {
        // Any peer with the jail flag or a masquerade address counts, including one that is
        // expired or has no prefixes.
        attrs += n.IsJailed || n.SelfNodeV4MasqAddrForThisPeer.has_value();
      }
      ASSERT_EQ(m.HasDataPlaneAttrs(), attrs > 0);
    }
  }
}

TEST(RouteManager, UntouchedRoutesKeepTheirIdentity) {
  RouteManager m(nullptr);
  (void)Upsert(m, Peer(1, Ps({"100.64.0.1/32"})));
  (void)Upsert(m, Peer(2, Ps({"100.64.0.2/32"})));
  const auto* r2 = m.Outbound()->Lookup(MustParseAddr("100.64.0.2"));
  // Only peer 1's source address changes: a new object for it, the same for peer 2, no change
  // of allowed IPs.
  auto n1 = Peer(1, Ps({"100.64.0.1/32"}));
  n1.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1");
  const auto* old1 = m.Outbound()->Lookup(MustParseAddr("100.64.0.1"));
  auto r = Upsert(m, n1);
  EXPECT_TRUE(r.OutboundChanged);
  EXPECT_TRUE(r.RouteChanges.empty());
  EXPECT_EQ(m.Outbound()->Lookup(MustParseAddr("100.64.0.2")), r2);
  EXPECT_NE(m.Outbound()->Lookup(MustParseAddr("100.64.0.1")), old1);
  EXPECT_EQ(m.Outbound()->Lookup(MustParseAddr("100.64.0.1"))->MasqAddr4, MustParseAddr("100.99.0.1"));
  // The same record again publishes nothing.
  r = Upsert(m, n1);
  EXPECT_FALSE(r.OutboundChanged || r.OSRoutesChanged);
}

// samePeerView lets a caller leave an upsert out, so it must never call two records the same
// when their views differ; fields the view does not read must not matter.
TEST(RouteManager, SamePeerViewOnlyWhenViewsAgree) {
  auto base = [] {
    auto n = Peer(1, Ps({"100.64.0.1/32"}), Ps({"10.1.0.0/16"}));
    n.HomeDERP = vellcfg::DERPRegionID(1);
    return n;
  };
  // Compares the views field by field; a field added to peerView has to be added here too, or a
  // difference in it would go unnoticed.
  auto same = [](const peerView& a, const peerView& b) {
    return a.ID == b.ID && a.Key == b.Key && a.Jailed == b.Jailed && a.MasqAddr4 == b.MasqAddr4 &&
           a.MasqAddr6 == b.MasqAddr6 && a.SelfAddrs == b.SelfAddrs && a.Routes == b.Routes;
  };
  struct Case {
    const char* name;
    std::function<void(vellcfg::Node&)> change;
    bool wantSame;
  } cases[] = {
      {"built apart", [](auto&) {}, true},
      {"endpoints",
       [](auto& n) { n.Endpoints = std::vector{netip::MustParseAddrPort("192.0.2.1:1")}; }, true},
      {"online", [](auto& n) { n.Online = true; }, true},
      {"name", [](auto& n) { n.Name = "other."; }, true},
      {"ID", [](auto& n) { n.ID = NodeID(9); }, false},
      {"key", [](auto& n) { n.Key = Key(9); }, false},
      {"jailed", [](auto& n) { n.IsJailed = true; }, false},
      {"masq v4",
       [](auto& n) { n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1"); }, false},
      {"masq v6",
       [](auto& n) { n.SelfNodeV6MasqAddrForThisPeer = MustParseAddr("fd7a:115c:a1e0::9"); },
       false},
      {"expired", [](auto& n) { n.Expired = true; }, false},
      // The view is the same (a home region remains), but any disco change counts.
      {"no disco key", [](auto& n) { n.DiscoKey = key::DiscoPublic(); }, false},
      {"no disco, no home",
       [](auto& n) {
         n.DiscoKey = key::DiscoPublic();
         n.HomeDERP = vellcfg::DERPRegionID();
       },
       false},
      {"addresses", [](auto& n) { n.Addresses = Ps({"100.64.0.1/32", "10.1.0.0/16"}); }, false},
      {"allowed IPs",
       [](auto& n) { n.AllowedIPs->push_back(MustParsePrefix("10.2.0.0/16")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call to base builds a separate record, so equality has to come from the contents and
    // not from a shared object.
    auto n = base();
    c.change(n);
    const auto a = View(base()), b = View(n);
    const bool viewsAgree = same(peerViewOf(a), peerViewOf(b));
    if (samePeerView(a, b)) {
      EXPECT_TRUE(viewsAgree);
    }
    // Where the view is unchanged a skipped upsert is only a missed saving; where it changes it
    // would be a missed route.
    EXPECT_EQ(samePeerView(a, b), c.wantSame);
  }
}

// The steps share one manager and build on each other's peers, preferences and extras, so
// inserting or moving one changes what the later ones expect.
TEST(RouteManager, EdgeCases) {
  std::vector<std::string> logs;
  RouteManager m([&](std::string_view f, std::span<const FmtArg> a) {
    logs.push_back(VSprintf(f, a));
  });
  // No disco key, no home region, not WireGuard-only: a route object but no prefixes.
  auto bare = Peer(9, Ps({"100.64.0.9/32"}));
  bare.DiscoKey = key::DiscoPublic();
  bare.IsJailed = true;
  (void)Upsert(m, bare);
  EXPECT_TRUE(m.HasDataPlaneAttrs());
  EXPECT_FALSE(m.PeerAllowedIPs(NodeID(9)).second);
  EXPECT_EQ(m.Outbound()->Len(), 0u);
  // Self-address rules, host bits, mapped prefixes.
  auto n = Peer(1, Ps({"100.64.0.1/32", "10.5.0.0/16"}));
  n.AllowedIPs->push_back(MustParsePrefix("100.64.0.7/32"));  // overlay single: self
  n.AllowedIPs->push_back(MustParsePrefix("10.0.0.1/24"));
  n.AllowedIPs->push_back(MustParsePrefix("::ffff:10.0.0.0/120"));
  n.AllowedIPs->push_back(MustParsePrefix("::ffff:10.1.0.0/24"));
  (void)Upsert(m, n);
  EXPECT_EQ(Allowed(m, 1), Sorted(Ps({"10.5.0.0/16", "100.64.0.1/32", "100.64.0.7/32"})));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "routemanager: prefix 10.0.0.1/24 from " + Key(1).ShortString() +
                " has non-address bits set; expected 10.0.0.0/24; skipping");
  EXPECT_NE(logs[1].find("prefix invalid Prefix from"), std::string::npos) << logs[1];
  (void)SetPrefs(m, {NodeID(), false, true});
  EXPECT_EQ(Allowed(m, 1),
            Sorted(Ps({"10.1.0.0/24", "10.5.0.0/16", "100.64.0.1/32", "100.64.0.7/32"})));
  // Shared subnet: both carry it, the lower ID owns it.
  (void)Upsert(m, Peer(2, Ps({"100.64.0.2/32"}), Ps({"10.5.0.0/16", "0.0.0.0/0", "::/0"})));
  EXPECT_EQ(Allowed(m, 2), Sorted(Ps({"10.5.0.0/16", "100.64.0.2/32"})));
  EXPECT_EQ(m.Outbound()->Lookup(MustParseAddr("10.5.1.1"))->Key, Key(1));
  // Exit routes: only for the exit node; selected without one still routes them.
  (void)SetPrefs(m, {NodeID(), true, true});
  // An exit node is selected but not named, so no peer gets the default route while the OS still
  // sends the traffic here.
  EXPECT_EQ(m.Outbound()->Lookup(MustParseAddr("8.8.8.8")), nullptr);
  EXPECT_TRUE(m.OSRoutes()->Has(MustParsePrefix("0.0.0.0/0")));
  auto r = SetPrefs(m, {NodeID(2), true, true});
  EXPECT_EQ(m.Outbound()->Lookup(MustParseAddr("8.8.8.8"))->Key, Key(2));
  EXPECT_EQ(r.RouteChanges.at(Key(2)),
            Sorted(Ps({"0.0.0.0/0", "10.5.0.0/16", "100.64.0.2/32", "::/0"})));
  // With RouteAll off, routes go, self addresses and extras stay; a routed extra follows the
  // route rule.
  {
    auto tx = m.Begin();
    tx.SetPrefs({});
    tx.SetExtraAllowedIPs({{NodeID(1), Ps({"172.16.0.0/12", "10.5.0.0/16"})}});
    (void)tx.Commit();
  }
  // 10.5.0.0/16 is one of peer 1's addresses: a self address.
  EXPECT_EQ(Allowed(m, 1),
            Sorted(Ps({"10.5.0.0/16", "100.64.0.1/32", "100.64.0.7/32", "172.16.0.0/12"})));
  EXPECT_EQ(Allowed(m, 2), Sorted(Ps({"100.64.0.2/32"})));
  EXPECT_FALSE(m.OSRoutes()->Has(MustParsePrefix("172.16.0.0/12")));  // extras only: not routed
  // DisableIPv4: IPv4 self addresses count only as routes or extras.
  {
    auto tx = m.Begin();
    tx.SetVellnetConfig({true, false});
    (void)tx.Commit();
  }
  // With its routes already off, peer 2 had only its IPv4 address left, so its list is now empty.
  EXPECT_EQ(Allowed(m, 2), std::vector<Prefix>{});
  // Extras staged before the peer exists take effect when it arrives.
  {
    auto tx = m.Begin();
    tx.SetVellnetConfig({});
    tx.SetExtraAllowedIPs({{NodeID(3), Ps({"172.20.0.0/16"})}});
    (void)tx.Commit();
  }
  r = Upsert(m, Peer(3, Ps({"fd7a:115c:a1e0::3/128"})));
  EXPECT_EQ(r.RouteChanges.at(Key(3)), Sorted(Ps({"172.20.0.0/16", "fd7a:115c:a1e0::3/128"})));
  // A single overlay IPv6 address routes the whole range, never itself.
  EXPECT_TRUE(m.OSRoutes()->Has(cvaddr::CorvaneULARange()));
  EXPECT_FALSE(m.OSRoutes()->Has(MustParsePrefix("fd7a:115c:a1e0::3/128")));
  // Key change: the old key loses everything, the new one gets the list.
  auto k3 = Peer(3, Ps({"fd7a:115c:a1e0::3/128"}));
  k3.Key = Key(333);
  r = Upsert(m, k3);
  ASSERT_EQ(r.RouteChanges.size(), 2u);
  // The old key must be present with an empty list, which tells the receiver to remove its
  // prefixes; leaving it out would mean no change.
  EXPECT_TRUE(r.RouteChanges.at(Key(3)).empty());
  EXPECT_EQ(r.RouteChanges.at(Key(333)), Sorted(Ps({"172.20.0.0/16", "fd7a:115c:a1e0::3/128"})));
}

TEST(RouteManager, CGNATSwitchesBetweenSingleAndWholeRange) {
  RouteManager m(nullptr);
  auto addr = [](int i) {
    return netip::PrefixFrom(netip::AddrFrom4({100, uint8_t(64 + (i >> 16)), uint8_t(i >> 8), uint8_t(i)}), 32);
  };
  {
    auto tx = m.Begin();
    // One transaction for all peers, so the tables are published once and not 10000 times.
    for (int i = 1; i <= 10000; i++) tx.UpsertPeer(View(Peer(i, {addr(i)})));
    (void)tx.Commit();
  }
  EXPECT_EQ(m.OSRoutes()->Len(), 10000u);
  (void)Upsert(m, Peer(10001, {addr(10001)}));
  EXPECT_EQ(OS(m), std::vector<Prefix>{cvaddr::CGNATRange()});
  {
    auto tx = m.Begin();
    tx.RemovePeer(NodeID(10001));
    (void)tx.Commit();
  }
  // Falling back to the limit brings the single routes back, so the switch has to work in both
  // directions.
  EXPECT_EQ(m.OSRoutes()->Len(), 10000u);
  EXPECT_FALSE(m.OSRoutes()->Has(cvaddr::CGNATRange()));
  // With one route for all of CGNAT, a second address switches.
  RouteManager one(nullptr);
  (void)SetPrefs(one, {}, {false, true});
  (void)Upsert(one, Peer(1, {addr(1)}));
  EXPECT_EQ(OS(one), std::vector<Prefix>{addr(1)});
  (void)Upsert(one, Peer(2, {addr(2)}));
  EXPECT_EQ(OS(one), std::vector<Prefix>{cvaddr::CGNATRange()});
}

TEST(RouteManagerDeathTest, MisuseStopsTheProcess) {
  // The body runs in a child process, so its abort does not end the test program.
  EXPECT_DEATH(
      {
        RouteManager m(nullptr);
        auto tx = m.Begin();
        (void)tx.Commit();
        (void)tx.Commit();
      },
      "routemanager: use of finished Mutation");
  // The pattern names both Begin and Commit, so the test does not depend on which of the calls
  // notices the overlap.
  EXPECT_DEATH(
      {
        RouteManager m(nullptr);
        auto a = m.Begin();
        auto b = m.Begin();
        (void)a.Commit();
        (void)b.Commit();
      },
      "routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
}

}  // namespace
}  // namespace hollin::routemanager
