/*
 * Decides whether a packet passes, and logs some of the verdicts. New splits the compiled matches
 * by address family and builds an index beside each list for the packet path to use. An inbound
 * packet goes through pre, then runIn, then the ingress hooks if still undecided; an outbound one
 * has only pre to pass. The two directions meet in FlowState: outbound UDP and SCTP packets leave
 * a tuple there that lets replies in without a rule. Its mutex guards that table, which a new
 * filter can share with the one it replaces.
 */
#include "wgengine/filter/filter.h"

#include <array>
#include <atomic>

#include "cvtime/rate/rate.h"
#include "envknob/envknob.h"

namespace hollin::filter {

std::string_view String(Response r) {
  switch (r) {
    case Response::Drop: return "Drop";
    case Response::DropSilently: return "DropSilently";
    case Response::Accept: return "Accept";
    case Response::noVerdict: return "noVerdict";
  }
  return "???";
}

namespace {

using filtertype::Match;
using netip::Addr;
using netip::Prefix;

// The two log limiters, made on first use; that is when the knob is read.
struct LogLimiters {
  rate::Limiter drops;
  rate::Limiter accepts;
  std::function<mono::Time()> now;

  static std::unique_ptr<LogLimiters> Make(std::function<mono::Time()> now) {
    const bool all = envknob::String("CV_DEBUG_FILTER_RATE_LIMIT_LOGS") == "all";
    return std::unique_ptr<LogLimiters>(new LogLimiters{
        {all ? 1000.0 : 0.2, 10}, {all ? 1000.0 : 0.1, all ? 10.0 : 3.0}, std::move(now)});
  }
};

// An atomic pointer rather than a plain static, so that UseLogClock can swap the limiters while
// packets are being logged.
std::atomic<LogLimiters*>& Limiters() {
  static std::atomic<LogLimiters*> cell{LogLimiters::Make([] { return mono::Now(); }).release()};
  return cell;
}

// "unknown-protocol-N", built once for all numbers.
std::string_view UnknownProtoReason(uint8_t p) {
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> t;
    for (size_t i = 0; i < t.size(); i++) t[i] = "unknown-protocol-" + std::to_string(i);
    return t;
  }();
  return texts[p];
}

std::vector<Match> MatchesFamily(const std::vector<Match>& ms, bool v4) {
  std::vector<Match> out;
  for (const auto& m : ms) {
    Match c;
    c.IPProto = m.IPProto;
    c.SrcCaps = m.SrcCaps;
    for (const auto& p : m.Srcs) {
      if (p.Addr().Is4() == v4) c.Srcs.push_back(p);
    }
    for (const auto& d : m.Dsts) {
      if (d.Net.Addr().Is4() == v4) c.Dsts.push_back(d);
    }
    // A rule can land in both families or in one: IPv4 and IPv6 sources with only an IPv4
    // destination yield a match in the IPv4 list alone. SrcCaps belong to no family and are kept
    // in both, so they can stand in for missing prefixes.
    if ((c.Srcs.empty() && c.SrcCaps.empty()) || c.Dsts.empty()) continue;
    c.SrcsContains = ipset::NewContainsIPFunc(c.Srcs);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Match> CapMatchesFunc(const std::vector<Match>& ms, bool v4) {
  std::vector<Match> out;
  for (const auto& m : ms) {
    if (m.Caps.empty()) continue;
    Match c;
    c.Caps = m.Caps;
    for (const auto& p : m.Srcs) {
      if (p.Addr().Is4() == v4) c.Srcs.push_back(p);
    }
    // Unlike in MatchesFamily, SrcCaps cannot stand in for a source prefix here. Grant
    // destinations are not split by family, as CapsWithValues tests each against dst.
    if (c.Srcs.empty()) continue;
    c.SrcsContains = ipset::NewContainsIPFunc(c.Srcs);
    out.push_back(std::move(c));
  }
  return out;
}

void SplitSet(const std::vector<Prefix>* set, ipset::ContainsFunc& f4, ipset::ContainsFunc& f6) {
  f4 = f6 = ipset::EmptySet();
  if (!set) return;
  std::vector<Prefix> p4, p6;
  for (const auto& p : *set) (p.Addr().Is4() ? p4 : p6).push_back(p);
  f4 = ipset::NewContainsIPFunc(p4);
  f6 = ipset::NewContainsIPFunc(p6);
}

// The link-local address where cloud platforms serve instance metadata; pre exempts it from the
// link-local drop.
const Addr kMetadataIP = netip::AddrFrom4({169, 254, 169, 254});

// An address as two big-endian words: IPv4 in the low 32 bits of lo.
std::pair<uint64_t, uint64_t> Words(const Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    return {0, uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3]};
  }
  auto b = a.As16();
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; i++) hi = hi << 8 | b[size_t(i)];
  for (int i = 8; i < 16; i++) lo = lo << 8 | b[size_t(i)];
  return {hi, lo};
}

}  // namespace

