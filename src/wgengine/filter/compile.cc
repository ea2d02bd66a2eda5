/*
 * Compiles filter rules as received into the prefix-based matches that the packet filter
 * evaluates. parseIPSet turns one textual entry into prefixes or a capability name, and
 * MatchesFromFilterRules collects these per rule. A bad entry costs only itself, so a caller may
 * get usable matches together with an error.
 */
#include <algorithm>

#include "base/netip/range.h"
#include "wgengine/filter/filter.h"

namespace hollin::filter {

namespace detail {

Result<IPSetEntry> parseIPSet(std::string_view s) {
  IPSetEntry out;
  if (s == "*") {
    out.prefixes = {netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")};
    return out;
  }
  if (s.substr(0, 4) == "cap:") {
    out.cap = std::string(s.substr(4));
    return out;
  }
  if (s.find('/') == std::string_view::npos) {
    if (std::count(s.begin(), s.end(), '-') == 1) {
      const size_t dash = s.find('-');
      auto first = netip::ParseAddr(s.substr(0, dash));
      if (!first.ok()) return first.err();
      auto last = netip::ParseAddr(s.substr(dash + 1));
      if (!last.ok()) return last.err();
      netip::Range r = netip::RangeFrom(*first, *last);
      if (!r.IsValid()) return Errorf("invalid IP range %q", s);
      out.prefixes = r.Prefixes();
      return out;
    }
    auto ip = netip::ParseAddr(s);
    if (!ip.ok()) return Errorf("invalid IP address %q", s);
    // The zone is dropped and the full bit length used, giving a /32 or /128 that matches one
    // address.
    out.prefixes = {netip::PrefixFrom(ip->WithZone(""), ip->BitLen())};
    return out;
  }
  auto p = netip::ParsePrefix(s);
  if (!p.ok()) return p.err();
  if (p->Masked() != *p) return Errorf("%v contains non-network bits set", *p);
  out.prefixes = {*p};
  return out;
}

}  // namespace detail

std::pair<std::vector<filtertype::Match>, Error> MatchesFromFilterRules(
    const std::vector<vellcfg::FilterRule>& rules) {
  static const Error& srcBits = *new Error(
      NewError("unexpected SrcBits; control plane should not send this to this client version"));
  static const Error& dstBits = *new Error(
      NewError("unexpected DstBits; control plane should not send this to this client version"));
  static const std::vector<ipproto::Proto> defaultProtos = {ipproto::TCP, ipproto::UDP,
                                                            ipproto::ICMPv4, ipproto::ICMPv6};
  std::vector<filtertype::Match> out;
  out.reserve(rules.size());
  Error slot;
  for (const auto& r : rules) {
    if (!r.SrcBits.empty()) return {{}, srcBits};
    filtertype::Match m;
    const size_t nsrc = r.SrcIPs ? r.SrcIPs->size() : 0;
    m.Srcs.reserve(nsrc);
    m.Dsts.reserve(r.DstPorts.size() * 2);
    m.Caps.reserve(r.CapGrant.size() * 3);
    if (r.IPProto.empty()) {
      m.IPProto = defaultProtos;
    } else {
      for (int64_t p : r.IPProto) {
        // Out-of-range numbers are dropped, not replaced by the defaults: a rule listing only 256
        // ends with an empty protocol list.
        if (p >= 0 && p <= 255) m.IPProto.push_back(ipproto::Proto(uint8_t(p)));
      }
    }
    if (r.SrcIPs) {
      for (const auto& s : *r.SrcIPs) {
        auto e = detail::parseIPSet(s);
        if (!e.ok()) {
          if (!slot) slot = e.err();
          continue;
        }
        m.Srcs.insert(m.Srcs.end(), e->prefixes.begin(), e->prefixes.end());
        if (!e->cap.empty()) m.SrcCaps.push_back(e->cap);
      }
    }
    // Made from the finished prefix list; capability sources are not part of it and are kept apart
    // in SrcCaps.
    m.SrcsContains = ipset::NewContainsIPFunc(m.Srcs);
    for (const auto& d : r.DstPorts) {
      if (d.Bits) return {{}, dstBits};
      auto e = detail::parseIPSet(d.IP);
      if (!e.ok()) {
        if (!slot) slot = e.err();
        continue;
      }
      if (!e->cap.empty()) {
        slot = Errorf("unexpected capability %q in DstPorts", e->cap);
        continue;
      }
      for (const auto& p : e->prefixes) m.Dsts.push_back({p, d.Ports});
    }
    for (const auto& g : r.CapGrant) {
      if (!g.Dsts) continue;
      for (const auto& dst : *g.Dsts) {
        // Each destination is paired with every name in Caps, without values, and with every
        // CapMap entry, with its values: 2 destinations, 1 cap and 1 map entry give 4 grants.
        for (const auto& c : g.Caps) m.Caps.push_back({dst, c, {}});
        for (const auto& [name, vals] : g.CapMap) {
          m.Caps.push_back({dst, name, vals ? *vals : std::vector<vellcfg::RawMessage>{}});
        }
      }
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), slot};
}

}  // namespace hollin::filter
