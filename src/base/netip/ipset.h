// Address sets built from addresses, prefixes and ranges, added and removed in any order, and
// kept as sorted disjoint ranges per family (IPv4-mapped IPv6 counts as IPv6).
#pragma once

#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/netip/range.h"

namespace hollin::netip {

class IPSet {
 public:
  IPSet() = default;

  // False for an address with a zone.
  bool Contains(Addr ip) const;
  // Every address of p is in the set.
  bool ContainsPrefix(Prefix p) const;
  bool Overlaps(const IPSet& o) const;
  bool OverlapsPrefix(Prefix p) const;
  bool Empty() const { return r4_.empty() && r6_.empty(); }
  // Sorted and disjoint, IPv4 first; touching ranges are merged.
  std::vector<Range> Ranges() const;
  // The fewest prefixes that cover exactly the set, sorted, IPv4 first.
  std::vector<Prefix> Prefixes() const;

  friend bool operator==(const IPSet&, const IPSet&) = default;

 private:
  friend class IPSetBuilder;
  using U128 = unsigned __int128;
  struct Span {
    U128 lo, hi;
    friend bool operator==(const Span&, const Span&) = default;
  };
  std::vector<Span> r4_, r6_;
};

class IPSetBuilder {
 public:
  // Invalid values (and addresses with a zone) are not added or removed; Build reports them.
  void Add(Addr ip);
  void AddPrefix(Prefix p);
  void AddRange(Range r);
  void AddSet(const IPSet& s);
  void Remove(Addr ip);
  void RemovePrefix(Prefix p);
  void RemoveRange(Range r);
  void RemoveSet(const IPSet& s);

  // The set so far, and an error naming every invalid value given; the builder stays usable.
  std::pair<IPSet, Error> Build() const;

 private:
  void Apply(Range r, bool add, const char* op);
  void ApplyAddr(Addr ip, bool add, const char* op);
  void ApplyPrefix(Prefix p, bool add, const char* op);
  IPSet set_;
  std::vector<Error> errs_;
};

}  // namespace hollin::netip