std::vector<Filter::RuleIndex> Filter::IndexRules(const std::vector<Match>& ms) {
  std::vector<RuleIndex> out(ms.size());
  for (size_t i = 0; i < ms.size(); i++) {
    RuleIndex& r = out[i];
    // One bit per protocol number over eight 32-bit words: UDP, 17, is bit 17 of word 0, and
    // ICMPv6, 58, is bit 26 of word 1.
    for (ipproto::Proto p : ms[i].IPProto) r.protos[uint8_t(p) >> 5] |= uint32_t(1) << (p & 31);
    if (ms[i].Srcs.size() != 1 || !ms[i].Srcs[0].IsValid()) continue;
    const Prefix& p = ms[i].Srcs[0];
    const int bits = p.Bits();
    std::tie(r.hi, r.lo) = Words(p.Addr());
    if (p.Addr().Is4()) {
      r.maskLo = bits == 0 ? 0 : (~uint64_t(0) << (32 - bits)) & 0xffffffffu;
    } else {
      // The end cases are split off because shifting a 64-bit value by 64 is undefined. A /48
      // gives maskHi with its low 16 bits clear and maskLo 0; a /64 fills maskHi exactly.
      r.maskHi = bits == 0 ? 0 : bits >= 64 ? ~uint64_t(0) : ~uint64_t(0) << (64 - bits);
      r.maskLo = bits <= 64 ? 0 : bits == 128 ? ~uint64_t(0) : ~uint64_t(0) << (128 - bits);
    }
    r.oneSrc = true;
  }
  return out;
}

void UseLogClock(std::function<mono::Time()> now) {
  // Replaced limiters are kept: a concurrent logger may still be using them.
  static Mutex mu;
  static std::vector<std::unique_ptr<LogLimiters>> retired;
  MutexLock l(mu);
  retired.emplace_back(Limiters().exchange(LogLimiters::Make(std::move(now)).release()));
}

std::shared_ptr<Filter> New(std::vector<Match> matches, CapTestFunc srcIPHasCap,
                            const std::vector<Prefix>* localNets,
                            const std::vector<Prefix>* logIPs, const Filter* prev, Logf logf) {
  std::shared_ptr<Filter> f(new Filter());
  f->logf_ = std::move(logf);
  // Sharing the table means replies to flows opened under the previous filter still get in after
  // the rules are replaced.
  f->state_ = prev ? prev->state_ : std::make_shared<Filter::FlowState>();
  f->srcIPHasCap_ = std::move(srcIPHasCap);
  f->matches4_ = MatchesFamily(matches, true);
  f->matches6_ = MatchesFamily(matches, false);
  f->index4_ = Filter::IndexRules(f->matches4_);
  f->index6_ = Filter::IndexRules(f->matches6_);
  f->cap4_ = CapMatchesFunc(matches, true);
  f->cap6_ = CapMatchesFunc(matches, false);
  SplitSet(localNets, f->local4_, f->local6_);
  SplitSet(logIPs, f->logIPs4_, f->logIPs6_);
  return f;
}

std::shared_ptr<Filter> NewShieldsUpFilter(const std::vector<Prefix>* localNets,
                                           const std::vector<Prefix>* logIPs,
                                           const Filter* prev, Logf logf) {
  // The flow table is looked up before the rules, so one taken over from an ordinary filter would
  // keep letting in replies to its UDP and SCTP flows.
  if (prev && !prev->shieldsUp_) prev = nullptr;
  auto f = New({}, nullptr, localNets, logIPs, prev, std::move(logf));
  f->shieldsUp_ = true;
  return f;
}

