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
    if (!p.IsValid()) continue;
    const int bits = p.Bits();
    const Addr a = p.Addr();
    if (a.Is4()) {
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
  Flatten(std::move(s4), starts4_, vals4_);
  Flatten(std::move(s6), starts6_, vals6_);
  for (size_t i = 0; i < starts4_.size(); i += kBlock) top4_.push_back(starts4_[i]);
  for (size_t i = 0; i < starts6_.size(); i += kBlock) top6_.push_back(starts6_[i]);
}

namespace {

// The last i with starts[i] <= k, or -1: first among every kBlock-th start (a small array that
// stays in cache), then within that block.
template <class K>
ptrdiff_t Find(const std::vector<K>& top, const std::vector<K>& starts, K k) {
  auto t = std::upper_bound(top.begin(), top.end(), k);
  if (t == top.begin()) return -1;
  const size_t b = size_t(t - top.begin() - 1) * PrefixIndex::kBlock;
  const auto first = starts.begin() + ptrdiff_t(b);
  const auto last = starts.begin() + ptrdiff_t(std::min(starts.size(), b + PrefixIndex::kBlock));
  return std::upper_bound(first, last, k) - starts.begin() - 1;
}

}  // namespace

uint32_t PrefixIndex::Lookup(Addr ip) const {
  if (ip.Is4()) {
    const ptrdiff_t i = Find(top4_, starts4_, Key4(ip));
    return i < 0 ? kNone : vals4_[size_t(i)];
  }
  if (!ip.Is6() || !ip.Zone().empty()) return kNone;
  const ptrdiff_t i = Find(top6_, starts6_, Key6(ip));
  return i < 0 ? kNone : vals6_[size_t(i)];
}

}  // namespace hollin::netip::detail
