// A bulk TCP stream between two connections of one user-space stack, its packets fed back in by a
// wire thread the way a node's reader thread hands in a peer's packets: the stack's own cost with
// no kernel, device or crypto in the path. The sending connection also has a reader blocked on
// its idle direction, as the forwarder's copy loops do. Reported per data segment: the process's
// CPU time and its context switches over the stream.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/ustack/stack.h"

namespace hollin::ustack {
namespace {

// Packets from the stack's output to its input, in batches, on a thread of their own.
class StreamBenchWire {
 public:
  void Put(std::span<const uint8_t> p) {
    std::lock_guard lk(mu_);
    std::vector<uint8_t> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.assign(p.begin(), p.end());
    if (p.size() > 200) dataSegments_++;
    q_.push_back(std::move(b));
    if (q_.size() == 1) cv_.notify_one();
  }
  void Run(Stack& s) {
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::span<const uint8_t>> spans;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        for (auto& b : batch) spare_.push_back(std::move(b));
        batch.clear();
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (stop_ && q_.empty()) return;
        batch.swap(q_);
      }
      spans.assign(batch.begin(), batch.end());
      s.InjectInbound(spans);
    }
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_one();
  }
  uint64_t DataSegments() {
    std::lock_guard lk(mu_);
    return dataSegments_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> q_, spare_;
  bool stop_ = false;
  uint64_t dataSegments_ = 0;
};

double StreamBenchCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long StreamBenchContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Arg: the size of each Write on the sending connection.
void UstackBulkStream(benchmark::State& state) {
  const size_t writeSize = size_t(state.range(0));
  constexpr size_t kPerIteration = 256u << 20;
  const auto self = netip::MustParseAddr("100.64.0.2");
  StreamBenchWire wire;
  Options o;
  o.output = [&](std::span<const uint8_t> p) { wire.Put(p); };
  auto st = Stack::Open(std::move(o));
  if (!st.ok()) {
    state.SkipWithError(st.err().Message().c_str());
    return;
  }
  Stack& s = **st;
  (void)s.AddAddress(netip::PrefixFrom(self, 32));
  s.SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
  std::thread wireThread([&] { wire.Run(s); });
  auto ln = s.ListenTcp(netip::AddrPortFrom(self, 7100));
  auto dial = s.DialTcp(Background(), self, netip::AddrPortFrom(self, 7100));
  auto acc = (*ln)->AcceptTcp();
  if (!ln.ok() || !dial.ok() || !acc.ok()) {
    state.SkipWithError("no connection");
    wire.Stop();
    wireThread.join();
    return;
  }
  auto tx = *dial, rx = *acc;
  std::thread idleReader([&] {
    std::vector<uint8_t> b(4096);
    while (tx->Read(b).ok()) {
    }
  });
  std::vector<uint8_t> chunk(writeSize, 0x5a);
  std::vector<uint8_t> rbuf(256 << 10);
  double cpu = 0;
  long csw = 0;
  uint64_t segs = 0;
  for (auto _ : state) {
    const uint64_t seg0 = wire.DataSegments();
    const double cpu0 = StreamBenchCpuSeconds();
    const long csw0 = StreamBenchContextSwitches();
    std::thread writer([&] {
      for (size_t n = 0; n < kPerIteration; n += writeSize) {
        if (!tx->Write(chunk).ok()) return;
      }
    });
    size_t got = 0;
    while (got < kPerIteration) {
      auto n = rx->Read(rbuf);
      if (!n.ok()) break;
      got += *n;
    }
    writer.join();
    cpu += StreamBenchCpuSeconds() - cpu0;
    csw += StreamBenchContextSwitches() - csw0;
    segs += wire.DataSegments() - seg0;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
  state.counters["cpu_ns_per_seg"] = segs ? cpu * 1e9 / double(segs) : 0;
  state.counters["csw_per_seg"] = segs ? double(csw) / double(segs) : 0;
  (void)rx->Close();
  idleReader.join();
  (void)tx->Close();
  (void)(*ln)->Close();
  s.Close();
  wire.Stop();
  wireThread.join();
}
BENCHMARK(UstackBulkStream)->Arg(1240)->Arg(16 << 10)->Arg(64 << 10)->ArgName("write")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace hollin::ustack
