#include "ipn/ipnlocal/predicates.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace hollin::ipnlocal {

tcpPortPredicate::tcpPortPredicate(const std::vector<uint16_t>& ports) {
  const size_t n = ports.size();
  if (n == 0) return;
  if (n > 16) {
    shape_ = shape::set;
    set_ = std::make_shared<const std::unordered_set<uint16_t>>(ports.begin(), ports.end());
    return;
  }
  shape_ = n <= 3 ? shape::few : shape::scan;
  uint16_t a[16];
  std::fill(std::begin(a), std::end(a), ports[0]);
  std::copy(ports.begin(), ports.end(), a);
  std::memcpy(&lo_, a, sizeof(lo_));
  std::memcpy(&hi_, a + 8, sizeof(hi_));
}

viaRouteTest::viaRouteTest(std::span<const netip::Prefix> routes) {
  std::vector<route> rs;
  for (const auto& p : routes) {
    if (!p.IsValid()) continue;  // contains nothing
    if (!p.Addr().Is6() || rs.size() == size_t(kInline)) {
      n_ = -1;
      other_ = ipset::NewContainsIPFunc(routes);
      return;
    }
    const auto b = p.Addr().As16();
    const int bits = p.Bits();
    route r;
    r.hi = be64(b.data());
    r.lo = be64(b.data() + 8);
    r.mhi = bits == 0 ? 0 : bits >= 64 ? ~uint64_t(0) : ~uint64_t(0) << (64 - bits);
    r.mlo = bits <= 64 ? 0 : ~uint64_t(0) << (128 - bits);
    rs.push_back(r);
  }
  n_ = int(rs.size());
  std::copy(rs.begin(), rs.end(), r_.begin());
}

}  // namespace hollin::ipnlocal
