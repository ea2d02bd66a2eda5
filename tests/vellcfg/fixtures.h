// Small records for the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/netip/netip.h"
#include "base/strconv.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfgtest {

// Builds keys, host views and peers that depend on their arguments alone, so a test can call a
// builder again to get the expected value.
inline key::NodePublic NodeKey(uint8_t b) {
  Bytes raw(32, b);
  return key::NodePublicFromRaw32(raw);
}

inline vellcfg::HostinfoView HostinfoWithName(std::string hostname) {
  vellcfg::Hostinfo hi;
  hi.Hostname = std::move(hostname);
  return vellcfg::HostinfoView(std::make_shared<const vellcfg::Hostinfo>(std::move(hi)));
}

// A peer as a map response carries it.
inline vellcfg::Node Peer(int64_t id) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID{id};
  n.StableID = vellcfg::StableNodeID("n" + std::to_string(id));
  n.Name = "peer" + std::to_string(id) + ".example.vell.net.";
  n.User = vellcfg::UserID{1};
  // Key and address keep just the low byte of id: Peer(1) and Peer(257) share both, though ID,
  // StableID and Name differ. Use ids 0 to 255 where these must be distinct.
  n.Key = NodeKey(static_cast<uint8_t>(id));
  auto addr = netip::PrefixFrom(netip::AddrFrom4({100, 64, 0, static_cast<uint8_t>(id)}), 32);
  n.Addresses = std::vector<netip::Prefix>{addr};
  n.AllowedIPs = n.Addresses;
  return n;
}

}  // namespace hollin::vellcfgtest