std::shared_ptr<Filter> NewAllowNone(Logf logf, const std::vector<Prefix>* logIPs) {
  const std::vector<Prefix> none;
  // With an empty local set runIn ends at its first test, ahead of the cases that accept without a
  // rule.
  return New({}, nullptr, &none, logIPs, nullptr, std::move(logf));
}

std::pair<Response, std::string_view> Filter::pre(const packet::Parsed& q, RunFlags rf,
                                                  Dir dir) const {
  const size_t n = q.Buffer().size();
  if (n == 0) return {Response::Accept, {}};
  if (n < 20) {
    logRateLimit(rf, q, dir, Response::Drop, "too short");
    return {Response::Drop, "too_short"};
  }
  if (q.IPProto == ipproto::Unknown) {
    logRateLimit(rf, q, dir, Response::Drop, "unknown proto");
    return {Response::Drop, "unknown_protocol"};
  }
  const Addr dst = q.Dst.Addr();
  if (dst.IsMulticast()) {
    logRateLimit(rf, q, dir, Response::Drop, "multicast");
    return {Response::Drop, "multicast"};
  }
  if (dst.IsLinkLocalUnicast() && dst != kMetadataIP) {
    bool allowed = false;
    for (const auto& hook : LinkLocalAllowHooks) {
      if (hook(q).first) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      logRateLimit(rf, q, dir, Response::Drop, "link-local-unicast");
      return {Response::Drop, "link_local_unicast"};
    }
  }
  // Fragments skip rules and flow state in both directions, but only after the destination tests
  // above, so one sent to a multicast address is dropped.
  if (q.IPProto == ipproto::Fragment) {
    logRateLimit(rf, q, dir, Response::Accept, "fragment");
    return {Response::Accept, {}};
  }
  return {Response::noVerdict, {}};
}

Response Filter::RunIn(const packet::Parsed& q, RunFlags rf) const {
  auto [r, why] = pre(q, rf, Dir::In);
  // pre does its own logging, so returning here avoids a second line.
  if (r == Response::Drop || r == Response::Accept) return r;
  if (q.IPVersion == 4) {
    std::tie(r, why) = runIn(q, true);
  } else if (q.IPVersion == 6) {
    std::tie(r, why) = runIn(q, false);
  } else {
    r = Response::Drop;
    why = "not-ip";
  }
  // Hooks can only add acceptance: they see what runIn left undecided, including a destination
  // outside the local set. If none agrees, why still holds runIn's reason for the log.
  if (r == Response::noVerdict) {
    r = Response::Drop;
    for (const auto& hook : IngressAllowHooks) {
      auto [ok, hookWhy] = hook(q);
      if (ok) {
        r = Response::Accept;
        why = hookWhy;
        break;
      }
    }
  }
  logRateLimit(rf, q, Dir::In, r, why);
  return r;
}

