// Map responses of 1,000 and 10,000 peers: decoding, encoding, folding into kept state, deep
// copies and equality. Decoding also reports the most heap it held at once, as a multiple of the
// JSON text's size (peak_per_json_byte).
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "support/alloc.h"
#include "support/mapgen.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

using benchsupport::MakeResponse;

const MapResponse& Response(int peers) {
  static const MapResponse small = MakeResponse(1000);
  static const MapResponse large = MakeResponse(10000);
  return peers == 1000 ? small : large;
}

const std::string& ResponseJSON(int peers) {
  static const std::string small = *json::Marshal(Response(1000));
  static const std::string large = *json::Marshal(Response(10000));
  return peers == 1000 ? small : large;
}

void BM_Decode(benchmark::State& state) {
  const std::string& text = ResponseJSON(static_cast<int>(state.range(0)));
  benchsupport::HeapTracking heap;
  double peakRatio = 0, resultRatio = 0;
  for (auto _ : state) {
    const int64_t base = benchsupport::LiveBytes();
    benchsupport::ResetPeak();
    MapResponse r;
    if (Error err = json::Unmarshal(text, r)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(r);
    peakRatio = double(benchsupport::PeakBytes() - base) / double(text.size());
    resultRatio = double(benchsupport::LiveBytes() - base) / double(text.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["json_bytes"] = double(text.size());
  state.counters["peak_per_json_byte"] = peakRatio;
  state.counters["result_per_json_byte"] = resultRatio;
  state.counters["sizeof_node"] = double(sizeof(Node));
  state.counters["sizeof_hostinfo"] = double(sizeof(Hostinfo));
}
BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the parser alone holds while it walks the text, for comparison with BM_Decode.
void BM_Validate(benchmark::State& state) {
  const std::string& text = ResponseJSON(static_cast<int>(state.range(0)));
  benchsupport::HeapTracking heap;
  double peakRatio = 0;
  for (auto _ : state) {
    const int64_t base = benchsupport::LiveBytes();
    benchsupport::ResetPeak();
    bool ok = json::Valid(text);
    benchmark::DoNotOptimize(ok);
    peakRatio = double(benchsupport::PeakBytes() - base) / double(text.size());
  }
  state.counters["peak_per_json_byte"] = peakRatio;
}
BENCHMARK(BM_Validate)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const MapResponse& r = Response(static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto out = json::Marshal(r);
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Decoding and folding a full map into kept state, as the control client does per message.
void BM_DecodeAndFold(benchmark::State& state) {
  const std::string& text = ResponseJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MapState st;
    auto ch = ApplyMapResponseJSON(st, text, {});
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_DecodeAndFold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Clone(benchmark::State& state) {
  const MapResponse& r = Response(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MapResponse c = r;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Clone)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Peer lists compared node by node with the protocol's equality (the worst case: all equal), and
// whole responses with ==.
void BM_Equal(benchmark::State& state) {
  const MapResponse& a = Response(static_cast<int>(state.range(0)));
  const MapResponse b = a;
  for (auto _ : state) {
    bool eq = a.Peers.size() == b.Peers.size();
    for (size_t i = 0; eq && i < a.Peers.size(); ++i) eq = a.Peers[i].Equal(b.Peers[i]);
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("copies differ");
  }
}
BENCHMARK(BM_Equal)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OperatorEqual(benchmark::State& state) {
  const MapResponse& a = Response(static_cast<int>(state.range(0)));
  const MapResponse b = a;
  for (auto _ : state) {
    bool eq = a == b;
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("copies differ");
  }
}
BENCHMARK(BM_OperatorEqual)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::vellcfg

BENCHMARK_MAIN();
