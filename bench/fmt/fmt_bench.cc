// Formatting costs: a typical log line, error wrapping, and the text codecs on JSON paths.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/strconv.h"

namespace hollin {
namespace {

// Stands in for an address-port value that prints itself.
struct AddrPort {
  std::string String() const { return "192.0.2.17:41641"; }
};

void BM_LogLine(benchmark::State& state) {
  int region = 12;
  int64_t connGen = 3;
  // 23456 microseconds is 23.456ms, the text the snprintf version passes ready-made.
  Duration latency = std::chrono::microseconds(23456);
  AddrPort addr;
  for (auto _ : state) {
    std::string s = Sprintf("magicsock: derp-%d connected; connGen=%d, latency %v, addr %v", region,
                            connGen, latency, addr);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LogLine);

// The same line through snprintf, for scale (the duration and address preformatted).
void BM_LogLineSnprintf(benchmark::State& state) {
  int region = 12;
  long long connGen = 3;
  for (auto _ : state) {
    char buf[128];
    // snprintf returns the full length even when it truncates, and the string below copies n bytes
    // from buf. The formatted line must therefore stay under 128 bytes; this one is 80.
    int n = std::snprintf(buf, sizeof buf, "magicsock: derp-%d connected; connGen=%lld, latency %s, addr %s",
                          region, connGen, "23.456ms", "192.0.2.17:41641");
    // Building a string keeps the comparison fair, since Sprintf also returns one.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LogLineSnprintf);

void BM_LogfDiscarded(benchmark::State& state) {
  // Default-constructed with no sink, so the loop times a log call whose output goes nowhere.
  Logf logf;
  int region = 12;
  for (auto _ : state) {
    logf("magicsock: derp-%d connected", region);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogfDiscarded);

void BM_LogfPrefixed(benchmark::State& state) {
  size_t total = 0;
  // Adding up lengths uses each finished line without any I/O. The sink holds total by reference,
  // so total must outlive the loggers.
  Logf sink = LineLogf([&](std::string_view line) { total += line.size(); });
  Logf logf = WithPrefix(sink, "magicsock: ");
  int region = 12;
  for (auto _ : state) {
    logf("derp-%d connected; latency %v", region, std::chrono::milliseconds(23));
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_LogfPrefixed);

void BM_Errorf(benchmark::State& state) {
  // Built once, outside the timing, so the loop measures only the wrapping.
  static const Error base = NewError("connection refused");
  for (auto _ : state) {
    Error e = Errorf("register request: %w", base);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Errorf);

void BM_SprintfRecordLike(benchmark::State& state) {
  // The containers are filled before the loop, so only quoting the string and walking the vector
  // and map are timed.
  std::vector<std::string> tags{"tag:server", "tag:prod"};
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  for (auto _ : state) {
    std::string s = Sprintf("%q %v %+v", "host-1", tags, m);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfRecordLike);

void BM_Quote(benchmark::State& state) {
  // The quotes and tab need escaping and the Japanese text is multibyte, so more than the plain
  // ASCII case is exercised.
  std::string in = "a text with \"quotes\", a tab\t and 日本語";
  for (auto _ : state) {
    std::string s = Quote(in);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Quote);

// Gives repeatable bytes: 7, 138, then 269 cut to 13. As 131 is odd, any 256 consecutive positions
// hold every byte value once.
Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

void BM_Base64Encode(benchmark::State& state) {
  Bytes b = Payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // AppendBase64 adds to what is there, so without this the output would grow with every
    // iteration.
    out.clear();
    AppendBase64(out, b);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts raw input bytes, not the longer encoded text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(32)->Arg(1024)->Arg(65536);

void BM_Base64Decode(benchmark::State& state) {
  // Encoding happens before the loop, so only decoding is timed.
  std::string text = Base64Encode(Payload(static_cast<size_t>(state.range(0))));
  Bytes out;
  for (auto _ : state) {
    out.clear();
    Error err = Base64DecodeAppend(out, text);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(err);
  }
  // Counts decoded bytes, which makes the rate comparable with the encoder's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(32)->Arg(1024)->Arg(65536);

void BM_HexEncode(benchmark::State& state) {
  Bytes b = Payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendHex(out, b);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HexEncode)->Arg(32)->Arg(1024);

void BM_ValidUTF8(benchmark::State& state) {
  // Whole 48-byte phrases are added until the size reaches 4096, giving 4128 bytes and never
  // cutting a multibyte character in half.
  std::string s;
  while (s.size() < 4096) s += "mostly ascii text with the odd 日本語 in it; ";
  for (auto _ : state) benchmark::DoNotOptimize(ValidUTF8(s));
  // Uses the real size of s, since the text overshoots 4096.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ValidUTF8);

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
