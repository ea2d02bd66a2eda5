// The node dialer's costs against the runtime's own: a tracked system dial and close on loopback
// against a raw dial and close, and the route-table lookup every user dial makes.
#include <benchmark/benchmark.h>

#include "base/mono.h"
#include "base/net/sock.h"
#include "base/netip/prefix_table.h"
#include "net/cvdial/cvdial.h"
#include "net/netmon/netmontest/netmontest.h"

namespace hollin {
namespace {

// Measures dialing through cvdial::Dialer beside a raw net::Dialer, a prefix-table lookup, and a
// link-change pass over 1000 connections. The dials go to a Loopback, whose task accepts each
// connection and closes it at once until the listener is closed. Cases with a Dialer create bus,
// monitor and dialer in that order and take them down in reverse, as each was built on the one
// before.
struct Loopback {
  std::shared_ptr<net::TCPListener> ln = *net::Listen("tcp", "127.0.0.1:0");
  WaitGroup wg;
  Loopback() {
    wg.Go("accept", [this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        (void)(*c)->Close();
      }
    });
  }
  // Closing the listener makes Accept fail, which is the task's only way out. Waiting comes
  // second, and keeps ln alive until the task has stopped using it.
  ~Loopback() {
    (void)ln->Close();
    wg.Wait();
  }
  std::string Addr() const { return ln->Addr()->String(); }
};

void BM_RawDialClose(benchmark::State& state) {
  Loopback lb;
  std::string a = lb.Addr();
  for (auto _ : state) {
    auto c = net::Dialer{}.Dial("tcp", a);
    if (!c) state.SkipWithError("dial");
    else (void)(*c)->Close();
  }
}
BENCHMARK(BM_RawDialClose);

void BM_SystemDialClose(benchmark::State& state) {
  Loopback lb;
  std::string a = lb.Addr();
  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  auto d = std::make_shared<cvdial::Dialer>();
  d->SetNetMon(mon->Get());
  for (auto _ : state) {
    auto c = d->SystemDial(Background(), "tcp", a);
    if (!c) state.SkipWithError("dial");
    else (void)(*c)->Close();
  }
  (void)d->Close();
  d.reset();
  mon.reset();
  bus.Close();
}
BENCHMARK(BM_SystemDialClose);

// Both dials in one run, interleaved, so the ratio compares like with like.
void BM_SystemDialOverRaw(benchmark::State& state) {
  Loopback lb;
  std::string a = lb.Addr();
  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  auto d = std::make_shared<cvdial::Dialer>();
  d->SetNetMon(mon->Get());
  int64_t raw = 0, sys = 0;
  for (auto _ : state) {
    int64_t t0 = MonoNanos();
    if (auto c = net::Dialer{}.Dial("tcp", a)) (void)(*c)->Close();
    int64_t t1 = MonoNanos();
    if (auto c = d->SystemDial(Background(), "tcp", a)) (void)(*c)->Close();
    int64_t t2 = MonoNanos();
    // The reading t1 ends the raw span and starts the system one, and both spans include the
    // close. Totals of 40 ms raw and 50 ms system give a ratio of 1.25.
    raw += t1 - t0;
    sys += t2 - t1;
  }
  state.counters["SystemDial/raw"] = raw ? double(sys) / double(raw) : 0;
  (void)d->Close();
  d.reset();
  mon.reset();
  bus.Close();
}
BENCHMARK(BM_SystemDialOverRaw);

void BM_RouteChoice1000(benchmark::State& state) {
  std::vector<std::pair<netip::Prefix, uint8_t>> e;
  for (int i = 0; i < 1000; i++)
    e.emplace_back(netip::PrefixFrom(netip::AddrFrom4({10, uint8_t(i >> 8), uint8_t(i), 0}), 24), i % 2);
  netip::PrefixTable<uint8_t> t(std::move(e));
  netip::Addr ip = netip::MustParseAddr("10.3.200.7");
  for (auto _ : state) benchmark::DoNotOptimize(t.Lookup(ip));
}
BENCHMARK(BM_RouteChoice1000);

void BM_LinkChanged1000(benchmark::State& state) {
  Loopback lb;
  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  auto d = std::make_shared<cvdial::Dialer>();
  d->SetNetMon(mon->Get());
  // Holds the client ends for the whole timed loop; the accept task closes the server ends
  // straight away.
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 1000; i++) conns.push_back(*d->SystemDial(Background(), "tcp", lb.Addr()));
  auto s = std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {}, "wlan0"));
  auto delta = *netmon::ChangeDelta::Make(s, s, Duration(0), false);  // affects nothing: a full scan
  for (auto _ : state) d->linkChanged(delta);
  (void)d->Close();
  d.reset();
  mon.reset();
  bus.Close();
}
BENCHMARK(BM_LinkChanged1000);

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
