// Records of network flow logs: traffic counted per connection and per peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "types/ipproto/ipproto.h"
#include "vellcfg/ids.h"

namespace hollin::netlogtype {

// A node as flow logs name it.
struct Node {
  vellcfg::StableNodeID NodeID;
  std::string Name;
  std::vector<netip::Addr> Addresses;
  std::string OS;
  std::string User;
  std::vector<std::string> Tags;

  // nodeId is the only key here without an omit option.
  HOLLIN_RECORD(Node, "netlogtype.Node",
                HOLLIN_FIELD(NodeID, json::Key("nodeId")),
                HOLLIN_FIELD(Name, json::Key("name"), json::OmitZero),
                HOLLIN_FIELD(Addresses, json::Key("addresses"), json::OmitEmpty),
                HOLLIN_FIELD(OS, json::Key("os"), json::OmitZero),
                HOLLIN_FIELD(User, json::Key("user"), json::OmitZero),
                HOLLIN_FIELD(Tags, json::Key("tags"), json::OmitEmpty))
  bool operator==(const Node&) const = default;
  // The defaulted comparison takes in every member, so a node with nothing but one tag is already
  // non-zero, and a member added later counts without a change here.
  bool IsZero() const { return *this == Node{}; }
};

// Equality is member by member, so direction matters: the same protocol from A to B and from B to
// A makes two different connections.
struct Connection {
  ipproto::Proto Proto;
  netip::AddrPort Src;
  netip::AddrPort Dst;

  HOLLIN_RECORD(Connection, "netlogtype.Connection",
                HOLLIN_FIELD(Proto, json::Key("proto"), json::OmitZero),
                HOLLIN_FIELD(Src, json::Key("src"), json::OmitZero),
                HOLLIN_FIELD(Dst, json::Key("dst"), json::OmitZero))
  bool operator==(const Connection&) const = default;
  // No protocol and both address-port pairs zero.
  bool IsZero() const { return *this == Connection{}; }
};

struct Counts {
  // Without the = 0 initialisers a plain local Counts would start with indeterminate numbers. The
  // counters are unsigned, so adding past the 64-bit maximum wraps round to small values.
  uint64_t TxPackets = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t RxBytes = 0;

  HOLLIN_RECORD(Counts, "netlogtype.Counts",
                HOLLIN_FIELD(TxPackets, json::Key("txPkts"), json::OmitEmpty),
                HOLLIN_FIELD(TxBytes, json::Key("txBytes"), json::OmitEmpty),
                HOLLIN_FIELD(RxPackets, json::Key("rxPkts"), json::OmitEmpty),
                HOLLIN_FIELD(RxBytes, json::Key("rxBytes"), json::OmitEmpty))
  bool operator==(const Counts&) const = default;
  // All four counters must be 0; one packet sent with 0 bytes is enough to make the record
  // non-zero.
  bool IsZero() const { return *this == Counts{}; }
};

// A connection and its counts, written as one object.
struct ConnectionCounts {
  // Member and type share a name, so the type is written with its namespace; the bare name would
  // change meaning inside the struct.
  netlogtype::Connection Connection;
  netlogtype::Counts Counts;

  // Both parts are embedded, so proto, src and dst stand beside txPkts, txBytes, rxPkts and
  // rxBytes. A key added to either struct must not repeat one of the other's.
  HOLLIN_RECORD(ConnectionCounts, "netlogtype.ConnectionCounts",
                HOLLIN_FIELD(Connection, json::Embed),
                HOLLIN_FIELD(Counts, json::Embed))
  bool operator==(const ConnectionCounts&) const = default;
};

// One flow-log record.
struct Message {
  vellcfg::StableNodeID NodeID;
  Time Start;
  Time End;
  Node SrcNode;
  std::vector<Node> DstNodes;
  // The four traffic lists have the same element type, so the compiler won't notice if two are
  // swapped; only the member name and its key tell them apart. Equality of messages also depends
  // on the order of entries within each list.
  std::vector<ConnectionCounts> VirtualTraffic;
  std::vector<ConnectionCounts> SubnetTraffic;
  std::vector<ConnectionCounts> ExitTraffic;
  std::vector<ConnectionCounts> PhysicalTraffic;

  HOLLIN_RECORD(Message, "netlogtype.Message",
                HOLLIN_FIELD(NodeID, json::Key("nodeId")),
                HOLLIN_FIELD(Start, json::Key("start")),
                HOLLIN_FIELD(End, json::Key("end")),
                HOLLIN_FIELD(SrcNode, json::Key("srcNode"), json::OmitZero),
                HOLLIN_FIELD(DstNodes, json::Key("dstNodes"), json::OmitEmpty),
                HOLLIN_FIELD(VirtualTraffic, json::Key("virtualTraffic"), json::OmitEmpty),
                HOLLIN_FIELD(SubnetTraffic, json::Key("subnetTraffic"), json::OmitEmpty),
                HOLLIN_FIELD(ExitTraffic, json::Key("exitTraffic"), json::OmitEmpty),
                HOLLIN_FIELD(PhysicalTraffic, json::Key("physicalTraffic"), json::OmitEmpty))
  bool operator==(const Message&) const = default;
};

}  // namespace hollin::netlogtype
