// The stack glue on the same road as the raw stack figures: the node's own TCP dial through the
// glue, the TUN wrapper and a fake WireGuard side to a kernel peer, and a kernel client to a
// claim-all handler the other way; 0 and 50 ms round trips. "allocs_per_pkt" counts operator new
// calls over the timed loop per packet the stack handled (both directions).
#include <benchmark/benchmark.h>

#include <thread>

#include "../../tests/wgengine/netstack/fixture.h"
#include "support/alloc.h"

namespace hollin::netstack::testing {
namespace {

constexpr size_t kChunk = 256 << 10;
constexpr size_t kPerIteration = 64 << 20;

std::unique_ptr<KernelGlue> OpenOrSkip(benchmark::State& state) {
  std::string why = SetUpKernelPeer();
  if (!why.empty()) {
    state.SkipWithError(("needs a network namespace and /dev/net/tun: " + why).c_str());
    return nullptr;
  }
  return std::make_unique<KernelGlue>(std::chrono::milliseconds(state.range(0)));
}

uint64_t Packets(Impl& ns) {
  auto s = ns.stack().GetStats();
  return s.packetsIn + s.packetsOut;
}

void Report(benchmark::State& state, uint64_t news, uint64_t pkts) {
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
  state.counters["allocs_per_pkt"] = pkts ? double(news) / double(pkts) : 0;
}

// The node dials a kernel server through the glue and sends.
void GlueToKernel(benchmark::State& state) {
  auto k = OpenOrSkip(state);
  if (!k) return;
  Impl& ns = *k->glue.ns;
  (void)ns.Start(std::shared_ptr<Backend>());
  auto ln = net::Listen("tcp", "100.64.0.1:7102");
  if (!ln.ok()) {
    state.SkipWithError(ln.err().Message().c_str());
    return;
  }
  std::thread sink([&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    std::vector<uint8_t> b(kChunk);
    while ((*c)->Read(b).ok()) {
    }
  });
  auto c = ns.DialContextTCPWithBind(Background(), kNode4, netip::MustParseAddrPort("100.64.0.1:7102"));
  if (!c.ok()) {
    state.SkipWithError(c.err().Message().c_str());
    (void)(*ln)->Close();
    sink.join();
    return;
  }
  std::vector<uint8_t> data(kChunk, 0x5a);
  // Warm-up: pools and queues reach their working size.
  for (size_t n = 0; n < (8u << 20); n += kChunk) (void)(*c)->Write(data);
  const uint64_t news0 = benchsupport::Allocations(), pkts0 = Packets(ns);
  for (auto _ : state) {
    for (size_t n = 0; n < kPerIteration; n += kChunk) {
      if (!(*c)->Write(data).ok()) state.SkipWithError("write failed");
    }
  }
  Report(state, benchsupport::Allocations() - news0, Packets(ns) - pkts0);
  (void)(*c)->CloseWrite();
  sink.join();
  (void)(*ln)->Close();
}
BENCHMARK(GlueToKernel)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);

// A kernel client sends to a handler the host callback gave the flow.
void KernelToGlue(benchmark::State& state) {
  auto k = OpenOrSkip(state);
  if (!k) return;
  Impl& ns = *k->glue.ns;
  Signal served;
  ns.GetTCPHandlerForFlow = [&](netip::AddrPort, netip::AddrPort) {
    return std::make_pair(ConnHandler([&](net::ConnPtr c) {
                            std::vector<uint8_t> b(kChunk);
                            while (c->Read(b).ok()) {
                            }
                            served.Close();
                          }),
                          true);
  };
  (void)ns.Start(std::shared_ptr<Backend>());
  auto c = net::Dial("tcp", "100.64.0.2:7103");
  if (!c.ok()) {
    state.SkipWithError(c.err().Message().c_str());
    return;
  }
  std::vector<uint8_t> data(kChunk, 0xa5);
  for (size_t n = 0; n < (8u << 20); n += kChunk) (void)(*c)->Write(data);
  const uint64_t news0 = benchsupport::Allocations(), pkts0 = Packets(ns);
  for (auto _ : state) {
    for (size_t n = 0; n < kPerIteration; n += kChunk) {
      if (!(*c)->Write(data).ok()) state.SkipWithError("write failed");
    }
  }
  Report(state, benchsupport::Allocations() - news0, Packets(ns) - pkts0);
  (void)(*c)->CloseWrite();
  served.Wait();
  (void)(*c)->Close();
}
BENCHMARK(KernelToGlue)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace hollin::netstack::testing
