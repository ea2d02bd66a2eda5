// The packet filter: a rule matcher for new inbound flows plus the implicit return traffic of
// outbound UDP and SCTP flows, TCP segments that open nothing, and ICMP replies and errors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "cvtime/mono/mono.h"
#include "net/flowtrack/flowtrack.h"
#include "net/ipset/ipset.h"
#include "net/packet/packet.h"
#include "types/ipproto/ipproto.h"
#include "vellcfg/caps.h"
#include "vellcfg/filter.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace hollin::filter {

// A verdict; also what the TUN wrapper's packet hooks answer.
enum class Response : uint8_t {
  Drop = 0,
  DropSilently = 1,
  Accept = 2,
  noVerdict = 3,  // never leaves the filter
};
std::string_view String(Response r);
inline bool IsDrop(Response r) { return r == Response::Drop || r == Response::DropSilently; }

// Logging controls for one run.
using RunFlags = uint8_t;
inline constexpr RunFlags LogDrops = 1;
inline constexpr RunFlags LogAccepts = 2;
inline constexpr RunFlags HexdumpDrops = 4;
inline constexpr RunFlags HexdumpAccepts = 8;

// An allow hook: given a copy of the packet, whether to accept it and the reason to log (a text
// that outlives the call, as log reasons are static).
using PacketMatch = std::function<std::pair<bool, std::string_view>(packet::Parsed)>;
// Whether a source address holds a node capability.
using CapTestFunc = std::function<bool(netip::Addr src, std::string_view cap)>;

// ---- rule compilation ----

// One compiled match per rule, in order. Entries that fail to parse are left out and reported
// (the last "unexpected capability" error, else the first parse error) while the rest compiles;
// a deprecated bit count discards the whole result.
std::pair<std::vector<filtertype::Match>, Error> MatchesFromFilterRules(
    const std::vector<vellcfg::FilterRule>& rules);

namespace detail {
struct IPSetEntry {
  std::vector<netip::Prefix> prefixes;
  std::string cap;  // after "cap:"
};
// One source or destination entry: "*", "cap:NAME", "a-b", an address or a prefix.
Result<IPSetEntry> parseIPSet(std::string_view s);
}  // namespace detail

// ---- the filter ----

class Filter {
 public:
  // Drop or Accept for a packet from a peer.
  Response RunIn(const packet::Parsed& q, RunFlags rf) const;
  // Accept with an empty reason, or Drop with a drop reason ("too_short", "unknown_protocol",
  // "multicast", "link_local_unicast"). Records UDP and SCTP flows.
  std::pair<Response, std::string_view> RunOut(const packet::Parsed& q, RunFlags rf) const;
  // Records an outbound UDP or SCTP packet as a flow, without checks (for injected packets).
  void UpdateOutboundFlowState(const packet::Parsed& q) const;

  // What RunIn would answer a connection opening from src to dst:port, without logging.
  Response Check(netip::Addr src, netip::Addr dst, uint16_t dport, ipproto::Proto proto) const;
  Response CheckTCP(netip::Addr src, netip::Addr dst, uint16_t dport) const {
    return Check(src, dst, dport, ipproto::TCP);
  }
  // The capabilities, with their values in rule order, the rules grant src toward dst.
  vellcfg::PeerCapMap CapsWithValues(netip::Addr src, netip::Addr dst) const;

  bool ShieldsUp() const { return shieldsUp_; }

  // Set before the filter is published; read-only afterwards.
  std::vector<PacketMatch> IngressAllowHooks;
  std::vector<PacketMatch> LinkLocalAllowHooks;

 private:
  struct FlowState {
    Mutex mu;
    flowtrack::Cache lru HOLLIN_GUARDED_BY(mu){512};
  };
  enum class Dir : uint8_t { In, Out };
  // Per rule, what lets the rule loop skip most rules without calling through SrcsContains: its
  // protocols as a bit set and, when its sources are one prefix, that prefix as masks.
  struct RuleIndex {
    uint64_t hi = 0, lo = 0, maskHi = 0, maskLo = 0;
    std::array<uint32_t, 8> protos{};
    bool oneSrc = false;  // else ask SrcsContains
    bool HasProto(uint8_t p) const { return (protos[p >> 5] >> (p & 31)) & 1; }
  };
  static std::vector<RuleIndex> IndexRules(const std::vector<filtertype::Match>& ms);

  friend std::shared_ptr<Filter> New(std::vector<filtertype::Match>, CapTestFunc,
                                     const std::vector<netip::Prefix>*,
                                     const std::vector<netip::Prefix>*, const Filter*, Logf);
  friend std::shared_ptr<Filter> NewShieldsUpFilter(const std::vector<netip::Prefix>*,
                                                    const std::vector<netip::Prefix>*,
                                                    const Filter*, Logf);

  Filter() = default;
  std::pair<Response, std::string_view> pre(const packet::Parsed& q, RunFlags rf, Dir dir) const;
  std::pair<Response, std::string_view> runIn(const packet::Parsed& q, bool v4) const;
  void logRateLimit(RunFlags rf, const packet::Parsed& q, Dir dir, Response r,
                    std::string_view why) const;
  bool loggingAllowed(const packet::Parsed& q) const;

  Logf logf_;
  ipset::ContainsFunc local4_, local6_, logIPs4_, logIPs6_;
  CapTestFunc srcIPHasCap_;
  std::vector<filtertype::Match> matches4_, matches6_, cap4_, cap6_;
  std::vector<RuleIndex> index4_, index6_;  // parallel to matches4_, matches6_
  std::shared_ptr<FlowState> state_;
  bool shieldsUp_ = false;
};

// localNets and logIPs: the prefixes of each set, null when not given (an absent local set
// admits no inbound destination). prev: a filter whose flow state the new one shares.
std::shared_ptr<Filter> New(std::vector<filtertype::Match> matches, CapTestFunc srcIPHasCap,
                            const std::vector<netip::Prefix>* localNets,
                            const std::vector<netip::Prefix>* logIPs, const Filter* prev,
                            Logf logf);
// No rules; keeps prev's flow state only when prev is itself a shields-up filter.
std::shared_ptr<Filter> NewShieldsUpFilter(const std::vector<netip::Prefix>* localNets,
                                           const std::vector<netip::Prefix>* logIPs,
                                           const Filter* prev, Logf logf);
// Drops every inbound packet that passes the structural checks.
std::shared_ptr<Filter> NewAllowNone(Logf logf, const std::vector<netip::Prefix>* logIPs);

// For tests: re-creates the two process-wide log limiters on the given clock.
void UseLogClock(std::function<mono::Time()> now);

}  // namespace hollin::filter
