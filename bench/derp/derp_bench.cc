// Relay throughput on loopback: 1,280-byte packets from A through the test relay server to B,
// against the runtime's raw TLS in the same topology (1,317-byte writes, the size of one send
// frame, to a forwarder that rewrites them on a second TLS connection). Also the allocations per
// received packet, several senders at once, and the cost of a cached host-name lookup.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/io/io.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "derp/derphttp/derphttp.h"
#include "net/dnscache/dnscache.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "util/eventbus/eventbus.h"
#include "support/relay_env.h"

namespace {

// Being per thread, the count lets the receiving task measure its own allocations without those of
// senders and the server.
thread_local uint64_t tlAllocs = 0;

}  // namespace

// Replaces the global allocator for the whole program; the standard library's default array form
// calls this one, so arrays count too. malloc(0) may return null, hence the request for at least 1
// byte, and failure must throw because operator new may not return null.
[[gnu::noinline]] void* operator new(size_t n) {
  tlAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// must hand it to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace hollin {
namespace {

constexpr size_t kPacket = 1280;
// 5 bytes of frame header and a 32-byte key come before the packet: 1280 + 37 = 1317.
constexpr size_t kFrame = kPacket + 37;

// Packets from `senders` clients to one receiver through the relay.
void relay(benchmark::State& state, int senders) {
  benchsupport::RelayEnv env;
  key::NodePrivate kb = key::NewNode();
  auto b = env.client(kb);
  std::vector<std::unique_ptr<derphttp::Client>> as;
  for (int i = 0; i < senders; i++) as.push_back(env.client(key::NewNode()));
  // A null pointer marks a failed connection, and it has to be caught before the clients are
  // dereferenced.
  if (!b || std::find(as.begin(), as.end(), nullptr) != as.end()) {
    return state.SkipWithError("a relay client did not connect");
  }
  // The server info every connection starts with.
  int gen;
  (void)b->RecvDetail(&gen);

  std::atomic<int64_t> want{0};
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  uint64_t recvAllocs = 0;
  int64_t recvMeasured = 0;
  WaitGroup wg;
  wg.Go("recv", [&] {
    while (!stop.load()) {
      // Taken before each receive and added only when the message is a packet, so allocations for
      // other kinds of message stay out of the average.
      uint64_t before = tlAllocs;
      auto m = b->RecvDetail(&gen);
      if (!m.ok()) return;
      if (std::holds_alternative<derp::ReceivedPacket>(*m)) {
        recvAllocs += tlAllocs - before;
        recvMeasured++;
        // Raised after the two plain totals are written. The main thread reads those totals only
        // after it has seen the final value of got, which makes the writes visible to it without a
        // lock.
        got.fetch_add(1);
      }
    }
  });
  std::string pkt(kPacket, 'p');
  const key::NodePublic dst = kb.Public();  // a scalar multiplication: not per packet
  int64_t total = 0;
  for (auto _ : state) {
    // One thread sends for the clients in turn, so an iteration with four senders puts four
    // packets on the relay and total grows by 4.
    for (auto& a : as) {
      if (a->Send(dst, AsBytes(pkt))) std::abort();
    }
    total += senders;
  }
  // The timed loop has ended here. Waiting for the receiver to catch up keeps packets in flight
  // from being cut off by Close and completes the allocation totals.
  want = total;
  while (got.load() < want.load()) std::this_thread::yield();
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * int64_t(kPacket));
  state.counters["allocs_per_recv"] = recvMeasured ? double(recvAllocs) / double(recvMeasured) : 0;
  // The task may be blocked in RecvDetail, where it cannot see the flag; Close makes that call
  // fail. The wait must come before the locals it captures by reference go away.
  stop = true;
  (void)b->Close();
  wg.Wait();
}

void BM_RelayOneSender(benchmark::State& state) { relay(state, 1); }
void BM_RelayFourSenders(benchmark::State& state) { relay(state, 4); }
BENCHMARK(BM_RelayOneSender)->UseRealTime();
BENCHMARK(BM_RelayFourSenders)->UseRealTime();

// The baseline: a TLS forwarder that reads what the sender writes and writes it to the receiver.
void BM_RawTLSForwarder(benchmark::State& state) {
  benchsupport::RelayEnv env;  // for its PKI
  auto srvCfg = std::make_shared<tls::Config>();
  auto kp = std::make_shared<tls::KeyPair>();
  auto pair = tls::X509KeyPair(env.server->LeafPEM(), env.server->LeafKeyPEM());
  if (!pair.ok()) std::abort();
  *kp = *pair;
  srvCfg->Certificates.push_back(kp);
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l.ok()) std::abort();
  const std::string addr = (*l)->Addr()->String();
  WaitGroup wg;
  // The first connection accepted is the one read from and the second the one written to, so the
  // dial order below decides which end is the sender.
  wg.Go("forward", [&] {
    // Each handshake completes before the next accept: the dialer waits for it.
    auto c1 = (*l)->Accept();
    if (!c1.ok()) return;
    auto in = tls::Conn::Server(*c1, srvCfg);
    if (in->Handshake()) return;
    auto c2 = (*l)->Accept();
    if (!c2.ok()) return;
    auto out = tls::Conn::Server(*c2, srvCfg);
    if (out->Handshake()) return;
    std::vector<uint8_t> buf(kFrame);
    for (;;) {
      // Reads one whole frame and then writes it, keeping the 1317-byte unit on both connections.
      // When the sender closes, ReadFull fails and the task closes both sides, which in turn ends
      // the receiver's loop.
      if (io::ReadFull(*in, buf)) break;
      if (io::WriteAll(*out, buf)) break;
    }
    (void)in->Close();
    (void)out->Close();
  });
  auto cliCfg = std::make_shared<tls::Config>();
  cliCfg->RootCAs = env.server->Roots();
  cliCfg->ServerName = "relay1";
  auto dial = [&]() {
    auto c = net::Dial("tcp4", addr);
    if (!c.ok()) std::abort();
    auto t = tls::Conn::Client(*c, cliCfg);
    if (t->Handshake()) std::abort();
    return t;
  };
  // Sender first, receiver second, to match the forwarder's accepts. Swapping these would leave
  // the forwarder reading from a connection nobody writes to.
  auto sender = dial();
  auto receiver = dial();
  std::atomic<int64_t> got{0};
  WaitGroup rg;
  rg.Go("recv", [&] {
    io::BufferedReader br(receiver.get());
    std::vector<uint8_t> buf(kFrame);
    while (!io::ReadFull(br, buf)) got.fetch_add(1);
  });
  std::vector<uint8_t> frame(kFrame, 'f');
  int64_t total = 0;
  for (auto _ : state) {
    if (io::WriteAll(*sender, frame)) std::abort();
    total++;
  }
  while (got.load() < total) std::this_thread::yield();
  state.SetItemsProcessed(total);
  // Counts the 1280 bytes of payload, not the 1317 written, so the byte rate compares directly
  // with the relay's.
  state.SetBytesProcessed(total * int64_t(kPacket));
  (void)sender->Close();
  // The forwarder is joined after the sender closes, and the receiver is closed only when nothing
  // more can be forwarded to it.
  wg.Wait();
  (void)receiver->Close();
  rg.Wait();
  (void)(*l)->Close();
}
BENCHMARK(BM_RawTLSForwarder)->UseRealTime();

