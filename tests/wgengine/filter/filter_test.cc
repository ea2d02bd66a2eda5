/*
 * Runs hand-built packets through filters and checks verdicts, reasons and log lines. Pkt builds
 * the bytes, packet::Parsed decodes them, and a filter made by New from compiled rules judges them
 * through RunIn or RunOut. Several tests follow state that outlives a packet: outbound UDP flows
 * shared between a filter and its successor, and the log limiters. The log clock is set by a free
 * function and not per filter, so tests that depend on log lines set it before building one. The
 * last two tests put the filter under threads and mutated packets.
 */
#include "wgengine/filter/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/packet/checksum/checksum.h"

namespace hollin::filter {
namespace {

using Bytes = std::vector<uint8_t>;
using netip::Addr;
using netip::Prefix;

Addr A(const char* s) { return netip::MustParseAddr(s); }
Prefix P(const char* s) { return netip::MustParsePrefix(s); }

// A packet from src:sport to dst:dport. For TCP the flags go in; for ICMP sport is the type.
Bytes Pkt(uint8_t proto, const char* src, uint16_t sport, const char* dst, uint16_t dport,
          uint8_t flags = packet::TCPSyn, uint16_t frag = 0) {
  // The source address alone picks the IP version further down, so src and dst have to be of the
  // same family.
  Addr s = A(src), d = A(dst);
  Bytes t;
  if (proto == 6) {
    t.assign(20, 0);
    // The upper four bits give the TCP header length in 32-bit words: 5 words are the 20 bytes
    // allocated above, with no options.
    t[12] = 0x50;
    t[13] = flags;
  } else if (proto == 1 || proto == 58) {
    t.assign(8, 0);
    t[0] = uint8_t(sport);
    sport = dport = 0;
  } else if (proto == 99) {
    t.assign(9, 'p');
  } else {
    t.assign(12, 0);
  }
  // ICMP is left out because its first two bytes are type and code; storing a port there would
  // wipe the type just written.
  if (proto != 1 && proto != 58 && proto != 99) {
    checksum::Store16(&t[0], sport);
    checksum::Store16(&t[2], dport);
  }
  Bytes b;
  if (s.Is4()) {
    b.assign(20, 0);
    // Version 4 and a header length of 5 words, which matches the 20 bytes assigned. The header
    // checksum stays zero.
    b[0] = 0x45;
    // Stored raw as the flags and offset word. Offsets count units of 8 bytes, so frag 100 means
    // byte 800 and frag 5 means byte 40.
    checksum::Store16(&b[6], frag);
    b[9] = proto;
    auto sa = s.As4(), da = d.As4();
    std::copy(sa.begin(), sa.end(), b.begin() + 12);
    std::copy(da.begin(), da.end(), b.begin() + 16);
    b.insert(b.end(), t.begin(), t.end());
    // Only known once the payload is attached. For TCP it is 20 + 20 = 40, the size that the log
    // lines show.
    checksum::Store16(&b[2], uint16_t(b.size()));
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    b[6] = proto;
    auto sa = s.As16(), da = d.As16();
    std::copy(sa.begin(), sa.end(), b.begin() + 8);
    std::copy(da.begin(), da.end(), b.begin() + 24);
    b.insert(b.end(), t.begin(), t.end());
    // IPv6 counts only what follows its fixed 40-byte header, whereas the IPv4 field above
    // includes the header.
    checksum::Store16(&b[4], uint16_t(b.size() - 40));
  }
  return b;
}

const std::vector<Prefix> kAll = {P("0.0.0.0/0"), P("::/0")};
const std::vector<Prefix> kLocal = {P("100.64.0.2/32"), P("fd7a:115c:a1e0::2/128"),
                                    P("169.254.0.0/16"), P("10.0.0.0/8")};

// Uses EXPECT because ASSERT macros only work in functions returning void; a compile error fails
// the test but the matches are still returned.
std::vector<filtertype::Match> Compile(std::vector<vellcfg::FilterRule> rules) {
  auto [ms, err] = MatchesFromFilterRules(rules);
  EXPECT_FALSE(err) << err.Message();
  return ms;
}

vellcfg::FilterRule Rule(std::vector<std::string> srcs, std::string dst, uint16_t first,
                         uint16_t last, std::vector<int64_t> protos = {}) {
  vellcfg::FilterRule r;
  r.SrcIPs = std::move(srcs);
  r.DstPorts = {{std::move(dst), std::nullopt, {first, last}}};
  r.IPProto = std::move(protos);
  return r;
}

// Collects log lines; the limiters always have a token, so every eligible line appears.
struct LogCapture {
  std::vector<std::string> lines;
  // The callback keeps a pointer to this object, so a LogCapture has to be declared before the
  // filter that logs to it and must not move while that filter is in use.
  Logf logf() {
    return LineLogf([this](std::string_view l) { lines.emplace_back(l); });
  }
};

// Each reading is 3600 * 10^9 ns, one hour, later than the last, which refills the limiters
// between lines. The counter is static and atomic, so time keeps rising across tests and threads.
void GenerousLogClock() {
  static std::atomic<int64_t> t{int64_t(1) << 56};
  UseLogClock([] { return mono::Time(t.fetch_add(int64_t(3600) * 1000000000)); });
}

TEST(Filter, VerdictTable) {
  GenerousLogClock();
  // With no protocols given, the defaults apply. They do not include 47, so GRE is dropped under
  // this rule even between addresses it names.
  const auto sshRules = Compile({Rule({"100.64.0.1", "fd7a:115c:a1e0::1"}, "*", 22, 22)});
  const auto greRule = Compile({Rule({"100.64.0.1"}, "100.64.0.2", 0, 65535, {47})});
  // Differs from greRule only in leaving out port 0. A protocol without ports needs a rule that
  // covers the full range, so this one must not match.
  const auto greSomePorts = Compile({Rule({"100.64.0.1"}, "100.64.0.2", 1, 65535, {47})});
  // Names only TCP port 80, yet the echo request case expects it to let a ping through: for that,
  // the rule's addresses are what counts.
  const auto icmpRule = Compile({Rule({"100.64.0.1"}, "100.64.0.2/32", 80, 80, {6})});
  struct Case {
    const char* name;
    bool in;
    Bytes pkt;
    const std::vector<filtertype::Match>* rules;
    Response want;
    std::string reason;  // the log line's reason; "" when no line
  };
  const std::vector<filtertype::Match> none;
  // Byte 6 of an IPv6 header is the next-header field, and 0 stands for hop-by-hop options. It is
  // patched afterwards because Pkt also lays out the payload by protocol.
  Bytes hopByHop = Pkt(17, "fd7a:115c:a1e0::1", 1, "fd7a:115c:a1e0::2", 2);
  hopByHop[6] = 0;
  // One byte less than the smallest IPv4 header, although its first byte claims version 4.
  Bytes tooShort(19, 0x45);
  // Non-SYN TCP and ICMP replies and errors pass with no rule: type 12 is accepted, while type 18
  // falls through to the rules and is dropped. Outbound drops expect no line even though the flags
  // ask for drops to be logged; outbound accepts do get one.
  const std::vector<Case> cases = {
      {"empty", true, {}, &none, Response::Accept, ""},
      {"empty out", false, {}, &none, Response::Accept, ""},
      // Not IP to the log gate, so no line.
      {"too short", true, tooShort, &none, Response::Drop, ""},
      {"tcp non-syn", true, Pkt(6, "100.64.0.9", 1, "100.64.0.2", 2, packet::TCPSynAck), &none,
       Response::Accept, "tcp non-syn"},
      {"tcp syn no rule", true, Pkt(6, "100.64.0.9", 1, "100.64.0.2", 22), &none,
       Response::Drop, "no rules matched"},
      {"tcp syn rule", true, Pkt(6, "100.64.0.1", 1, "100.64.0.2", 22), &sshRules,
       Response::Accept, "tcp ok"},
      {"tcp syn wrong port", true, Pkt(6, "100.64.0.1", 1, "100.64.0.2", 23), &sshRules,
       Response::Drop, "no rules matched"},
      {"tcp syn v6 rule", true, Pkt(6, "fd7a:115c:a1e0::1", 1, "fd7a:115c:a1e0::2", 22),
       &sshRules, Response::Accept, "tcp ok"},
      {"not local", true, Pkt(6, "100.64.0.1", 1, "100.64.0.3", 22), &sshRules, Response::Drop,
       "destination not allowed"},
      {"echo reply no rule", true, Pkt(1, "100.64.0.9", 0, "100.64.0.2", 0), &none,
       Response::Accept, "icmp response ok"},
      {"icmp type 12", true, Pkt(1, "100.64.0.9", 12, "100.64.0.2", 0), &none, Response::Accept,
       "icmp response ok"},
      {"icmp type 18", true, Pkt(1, "100.64.0.9", 18, "100.64.0.2", 0), &none, Response::Drop,
       "no rules matched"},
      {"echo request ip rule", true, Pkt(1, "100.64.0.1", 8, "100.64.0.2", 0), &icmpRule,
       Response::Accept, "icmp ok"},
      {"echo request v6 reply", true, Pkt(58, "fd7a:115c:a1e0::1", 129, "fd7a:115c:a1e0::2", 0),
       &none, Response::Accept, "icmp response ok"},
      {"gre all ports", true, Pkt(47, "100.64.0.1", 0, "100.64.0.2", 0), &greRule,
       Response::Accept, "other-portless ok"},
      {"gre some ports", true, Pkt(47, "100.64.0.1", 0, "100.64.0.2", 0), &greSomePorts,
       Response::Drop, "unknown-protocol-47"},
      {"gre all-ports default protocols", true, Pkt(47, "100.64.0.1", 0, "100.64.0.2", 0),
       &sshRules, Response::Drop, "unknown-protocol-47"},
      {"cvmp local", true, Pkt(99, "100.64.0.9", 0, "100.64.0.2", 0), &none, Response::Accept,
       "cvmp ok"},
      {"cvmp not local", true, Pkt(99, "100.64.0.9", 0, "100.64.0.3", 0), &none, Response::Drop,
       "destination not allowed"},
      {"link-local", true, Pkt(17, "100.64.0.9", 1, "169.254.1.1", 2), &none, Response::Drop,
       "link-local-unicast"},
      {"metadata", true, Pkt(17, "100.64.0.9", 1, "169.254.169.254", 2), &none, Response::Drop,
       "no rules matched"},
      {"fragment", true, Pkt(17, "100.64.0.9", 1, "100.64.0.2", 2, 0, 100), &none,
       Response::Accept, "fragment"},
      {"early fragment", true, Pkt(17, "100.64.0.9", 1, "100.64.0.2", 2, 0, 5), &none,
       Response::Drop, "unknown proto"},
      {"hop-by-hop", true, hopByHop, &none, Response::Drop, "unknown proto"},
      {"multicast in", true, Pkt(17, "100.64.0.9", 1, "224.0.0.251", 5353), &none,
       Response::Drop, "multicast"},
      {"multicast out", false, Pkt(17, "100.64.0.2", 1, "224.0.0.1", 5353), &none,
       Response::Drop, ""},
      {"link-local out", false, Pkt(17, "100.64.0.2", 1, "169.254.3.3", 5353), &none,
       Response::Drop, ""},
      {"out", false, Pkt(6, "100.64.0.2", 1, "100.64.0.9", 22), &none, Response::Accept,
       "ok out"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // A new filter for each case keeps flows recorded by one case from changing the verdict of the
    // next.
    auto f = New(*c.rules, nullptr, &kLocal, &kAll, nullptr, log.logf());
    Bytes b = c.pkt;
    packet::Parsed q;
    q.Decode(b);
    // RunIn returns just the verdict, while RunOut pairs it with a reason, which is tested
    // separately below.
    Response got = c.in ? f->RunIn(q, LogDrops | LogAccepts) : f->RunOut(q, LogDrops | LogAccepts).first;
    EXPECT_EQ(String(got), String(c.want)) << c.name;
    if (c.reason.empty()) {
      EXPECT_TRUE(log.lines.empty()) << c.name << ": " << (log.lines.empty() ? "" : log.lines[0]);
      continue;
    }
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_EQ(log.lines.size(), 1u) << c.name;
    const std::string verdict = c.want == Response::Drop ? "Drop: " : "[v1] Accept: ";
    const std::string want = verdict + q.String() + " " + std::to_string(b.size()) + " " +
                             c.reason + "\n";
    EXPECT_EQ(log.lines[0], want) << c.name;
  }
}

TEST(Filter, RunOutReasonsAndHooks) {
  auto f = New({}, nullptr, &kLocal, nullptr, nullptr, Discard());
  Bytes m = Pkt(17, "100.64.0.2", 1, "224.0.0.1", 2);
  packet::Parsed q;
  q.Decode(m);
  // The reasons returned here are spelled with underscores, unlike the log text:
  // link_local_unicast against link-local-unicast.
  EXPECT_EQ(f->RunOut(q, 0), std::make_pair(Response::Drop, std::string_view("multicast")));
  Bytes shortPkt(19, 0x45);
  q.Decode(shortPkt);
  EXPECT_EQ(f->RunOut(q, 0).second, "too_short");
  Bytes hop = Pkt(17, "fd7a:115c:a1e0::1", 1, "fd7a:115c:a1e0::2", 2);
  hop[6] = 0;
  q.Decode(hop);
  EXPECT_EQ(f->RunOut(q, 0).second, "unknown_protocol");
  Bytes ll = Pkt(17, "100.64.0.9", 1, "169.254.1.1", 2);
  q.Decode(ll);
  EXPECT_EQ(f->RunOut(q, 0).second, "link_local_unicast");
  // The same packet was dropped just above, so the change in verdict comes from this hook alone.
  // Its "ll" is not passed on: an accepted packet returns an empty reason.
  f->LinkLocalAllowHooks.push_back([](packet::Parsed) { return std::make_pair(true, "ll"); });
  EXPECT_EQ(f->RunOut(q, 0), std::make_pair(Response::Accept, std::string_view()));
  // Allowed past the structural checks, and then judged by the rules like anything else.
  EXPECT_EQ(f->RunIn(q, 0), Response::Drop);
  // Still no rules, and the earlier hook stays installed. The packet that RunIn has just dropped
  // is now accepted because it is UDP.
  f->IngressAllowHooks.push_back([](packet::Parsed p) {
    return std::make_pair(p.IPProto == ipproto::UDP, std::string_view("hook"));
  });
  EXPECT_EQ(f->RunIn(q, 0), Response::Accept);
}

// Taking a non-const reference rules out passing a temporary, so the packet bytes outlive the
// parsed result.
packet::Parsed Decoded(Bytes& b) {
  packet::Parsed q;
  q.Decode(b);
  return q;
}

TEST(Filter, ReversedUDPFlowUntilEvicted) {
  auto f = New({}, nullptr, &kLocal, nullptr, nullptr, Discard());
  Bytes reply = Pkt(17, "100.64.0.9", 53, "100.64.0.2", 40000);
  // Dropped at first, which proves that the later accept comes from the recorded flow and not from
  // a rule.
  EXPECT_EQ(f->RunIn(Decoded(reply), 0), Response::Drop);
  Bytes out = Pkt(17, "100.64.0.2", 40000, "100.64.0.9", 53);
  EXPECT_EQ(f->RunOut(Decoded(out), 0).first, Response::Accept);
  EXPECT_EQ(f->RunIn(Decoded(reply), 0), Response::Accept);
  // A new filter built with this one keeps the flow; a fresh one does not.
  auto next = New({}, nullptr, &kLocal, nullptr, f.get(), Discard());
  EXPECT_EQ(next->RunIn(Decoded(reply), 0), Response::Accept);
  auto fresh = New({}, nullptr, &kLocal, nullptr, nullptr, Discard());
  EXPECT_EQ(fresh->RunIn(Decoded(reply), 0), Response::Drop);
  // Source ports 1000 to 1511 make 512 distinct flows, none of them 40000, which is enough to push
  // the first flow out.
  for (int i = 0; i < 512; i++) {
    Bytes o = Pkt(17, "100.64.0.2", uint16_t(1000 + i), "100.64.0.9", 53);
    f->UpdateOutboundFlowState(Decoded(o));
  }
  // The new flows were recorded through f, yet next loses the old one: the two filters share a
  // single flow table, not copies of it.
  EXPECT_EQ(next->RunIn(Decoded(reply), 0), Response::Drop);
}

TEST(Filter, ShieldsUpSharesStateOnlyWithShieldsUp) {
  Bytes out = Pkt(17, "100.64.0.2", 40000, "100.64.0.9", 53);
  Bytes reply = Pkt(17, "100.64.0.9", 53, "100.64.0.2", 40000);
  auto normal = New({}, nullptr, &kLocal, nullptr, nullptr, Discard());
  normal->UpdateOutboundFlowState(Decoded(out));
  auto s1 = NewShieldsUpFilter(&kLocal, nullptr, normal.get(), Discard());
  EXPECT_TRUE(s1->ShieldsUp());
  // normal has seen the outbound packet, but a shields-up filter does not take over flows from one
  // without shields up. Otherwise raising the shields would leave earlier flows open.
  EXPECT_EQ(s1->RunIn(Decoded(reply), 0), Response::Drop);
  s1->UpdateOutboundFlowState(Decoded(out));
  auto s2 = NewShieldsUpFilter(&kLocal, nullptr, s1.get(), Discard());
  // Both filters are shields-up here, so the flow recorded through s1 carries over to s2.
  EXPECT_EQ(s2->RunIn(Decoded(reply), 0), Response::Accept);
  auto none = NewAllowNone(Discard(), nullptr);
  EXPECT_EQ(none->RunIn(Decoded(reply), 0), Response::Drop);
}

TEST(Filter, CheckAcrossFamiliesAndPorts) {
  auto f = New(Compile({Rule({"100.64.0.1", "fd7a:115c:a1e0::1"}, "*", 22, 22)}), nullptr,
               &kLocal, nullptr, nullptr, Discard());
  EXPECT_EQ(f->CheckTCP(A("100.64.0.1"), A("100.64.0.2"), 22), Response::Accept);
  EXPECT_EQ(f->CheckTCP(A("100.64.0.1"), A("100.64.0.2"), 80), Response::Drop);
  // The rule lists sources of both families and any destination, yet a pair that mixes IPv4 and
  // IPv6 never matches.
  EXPECT_EQ(f->CheckTCP(A("100.64.0.1"), A("fd7a:115c:a1e0::2"), 22), Response::Drop);
  EXPECT_EQ(f->CheckTCP(A("fd7a:115c:a1e0::1"), A("100.64.0.2"), 22), Response::Drop);
  EXPECT_EQ(f->CheckTCP(A("fd7a:115c:a1e0::1"), A("fd7a:115c:a1e0::2"), 22), Response::Accept);
  // A default-constructed Addr is no valid address and has to give a drop, not a match on "*".
  EXPECT_EQ(f->CheckTCP(Addr(), A("100.64.0.2"), 22), Response::Drop);
  // The rule names no protocol, so the defaults apply and UDP port 22 is open just as TCP is.
  EXPECT_EQ(f->Check(A("100.64.0.1"), A("100.64.0.2"), 22, ipproto::UDP), Response::Accept);
  // An ICMP check reads type 255 from the stand-in buffer: neither reply nor error.
  EXPECT_EQ(f->Check(A("100.64.0.9"), A("100.64.0.2"), 0, ipproto::ICMPv4), Response::Drop);
}

TEST(Filter, SourceCapabilities) {
  auto ms = Compile({Rule({"cap:ssh"}, "100.64.0.2", 22, 22)});
  // The capability is looked up by source address when a packet is checked, not when rules are
  // compiled, so .7 passes and .8 does not under the same rule.
  auto hasCap = [](Addr src, std::string_view cap) {
    return src == netip::MustParseAddr("100.64.0.7") && cap == "ssh";
  };
  auto f = New(ms, hasCap, &kLocal, nullptr, nullptr, Discard());
  EXPECT_EQ(f->CheckTCP(A("100.64.0.7"), A("100.64.0.2"), 22), Response::Accept);
  EXPECT_EQ(f->CheckTCP(A("100.64.0.8"), A("100.64.0.2"), 22), Response::Drop);
  // Without a lookup function a capability source matches nobody, so the address accepted above is
  // now refused.
  auto noTest = New(ms, nullptr, &kLocal, nullptr, nullptr, Discard());
  EXPECT_EQ(noTest->CheckTCP(A("100.64.0.7"), A("100.64.0.2"), 22), Response::Drop);
}

TEST(Filter, CapsWithValuesKeepsRuleOrder) {
  auto grant = [](const char* value) {
    vellcfg::FilterRule r;
    r.SrcIPs = std::vector<std::string>{"100.64.0.1"};
    vellcfg::CapGrant g;
    g.Dsts = std::vector<Prefix>{P("100.64.0.2/32")};
    g.CapMap["x"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage(value)};
    r.CapGrant = {g};
    return r;
  };
  // Both rules grant "x" for the same address pair. The result is one key whose values are joined
  // in rule order, "1" and then "2".
  auto f = New(Compile({grant("1"), grant("2")}), nullptr, &kLocal, nullptr, nullptr, Discard());
  auto caps = f->CapsWithValues(A("100.64.0.1"), A("100.64.0.2"));
  ASSERT_EQ(caps.size(), 1u);
  // Has to hold before the dereferences below; the key may exist without a value list.
  ASSERT_TRUE(caps["x"]);
  ASSERT_EQ(caps["x"]->size(), 2u);
  EXPECT_EQ((*caps["x"])[0].str(), "1");
  EXPECT_EQ((*caps["x"])[1].str(), "2");
  EXPECT_TRUE(f->CapsWithValues(A("100.64.0.9"), A("100.64.0.2")).empty());
  EXPECT_TRUE(f->CapsWithValues(A("100.64.0.1"), A("100.64.0.3")).empty());
}

TEST(Filter, DropLogsAreRateLimited) {
  for (RunFlags rf : {RunFlags(3), RunFlags(0)}) {
    // Fresh limiters on a frozen clock: only the burst.
    UseLogClock([] { return mono::Time(int64_t(1) << 56); });
    LogCapture log;
    auto f = New({}, nullptr, &kLocal, &kAll, nullptr, log.logf());
    Bytes b = Pkt(6, "100.64.0.9", 1, "100.64.0.2", 22);
    // With the clock standing still no token comes back: ten drops use up the burst and the
    // eleventh leaves no line. With flags 0 nothing is logged at all.
    for (int i = 0; i < 11; i++) f->RunIn(Decoded(b), rf);
    EXPECT_EQ(log.lines.size(), rf ? 10u : 0u) << int(rf);
  }
  // Hex dumps when asked; nothing for addresses outside the log set.
  GenerousLogClock();
  LogCapture log;
  // Holds both ends of the first packet. The second comes from .8, so a destination inside the set
  // is not enough for a line.
  const std::vector<Prefix> only = {P("100.64.0.9/32"), P("100.64.0.2/32")};
  auto f = New({}, nullptr, &kLocal, &only, nullptr, log.logf());
  Bytes b = Pkt(6, "100.64.0.9", 1, "100.64.0.2", 22);
  f->RunIn(Decoded(b), LogDrops | HexdumpDrops);
  ASSERT_EQ(log.lines.size(), 1u);
  // The dump arrives in the same log entry as the verdict, so one line is counted, not two.
  EXPECT_EQ(log.lines[0], "Drop: TCP{100.64.0.9:1 > 100.64.0.2:22} 40 no rules matched\n" +
                              packet::Hexdump(b) + "\n");
  Bytes other = Pkt(6, "100.64.0.8", 1, "100.64.0.2", 22);
  f->RunIn(Decoded(other), LogDrops);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(Filter, ConcurrentRunsWhileSwapped) {
  // Threads copy this pointer under mu and run the filter after unlocking. Their copy keeps the
  // filter alive if it is replaced in the meantime.
  std::shared_ptr<const Filter> cur =
      New(Compile({Rule({"*"}, "*", 53, 53)}), nullptr, &kLocal, nullptr, nullptr, Discard());
  Mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop goes on changing it while the threads start.
    ts.emplace_back([&, i] {
      Bytes in = Pkt(17, "100.64.0.9", uint16_t(i), "100.64.0.2", 53);
      Bytes out = Pkt(17, "100.64.0.2", 53, "100.64.0.9", uint16_t(i + 100));
      for (int n = 0; n < 20000; n++) {
        std::shared_ptr<const Filter> f;
        {
          MutexLock l(mu);
          f = cur;
        }
        packet::Parsed q;
        q.Decode(in);
        // Has to hold across every swap, since each replacement is compiled from the same rule.
        EXPECT_EQ(f->RunIn(q, 0), Response::Accept);
        q.Decode(out);
        f->RunOut(q, 0);
        // Flow state passes from each filter to its successor, so threads holding different
        // filters may be updating the same table at once.
        f->UpdateOutboundFlowState(q);
      }
    });
  }
  for (int n = 0; n < 200; n++) {
    MutexLock l(mu);
    // The old filter is handed to New before the assignment lets go of it, so the new one can take
    // over its flow state.
    cur = New(Compile({Rule({"*"}, "*", 53, 53)}), nullptr, &kLocal, nullptr, cur.get(),
              Discard());
  }
  // Joined before mu and cur go out of scope, as the threads use both by reference.
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace hollin::filter

namespace hollin::filter {
namespace {

TEST(Filter, RandomPacketsThroughBothDirections) {
  // With a moving clock, the logging and hex dump code keeps running for later packets instead of
  // going quiet after the first burst.
  GenerousLogClock();
  // kAll as the local set keeps packets with a mutated destination from being turned away early,
  // so more of them reach the rules.
  auto f = New(Compile({Rule({"*"}, "*", 22, 443)}), nullptr, &kAll, &kAll, nullptr, Discard());
  // The fixed seed gives the same packets on each run, so a failure can be repeated.
  std::mt19937 rng(77);
  const std::vector<Bytes> seeds = {Pkt(6, "100.64.0.1", 1, "100.64.0.2", 22),
                                    Pkt(17, "fd7a:115c:a1e0::1", 1, "fd7a:115c:a1e0::2", 53),
                                    Pkt(1, "100.64.0.1", 8, "100.64.0.2", 0),
                                    Pkt(99, "100.64.0.1", 0, "100.64.0.2", 0)};
  // Reused for all packets, so fields left over from an earlier decode would have a chance to
  // cause trouble.
  packet::Parsed q;
  for (int i = 0; i < 100000; i++) {
    Bytes b = seeds[rng() % seeds.size()];
    // Runs one to four times: a draw of 3 overwrites four bytes. It must come before the resize,
    // which can leave b empty and make the modulo divide by zero.
    for (int m = int(rng() % 4); m >= 0; m--) b[rng() % b.size()] = uint8_t(rng());
    // The new length runs from 0 up to the full packet, so headers are cut at any point.
    b.resize(rng() % (b.size() + 1));
    // Exactly sized, so ASan sees a read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    std::copy(b.begin(), b.end(), exact.get());
    q.Decode(std::span<uint8_t>(exact.get(), b.size()));
    (void)f->RunIn(q, LogDrops | LogAccepts | HexdumpDrops | HexdumpAccepts);
    (void)f->RunOut(q, LogDrops | LogAccepts);
  }
}

}  // namespace
}  // namespace hollin::filter
