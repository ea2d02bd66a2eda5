// A served TCP forward on loopback against the runtime's plain copy loop: 16 MiB from a client
// through a relay to a sink that discards it, per iteration.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/io/io.h"
#include "base/net/sock.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/serve.h"

namespace {

using namespace hollin;

constexpr size_t kTotal = 16 << 20;

// Made once, on the first served relay, and never destroyed, so no backend teardown runs at exit.
ipnlocal::LocalBackend* backend() {
  static auto* t = [] {
    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    return ipnlocaltest::newTestBackend(o).release();
  }();
  return t->b.get();
}

// The relay: the serve forward, or two plain copies.
void relay(bool serve, net::ConnPtr client, net::ConnPtr back) {
  if (serve) {
    (void)ipnlocal::forwardTCPWithProxyProtocol(*backend(), client, back, 0,
                                                netip::MustParseAddrPort("100.64.0.2:1"), 1, "bench");
    return;
  }
  // The upload runs on its own thread while this one copies the idle direction. Client EOF ends
  // the upload, and closing back passes that EOF on to the sink.
  std::thread up([client, back] {
    (void)io::Copy(*back, *client);
    (void)back->Close();
  });
  (void)io::Copy(*client, *back);
  (void)client->Close();
  up.join();
}

void run(benchmark::State& state, bool serve) {
  const std::string chunk(64 << 10, 'x');
  for (auto _ : state) {
    auto sinkLn = *net::Listen("tcp4", "127.0.0.1:0");
    auto relayLn = *net::Listen("tcp4", "127.0.0.1:0");
    std::thread sink([sinkLn] {
      auto c = sinkLn->Accept();
      if (!c) return;
      (void)io::Copy(io::Discard(), **c);
      (void)(*c)->Close();
    });
    std::thread mid([relayLn, sinkLn, serve] {
      auto c = relayLn->Accept();
      if (!c) return;
      auto back = net::Dial("tcp4", sinkLn->AddrPort().String());
      if (!back) return;
      relay(serve, *c, *back);
    });
    auto cl = *net::Dial("tcp4", relayLn->AddrPort().String());
    // 256 writes of 64 KiB make exactly 16 MiB; the chunk size must divide kTotal, or more is sent
    // than is reported.
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      (void)cl->Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    }
    (void)cl->Close();
    // Closing the client sets off the end of the relay and then of the sink, so the joins put the
    // draining of the bytes into the timed iteration, not just their writing.
    mid.join();
    sink.join();
    (void)sinkLn->Close();
    (void)relayLn->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PlainCopy(benchmark::State& state) { run(state, false); }
void BM_ServeForward(benchmark::State& state) { run(state, true); }
// Wall time is what counts, as the copying is done on threads other than the benchmark's.
BENCHMARK(BM_PlainCopy)->UseRealTime();
BENCHMARK(BM_ServeForward)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
