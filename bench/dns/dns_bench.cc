// The DNS service under load: four client threads keep 64 queries in flight against a loopback UDP
// server that is either the runtime's raw UDP echo (the baseline), the DNS manager answering local
// names, or the manager forwarding to a canned upstream answering from memory. Compare the
// items_per_second of the three in one run. Also: allocations per local answer, pool threads
// made per forwarded query after warm-up, and ReplyFromCache.
#include <benchmark/benchmark.h>

#include "support/alloc.h"

#include <atomic>
#include <map>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include <sys/resource.h>

#include "base/dnsmessage/dnsmessage.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "net/cvdial/cvdial.h"
#include "net/dns/manager.h"
#include "net/dnscache/messagecache.h"
#include "support/dnsadapter/dnsadapter.h"
#include "support/dnsupstream/testdialer.h"
#include "support/dohserver/sizedreply.h"

namespace hollin {
namespace {

namespace dm = dnsmessage;

constexpr int kInFlightPerThread = 16;

std::vector<uint8_t> query(std::string_view name, uint16_t id) {
  std::vector<uint8_t> b;
  dm::Builder bl(b, dm::Header{.ID = id, .RecursionDesired = true});
  (void)bl.StartQuestions();
  (void)bl.Question({dm::Name::MustNew(name), dm::TypeA, dm::ClassINET});
  return b;
}

// A UDP server on one loopback port answering each datagram with reply(datagram), with as many
// reader tasks as the DNS adapter has.
class UDPServer {
 public:
  explicit UDPServer(std::function<void(std::vector<uint8_t>&)> reply) : reply_(std::move(reply)) {
    conn_ = *net::ListenUDP("udp4", netip::MustParseAddrPort("127.0.0.1:0"));
    for (int i = 0; i < 16; i++) wg_.Go("bench.udpserver", [this] {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = conn_->ReadFromUDPAddrPort(buf);
        if (!r.ok()) return;
        std::vector<uint8_t> m(buf.begin(), buf.begin() + long(r->n));
        reply_(m);
        (void)conn_->WriteToUDPAddrPort(m, r->from);
      }
    });
  }
  ~UDPServer() {
    (void)conn_->Close();
    wg_.Wait();
  }
  uint16_t port() const { return conn_->LocalAddrPort().Port(); }

 private:
  std::function<void(std::vector<uint8_t>&)> reply_;
  std::shared_ptr<net::UDPConn> conn_;
  WaitGroup wg_;
};

// The canned upstream: the query turned into a response with one A record.
void cannedAnswer(std::vector<uint8_t>& m) {
  if (m.size() < 12) return;
  m[2] |= 0x80;
  m[7] = 1;
  const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
  m.insert(m.end(), rr, rr + sizeof rr);
}

class PeerHosts : public resolver::QuillDNSHosts {
 public:
  std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view) override { return {{}, false}; }
  std::pair<dnsname::FQDN, bool> LookupPTR(netip::Addr) override { return {{}, false}; }
  bool SubdomainHost(std::string_view) override { return false; }
};

struct Service {
  dnstest::TestDialer td;
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<dns::Manager> m;
  std::unique_ptr<testsupport::DNSAdapter> adapter;
  std::unique_ptr<UDPServer> upstream;
  explicit Service(int hosts) {
    m = std::make_unique<dns::Manager>(Logf(), dns::NewNoopManager(), health::Tracker(), td.d.get(), nullptr, nullptr,
                                       "linux", bus);
    upstream = std::make_unique<UDPServer>(cannedAnswer);
    dns::Config c;
    c.Routes[dnsname::FQDN("net.example.")] = {};
    dnstype::Resolver up;
    up.Addr = "127.0.0.1:" + std::to_string(upstream->port());
    c.Routes[dnsname::FQDN("fwd.example.")] = {up};
    for (int i = 0; i < hosts; i++)
      c.Hosts[dnsname::FQDN("h" + std::to_string(i) + ".net.example.")] = {
          netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)})};
    (void)m->Set(c);
    adapter = std::make_unique<testsupport::DNSAdapter>(*m);
  }
  ~Service() {
    adapter.reset();
    (void)m->Down();
    bus.Close();
  }
};

// Servers shared by a benchmark's threads, made by the first thread that asks and kept for the
// process (the threads start their loops together, so none may make its own).
UDPServer& echoServer() {
  static UDPServer* s = new UDPServer([](std::vector<uint8_t>&) {});
  return *s;
}
Service& service(int hosts) {
  static std::mutex mu;
  static std::map<int, Service*> m;
  std::lock_guard<std::mutex> g(mu);
  Service*& s = m[hosts];
  if (s == nullptr) s = new Service(hosts);
  return *s;
}

// One client thread: 16 queries in flight, one reply then one query per iteration.
void runClient(benchmark::State& state, uint16_t port, const std::vector<std::vector<uint8_t>>& qs) {
  auto c = *net::ListenUDP("udp4", netip::MustParseAddrPort("127.0.0.1:0"));
  auto to = netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port);
  size_t next = 0;
  auto send = [&] { (void)c->WriteToUDPAddrPort(qs[next++ % qs.size()], to); };
  for (int i = 0; i < kInFlightPerThread; i++) send();
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    (void)c->SetReadDeadline(Now().Add(std::chrono::seconds(1)));
    auto r = c->ReadFromUDPAddrPort(buf);
    if (!r.ok()) {  // a lost datagram: put one back in flight
      send();
      continue;
    }
    send();
  }
  state.SetItemsProcessed(state.iterations());
  (void)c->Close();
}

