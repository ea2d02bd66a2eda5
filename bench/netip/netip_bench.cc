// Parsing, formatting, containment and socket-address conversion: the per-packet and per-config
// costs of the address types.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/netip/netip.h"
#include "base/netip/range.h"
#include "base/netip/sockaddr.h"

namespace hollin::netip {
namespace {

// Times the address types one operation at a time: parsing, formatting, containment, hashing,
// splitting a range and converting to a sockaddr and back. Inputs are built before the timed loop,
// and DoNotOptimize keeps the results from being dropped as unused. Where a case takes an
// argument, it selects the input: an index into these texts, or 0 for IPv4 and 1 for IPv6.
const char* const kTexts[] = {"100.64.0.1", "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b",
                              "::ffff:192.168.1.1", "fe80::1%eth0"};

void BM_ParseAddr(benchmark::State& state) {
  std::string_view s = kTexts[state.range(0)];
  for (auto _ : state) {
    auto r = ParseAddr(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(s));
}
// Both ends of DenseRange are included, so 0 to 3 covers the four texts; a text added to the array
// needs a higher bound here and in the two formatting cases.
BENCHMARK(BM_ParseAddr)->DenseRange(0, 3);

void BM_AddrString(benchmark::State& state) {
  Addr a = MustParseAddr(kTexts[state.range(0)]);
  for (auto _ : state) {
    std::string s = a.String();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(kTexts[state.range(0)]);
}
BENCHMARK(BM_AddrString)->DenseRange(0, 3);

void BM_AddrAppendTo(benchmark::State& state) {
  Addr a = MustParseAddr(kTexts[state.range(0)]);
  std::string buf;
  // Clearing a string keeps its capacity, and the longest text has 39 characters, so the loop
  // appends without growing the buffer.
  buf.reserve(64);
  for (auto _ : state) {
    buf.clear();
    a.AppendTo(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetLabel(kTexts[state.range(0)]);
}
BENCHMARK(BM_AddrAppendTo)->DenseRange(0, 3);

void BM_ParsePrefix(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ParsePrefix("fd7a:115c:a1e0::/48");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePrefix);

void BM_ParseAddrPort(benchmark::State& state) {
  std::string_view s = state.range(0) ? "[2001:db8::1]:41641" : "192.0.2.7:41641";
  for (auto _ : state) {
    auto r = ParseAddrPort(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(s));
}
BENCHMARK(BM_ParseAddrPort)->Arg(0)->Arg(1);

void BM_PrefixContains(benchmark::State& state) {
  Prefix p = MustParsePrefix(state.range(0) ? "fd7a:115c:a1e0::/48" : "100.64.0.0/10");
  Addr a = MustParseAddr(state.range(0) ? "fd7a:115c:a1e0::53" : "100.100.100.100");
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(a);
    bool c = p.Contains(a);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PrefixContains)->Arg(0)->Arg(1);

void BM_AddrHashSetLookup(benchmark::State& state) {
  std::unordered_set<Addr> set;
  for (int i = 0; i < 1000; i++) {
    set.insert(AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)}));
  }
  // In the set as i = 456, which is 1 * 256 + 200, so the lookup finds it.
  Addr a = AddrFrom4({100, 64, 1, 200});
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.count(a));
  }
}
BENCHMARK(BM_AddrHashSetLookup);

void BM_RangePrefixes(benchmark::State& state) {
  Range r = *ParseRange("10.0.0.1-10.255.255.254");
  std::vector<Prefix> out;
  for (auto _ : state) {
    out.clear();
    r.AppendPrefixes(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RangePrefixes);

void BM_SockaddrRoundTrip(benchmark::State& state) {
  AddrPort ap = MustParseAddrPort(state.range(0) ? "[2001:db8::1]:41641" : "192.0.2.7:41641");
  sockaddr_storage ss;
  for (auto _ : state) {
    auto len = ToSockaddr(ap, AF_UNSPEC, &ss);
    AddrPort back = AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&ss), *len);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SockaddrRoundTrip)->Arg(0)->Arg(1);

}  // namespace
}  // namespace hollin::netip

BENCHMARK_MAIN();
