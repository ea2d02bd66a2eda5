// The two tests the user-space stack asks per connection or packet: is a TCP port intercepted,
// and does an address lie under one of this node's advertised 4via6 routes. Each is built once
// when its inputs change, published through an AtomicCell and then only read. They are concrete
// classes rather than std::function so that a read inlines into the caller: no indirect call, and
// the cell's borrow costs nothing around it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/netip/netip.h"
#include "net/ipset/ipset.h"

namespace hollin::ipnlocal {

// A TCP port predicate in one of four shapes by the number n of distinct ports: none (always
// false), 1-3 ports compared directly, 4-16 compared as two vectors of eight, and over 16 a hash
// set.
class tcpPortPredicate {
 public:
  tcpPortPredicate() = default;  // no port
  // ports must be sorted and free of duplicates.
  explicit tcpPortPredicate(const std::vector<uint16_t>& ports);

  bool operator()(uint16_t p) const {
    switch (shape_) {
      case shape::none:
        return false;
      case shape::few:
        // Unused slots repeat the first port: three compares, no length.
        return (p == lo_[0]) | (p == lo_[1]) | (p == lo_[2]);
      case shape::scan: {
        const u16x8 v = {p, p, p, p, p, p, p, p};
        const u16x8 m = (lo_ == v) | (hi_ == v);
        return !vzero(m);
      }
      case shape::set:
        return set_->count(p) != 0;
    }
    return false;
  }

 private:
  using u16x8 = uint16_t __attribute__((vector_size(16)));
  static bool vzero(const u16x8& m) {
    uint64_t w[2];
    __builtin_memcpy(w, &m, sizeof(w));
    return (w[0] | w[1]) == 0;
  }
  enum class shape : uint8_t { none, few, scan, set };

  u16x8 lo_{};
  u16x8 hi_{};
  shape shape_ = shape::none;
  std::shared_ptr<const std::unordered_set<uint16_t>> set_;
};

// Membership in a list of prefixes, answering as Prefix::Contains does for each (no zones, no
// mixing of families). Up to kInline IPv6 prefixes are compared inline on the address's bytes;
// other lists go through ipset::NewContainsIPFunc.
class viaRouteTest {
 public:
  static constexpr int kInline = 4;

  viaRouteTest() = default;  // contains nothing
  explicit viaRouteTest(std::span<const netip::Prefix> routes);

  bool operator()(const netip::Addr& ip) const { return Contains(ip, ip.As16()); }
  // b: ip.As16(), for a caller that has it already.
  bool Contains(const netip::Addr& ip, const std::array<uint8_t, 16>& b) const {
    if (n_ == 0) return false;
    if (n_ < 0) return other_(ip);
    if (!ip.Is6()) return false;
    const uint64_t hi = be64(b.data()), lo = be64(b.data() + 8);
    for (int i = 0; i < n_; i++) {
      const route& r = r_[size_t(i)];
      // An address with a zone lies in no prefix; asked only on a match, as zones are rare.
      if ((((hi ^ r.hi) & r.mhi) | ((lo ^ r.lo) & r.mlo)) == 0) return ip.Zone().empty();
    }
    return false;
  }

  // Eight bytes as a big-endian number.
  static uint64_t be64(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }

 private:
  struct route {
    uint64_t hi = 0, lo = 0, mhi = 0, mlo = 0;
  };
  std::array<route, kInline> r_{};
  int n_ = 0;  // routes inline; -1: other_ answers
  ipset::ContainsFunc other_;
};

}  // namespace hollin::ipnlocal
