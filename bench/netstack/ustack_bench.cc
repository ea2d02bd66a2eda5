// The user-space stack against the kernel's TCP/IP stack over a TUN device in a private network
// namespace (tests/net/ustack/harness.h): single-connection TCP throughput in both directions,
// without and with a 50 ms round trip on the packet path, kernel loopback TCP as the ceiling,
// connection set-up rate, and memory per open connection.
#define HOLLIN_USTACK_NETNS_MAIN
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "net/ustack/harness.h"
#include "net/ustack/stack.h"

namespace hollin::ustack {
namespace {

using namespace std::chrono_literals;
using harness::Fd;
using harness::TunStack;

constexpr size_t kChunk = 256 << 10;
constexpr size_t kPerIteration = 64 << 20;

std::unique_ptr<TunStack> OpenOrSkip(benchmark::State& state, TunStack::Config cfg = {}) {
  std::string why;
  auto ts = TunStack::Open(cfg, &why);
  if (!ts) state.SkipWithError(("needs a network namespace and /dev/net/tun: " + why).c_str());
  return ts;
}

// Drains fd until EOF in a thread of its own.
std::thread Sink(int fd) {
  return std::thread([fd] {
    std::vector<uint8_t> b(kChunk);
    while (recv(fd, b.data(), b.size(), 0) > 0) {
    }
  });
}

void KernelLoopback(benchmark::State& state) {
  std::string why;
  if (!harness::Tun::Get(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto at = netip::MustParseAddrPort("127.0.0.1:7001");
  Fd ln = harness::KernelListen(at);
  int err = 0;
  Fd c = harness::KernelConnect(at, &err);
  Fd s(accept(ln.get(), nullptr, nullptr));
  auto sink = Sink(s.get());
  std::vector<uint8_t> data = harness::Pattern(kChunk, 1);
  for (auto _ : state) {
    for (size_t n = 0; n < kPerIteration; n += kChunk) harness::SendAll(c.get(), data);
  }
  shutdown(c.get(), SHUT_WR);
  sink.join();
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}
BENCHMARK(KernelLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The stack dials a kernel server and sends.
void StackToKernel(benchmark::State& state) {
  TunStack::Config cfg;
  cfg.rtt = std::chrono::milliseconds(state.range(0));
  auto ts = OpenOrSkip(state, cfg);
  if (!ts) return;
  auto at = netip::AddrPortFrom(harness::kKernel4, 7002);
  Fd ln = harness::KernelListen(at);
  std::thread acceptor([&] {
    Fd s(accept(ln.get(), nullptr, nullptr));
    std::vector<uint8_t> b(kChunk);
    while (recv(s.get(), b.data(), b.size(), 0) > 0) {
    }
  });
  auto c = ts->stack->DialTcp(Background(), {}, at);
  if (!c.ok()) {
    state.SkipWithError(c.err().Message().c_str());
    acceptor.join();
    return;
  }
  std::vector<uint8_t> data = harness::Pattern(kChunk, 2);
  for (auto _ : state) {
    for (size_t n = 0; n < kPerIteration; n += kChunk) {
      if (!(*c)->Write(data).ok()) state.SkipWithError("write failed");
    }
  }
  (void)(*c)->CloseWrite();
  acceptor.join();
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}
BENCHMARK(StackToKernel)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);

// A kernel client sends to a service on the stack.
void KernelToStack(benchmark::State& state) {
  TunStack::Config cfg;
  cfg.rtt = std::chrono::milliseconds(state.range(0));
  auto ts = OpenOrSkip(state, cfg);
  if (!ts) return;
  auto at = netip::AddrPortFrom(harness::kStack4, 7003);
  auto ln = ts->stack->ListenTcp(at);
  std::thread server([&] {
    auto c = (*ln)->AcceptTcp();
    if (!c.ok()) return;
    std::vector<uint8_t> b(kChunk);
    while ((*c)->Read(b).ok()) {
    }
  });
  int err = 0;
  Fd c = harness::KernelConnect(at, &err);
  std::vector<uint8_t> data = harness::Pattern(kChunk, 3);
  for (auto _ : state) {
    for (size_t n = 0; n < kPerIteration; n += kChunk) harness::SendAll(c.get(), data);
  }
  shutdown(c.get(), SHUT_WR);
  server.join();
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}
BENCHMARK(KernelToStack)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);

// Kernel clients connect to a service on the stack, exchange a byte and close. The client resets
// its end (SO_LINGER 0) instead of leaving it in TIME_WAIT: with thousands of those the kernel's
// search for a free local port, not the stack, sets the pace.
void ConnectionSetup(benchmark::State& state) {
  auto ts = OpenOrSkip(state);
  if (!ts) return;
  auto at = netip::AddrPortFrom(harness::kStack4, 7004);
  auto ln = ts->stack->ListenTcp(at);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      auto c = (*ln)->AcceptTcp();
      if (!c.ok()) return;
      uint8_t b[1];
      if ((*c)->Read(b).ok()) (void)(*c)->Write(b);
    }
  });
  for (auto _ : state) {
    int err = 0;
    Fd c = harness::KernelConnect(at, &err);
    if (!c.ok()) {
      state.SkipWithError(strerror(err));
      break;
    }
    uint8_t b = 1;
    send(c.get(), &b, 1, 0);
    recv(c.get(), &b, 1, 0);
    linger reset{1, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  stop = true;
  (void)(*ln)->Close();
  server.join();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ConnectionSetup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// mallinfo2 reports the main arena only: keep every thread's allocations there.
__attribute__((constructor)) void OneArena() { mallopt(M_ARENA_MAX, 1); }

// Heap bytes per established, idle connection, stack side (PCB, connection state, our object).
void MemoryPerConnection(benchmark::State& state) {
  auto ts = OpenOrSkip(state);
  if (!ts) return;
  auto at = netip::AddrPortFrom(harness::kStack4, 7005);
  auto ln = ts->stack->ListenTcp(at);
  const int n = int(state.range(0));
  {
    // Warm up: the TUN reader's buffers and the stack's pools exist before counting.
    int err = 0;
    Fd c = harness::KernelConnect(at, &err);
    auto s = (*ln)->AcceptTcp();
  }
  for (auto _ : state) {
    std::vector<Fd> clients;
    std::vector<std::shared_ptr<TcpConn>> conns;
    clients.reserve(n);
    conns.reserve(n);
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; i++) {
      int err = 0;
      clients.push_back(harness::KernelConnect(at, &err));
      auto c = (*ln)->AcceptTcp();
      if (!c.ok()) {
        state.SkipWithError(c.err().Message().c_str());
        return;
      }
      conns.push_back(*c);
    }
    size_t after = mallinfo2().uordblks;
    // The kernel's sockets live in the kernel; the vectors were reserved before.
    state.counters["bytes_per_conn"] = double(after - before) / n;
    state.PauseTiming();
    conns.clear();
    clients.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(MemoryPerConnection)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::ustack

BENCHMARK_MAIN();