std::pair<Response, std::string_view> Filter::runIn(const packet::Parsed& q, bool v4) const {
  const Addr src = q.Src.Addr(), dst = q.Dst.Addr();
  // Must stay the first test: non-SYN TCP, ICMP replies and errors, CVMP and cached flows are
  // accepted below without looking at a rule.
  if (!(v4 ? local4_ : local6_)(dst)) return {Response::noVerdict, "destination not allowed"};
  const auto& ms = v4 ? matches4_ : matches6_;
  const auto& idx = v4 ? index4_ : index6_;
  const ipproto::Proto icmp = v4 ? ipproto::ICMPv4 : ipproto::ICMPv6;

  auto srcMatches = [&](size_t i) {
    const Match& m = ms[i];
    // For a oneSrc rule the loop in match has already found the prefix missing, so only the
    // capabilities remain to be tried.
    if (!idx[i].oneSrc && m.SrcsContains(src)) return true;
    if (!srcIPHasCap_) return false;
    for (const auto& c : m.SrcCaps) {
      if (srcIPHasCap_(src, c)) return true;
    }
    return false;
  };
  auto match = [&] {
    const uint16_t port = q.Dst.Port();
    const uint8_t proto = q.IPProto;
    const bool capTest = static_cast<bool>(srcIPHasCap_);
    // A zoned source is in no prefix.
    const bool srcZoned = !v4 && !src.Zone().empty();
    uint64_t sHi, sLo;
    std::tie(sHi, sLo) = Words(src);
    const size_t n = idx.size();
    for (size_t i = 0; i < n; i++) {
      const RuleIndex& r = idx[i];
      // The common rejection stays in this loop: one prefix that misses, no capability to try.
      const bool inPrefix = (((sHi ^ r.hi) & r.maskHi) | ((sLo ^ r.lo) & r.maskLo)) == 0 &&
                            r.oneSrc && !srcZoned;
      if (!inPrefix && r.oneSrc && !capTest) continue;
      if (!r.HasProto(proto)) continue;
      if (!inPrefix && !srcMatches(i)) continue;
      for (const auto& d : ms[i].Dsts) {
        if (d.Net.Contains(dst) && d.Ports.Contains(port)) return true;
      }
    }
    return false;
  };
  // ICMP carries no ports, and the prefix test here ignores the rule's protocols as well: a rule
  // opening just TCP port 22 on a host also lets its source prefixes ping that host.
  auto matchIPsOnly = [&] {
    for (const auto& m : ms) {
      if (!m.SrcsContains(src)) continue;
      for (const auto& d : m.Dsts) {
        if (d.Net.Contains(dst)) return true;
      }
    }
    if (srcIPHasCap_) {
      for (const auto& m : ms) {
        for (const auto& c : m.SrcCaps) {
          if (srcIPHasCap_(src, c)) return true;
        }
      }
    }
    return false;
  };
  // With no port to compare, only a destination open on all ports counts: a rule that lists
  // protocol 47 but limits its ports to 1-1023 does not admit protocol 47.
  auto matchProtoAndIPsOnlyIfAllPorts = [&] {
    for (const auto& m : ms) {
      if (!m.HasProto(q.IPProto) || !m.SrcsContains(src)) continue;
      for (const auto& d : m.Dsts) {
        if (d.Ports == filtertype::PortRangeAny && d.Net.Contains(dst)) return true;
      }
    }
    return false;
  };

  const ipproto::Proto p = q.IPProto;
  if (p == icmp) {
    if (q.IsEchoResponse() || q.IsError()) return {Response::Accept, "icmp response ok"};
    if (matchIPsOnly()) return {Response::Accept, "icmp ok"};
  } else if (p == ipproto::TCP) {
    // A TCP connection cannot open without a SYN, so the rules are put to that segment alone and
    // replies need no flow table.
    if (!q.IsTCPSyn()) return {Response::Accept, "tcp non-syn"};
    if (match()) return {Response::Accept, "tcp ok"};
  } else if (p == ipproto::UDP || p == ipproto::SCTP) {
    const auto t = flowtrack::MakeTuple(p, q.Src, q.Dst);
    bool cached;
    {
      MutexLock l(state_->mu);
      cached = state_->lru.Get(t);
    }
    if (cached) return {Response::Accept, "cached"};
    if (match()) return {Response::Accept, "ok"};
  } else if (p == ipproto::CVMP) {
    return {Response::Accept, "cvmp ok"};
  } else {
    if (matchProtoAndIPsOnlyIfAllPorts()) return {Response::Accept, "other-portless ok"};
    return {Response::noVerdict, UnknownProtoReason(uint8_t(p))};
  }
  return {Response::noVerdict, "no rules matched"};
}

std::pair<Response, std::string_view> Filter::RunOut(const packet::Parsed& q,
                                                     RunFlags rf) const {
  auto [r, why] = pre(q, rf, Dir::Out);
  if (r == Response::Drop) return {r, why};
  if (r == Response::Accept) return {r, {}};
  // Reached only when pre gave no verdict; fragments and empty packets have returned above and
  // leave no flow.
  UpdateOutboundFlowState(q);
  logRateLimit(rf, q, Dir::Out, Response::Accept, "ok out");
  return {Response::Accept, {}};
}

