// Longest-prefix match over a fixed set of prefixes: PrefixTable<V> holds a value per prefix,
// PrefixSet only membership. Both are immutable once built and safe to read from any task.
//
// The layout is private: today each family is a sorted list of disjoint address intervals, each
// naming the value of the longest prefix covering it, found by binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::netip {

namespace detail {

// Maps addresses to the index of the longest prefix that covers them.
class PrefixIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  PrefixIndex() = default;
  // Entry i is prefixes[i]; for a prefix given twice the later index wins. Invalid prefixes are
  // skipped; host bits are ignored.
  explicit PrefixIndex(std::span<const Prefix> prefixes);
  // kNone when no prefix covers ip (always for the zero Addr and an address with a zone).
  uint32_t Lookup(Addr ip) const;

 private:
  using U128 = unsigned __int128;
  std::vector<uint32_t> starts4_;
  std::vector<uint32_t> vals4_;
  std::vector<U128> starts6_;
  std::vector<uint32_t> vals6_;
};

}  // namespace detail

template <class V>
class PrefixTable {
 public:
  PrefixTable() = default;
  // For a prefix given twice the later value wins.
  explicit PrefixTable(std::vector<std::pair<Prefix, V>> entries) {
    std::vector<Prefix> ps;
    ps.reserve(entries.size());
    vals_.reserve(entries.size());
    for (auto& [p, v] : entries) {
      ps.push_back(p);
      vals_.push_back(std::move(v));
    }
    idx_ = detail::PrefixIndex(ps);
  }

  // The value of the longest prefix containing ip, or null.
  const V* Lookup(Addr ip) const {
    uint32_t i = idx_.Lookup(ip);
    return i == detail::PrefixIndex::kNone ? nullptr : &vals_[i];
  }
  bool Contains(Addr ip) const { return idx_.Lookup(ip) != detail::PrefixIndex::kNone; }

 private:
  detail::PrefixIndex idx_;
  std::vector<V> vals_;
};

class PrefixSet {
 public:
  PrefixSet() = default;
  explicit PrefixSet(std::span<const Prefix> prefixes) : idx_(prefixes) {}
  bool Contains(Addr ip) const { return idx_.Lookup(ip) != detail::PrefixIndex::kNone; }

 private:
  detail::PrefixIndex idx_;
};

}  // namespace hollin::netip
