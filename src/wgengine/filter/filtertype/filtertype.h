// Compiled packet-filter rules, the form the packet filter evaluates.
#pragma once

#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "net/ipset/ipset.h"
#include "types/ipproto/ipproto.h"
#include "vellcfg/caps.h"
#include "vellcfg/portrange.h"

namespace hollin::filtertype {

// Inclusive; 0-65535 prints "*", a single port its number, else "first-last".
using PortRange = vellcfg::PortRange;
using vellcfg::PortRangeAny;

struct NetPortRange {
  netip::Prefix Net;
  PortRange Ports;

  HOLLIN_RECORD(NetPortRange, "filtertype.NetPortRange",
                HOLLIN_FIELD(Net),
                HOLLIN_FIELD(Ports))
  bool operator==(const NetPortRange&) const = default;
  // "10.0.0.0/8:*", "100.64.0.2/32:22"
  std::string String() const;
};

// A capability a rule grants toward Dst.
struct CapMatch {
  netip::Prefix Dst;
  std::string Cap;
  std::vector<vellcfg::RawMessage> Values;

  HOLLIN_RECORD(CapMatch, "filtertype.CapMatch",
                HOLLIN_FIELD(Dst),
                HOLLIN_FIELD(Cap),
                HOLLIN_FIELD(Values))
  bool operator==(const CapMatch&) const = default;
};

// One compiled rule.
struct Match {
  std::vector<ipproto::Proto> IPProto;
  std::vector<netip::Prefix> Srcs;
  // Membership over Srcs; never written to JSON.
  ipset::ContainsFunc SrcsContains;
  // Node capabilities a source may hold instead of being in Srcs.
  std::vector<std::string> SrcCaps;
  std::vector<NetPortRange> Dsts;
  std::vector<CapMatch> Caps;

  HOLLIN_RECORD(Match, "filtertype.Match",
                HOLLIN_FIELD(IPProto),
                HOLLIN_FIELD(Srcs),
                HOLLIN_FIELD(SrcCaps),
                HOLLIN_FIELD(Dsts),
                HOLLIN_FIELD(Caps))

  bool HasProto(ipproto::Proto p) const;
  // "{[6 17 1 58]}100.64.0.0/10=>[10.0.0.0/8:*,2001:db8::/32:22]"
  std::string String() const;
  // New lists throughout; SrcsContains, a pure function, is shared.
  Match Clone() const { return *this; }
};

}  // namespace hollin::filtertype
