// Small network maps for the node-backend tests.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "ipn/ipnlocal/node_backend.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "vellcfg/node.h"

namespace hollin::netip {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must sit in
// hollin::netip; with them a failed comparison shows the prefix or address as text.
inline void PrintTo(const Prefix& p, std::ostream* os) { *os << p.String(); }
inline void PrintTo(const Addr& a, std::ostream* os) { *os << a.String(); }
}  // namespace hollin::netip

namespace hollin::ipnlocal::testing {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// The low two bytes of i go into the key, so ids 0 to 65535 give distinct keys: Key(258) has b[0]
// = 2 and b[1] = 1. The 7 at the end keeps even Key(0) from being all zero.
inline key::NodePublic Key(int i) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(i);
  b[1] = uint8_t(i >> 8);
  b[31] = 7;
  return key::NodePublicFromRaw32(b);
}

// The last byte is 9 where Key has 7, so a node's disco key never has the same raw bytes as a node
// key.
inline key::DiscoPublic Disco(int i) {
  std::array<uint8_t, 32> b{};
  b[0] = uint8_t(i);
  b[1] = uint8_t(i >> 8);
  b[31] = 9;
  return key::DiscoPublicFromRaw32(b);
}

// A node with a disco key (so the route manager gives it prefixes); addresses are single-address
// prefixes or wider ones.
inline vellcfg::Node Node(int id, std::string name, std::vector<std::string> addrs,
                          std::vector<std::string> routes = {}) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(id);
  n.StableID = vellcfg::StableNodeID("stable" + std::to_string(id));
  n.Name = std::move(name);
  n.Key = Key(id);
  n.DiscoKey = Disco(id);
  std::vector<netip::Prefix> as, allowed;
  for (const auto& a : addrs) {
    as.push_back(a.find('/') == std::string::npos
                     ? netip::PrefixFrom(MustParseAddr(a), MustParseAddr(a).BitLen())
                     : MustParsePrefix(a));
  }
  // AllowedIPs begins with the node's own addresses and then takes the routes; Addresses never
  // shows the routes.
  allowed = as;
  for (const auto& r : routes) allowed.push_back(MustParsePrefix(r));
  n.Addresses = as;
  n.AllowedIPs = allowed;
  return n;
}

inline std::shared_ptr<const vellcfg::Node> Ptr(vellcfg::Node n) {
  return std::make_shared<const vellcfg::Node>(std::move(n));
}

// Self is node 1 "self.example.net." with 100.64.0.1 and fd7a:115c:a1e0::1.
inline std::shared_ptr<netmap::NetworkMap> Map(std::vector<vellcfg::Node> peers,
                                               vellcfg::Node self = Node(1, "self.example.net.",
                                                                         {"100.64.0.1",
                                                                          "fd7a:115c:a1e0::1"})) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = Ptr(std::move(self));
  // Read from the stored self node, so the map's key follows a caller's own self too; SelfNode
  // must be set first.
  nm->NodeKey = nm->SelfNode->Key;
  for (auto& p : peers) nm->Peers.push_back(Ptr(std::move(p)));
  return nm;
}

}  // namespace hollin::ipnlocal::testing