void Filter::UpdateOutboundFlowState(const packet::Parsed& q) const {
  // For a packet from A:5000 to B:53 the key is (B:53, A:5000), which is what runIn builds from
  // the source and destination of the answer.
  if (q.IPProto != ipproto::UDP && q.IPProto != ipproto::SCTP) return;
  // The tuple the peer's reply will carry.
  const auto t = flowtrack::MakeTuple(q.IPProto, q.Dst, q.Src);
  MutexLock l(state_->mu);
  state_->lru.Add(t);
}

Response Filter::Check(Addr src, Addr dst, uint16_t dport, ipproto::Proto proto) const {
  // A full 20 bytes, so that pre does not find the packet too short. Decode runs before the fields
  // are set because they must replace what it read.
  uint8_t buf[20];
  std::fill(std::begin(buf), std::end(buf), 0xff);
  packet::Parsed q;
  q.Decode(buf);
  if (!src.IsValid() || (dst.IsValid() && src.Is4() != dst.Is4())) return Response::Drop;
  q.IPVersion = src.Is4() ? 4 : 6;
  q.Src = netip::AddrPortFrom(src, 0);
  q.Dst = netip::AddrPortFrom(dst, dport);
  q.IPProto = proto;
  // Without the SYN flag runIn would accept the packet as part of an open connection, whatever the
  // rules say.
  if (proto == ipproto::TCP) q.TCPFlags = packet::TCPSyn;
  return RunIn(q, 0);
}

vellcfg::PeerCapMap Filter::CapsWithValues(Addr src, Addr dst) const {
  vellcfg::PeerCapMap out;
  if (!src.IsValid()) return out;
  for (const auto& m : src.Is4() ? cap4_ : cap6_) {
    if (!m.SrcsContains(src)) continue;
    for (const auto& c : m.Caps) {
      if (c.Cap.empty() || !c.Dst.Contains(dst)) continue;
      auto [it, fresh] = out.try_emplace(c.Cap, c.Values);
      // A capability granted by several rules gathers its values in rule order, duplicates
      // included: [a] then [a, b] becomes [a, a, b].
      if (!fresh) {
        if (!it->second) it->second.emplace();
        it->second->insert(it->second->end(), c.Values.begin(), c.Values.end());
      }
    }
  }
  return out;
}

bool Filter::loggingAllowed(const packet::Parsed& q) const {
  // Both ends must be in the set, so a filter made with null logIPs logs nothing.
  if (q.IPVersion == 4) return logIPs4_(q.Src.Addr()) && logIPs4_(q.Dst.Addr());
  if (q.IPVersion == 6) return logIPs6_(q.Src.Addr()) && logIPs6_(q.Dst.Addr());
  return false;
}

void Filter::logRateLimit(RunFlags rf, const packet::Parsed& q, Dir dir, Response r,
                          std::string_view why) const {
  if (rf == 0) return;
  LogLimiters* lim = Limiters().load(std::memory_order_acquire);
  const bool drop = r == Response::Drop && (rf & LogDrops);
  if (!drop && !(r == Response::Accept && (rf & LogAccepts))) return;
  rate::Limiter& limiter = drop ? lim->drops : lim->accepts;
  const mono::Time now = lim->now();
  // Nearly every packet finds no token due, which needs none of the address tests below.
  if (limiter.Dry(now) || !loggingAllowed(q)) return;
  if (drop && dir == Dir::Out) {
    const Addr dst = q.Dst.Addr();
    if (dst.IsMulticast() || (dst.IsLinkLocalUnicast() && dst != kMetadataIP) ||
        q.IPProto == ipproto::IGMP) {
      return;
    }
  }
  // The token is taken only here, so lines suppressed above do not use up the budget. Another
  // thread may have taken the last one since the Dry test, hence the second check.
  if (!limiter.AllowAt(now)) return;
  const std::string_view verdict = drop ? "Drop" : "[v1] Accept";
  const bool dump = (rf & (drop ? HexdumpDrops : HexdumpAccepts)) != 0;
  const auto b = q.Buffer();
  std::string tail = dump ? packet::Hexdump(b) + "\n" : std::string();
  logf_("%s: %s %d %s\n%s", verdict, q.String(), b.size(), why, tail);
}

}  // namespace hollin::filter