// The receiving client alone: frames written ahead by a task into a TLS connection, received
// with derp::Client::Recv.
void BM_DerpRecvOverTLS(benchmark::State& state) {
  benchsupport::RelayEnv env;  // for its PKI
  auto srvCfg = std::make_shared<tls::Config>();
  auto kp = std::make_shared<tls::KeyPair>();
  *kp = *tls::X509KeyPair(env.server->LeafPEM(), env.server->LeafKeyPEM());
  srvCfg->Certificates.push_back(kp);
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  const std::string addr = (*l)->Addr()->String();
  key::NodePrivate server = key::NewNode(), client = key::NewNode();
  std::atomic<bool> stop{false};
  WaitGroup wg;
  wg.Go("feed", [&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    // There is no Handshake call on this side: the first write has to carry it out, and the
    // client's own Handshake waits for that.
    auto t = tls::Conn::Server(*c, srvCfg);
    // Built once and sent repeatedly; the body is a 32-byte key and the packet, 32 + 1280 = 1312
    // bytes.
    std::string frame = derpserver::Server::Frame(5, std::string(32, 'k') + std::string(kPacket, 'p'));
    while (!stop.load()) {
      if (io::WriteString(*t, frame)) break;
    }
    (void)t->Close();
  });
  auto cliCfg = std::make_shared<tls::Config>();
  cliCfg->RootCAs = env.server->Roots();
  cliCfg->ServerName = "relay1";
  auto c = net::Dial("tcp4", addr);
  auto t = tls::Conn::Client(*c, cliCfg);
  if (t->Handshake()) std::abort();
  derp::ClientOptions o;
  // The feeder sends nothing but packet frames, so the server's key is supplied here rather than
  // over the connection.
  o.ServerPub = server.Public();
  // The buffered reader and writer get raw pointers to the connection, so t must outlive them.
  auto dc = derp::Client::New(client, t, std::make_unique<io::BufferedReader>(t.get()),
                              std::make_unique<io::BufferedWriter>(t.get()), Discard(), o);
  if (!dc.ok()) std::abort();
  for (auto _ : state) {
    auto m = (*dc)->Recv();
    if (!m.ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  // A feeder blocked in a write cannot see the flag, so closing the connection is what makes that
  // write fail and lets the wait finish.
  stop = true;
  (void)t->Close();
  wg.Wait();
  (void)(*l)->Close();
}
BENCHMARK(BM_DerpRecvOverTLS)->UseRealTime();

void BM_LookupIPCached(benchmark::State& state) {
  // The static is initialized once even when eight threads arrive together, and the others wait
  // until the cache is filled. It is never deleted, so it outlasts all benchmark threads.
  static dnscache::Resolver* r = [] {
    auto* res = new dnscache::Resolver();
    res->LookupIPFallback = [](const Context&, std::string_view) -> Result<std::vector<netip::Addr>> {
      return std::vector<netip::Addr>{netip::MustParseAddr("192.0.2.1")};
    };
    res->Forward = [] {
      auto f = std::make_shared<net::Resolver>();
      f->PreferGo = true;
      // Dialing fails at once, so the forward resolver reaches no network and the fallback above
      // can supply 192.0.2.1.
      f->Dial = [](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
        return NewError("offline");
      };
      return f;
    }();
    res->CloudResolverAddr = "";
    // This first lookup fills the cache for the same name the timed loop asks for.
    if (!res->LookupIP(Background(), "cached.test").ok()) std::abort();
    return res;
  }();
  for (auto _ : state) {
    auto x = r->LookupIP(Background(), "cached.test");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_LookupIPCached);
BENCHMARK(BM_LookupIPCached)->Threads(8);

}  // namespace
}  // namespace hollin

// The console output, then the relay/TLS ratio of the two throughput runs of this process.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregates such as mean or median are passed over; with repeated runs, the last one's rate
      // is kept.
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      // Compares the start of the name only, because the library appends suffixes such as
      // "/real_time".
      if (name.rfind("BM_RelayOneSender", 0) == 0) relay_ = it->second;
      if (name.rfind("BM_RawTLSForwarder", 0) == 0) raw_ = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A filter on the command line can leave either benchmark out; its rate then stays 0, and no
    // ratio is printed or divided by zero. Rates of 80000 and 100000 print 0.80.
    if (relay_ > 0 && raw_ > 0) {
      std::printf("relay/raw TLS packets per second: %.2f (target >= 0.70)\n", relay_ / raw_);
    }
  }

 private:
  double relay_ = 0, raw_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
