// The host proxy under silent clients: how long a fresh client waits for its tunnel while more
// connections than the proxy serves at once sit without sending their request head.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "internal/harmony/proxy.h"

namespace hollin {
namespace {

// Dials loopback as it is.
class LoopbackNode final : public cvnet::EmbeddedNode {
 public:
  // Only Dial does real work here; Up and LocalClient answer with an error, so a caller that
  // needed either would fail at once.
  Result<ipnstate::Status> Up(const Context&) override { return NewError("no Up"); }
  Result<std::shared_ptr<cvnet::StatusClient>> LocalClient() override { return NewError("no client"); }
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network, std::string_view address) override {
    return net::Dialer{}.DialContext(ctx, network, address);
  }
  Error Close() override { return {}; }
};

// The argument is the number of silent connections. Clients, proxy and upstream share this
// process, so both ends of each connection count against its descriptor limit.
void BM_FreshClientWithSilentConnections(benchmark::State& state) {
  const size_t silentCount = size_t(state.range(0));
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // For 1100 silent connections this asks for at least 4 * 1100 + 1024 = 5424 descriptors; a
  // higher hard limit is kept.
  rl.rlim_cur = rl.rlim_max = std::max<rlim_t>(rl.rlim_max, 4 * silentCount + 1024);
  setrlimit(RLIMIT_NOFILE, &rl);

  auto up = *net::Listen("tcp", "127.0.0.1:0");
  WaitGroup wg;
  // Echoes one byte per connection, and ends when Accept fails, which closing the listener brings
  // about.
  wg.Go("upstream", [up] {
    for (;;) {
      auto c = up->Accept();
      if (!c.ok()) return;
      uint8_t b;
      if ((*c)->Read({&b, 1}).ok()) (void)(*c)->Write({&b, 1});
      (void)(*c)->Close();
    }
  });
  Signal ready;
  ready.Close();
  harmony::ProxyOptions opts;
  opts.logf = LineLogf([](std::string_view) {});
  auto p = *harmony::listenProxy("127.0.0.1:0", std::make_shared<LoopbackNode>(), ready,
                                 std::make_shared<const harmony::HostMap>(), opts);
  const std::string proxy = p->Addr()->String();
  // The x after the blank line is tunnel payload sent along with the head; its echo proves the
  // tunnel carries data both ways.
  const std::string request = "CONNECT " + up->Addr()->String() + " HTTP/1.1\r\n\r\nx";
  const std::string established(harmony::ProxyReplyEstablished);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<net::ConnPtr> silent;
    for (size_t i = 0; i < silentCount; i++) silent.push_back(*net::Dial("tcp", proxy));
    while (p->LiveConns() < std::min(silentCount, harmony::ProxyMaxConns)) std::this_thread::yield();
    // The clock starts once the silent connections are in place, so it covers the dial, the
    // CONNECT and the echoed byte.
    state.ResumeTiming();
    auto c = *net::Dial("tcp", proxy);
    (void)c->SetDeadline(Now().Add(std::chrono::seconds(30)));
    (void)net::WriteString(*c, request);
    // One byte longer than the established reply, to hold the echo.
    std::string got(established.size() + 1, '\0');
    size_t n = 0;
    (void)net::ReadFull(*c, net::AsMutableBytes(got), &n);
    if (got != established + "x") {
      state.SkipWithError("the fresh client was not served");
      for (auto& s : silent) (void)s->Close();
      break;
    }
    state.PauseTiming();
    (void)c->Close();
    // Closing these lets the live count fall to zero, so each round starts with an empty proxy.
    for (auto& s : silent) (void)s->Close();
    while (p->LiveConns() > 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  (void)p->Close();
  (void)up->Close();
  // Must follow the listener's close, or the upstream task would still sit in Accept.
  wg.Wait();
}
BENCHMARK(BM_FreshClientWithSilentConnections)->Arg(10)->Arg(1100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