std::vector<std::vector<uint8_t>> names(const char* fmt, int n) {
  std::vector<std::vector<uint8_t>> qs;
  for (int i = 0; i < n; i++) qs.push_back(query(Sprintf(fmt, i), uint16_t(i + 1)));
  return qs;
}

void BM_UDPEcho(benchmark::State& state) {
  runClient(state, echoServer().port(), names("h%d.net.example.", 10));
}
BENCHMARK(BM_UDPEcho)->Threads(4)->UseRealTime()->MinTime(2);

void BM_LocalNames(benchmark::State& state) {
  const int hosts = int(state.range(0));
  runClient(state, service(hosts).adapter->port(), names("h%d.net.example.", std::min(hosts, 1000)));
}
BENCHMARK(BM_LocalNames)->Arg(10)->Arg(10000)->Threads(4)->UseRealTime()->MinTime(2);

void BM_ForwardedNames(benchmark::State& state) {
  runClient(state, service(10).adapter->port(), names("x%d.fwd.example.", 100));
}
BENCHMARK(BM_ForwardedNames)->Threads(4)->UseRealTime()->MinTime(2);

void BM_LocalAnswerAllocs(benchmark::State& state) {
  Service s(10);
  auto q = query("h3.net.example.", 1);
  for (int i = 0; i < 1000; i++) (void)s.m->Resolver().respond(q);
  const int64_t start = benchsupport::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(s.m->Resolver().respond(q));
  state.counters["allocs/op"] = double(benchsupport::Allocations() - start) / double(state.iterations());
}
BENCHMARK(BM_LocalAnswerAllocs);

// The local answer alone, without sockets: how its cost grows with the host count. The queries
// walk every host name in turn, so a large table is not all in cache.
void BM_LocalRespond(benchmark::State& state) {
  const int hosts = int(state.range(0));
  Service& s = service(hosts);
  auto qs = names("h%d.net.example.", hosts);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.m->Resolver().respond(qs[i++ % qs.size()]));
}
BENCHMARK(BM_LocalRespond)->Arg(10)->Arg(10000);

void BM_ForwardPoolThreads(benchmark::State& state) {
  Service s(10);
  auto q = query("y.fwd.example.", 1);
  for (int i = 0; i < 200; i++) (void)s.m->Query(Background(), q, "udp", {});
  const uint64_t start = GetTaskPoolStats().created;
  for (auto _ : state) benchmark::DoNotOptimize(s.m->Query(Background(), q, "udp", {}));
  state.counters["threads/op"] = double(GetTaskPoolStats().created - start) / double(state.iterations());
}
BENCHMARK(BM_ForwardPoolThreads);

void BM_ReplyFromCache(benchmark::State& state) {
  dnscache::MessageCache c;
  auto q = query("cached.example.", 7);
  auto r = q;
  cannedAnswer(r);
  (void)c.AddCacheEntry(q, r);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(c.ReplyFromCache(out, q));
  }
}
BENCHMARK(BM_ReplyFromCache);

int ThreadsNow() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// One DNS-over-TCP client pipelining 20,000 queries and reading no answer: the threads the process
// holds a second after its writes, beyond those it had before.
void BM_TCPClientReadingNothingThreads(benchmark::State& state) {
  Service s(10);
  std::vector<uint8_t> all;
  for (int i = 0; i < 20000; i++) {
    auto q = query("h3.net.example.", uint16_t(i));
    all.push_back(uint8_t(q.size() >> 8));
    all.push_back(uint8_t(q.size()));
    all.insert(all.end(), q.begin(), q.end());
  }
  int extra = 0;
  for (auto _ : state) {
    const int before = ThreadsNow();
    auto c = net::Dial("tcp4", "127.0.0.1:" + std::to_string(s.adapter->port()));
    if (!c.ok()) Fatal(c.err().Message());
    (void)(*c)->SetWriteDeadline(DefaultClock().Now().Add(std::chrono::seconds(2)));
    (void)(*c)->Write(all);  // may end at the deadline once the server stops reading
    std::this_thread::sleep_for(std::chrono::seconds(1));
    extra = ThreadsNow() - before;
    (void)(*c)->Close();
  }
  state.counters["extra_threads"] = extra;
}
BENCHMARK(BM_TCPClientReadingNothingThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A DNS-over-HTTPS reply of 64 MiB (an exit node decides the size): the process's peak RSS before
// and after one exchange. The figure is the program's own, so run this benchmark alone.
void BM_DoHReply64MiBPeakRSS(benchmark::State& state) {
  testsupport::SizedDoHReplies srv;
  auto q = query("h3.net.example.", 1);
  auto maxRSS = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  };
  const int64_t before = maxRSS();
  bool failed = false;
  for (auto _ : state) {
    auto conn = cvdial::NewDoHConn(Background(), srv.url(64 << 20), std::make_shared<http::Client>(), nullptr);
    failed = !conn->Write(q).ok();
  }
  state.counters["peak_rss_kb_before"] = double(before);
  state.counters["peak_rss_kb_after"] = double(maxRSS());
  state.counters["refused"] = failed;
}
BENCHMARK(BM_DoHReply64MiBPeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
