// A relay map of one region, "r1", whose one node "1a" (host name "relay1") is the test relay on
// loopback at port, IPv4 only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vellcfg/derp.h"

namespace hollin::testsupport {

inline vellcfg::DERPMap LoopbackRelayMap(uint16_t port) {
  vellcfg::DERPNode n;
  n.Name = "1a";
  n.RegionID = vellcfg::DERPRegionID(1);
  n.HostName = "relay1";
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.DERPPort = port;
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(1);
  r.RegionCode = "r1";
  r.Nodes = std::vector<std::optional<vellcfg::DERPNode>>{n};
  vellcfg::DERPMap m;
  m.Regions = vellcfg::DERPRegionMap{{vellcfg::DERPRegionID(1), r}};
  return m;
}

}  // namespace hollin::testsupport
