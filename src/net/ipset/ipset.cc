/*
 * Looks at the prefix list once to pick a membership test, then returns a closure owning copies of
 * what it needs, so the caller's span need not outlive the call.
 */
#include "net/ipset/ipset.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "base/netip/prefix_table.h"

namespace hollin::ipset {

ContainsFunc EmptySet() {
  return [](netip::Addr) { return false; };
}

ContainsFunc NewContainsIPFunc(std::span<const netip::Prefix> prefixes) {
  const size_t n = prefixes.size();
  if (n == 0) return EmptySet();
  bool allSingle = true;
  // One wider prefix rules out the equality forms: three /32s get a hash set, but two /32s and a
  // /16 get the linear scan below.
  for (const auto& p : prefixes) allSingle = allSingle && p.IsSingleIP();
  if (allSingle) {
    if (n == 1) {
      return [a = prefixes[0].Addr()](netip::Addr ip) { return ip == a; };
    }
    if (n == 2) {
      return [a = prefixes[0].Addr(), b = prefixes[1].Addr()](netip::Addr ip) {
        return ip == a || ip == b;
      };
    }
    // Copying a std::function copies its captures; the shared pointer lets those copies use one
    // set.
    auto set = std::make_shared<const std::unordered_set<netip::Addr>>([&] {
      std::unordered_set<netip::Addr> s;
      for (const auto& p : prefixes) s.insert(p.Addr());
      return s;
    }());
    return [set](netip::Addr ip) { return set->count(ip) != 0; };
  }
  if (n == 1) {
    return [p = prefixes[0]](netip::Addr ip) { return p.Contains(ip); };
  }
  if (n <= 6) {
    auto copy = std::make_shared<const std::vector<netip::Prefix>>(prefixes.begin(),
                                                                   prefixes.end());
    return [copy](netip::Addr ip) {
      for (const auto& p : *copy) {
        if (p.Contains(ip)) return true;
      }
      return false;
    };
  }
  auto table = std::make_shared<const netip::PrefixSet>(prefixes);
  return [table](netip::Addr ip) { return table->Contains(ip); };
}

}  // namespace hollin::ipset
