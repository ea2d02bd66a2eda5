// Per-packet costs of decoding, filter verdicts and address rewrites, with allocations per
// packet counted by a replaced operator new ("allocs/pkt" must read 0).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "net/ipset/ipset.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"
#include "support/alloc.h"

namespace hollin {
namespace {

using Bytes = std::vector<uint8_t>;
using netip::Addr;
using netip::Prefix;

// Allocations per packet of the timed loop.
struct AllocCounter : benchsupport::AllocCounter {
  explicit AllocCounter(benchmark::State& s) : benchsupport::AllocCounter(s, "allocs/pkt") {}
};

// Builds an IPv4 packet: a 20-byte header, then a 20-byte TCP header for protocol 6 or an 8-byte
// one for any other. total can only lengthen it: 60 with TCP adds 20 filler bytes to the 40 of
// headers, and 0 adds none.
Bytes Pkt(uint8_t proto, Addr src, uint16_t sport, Addr dst, uint16_t dport, uint8_t flags,
          size_t total = 0) {
  Bytes b(20, 0);
  b[0] = 0x45;
  b[8] = 64;
  b[9] = proto;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  Bytes t(proto == 6 ? 20 : 8, 0);
  checksum::Store16(&t[0], sport);
  checksum::Store16(&t[2], dport);
  if (proto == 6) {
    t[12] = 0x50;
    t[13] = flags;
  }
  b.insert(b.end(), t.begin(), t.end());
  if (total > b.size()) b.resize(total, 0x5a);
  // The length goes in after the resize, and the checksum last, since it covers the length; its
  // own two bytes are still zero while the header is summed.
  checksum::Store16(&b[2], uint16_t(b.size()));
  checksum::Store16(&b[10], checksum::Checksum(std::span(b).first(20)));
  return b;
}

const Addr kPeer = netip::AddrFrom4({100, 64, 0, 9});
const Addr kSelf = netip::AddrFrom4({100, 64, 0, 2});
const std::vector<Prefix> kLocal = {netip::MustParsePrefix("100.64.0.2/32"),
                                    netip::MustParsePrefix("fd7a:115c:a1e0::2/128")};

void BM_Decode(benchmark::State& state) {
  Bytes b = Pkt(6, kPeer, 40000, kSelf, 22, packet::TCPAck, 60);
  packet::Parsed q;
  AllocCounter ac(state);
  for (auto _ : state) {
    q.Decode(b);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Decode);

std::vector<filtertype::Match> Rules(int n) {
  std::vector<vellcfg::FilterRule> rules;
  for (int i = 0; i < n; i++) {
    vellcfg::FilterRule r;
    // Sources that miss the peer until the last rule.
    r.SrcIPs = std::vector<std::string>{i + 1 < n ? "10.1." + std::to_string(i) + ".0/24"
                                                  : "100.64.0.0/10"};
    r.DstPorts = {{"100.64.0.2", std::nullopt, {22, 22}}};
    rules.push_back(r);
  }
  return filter::MatchesFromFilterRules(rules).first;
}

// Times the verdict alone: the packet is decoded once, before the loop, and b is held by value so
// its bytes outlive every RunIn.
void RunInBench(benchmark::State& state, Bytes b, int nrules, bool seedFlow) {
  auto f = filter::New(Rules(nrules), nullptr, &kLocal, nullptr, nullptr, Discard());
  packet::Parsed q;
  if (seedFlow) {
    Bytes out = Pkt(17, kSelf, 53, kPeer, 40000, 0);
    q.Decode(out);
    f->RunOut(q, 0);
  }
  q.Decode(b);
  AllocCounter ac(state);
  for (auto _ : state) {
    auto r = f->RunIn(q, filter::LogDrops);
    benchmark::DoNotOptimize(r);
  }
}

void BM_RunIn_TCPNonSyn(benchmark::State& state) {
  RunInBench(state, Pkt(6, kPeer, 40000, kSelf, 22, packet::TCPAck), 10, false);
}
BENCHMARK(BM_RunIn_TCPNonSyn);

// The rules name port 22 only, so nothing but the seeded flow speaks for this packet to port 53.
void BM_RunIn_UDPCacheHit(benchmark::State& state) {
  RunInBench(state, Pkt(17, kPeer, 40000, kSelf, 53, 0), 10, true);
}
BENCHMARK(BM_RunIn_UDPCacheHit);

void BM_RunIn_TCPSyn50Rules(benchmark::State& state) {
  RunInBench(state, Pkt(6, kPeer, 40000, kSelf, 22, packet::TCPSyn), 50, false);
}
BENCHMARK(BM_RunIn_TCPSyn50Rules);

// Port 23 is in no rule, so even the last one, whose source fits, doesn't match.
void BM_RunIn_DropNoLog(benchmark::State& state) {
  RunInBench(state, Pkt(6, kPeer, 40000, kSelf, 23, packet::TCPSyn), 50, false);
}
BENCHMARK(BM_RunIn_DropNoLog);

void BM_RunOut_UDP(benchmark::State& state) {
  auto f = filter::New({}, nullptr, &kLocal, nullptr, nullptr, Discard());
  Bytes b = Pkt(17, kSelf, 53, kPeer, 40000, 0);
  packet::Parsed q;
  q.Decode(b);
  AllocCounter ac(state);
  for (auto _ : state) {
    auto r = f->RunOut(q, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunOut_UDP);

// Every packet a new flow into a full cache: each Add evicts.
void BM_FlowChurnFullCache(benchmark::State& state) {
  auto f = filter::New({}, nullptr, &kLocal, nullptr, nullptr, Discard());
  std::vector<Bytes> pkts;
  for (int i = 0; i < 2048; i++) pkts.push_back(Pkt(17, kSelf, uint16_t(i), kPeer, 53, 0));
  packet::Parsed q;
  // One pass fills the cache before timing. The loop replays the flows in the same order, so each
  // returns only after 2,047 others; a cache with room for all 2,048 would turn the adds into
  // hits.
  for (auto& p : pkts) {
    q.Decode(p);
    f->UpdateOutboundFlowState(q);
  }
  size_t i = 0;
  AllocCounter ac(state);
  for (auto _ : state) {
    // The mask wraps index 2048 back to 0, which needs a power-of-two count. Decoding is part of
    // the measured time.
    q.Decode(pkts[i++ & 2047]);
    f->UpdateOutboundFlowState(q);
  }
}
BENCHMARK(BM_FlowChurnFullCache);

void BM_UpdateSrcAddr(benchmark::State& state) {
  Bytes b = Pkt(6, kPeer, 40000, kSelf, 22, packet::TCPAck, size_t(state.range(0)));
  packet::Parsed q;
  q.Decode(b);
  const Addr a = netip::AddrFrom4({10, 0, 0, 1}), c = kPeer;
  bool flip = false;
  AllocCounter ac(state);
  for (auto _ : state) {
    checksum::UpdateSrcAddr(q, flip ? a : c);
    flip = !flip;
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_UpdateSrcAddr)->Arg(60)->Arg(1400);

// The sum of a header (20 bytes) and of a tunnel packet's payload (1,240), with its data in cache.
void BM_ChecksumSum(benchmark::State& state) {
  std::vector<uint8_t> b(size_t(state.range(0)));
  std::mt19937 rng(1);
  for (auto& c : b) c = uint8_t(rng());
  for (auto _ : state) benchmark::DoNotOptimize(checksum::Sum(b));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// The odd 1241 leaves a single byte over after the last 16-bit word.
BENCHMARK(BM_ChecksumSum)->Arg(20)->Arg(1240)->Arg(1241);

void BM_NewContainsIPFunc1000(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<Prefix> ps;
  for (int i = 0; i < 1000; i++) {
    // The fixed seed and the left-to-right evaluation of a braced list give the same prefixes in
    // each run. Lengths are 8 plus 0 to 16, so /8 to /24.
    Addr a = netip::AddrFrom4({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0});
    ps.push_back(*a.Prefix(8 + int(rng() % 17)));
  }
  auto f = ipset::NewContainsIPFunc(ps);
  std::vector<Addr> probes;
  for (int i = 0; i < 1024; i++) {
    probes.push_back(netip::AddrFrom4({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 1}));
  }
  size_t i = 0;
  AllocCounter ac(state);
  for (auto _ : state) {
    bool r = f(probes[i++ & 1023]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NewContainsIPFunc1000);

// One filter shared by all threads; UDP verdicts take the flow lock.
std::shared_ptr<filter::Filter> gShared;
void BM_RunIn_UDP_Threads(benchmark::State& state) {
  // Thread 0 alone sets the shared filter. The others don't read it before their loop, which the
  // library starts once every thread has arrived, so the setup is finished by then.
  if (state.thread_index() == 0) {
    gShared = filter::New(Rules(10), nullptr, &kLocal, nullptr, nullptr, Discard());
    Bytes out = Pkt(17, kSelf, 53, kPeer, 40000, 0);
    packet::Parsed q;
    q.Decode(out);
    gShared->RunOut(q, 0);
  }
  Bytes b = Pkt(17, kPeer, 40000, kSelf, 53, 0);
  packet::Parsed q;
  q.Decode(b);
  for (auto _ : state) {
    auto r = gShared->RunIn(q, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunIn_UDP_Threads)->Threads(1)->Threads(8)->UseRealTime();

void BM_RunIn_TCP_Threads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // Replaces any filter an earlier run left behind. No flow is seeded here: the SYN to port 22
    // fits the last rule.
    gShared = filter::New(Rules(10), nullptr, &kLocal, nullptr, nullptr, Discard());
  }
  Bytes b = Pkt(6, kPeer, 40000, kSelf, 22, packet::TCPSyn);
  packet::Parsed q;
  q.Decode(b);
  for (auto _ : state) {
    auto r = gShared->RunIn(q, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunIn_TCP_Threads)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
