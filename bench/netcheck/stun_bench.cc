// The cost of one STUN exchange's codec work: building a request and parsing a response, with
// allocations per exchange counted by a replaced operator new ("allocs/op" must read 0).
#include <benchmark/benchmark.h>

#include <vector>

#include "net/stun/stun.h"
#include "support/alloc.h"

namespace hollin::stun {
namespace {

// A binding success response for tx carrying XOR-MAPPED-ADDRESS 203.0.113.7:41641.
std::vector<uint8_t> ResponseFor(const TxID& tx) {
  std::vector<uint8_t> b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  uint16_t port = 41641 ^ 0x2112;
  uint8_t ip[4] = {203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xa4, 7 ^ 0x42};
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)});
  b.insert(b.end(), ip, ip + 4);
  return b;
}

void BM_RequestAndParseResponse(benchmark::State& state) {
  TxID tx = NewTxID();
  std::vector<uint8_t> resp = ResponseFor(tx);
  // Error sentinels are made on first use.
  (void)ParseResponse(std::vector<uint8_t>(3));
  int64_t start = benchsupport::Allocations();
  for (auto _ : state) {
    auto req = Request(tx);
    benchmark::DoNotOptimize(req);
    Response r = ParseResponse(resp);
    benchmark::DoNotOptimize(r);
    if (r.err) state.SkipWithError("parse failed");
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(benchsupport::Allocations() - start), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RequestAndParseResponse);

}  // namespace
}  // namespace hollin::stun

BENCHMARK_MAIN();
