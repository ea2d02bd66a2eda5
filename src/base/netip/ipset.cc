/*
 * Keeps a set as two vectors of inclusive integer spans, one per family, and answers membership
 * and overlap queries by binary search or a linear walk. Within a vector the spans are sorted and
 * at least one missing address apart; Apply is the one place that edits them, and it restores this
 * after each change. Queries depend on it: a contiguous block is covered only if a single span
 * holds it. Invalid input leaves the spans alone and collects in errs_, which Build joins into its
 * result.
 */
#include "base/netip/ipset.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/netip/internal.h"

namespace hollin::netip {

namespace {

using U128 = unsigned __int128;
using detail::AddrAccess;

U128 Bits(Addr a) {
  if (a.Is4()) return uint32_t(AddrAccess::Lo(a));
  return U128(AddrAccess::Hi(a)) << 64 | AddrAccess::Lo(a);
}

Addr FromBits(U128 v, bool is4) {
  if (is4) return AddrAccess::Make(0, 0xffff00000000ull | uint64_t(v), AddrAccess::kZ4);
  return AddrAccess::Make(uint64_t(v >> 64), uint64_t(v), AddrAccess::kZ6);
}

template <class S>
bool Covers(const std::vector<S>& rs, U128 lo, U128 hi, bool whole) {
  // The first range that ends at or after lo.
  auto it = std::lower_bound(rs.begin(), rs.end(), lo,
                             [](const S& s, U128 v) { return s.hi < v; });
  if (it == rs.end()) return false;
  // With whole, one span must hold all of [lo, hi]; otherwise it is enough that this span starts
  // by hi, since it already ends at or after lo.
  return whole ? it->lo <= lo && hi <= it->hi : it->lo <= hi;
}

}  // namespace

bool IPSet::Contains(Addr ip) const {
  if (!ip.IsValid() || !ip.Zone().empty()) return false;
  const U128 k = Bits(ip);
  return Covers(ip.Is4() ? r4_ : r6_, k, k, true);
}

bool IPSet::ContainsPrefix(Prefix p) const {
  const Range r = RangeOfPrefix(p);
  if (!r.IsValid()) return false;
  return Covers(r.From().Is4() ? r4_ : r6_, Bits(r.From()), Bits(r.To()), true);
}

bool IPSet::OverlapsPrefix(Prefix p) const {
  const Range r = RangeOfPrefix(p);
  if (!r.IsValid()) return false;
  return Covers(r.From().Is4() ? r4_ : r6_, Bits(r.From()), Bits(r.To()), false);
}

bool IPSet::Overlaps(const IPSet& o) const {
  auto any = [](const std::vector<Span>& a, const std::vector<Span>& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      // The span that ends first cannot meet anything later in the other list, so it is passed
      // over.
      if (a[i].hi < b[j].lo) {
        i++;
      } else if (b[j].hi < a[i].lo) {
        j++;
      } else {
        return true;
      }
    }
    return false;
  };
  return any(r4_, o.r4_) || any(r6_, o.r6_);
}

std::vector<Range> IPSet::Ranges() const {
  std::vector<Range> out;
  out.reserve(r4_.size() + r6_.size());
  for (const auto& s : r4_) out.push_back(RangeFrom(FromBits(s.lo, true), FromBits(s.hi, true)));
  for (const auto& s : r6_) out.push_back(RangeFrom(FromBits(s.lo, false), FromBits(s.hi, false)));
  return out;
}

std::vector<Prefix> IPSet::Prefixes() const {
  std::vector<Prefix> out;
  for (const Range& r : Ranges()) r.AppendPrefixes(out);
  return out;
}

void IPSetBuilder::Apply(Range r, bool add, const char* op) {
  if (!r.IsValid()) {
    errs_.push_back(Errorf("ipset: %s(%v): invalid", op, r));
    return;
  }
  auto& rs = r.From().Is4() ? set_.r4_ : set_.r6_;
  const U128 lo = Bits(r.From()), hi = Bits(r.To());
  const U128 max = r.From().Is4() ? U128(0xffffffffu) : ~U128(0);
  // [first, last) are the ranges that overlap or, when adding, touch [lo, hi].
  auto first = std::lower_bound(rs.begin(), rs.end(), lo, [&](const IPSet::Span& s, U128 v) {
    // The first test guards the second: for a span ending at the top of the 128-bit space, s.hi +
    // 1 would wrap to 0.
    return add ? (s.hi < v && s.hi + 1 < v) : s.hi < v;
  });
  auto last = first;
  while (last != rs.end() && (last->lo <= hi || (add && hi != max && last->lo == hi + 1))) last++;
  std::vector<IPSet::Span> mid;
  if (add) {
    U128 nlo = lo, nhi = hi;
    // Adding 5-7 to 1-4 and 9-10 takes in 1-4, which touches it, but not 9-10, as 8 is still
    // missing; the result is 1-7 and 9-10.
    if (first != last) {
      nlo = std::min(nlo, first->lo);
      nhi = std::max(nhi, (last - 1)->hi);
    }
    mid.push_back({nlo, nhi});
  } else if (first != last) {
    // Keeps what sticks out on either side: removing 4-6 from 1-9 leaves 1-3 and 7-9. The
    // comparisons also rule out a wrap in lo - 1 and hi + 1.
    if (first->lo < lo) mid.push_back({first->lo, lo - 1});
    if ((last - 1)->hi > hi) mid.push_back({hi + 1, (last - 1)->hi});
  }
  const auto at = rs.erase(first, last);
  rs.insert(at, mid.begin(), mid.end());
}

void IPSetBuilder::ApplyAddr(Addr ip, bool add, const char* op) {
  if (!ip.Zone().empty()) {
    errs_.push_back(Errorf("ipset: %s(%v): address with a zone", op, ip));
    return;
  }
  Apply(RangeFrom(ip, ip), add, op);
}

void IPSetBuilder::ApplyPrefix(Prefix p, bool add, const char* op) {
  if (!p.IsValid()) {
    errs_.push_back(Errorf("ipset: %s(%v): invalid", op, p));
    return;
  }
  Apply(RangeOfPrefix(p), add, op);
}

void IPSetBuilder::Add(Addr ip) { ApplyAddr(ip, true, "Add"); }
void IPSetBuilder::AddPrefix(Prefix p) { ApplyPrefix(p, true, "AddPrefix"); }
void IPSetBuilder::AddRange(Range r) { Apply(r, true, "AddRange"); }
void IPSetBuilder::AddSet(const IPSet& s) {
  for (const Range& r : s.Ranges()) Apply(r, true, "AddSet");
}
void IPSetBuilder::Remove(Addr ip) { ApplyAddr(ip, false, "Remove"); }
void IPSetBuilder::RemovePrefix(Prefix p) { ApplyPrefix(p, false, "RemovePrefix"); }
void IPSetBuilder::RemoveRange(Range r) { Apply(r, false, "RemoveRange"); }
void IPSetBuilder::RemoveSet(const IPSet& s) {
  for (const Range& r : s.Ranges()) Apply(r, false, "RemoveSet");
}

std::pair<IPSet, Error> IPSetBuilder::Build() const { return {set_, Join(errs_)}; }

}  // namespace hollin::netip
