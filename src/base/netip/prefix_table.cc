/*
 * Builds and queries the flat index for longest-prefix lookup. The constructor turns valid
 * prefixes into address ranges, Flatten cuts nested ranges into disjoint intervals, and each
 * family gets a search tree over the interval starts. Starts and values are parallel arrays, so
 * the position Find returns also picks the value.
 */
#include "base/netip/prefix_table.h"

#include <algorithm>

namespace hollin::netip::detail {

Prefix TriePrefix(U128 key, int bits, bool v6) {
  if (!v6) {
    const uint32_t a = uint32_t(key >> 96);
    return PrefixFrom(AddrFrom4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}),
                      bits);
  }
  return PrefixFrom(AddrAccess::Make(uint64_t(key >> 64), uint64_t(key), AddrAccess::kZ6), bits);
}


namespace {

U128 Key6(const Addr& a) { return U128(AddrAccess::Hi(a)) << 64 | AddrAccess::Lo(a); }
uint32_t Key4(const Addr& a) { return uint32_t(AddrAccess::Lo(a)); }

template <class K>
struct Span {
  K first, last;
  int bits;
  uint32_t val;
};

// Sweeps the prefixes in address order with a stack of the open ones, emitting the start of every
// interval over which the innermost covering prefix stays the same.
template <class K>
void Flatten(std::vector<Span<K>> spans, std::vector<K>& starts, std::vector<uint32_t>& vals) {
  // At an equal start the wider prefix goes first, so it lies below its inner ones on the stack.
  // Stability keeps duplicates in input order, leaving the later on top to win.
  std::stable_sort(spans.begin(), spans.end(), [](const Span<K>& a, const Span<K>& b) {
    return a.first != b.first ? a.first < b.first : a.bits < b.bits;
  });
  auto emit = [&](K at, uint32_t v) {
    if (!starts.empty() && starts.back() == at) {
      vals.back() = v;
    } else if (vals.empty() || vals.back() != v) {
      starts.push_back(at);
      vals.push_back(v);
    }
  };
  std::vector<Span<K>> open;
  auto closeOne = [&] {
    const Span<K> top = open.back();
    open.pop_back();
    // Past the highest address, last + 1 would wrap to 0 and break the ascending order of starts.
    if (top.last == K(~K(0))) return;  // nothing lies beyond
    // A prefix that duplicates the one below it ends at the same address: skip to the real
    // parent's value.
    emit(K(top.last + 1), open.empty() ? PrefixIndex::kNone : open.back().val);
  };
  for (const auto& s : spans) {
    while (!open.empty() && open.back().last < s.first) closeOne();
    emit(s.first, s.val);
    open.push_back(s);
  }
  while (!open.empty()) closeOne();
}

}  // namespace

PrefixIndex::PrefixIndex(std::span<const Prefix> prefixes) {
  std::vector<Span<uint32_t>> s4;
  std::vector<Span<U128>> s6;
  for (uint32_t i = 0; i < prefixes.size(); i++) {
    const Prefix& p = prefixes[i];
    // A skipped prefix still uses up its index, so stored values remain positions in the caller's
    // list.
    if (!p.IsValid()) continue;
    const int bits = p.Bits();
    const Addr a = p.Addr();
    if (a.Is4()) {
      // A /24 gives host 255. The /32 case stands apart because shifting a 32-bit value by 32 is
      // undefined.
      const uint32_t host = bits == 0 ? ~uint32_t(0) : (bits == 32 ? 0 : ~uint32_t(0) >> bits);
      const uint32_t first = Key4(a) & ~host;
      s4.push_back({first, first | host, bits, i});
    } else {
      const U128 all = ~U128(0);
      const U128 host = bits == 0 ? all : (bits == 128 ? U128(0) : all >> bits);
      const U128 first = Key6(a) & ~host;
      s6.push_back({first, first | host, bits, i});
    }
  }
  std::vector<uint32_t> k4;
  std::vector<U128> k6;
  Flatten(std::move(s4), k4, vals4_);
  Flatten(std::move(s6), k6, vals6_);
  starts4_ = SearchTree<uint32_t, 16>(k4);
  starts6_ = SearchTree<U128, 8>(k6);
}

template <class K, size_t B>
SearchTree<K, B>::SearchTree(const std::vector<K>& keys) {
  if (keys.empty()) return;
  const K pad = ~K(0);
  auto padded = [](size_t n) { return (n + B - 1) / B * B; };
  levels_.push_back({0, keys.size()});
  data_ = keys;
  data_.resize(padded(keys.size()), pad);
  // With B = 16, 100 keys are padded to 112; the level above has 7 keys padded to 16, and building
  // stops there.
  while (levels_.back().len > B) {
    const Level below = levels_.back();
    const Level lv{data_.size(), (below.len + B - 1) / B};
    for (size_t i = 0; i < lv.len; i++) {
      const K k = data_[below.off + i * B];
      data_.push_back(k);
    }
    data_.resize(lv.off + padded(lv.len), pad);
    levels_.push_back(lv);
  }
}

template class SearchTree<uint32_t, 16>;
template class SearchTree<U128, 8>;

// An address below the first start gives -1; one in a later gap finds an interval that stores
// kNone.
uint32_t PrefixIndex::Lookup(Addr ip) const {
  if (ip.Is4()) {
    const ptrdiff_t i = starts4_.Find(Key4(ip), vals4_.data());
    return i < 0 ? kNone : vals4_[size_t(i)];
  }
  if (!ip.Is6() || !ip.Zone().empty()) return kNone;
  const ptrdiff_t i = starts6_.Find(Key6(ip), vals6_.data());
  return i < 0 ? kNone : vals6_[size_t(i)];
}

}  // namespace hollin::netip::detail
