/*
 * Decides which IPv4 addresses may serve as 4via6 targets. Special-purpose addresses are refused
 * by built-in rules, but a list in the environment can allow them. The list is parsed once, by the
 * first check of an IPv4 address, so changing the variable later has no effect on a running
 * process.
 */
#include "ipn/ipnlocal/via.h"

#include <vector>

#include "base/fmt.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "types/logger/stdlog/stdlog.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnlocal {

namespace {

constexpr std::string_view kKnob = "CV_4VIA6_ALLOW_LOCAL";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

const std::optional<netip::IPSet>& extraTargets() {
  static const OnceValue<std::optional<netip::IPSet>> once([] {
    // Errors are only logged: entries that parsed well still take effect beside rejected ones.
    auto [set, err] = generateViaTargetAdditions(envknob::String(kKnob));
    if (err) stdlog::Printf("%v", err);
    if (set) clientmetric::NewGauge("4via6_allow_local")->Set(1);
    return set;
  });
  return once.Get();
}

}  // namespace

// Blank text gives no set and no error. Otherwise each comma-separated item stands alone: a good
// range, a bad word and a good prefix yield a set with both good items plus one error.
std::pair<std::optional<netip::IPSet>, Error> generateViaTargetAdditions(std::string_view text) {
  text = trim(text);
  if (text.empty()) return {std::nullopt, Error()};
  netip::IPSetBuilder b;
  std::vector<Error> errs;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Doubled or trailing commas are skipped without an error.
    if (part.empty()) continue;
    if (auto r = netip::ParseRange(part); r.ok()) {
      if (r->From().Is4() && r->To().Is4()) {
        b.AddRange(*r);
      } else {
        errs.push_back(Errorf("rejecting %v range %v: not IPv4", kKnob, *r));
      }
    } else if (auto p = netip::ParsePrefix(part); p.ok()) {
      if (p->Addr().Is4()) {
        b.AddPrefix(*p);
      } else {
        errs.push_back(Errorf("rejecting %v prefix %v: not IPv4", kKnob, *p));
      }
    } else if (auto a = netip::ParseAddr(part); a.ok()) {
      if (a->Is4()) {
        b.Add(*a);
      } else {
        errs.push_back(Errorf("rejecting %v address %v: not IPv4", kKnob, *a));
      }
    } else {
      errs.push_back(Errorf("rejecting %v value %q: not a range, prefix, or address", kKnob, part));
    }
  }
  auto [set, err] = b.Build();
  if (err) errs.push_back(err);
  return {std::move(set), Join(std::move(errs))};
}

bool viaTargetAllowed(netip::Addr ip) {
  if (!ip.Is4()) return false;
  // This must stay ahead of the refusals below, or the list could not allow a loopback or
  // link-local address.
  if (const auto& extra = extraTargets(); extra && extra->Contains(ip)) return true;
  if (ip.IsLoopback() || ip.IsMulticast() || ip.IsUnspecified() ||
      ip == netip::AddrFrom4({255, 255, 255, 255})) {
    return false;
  }
  if (cvaddr::IsCorvaneIP(ip)) return false;
  if (ip.IsLinkLocalUnicast()) return false;
  return true;
}

}  // namespace hollin::ipnlocal
