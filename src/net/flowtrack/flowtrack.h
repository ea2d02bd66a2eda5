// Flow keys and a bounded recency cache of flows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/netip/netip.h"
#include "types/ipproto/ipproto.h"

namespace hollin::flowtrack {

// A protocol and source and destination address and port. IPv4 addresses are held in their
// IPv4-mapped form, so the two spellings of one IPv4 flow are equal.
class Tuple {
 public:
  Tuple() = default;

  ipproto::Proto Proto() const { return proto_; }
  netip::Addr SrcAddr() const { return netip::AddrFrom16(src_).Unmap(); }
  netip::Addr DstAddr() const { return netip::AddrFrom16(dst_).Unmap(); }
  netip::AddrPort Src() const { return netip::AddrPortFrom(SrcAddr(), srcPort_); }
  netip::AddrPort Dst() const { return netip::AddrPortFrom(DstAddr(), dstPort_); }

  // "(TCP 100.64.0.1:999 => 100.64.0.2:22)"
  std::string String() const;
  // {"proto":6,"src":"100.64.0.1:999","dst":"100.64.0.2:22"}
  void MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

  friend bool operator==(const Tuple&, const Tuple&) = default;
  size_t Hash() const noexcept;

 private:
  friend Tuple MakeTuple(ipproto::Proto, netip::AddrPort, netip::AddrPort);
  std::array<uint8_t, 16> src_{};
  std::array<uint8_t, 16> dst_{};
  uint16_t srcPort_ = 0;
  uint16_t dstPort_ = 0;
  ipproto::Proto proto_;
};

Tuple MakeTuple(ipproto::Proto proto, netip::AddrPort src, netip::AddrPort dst);

struct TupleHash {
  size_t operator()(const Tuple& t) const noexcept { return t.Hash(); }
};

// A least-recently-used set of flows; no lock of its own. Once full, adding a flow reuses the
// evicted entry's storage, so a busy cache allocates nothing.
class Cache {
 public:
  // 0: unbounded.
  explicit Cache(size_t maxEntries = 0) : MaxEntries(maxEntries) {}

  // Present? A hit becomes the most recently used.
  bool Get(const Tuple& t);
  // Present and most recently used; the least recently used leaves when over MaxEntries.
  void Add(const Tuple& t);
  void RemoveOldest();
  size_t Len() const { return map_.size(); }

  size_t MaxEntries;

 private:
  std::list<Tuple> order_;  // front: most recent
  std::unordered_map<Tuple, std::list<Tuple>::iterator, TupleHash> map_;
};

}  // namespace hollin::flowtrack
