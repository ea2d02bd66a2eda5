// Packet-filter rules as the coordination server sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "vellcfg/caps.h"
#include "vellcfg/portrange.h"

namespace hollin::vellcfg {

// Destinations and ports a rule admits.
struct NetPortRange {
  // "*", an address, a range "a-b" or a prefix ("cap:" is refused here).
  std::string IP;
  // Older form; a rule that carries it is refused by the filter compiler.
  std::optional<int64_t> Bits;
  PortRange Ports;

  HOLLIN_RECORD(NetPortRange, "vellcfg.NetPortRange",
                HOLLIN_FIELD(IP),
                HOLLIN_FIELD(Bits, json::OmitEmpty),
                HOLLIN_FIELD(Ports))
  bool operator==(const NetPortRange&) const = default;
};

// Capabilities a rule grants to its sources toward the given destinations.
struct CapGrant {
  std::optional<std::vector<netip::Prefix>> Dsts;
  std::vector<peercap::Cap> Caps;
  PeerCapMap CapMap;

  HOLLIN_RECORD(CapGrant, "vellcfg.CapGrant",
                HOLLIN_FIELD(Dsts),
                HOLLIN_FIELD(Caps, json::OmitEmpty),
                HOLLIN_FIELD(CapMap, json::OmitEmpty))
  bool operator==(const CapGrant&) const = default;
};

struct FilterRule {
  // "*", "cap:" and a node capability, a range "a-b", an address or a prefix.
  std::optional<std::vector<std::string>> SrcIPs;
  // Older form; a rule that carries it is refused by the filter compiler.
  std::vector<int64_t> SrcBits;
  std::vector<NetPortRange> DstPorts;
  // Protocol numbers; empty means TCP, UDP, ICMPv4 and ICMPv6. Numbers outside 0..255 are
  // ignored by the compiler.
  std::vector<int64_t> IPProto;
  std::vector<vellcfg::CapGrant> CapGrant;

  HOLLIN_RECORD(FilterRule, "vellcfg.FilterRule",
                HOLLIN_FIELD(SrcIPs),
                HOLLIN_FIELD(SrcBits, json::OmitEmpty),
                HOLLIN_FIELD(DstPorts, json::OmitEmpty),
                HOLLIN_FIELD(IPProto, json::OmitEmpty),
                HOLLIN_FIELD(CapGrant, json::OmitEmpty))
  bool operator==(const FilterRule&) const = default;
};

}  // namespace hollin::vellcfg
