// The node end to end, through the mesh harness in this program's private namespace: an app's
// stream and requests through A's proxy, A, the relay and B, each beside its baseline measured in
// the same run (the relay server alone with 1,280-byte packets, raw loopback TCP, direct loopback
// connections). The benchmarks run in the order declared: the baselines first, A's idle state
// after all transfers of the relay rows' mesh, then the direct rows on a second mesh whose two
// nodes talk over UDP (started only for them, so the first mesh stays relay-only).
#define HOLLIN_NETNS_MAIN
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/io/io.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "derp/derphttp/derphttp.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "support/mesh/mesh.h"
#include "support/netns_tun.h"
#include "util/eventbus/eventbus.h"
#include "support/relay_env.h"

// This process's own allocation calls (the node processes count theirs with the preloaded
// counter): the C library's allocator, replaced for the whole program.
std::atomic<uint64_t> gSelfAllocs{0};
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
[[gnu::visibility("default")]] void* malloc(size_t n) {
  gSelfAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
[[gnu::visibility("default")]] void* calloc(size_t n, size_t m) {
  gSelfAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
[[gnu::visibility("default")]] void* realloc(void* p, size_t n) {
  gSelfAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
[[gnu::visibility("default")]] void* memalign(size_t a, size_t n) {
  gSelfAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
[[gnu::visibility("default")]] void* aligned_alloc(size_t a, size_t n) {
  gSelfAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
[[gnu::visibility("default")]] int posix_memalign(void** out, size_t a, size_t n) {
  gSelfAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}  // extern "C"

namespace hollin {
namespace {

constexpr size_t kPacket = 1280;
// 256 MiB, or HOLLIN_E2E_STREAM_MIB.
int64_t streamBytes() {
  const char* e = std::getenv("HOLLIN_E2E_STREAM_MIB");
  return int64_t(e && std::atoi(e) > 0 ? std::atoi(e) : 256) << 20;
}
const int64_t kStreamBytes = streamBytes();
constexpr size_t kRoundTrip = 64;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Baselines the later benchmarks compare with (0 until measured).
double gRelayBytesPerSec = 0;
double gTLSBytesPerSec = 0;
double gRelayRoundTripNs = 0;
double gDirectMedianNs = 0;
double gTunnelRoundTripNs = 0;

// Pauses of over 50 ms between the app's reads (or writes) in the last stream: a TCP that lost
// more than its fast recovery mends waits for a retransmission timeout.
struct stallCount {
  using clock = std::chrono::steady_clock;
  clock::time_point last = clock::now();
  int n = 0;
  double ms = 0;
  void Tick() {
    auto now = clock::now();
    double gap = std::chrono::duration<double, std::milli>(now - last).count();
    if (gap > 50) {
      n++;
      ms += gap;
    }
    last = now;
  }
};
stallCount gStalls;

// ---- the mesh, started once ----

struct meshEnv {
  std::unique_ptr<testsupport::Mesh> mesh;
  std::string proxy;  // A's proxy, 127.0.0.1:P
  std::string err;
};

meshEnv* gEnv = nullptr;  // once a benchmark asked for it
meshEnv* gDirectEnv = nullptr;

// A mesh with A started and ready, or the reason it is not.
meshEnv* startMesh(testsupport::Mesh::Options o) {
  auto* m = new meshEnv();
  if (!testsupport::InNetns()) {
    m->err = testsupport::NetnsError();
    return m;
  }
  if (testsupport::Sh("ip link set lo up") != 0) {
    m->err = "ip link set lo up failed";
    return m;
  }
  // HOLLIN_E2E_HOST, HOLLIN_E2E_NODEHOST: a program that runs A's host, B's nodehost, with the
  // arguments it is given (a profiler's wrapper that ends in exec, so the pid is the node's).
  const char* wrap = std::getenv("HOLLIN_E2E_HOST");
  o.HostPath = wrap && *wrap ? wrap : HOLLIN_HOST_PATH;
  const char* wrapB = std::getenv("HOLLIN_E2E_NODEHOST");
  o.NodehostPath = wrapB && *wrapB ? wrapB : NODEHOST_PATH;
  o.FileBytes = 1 << 20;
  m->mesh = testsupport::Mesh::Start(o, &m->err);
  if (!m->mesh) return m;
  std::string r = m->mesh->Command("start " + m->mesh->StartConfig());
  if (r != "ok") {
    m->err = "start: " + r + "\n" + m->mesh->Diagnostics();
    m->mesh.reset();
    return m;
  }
  std::string st = m->mesh->Command("wait-ready 90", std::chrono::seconds(100));
  std::smatch sm;
  static const std::regex re(R"re(.*"ready":true,"proxyAddr":"([^"]+)".*)re");
  if (!std::regex_match(st, sm, re)) {
    m->err = "wait-ready: " + st + "\n" + m->mesh->Diagnostics();
    m->mesh.reset();
    return m;
  }
  m->proxy = sm[1];
  return m;
}

// The mesh of the relay rows: both nodes relay-only, as the product runs them.
meshEnv& env() {
  static meshEnv* e = gEnv = [] {
    testsupport::Mesh::Options o;
    o.LibPath = PELLIMOD_PATH;
    return startMesh(o);
  }();
  return *e;
}

bool needMesh(benchmark::State& state) {
  if (env().mesh) return true;
  state.SkipWithError(env().err.c_str());
  return false;
}

// A connection through A's proxy tunnelled to B's port; null on failure.
net::ConnPtr tunnel(const std::string& port, meshEnv& m = env(), bool byAddress = false) {
  auto c = net::Dial("tcp", m.proxy);
  if (!c.ok()) return nullptr;
  const std::string target = (byAddress ? m.mesh->BIPv4() : m.mesh->BName()) + ":" + port;
  if (net::WriteString(**c, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return nullptr;
  std::string head(kEstablished.size(), '\0');
  if (io::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(head.data()), head.size())) ||
      head != kEstablished) {
    return nullptr;
  }
  return *c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median and the 90th and 99th percentiles of round trips, in µs: a mean alone hides
// whether a slow path is every trip's or a tail's.
void roundTripQuantiles(benchmark::State& state, std::vector<double> ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))] / 1e3; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["p99_us"] = at(0.99);
}

// ---- the relay server alone ----

// 1,280-byte packets from one client to another through the relay server, handed to the client
// one at a time (arg 1) or in batches of that many (as a loaded node's writer hands them over).
// The relay's figure for the later rows is the best of the batch sizes.
void BM_RelayPackets(benchmark::State& state) {
  const size_t perCall = size_t(state.range(0));
  benchsupport::RelayEnv re;
  key::NodePrivate kb = key::NewNode();
  auto b = re.client(kb);
  auto a = re.client(key::NewNode());
  if (!a || !b) return state.SkipWithError("a relay client did not connect");
  int gen;
  (void)b->RecvDetail(&gen);  // the server info
  std::atomic<int64_t> got{0};
  WaitGroup wg;
  wg.Go("recv", [&b, &got] {
    int g;
    for (;;) {
      auto m = b->RecvDetail(&g);
      if (!m.ok()) return;
      if (std::holds_alternative<derp::ReceivedPacket>(*m)) got.fetch_add(1);
    }
  });
  std::string pkt(kPacket, 'p');
  const key::NodePublic dst = kb.Public();
  int64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<derp::OutPacket> batch(perCall, derp::OutPacket{dst, AsBytes(pkt)});
  for (auto _ : state) {
    if (perCall == 1 ? bool(a->Send(dst, AsBytes(pkt))) : bool(a->SendBatch(batch))) std::abort();
    total += int64_t(perCall);
  }
  while (got.load() < total) std::this_thread::yield();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The library's calibration runs come first: each batch size keeps its last (longest) run.
  static double lastRate[2] = {0, 0};
  lastRate[perCall == 1 ? 0 : 1] = double(total) * double(kPacket) / secs;
  gRelayBytesPerSec = std::max(lastRate[0], lastRate[1]);
  state.counters["MBps"] = double(total) * double(kPacket) / secs / 1e6;
  state.SetBytesProcessed(total * int64_t(kPacket));
  (void)b->Close();
  wg.Wait();
  (void)a->Close();
}
BENCHMARK(BM_RelayPackets)->Arg(1)->Arg(16)->UseRealTime();

// 64 bytes to a client that sends them straight back, through the relay server.
void BM_RelayRoundTrip(benchmark::State& state) {
  benchsupport::RelayEnv re;
  key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto a = re.client(ka);
  auto b = re.client(kb);
  if (!a || !b) return state.SkipWithError("a relay client did not connect");
  int gen;
  (void)a->RecvDetail(&gen);
  (void)b->RecvDetail(&gen);
  WaitGroup wg;
  const key::NodePublic pa = ka.Public(), pb = kb.Public();
  wg.Go("echo", [&b, pa] {
    int g;
    for (;;) {
      auto m = b->RecvDetail(&g);
      if (!m.ok()) return;
      if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) {
        std::vector<uint8_t> copy(p->Data.begin(), p->Data.end());
        if (b->Send(pa, copy)) return;
      }
    }
  });
  std::string pkt(kRoundTrip, 'r');
  std::vector<double> each;
  auto t0 = std::chrono::steady_clock::now();
  auto last = t0;
  int64_t n = 0;
  std::string failed;
  for (auto _ : state) {
    if (Error e = a->Send(pb, AsBytes(pkt))) failed = "send: " + e.Message();
    while (failed.empty()) {
      auto m = a->RecvDetail(&gen);
      if (!m.ok()) {
        failed = "receive: " + m.err().Message();
      } else if (std::holds_alternative<derp::ReceivedPacket>(*m)) {
        break;
      }
    }
    if (!failed.empty()) {
      state.SkipWithError(("relay round trip: " + failed).c_str());
      break;
    }
    n++;
    auto now = std::chrono::steady_clock::now();
    each.push_back(std::chrono::duration<double, std::nano>(now - last).count());
    last = now;
  }
  if (failed.empty()) {
    roundTripQuantiles(state, std::move(each));
    gRelayRoundTripNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
    state.counters["round_trip_us"] = gRelayRoundTripNs / 1e3;
  }
  (void)b->Close();
  wg.Wait();
  (void)a->Close();
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime();

// ---- loopback without the node ----

// One stream of 256 MiB over loopback TCP.
void BM_LoopbackTCPStream(benchmark::State& state) {
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l.ok()) std::abort();
  for (auto _ : state) {
    std::atomic<int64_t> got{0};
    WaitGroup wg;
    wg.Go("sink", [ln = *l, &got] {
      auto c = ln->Accept();
      if (!c.ok()) return;
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n.ok() || *n == 0) break;
        got += int64_t(*n);
      }
      (void)(*c)->Close();
    });
    auto c = net::Dial("tcp4", (*l)->Addr()->String());
    if (!c.ok()) std::abort();
    std::vector<uint8_t> buf(256 * 1024, 'x');
    for (int64_t left = kStreamBytes; left > 0; left -= int64_t(buf.size())) {
      if (net::WriteAll(**c, buf)) std::abort();
    }
    (void)(*c)->Close();
    wg.Wait();
    if (got.load() != kStreamBytes) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
  (void)(*l)->Close();
}
BENCHMARK(BM_LoopbackTCPStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The two ends of a TLS connection on the test relay's certificate, which the relay (kept here)
// is started only for.
struct loopbackTLS {
  std::unique_ptr<derpserver::Server> relay;
  std::shared_ptr<tls::Config> server, client;  // null when the key did not parse
};
loopbackTLS LoopbackTLS() {
  derpserver::Options o;
  o.IPv6 = false;
  loopbackTLS t{derpserver::Server::Start(o), nullptr, nullptr};
  auto key = tls::PrivateKey::ParsePEM(t.relay->LeafKeyPEM());
  if (!key.ok()) return t;
  auto kp = std::make_shared<tls::KeyPair>();
  kp->Certificate.push_back(t.relay->Leaf());
  kp->Key = *key;
  t.server = std::make_shared<tls::Config>();
  t.server->Certificates.push_back(kp);
  t.client = std::make_shared<tls::Config>();
  t.client->RootCAs = t.relay->Roots();
  t.client->ServerName = "relay1";
  return t;
}

// One TLS 1.3 stream of 256 MiB over loopback, 64 KiB writes, the suite the relay client
// negotiates: what one relay connection could carry at best.
void BM_LoopbackTLSStream(benchmark::State& state) {
  loopbackTLS tc = LoopbackTLS();
  if (!tc.server) return state.SkipWithError("leaf key");
  const auto& scfg = tc.server;
  const auto& ccfg = tc.client;
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l.ok()) std::abort();
  std::string suite;
  for (auto _ : state) {
    std::atomic<int64_t> got{0};
    WaitGroup wg;
    wg.Go("sink", [ln = *l, scfg, &got] {
      auto c = ln->Accept();
      if (!c.ok()) return;
      auto t = tls::Conn::Server(*c, scfg);
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = t->Read(buf);
        if (!n.ok() || *n == 0) break;
        got += int64_t(*n);
      }
      (void)t->Close();
    });
    auto c = net::Dial("tcp4", (*l)->Addr()->String());
    if (!c.ok()) std::abort();
    auto t = tls::Conn::Client(*c, ccfg);
    if (t->Handshake()) std::abort();
    suite = t->State().CipherSuite;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> buf(64 * 1024, 'x');
    for (int64_t left = kStreamBytes; left > 0; left -= int64_t(buf.size())) {
      if (io::WriteAll(*t, buf)) std::abort();
    }
    (void)t->Close();
    wg.Wait();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got.load() != kStreamBytes) state.SkipWithError("short stream");
    gTLSBytesPerSec = double(kStreamBytes) / secs;
    state.counters["MBps"] = gTLSBytesPerSec / 1e6;
  }
  state.SetLabel(suite);
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
  (void)(*l)->Close();
}
BENCHMARK(BM_LoopbackTLSStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Relay-sized records (1,317 bytes, one send frame each) written into a TLS connection on
// loopback and read at the other end, with this process's allocation calls per record once both
// ends are warm: what the TLS connection costs the relay path per packet.
void BM_LoopbackTLSRecords(benchmark::State& state) {
  constexpr size_t kFrame = kPacket + 37;
  constexpr int64_t kWarm = 2000;
  loopbackTLS tc = LoopbackTLS();
  if (!tc.server) return state.SkipWithError("leaf key");
  const auto& scfg = tc.server;
  const auto& ccfg = tc.client;
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l.ok()) std::abort();
  std::atomic<int64_t> got{0};
  WaitGroup wg;
  wg.Go("sink", [ln = *l, scfg, &got] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    auto t = tls::Conn::Server(*c, scfg);
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = t->Read(buf);
      if (!n.ok() || *n == 0) break;
      got.fetch_add(int64_t(*n), std::memory_order_relaxed);
    }
    (void)t->Close();
  });
  auto c = net::Dial("tcp4", (*l)->Addr()->String());
  if (!c.ok()) std::abort();
  auto t = tls::Conn::Client(*c, ccfg);
  if (t->Handshake()) std::abort();
  std::vector<uint8_t> frame(kFrame, 'f');
  auto sendAndWait = [&](int64_t records, int64_t upTo) {
    for (int64_t i = 0; i < records; i++) {
      if (io::WriteAll(*t, frame)) std::abort();
    }
    while (got.load() < upTo) std::this_thread::yield();
  };
  sendAndWait(kWarm, kWarm * int64_t(kFrame));
  const uint64_t a0 = gSelfAllocs.load();
  int64_t n = 0;
  for (auto _ : state) {
    if (io::WriteAll(*t, frame)) std::abort();
    n++;
  }
  sendAndWait(0, (kWarm + n) * int64_t(kFrame));
  state.counters["allocs_per_record"] = double(gSelfAllocs.load() - a0) / double(n);
  state.SetBytesProcessed(n * int64_t(kFrame));
  (void)t->Close();
  wg.Wait();
  (void)(*l)->Close();
}
BENCHMARK(BM_LoopbackTLSRecords)->UseRealTime();

double procCPUSeconds(pid_t pid);

// A's and B's processes (0 when gone); the direct rows' mesh runs a second pair beside them.
pid_t hostPid(meshEnv& m) { return std::max(m.mesh->APid(), 0); }
pid_t nodehostPid(meshEnv& m) { return std::max(m.mesh->BPid(), 0); }

// Context switches, voluntary and not, summed over the threads a process has now (a thread that
// ended took its count with it).
double taskSwitches(pid_t pid) {
  double n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::atof(line.c_str() + line.find(':') + 1);
      }
    }
  }
  ::closedir(d);
  return n;
}

// Where the preloaded counter of the children's allocations keeps its files ("" when not counting).
std::string gAllocDir;

// A child's allocation calls so far (-1 when not counted).
double allocCalls(pid_t pid) {
  if (gAllocDir.empty()) return -1;
  int fd = ::open((gAllocDir + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned long long n = 0;
  ssize_t got = ::pread(fd, &n, sizeof n, 0);
  ::close(fd);
  return got == ssize_t(sizeof n) ? double(n) : -1;
}

// `perf stat` attached to a running process, counting system calls and context switches of its
// threads between Start and Stop (threads it has when attached; HOLLIN_E2E_PERF=0 turns it off).
class perfCounting {
 public:
  explicit perfCounting(pid_t pid) {
    const char* e = std::getenv("HOLLIN_E2E_PERF");
    if (pid <= 0 || (e && std::string(e) == "0")) return;
    char tmpl[] = "/tmp/hollin_e2e_perf.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string ctl = dir_ + "/ctl", ack = dir_ + "/ack";
    if (::mkfifo(ctl.c_str(), 0600) || ::mkfifo(ack.c_str(), 0600)) return;
    std::vector<std::string> args = {"perf", "stat", "-x,", "-o", dir_ + "/out", "-D", "-1",
                                     "--control", "fifo:" + ctl + "," + ack,
                                     "-e", "raw_syscalls:sys_enter,context-switches", "-p", std::to_string(pid)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("perf", argv.data());
      ::_exit(127);
    }
    if (child_ < 0) return;
    // Read-write opens do not wait for perf to open its ends (a perf that failed never would).
    ctl_ = ::open(ctl.c_str(), O_RDWR | O_CLOEXEC);
    ack_ = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~perfCounting() {
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
    if (child_ > 0) {
      ::kill(child_, SIGINT);
      ::waitpid(child_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Start() { return command("enable"); }
  // Stops perf and reads its counts: {system calls, context switches}, -1 each when unknown.
  std::pair<double, double> Stop() {
    std::pair<double, double> r{-1, -1};
    if (!command("disable")) return r;
    ::kill(child_, SIGINT);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    std::ifstream f(dir_ + "/out");
    for (std::string line; std::getline(f, line);) {
      double v = std::atof(line.c_str());
      if (line.find(",raw_syscalls:sys_enter") != std::string::npos) r.first = v;
      if (line.find(",context-switches") != std::string::npos) r.second = v;
    }
    return r;
  }

 private:
  bool command(const char* c) {
    if (ctl_ < 0 || ack_ < 0) return false;
    std::string line = std::string(c) + "\n";
    if (::write(ctl_, line.data(), line.size()) != ssize_t(line.size())) return false;
    pollfd p{ack_, POLLIN, 0};
    char buf[16];
    return ::poll(&p, 1, 10000) == 1 && ::read(ack_, buf, sizeof buf) > 0;
  }
  std::string dir_;
  pid_t child_ = -1;
  int ctl_ = -1, ack_ = -1;
};

// What a node process spent over a stream, per tunnel packet of 1,240 bytes of payload.
class nodeCost {
 public:
  nodeCost(const char* name, pid_t pid) : name_(name), pid_(pid), perf_(pid) {}
  void Start() {
    perfOn_ = perf_.Start();
    cpu_ = procCPUSeconds(pid_);
    switches_ = taskSwitches(pid_);
    allocs_ = allocCalls(pid_);
  }
  // The allocation calls per second of the node left alone over `idle` (-1 when not counted):
  // what its timers and housekeeping cost whatever the traffic.
  double IdleAllocRate(std::chrono::milliseconds idle) {
    const double a0 = allocCalls(pid_);
    std::this_thread::sleep_for(idle);
    const double a1 = allocCalls(pid_);
    return a0 >= 0 && a1 >= 0 ? (a1 - a0) / (double(idle.count()) / 1e3) : -1;
  }
  // The counts at the stream's end.
  void Stop() {
    cpuEnd_ = procCPUSeconds(pid_);
    switchesEnd_ = taskSwitches(pid_);
    allocsEnd_ = allocCalls(pid_);
    std::tie(sys_, cs_) = perfOn_ ? perf_.Stop() : std::pair<double, double>{-1, -1};
  }
  void Report(benchmark::State& state, int64_t bytes, double secs, double idleRate) {
    const double pkts = double(bytes) / 1240.0;
    const double cpu = cpuEnd_ - cpu_, sw = switchesEnd_ - switches_;
    const double allocs = allocsEnd_, sys = sys_, cs = cs_;
    const std::string n = name_;
    if (cpu > 0) state.counters[n + "_cpu_us_per_pkt"] = cpu * 1e6 / pkts;
    state.counters[n + "_cs_per_pkt"] = sw / pkts;
    if (allocs >= 0 && allocs_ >= 0) {
      state.counters[n + "_allocs_per_pkt"] = (allocs - allocs_) / pkts;
      if (idleRate >= 0) {
        state.counters[n + "_idle_allocs_per_s"] = idleRate;
        state.counters[n + "_allocs_per_pkt_beyond_idle"] = (allocs - allocs_ - idleRate * secs) / pkts;
      }
    }
    if (sys >= 0) state.counters[n + "_syscalls_per_pkt"] = sys / pkts;
    if (cs >= 0) state.counters[n + "_perf_cs_per_pkt"] = cs / pkts;
  }

 private:
  const char* name_;
  pid_t pid_;
  perfCounting perf_;
  bool perfOn_ = false;
  double cpu_ = 0, switches_ = 0, allocs_ = -1;
  double cpuEnd_ = 0, switchesEnd_ = 0, allocsEnd_ = -1, sys_ = -1, cs_ = -1;
};

// User and system CPU time of a process so far, in seconds (0 when it cannot be read).
double procCPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto r = line.rfind(')');
  if (pid <= 0 || r == std::string::npos) return 0;
  std::istringstream rest(line.substr(r + 2));
  std::string field;
  // state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i < 14; i++) rest >> field;
  double ut = 0, st = 0;
  rest >> ut >> st;
  return (ut + st) / double(::sysconf(_SC_CLK_TCK));
}

// ---- through the mesh ----

// A client metric of B's (0 when B does not say).
double bMetric(const std::string& name, meshEnv& m = env()) {
  auto c = tunnel("8080", m);
  if (!c) return 0;
  if (net::WriteString(*c, "GET /metrics HTTP/1.0\r\nHost: b\r\n\r\n")) return 0;
  auto all = net::ReadAll(*c);
  (void)c->Close();
  if (!all.ok()) return 0;
  auto at = all->find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::atof(all->c_str() + at + name.size() + 2);
}

// The stream's rate beside the relay alone and one TLS stream.
void reportOfRelay(benchmark::State& state, double secs) {
  double bps = double(kStreamBytes) / secs;
  state.counters["MBps"] = bps / 1e6;
  if (gRelayBytesPerSec > 0) state.counters["of_relay"] = bps / gRelayBytesPerSec;
  if (gTLSBytesPerSec > 0) state.counters["of_tls"] = bps / gTLSBytesPerSec;
}

// B sends bytes down one tunnel to the app; "" or what failed.
std::string streamDown(meshEnv& m, int64_t bytes) {
  auto c = tunnel("8080", m);
  if (!c) return "no tunnel";
  if (net::WriteString(*c, "GET /zero?bytes=" + std::to_string(bytes) + " HTTP/1.0\r\nHost: b\r\n\r\n")) {
    return "write failed";
  }
  std::vector<uint8_t> buf(256 * 1024);
  int64_t got = 0;
  gStalls = stallCount();
  for (;;) {
    auto n = c->Read(buf);
    if (!n.ok() || *n == 0) break;
    gStalls.Tick();
    got += int64_t(*n);
  }
  (void)c->Close();
  return got < bytes ? "short stream" : "";
}

// The app sends bytes up one tunnel to B; "" or what failed.
std::string streamUp(meshEnv& m, int64_t bytes) {
  auto c = tunnel("8080", m);
  if (!c) return "no tunnel";
  if (net::WriteString(*c, "POST /discard HTTP/1.0\r\nHost: b\r\nContent-Length: " + std::to_string(bytes) +
                               "\r\n\r\n")) {
    return "write failed";
  }
  std::vector<uint8_t> buf(256 * 1024, 'u');
  gStalls = stallCount();
  for (int64_t left = bytes; left > 0; left -= int64_t(buf.size())) {
    if (net::WriteAll(*c, std::span<const uint8_t>(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size())))))) {
      return "write failed";
    }
    gStalls.Tick();
  }
  auto resp = net::ReadAll(*c);
  (void)c->Close();
  if (!resp.ok() || resp->find("\r\n\r\n" + std::to_string(bytes) + "\n") == std::string::npos) {
    return "B did not count the stream";
  }
  return "";
}

// One stream of kStreamBytes after a 16 MiB one that starts the threads the path uses (perf
// counts only the threads it finds when attached), with A's and B's costs per packet over it.
// Returns the stream's seconds (0 when it failed).
double measuredStream(benchmark::State& state, std::string (*stream)(meshEnv&, int64_t), meshEnv& m = env()) {
  if (std::string e = stream(m, 16 << 20); !e.empty()) {
    state.SkipWithError(("warm-up: " + e).c_str());
    return 0;
  }
  nodeCost a("A", hostPid(m)), b("B", nodehostPid(m));
  double secs = 0;
  for (auto _ : state) {
    a.Start();
    b.Start();
    auto t0 = std::chrono::steady_clock::now();
    if (std::string e = stream(m, kStreamBytes); !e.empty()) {
      state.SkipWithError(e.c_str());
      return 0;
    }
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    a.Stop();
    b.Stop();
    // When counting allocations: each node's rate at rest after the stream (after a second for
    // its tail; before it, a rest would let the stack's kept blocks go and the stream regrow them).
    double idleA = -1, idleB = -1;
    if (!gAllocDir.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      WaitGroup wg;
      wg.Go("idle-a", [&] { idleA = a.IdleAllocRate(std::chrono::seconds(3)); });
      idleB = b.IdleAllocRate(std::chrono::seconds(3));
      wg.Wait();
    }
    a.Report(state, kStreamBytes, secs, idleA);
    b.Report(state, kStreamBytes, secs, idleB);
    reportOfRelay(state, secs);
    state.counters["stalls"] = gStalls.n;
    state.counters["stalled_ms"] = gStalls.ms;
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
  return secs;
}

// B sends 256 MiB down one tunnel to the app.
void BM_ProxiedStreamDown(benchmark::State& state) {
  if (!needMesh(state)) return;
  const double dropped0 = bMetric("magicsock_send_derp_dropped"), queued0 = bMetric("magicsock_send_derp_queued");
  measuredStream(state, streamDown);
  // Packets B queued for the relay, and those its full queue dropped.
  state.counters["B_relay_queued"] = bMetric("magicsock_send_derp_queued") - queued0;
  state.counters["B_relay_dropped"] = bMetric("magicsock_send_derp_dropped") - dropped0;
}
BENCHMARK(BM_ProxiedStreamDown)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The app sends 256 MiB up one tunnel to B.
void BM_ProxiedStreamUp(benchmark::State& state) {
  if (!needMesh(state)) return;
  measuredStream(state, streamUp);
}
BENCHMARK(BM_ProxiedStreamUp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The mean of the state's round trips of 64 bytes to B's echo over c; 0 (and the row skipped)
// when one fails.
double echoRoundTripNs(benchmark::State& state, net::Conn& c) {
  std::vector<uint8_t> out(kRoundTrip, 'e'), in(kRoundTrip);
  std::vector<double> each;
  auto t0 = std::chrono::steady_clock::now();
  auto last = t0;
  int64_t n = 0;
  for (auto _ : state) {
    if (net::WriteAll(c, out) || io::ReadFull(c, in)) {
      state.SkipWithError("echo failed");
      return 0;
    }
    n++;
    auto now = std::chrono::steady_clock::now();
    each.push_back(std::chrono::duration<double, std::nano>(now - last).count());
    last = now;
  }
  roundTripQuantiles(state, std::move(each));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
}

// 64 bytes to B's echo and back in a tunnel already open.
void BM_TunnelRoundTrip(benchmark::State& state) {
  if (!needMesh(state)) return;
  auto c = tunnel("8081");
  if (!c) return state.SkipWithError("no tunnel");
  const double ns = echoRoundTripNs(state, *c);
  if (ns == 0) return;
  gTunnelRoundTripNs = ns;
  state.counters["round_trip_us"] = ns / 1e3;
  if (gRelayRoundTripNs > 0) state.counters["of_relay"] = ns / gRelayRoundTripNs;
  (void)c->Close();
}
BENCHMARK(BM_TunnelRoundTrip)->UseRealTime();

// A new connection to a loopback echo, one byte out and back: the baseline of a proxied request.
void BM_DirectRequest(benchmark::State& state) {
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l.ok()) std::abort();
  WaitGroup wg;
  wg.Go("echo", [ln = *l] {
    while (auto c = ln->Accept()) {
      uint8_t b;
      if ((*c)->Read({&b, 1}).ok()) (void)net::WriteAll(**c, {&b, 1});
      (void)(*c)->Close();
    }
  });
  const std::string addr = (*l)->Addr()->String();
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = net::Dial("tcp4", addr);
    if (!c.ok()) std::abort();
    uint8_t b = 'q';
    if (net::WriteAll(**c, {&b, 1}) || io::ReadFull(**c, {&b, 1})) std::abort();
    (void)(*c)->Close();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  gDirectMedianNs = median(ns);
  state.counters["median_us"] = gDirectMedianNs / 1e3;
  (void)(*l)->Close();
  wg.Wait();
}
BENCHMARK(BM_DirectRequest)->UseRealTime();

// A new proxied request: the proxy's lookup of B's name, CONNECT through the node, one byte out
// and back.
void BM_ProxiedRequest(benchmark::State& state) {
  if (!needMesh(state)) return;
  std::vector<double> ns, established;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = tunnel("8081", env(), state.range(0) == 1);
    if (!c) return state.SkipWithError("no tunnel");
    established.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    uint8_t b = 'q';
    if (net::WriteAll(*c, {&b, 1}) || io::ReadFull(*c, {&b, 1})) return state.SkipWithError("echo failed");
    (void)c->Close();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  double m = median(ns);
  state.counters["median_us"] = m / 1e3;
  // Until the proxy's "200 Connection established": the lookup and the tunnelled handshake.
  state.counters["established_median_us"] = median(established) / 1e3;
  state.counters["added_median_us"] = (m - gDirectMedianNs) / 1e3;
}
// Arg 0: CONNECT to B's name; 1: to B's address, without the lookup.
BENCHMARK(BM_ProxiedRequest)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- A at rest ----

// A field of /proc/PID/status ("Threads", "VmRSS"), as its first number.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A after every transfer above, left alone for HOLLIN_E2E_IDLE_SECONDS (default 60).
void BM_IdleAfterTransfers(benchmark::State& state) {
  if (!needMesh(state)) return;
  int idle = 60;
  if (const char* s = std::getenv("HOLLIN_E2E_IDLE_SECONDS")) idle = std::atoi(s);
  pid_t pid = hostPid(env());
  if (pid == 0) return state.SkipWithError("no hollin-host child");
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(idle));
  }
  std::string stats = env().mesh->Command("stats");
  static const std::regex re(R"re(\{"threads":(\d+),"fds":(\d+),"heapInUse":(\d+),"poolIdle":(\d+)\})re");
  std::smatch m;
  if (std::regex_match(stats, m, re)) {
    state.counters["fds"] = std::stod(m[2]);
    state.counters["heap_MB"] = std::stod(m[3]) / 1e6;
    state.counters["pool_idle"] = std::stod(m[4]);
  }
  state.counters["threads"] = double(procStatus(pid, "Threads"));
  state.counters["rss_MB"] = double(procStatus(pid, "VmRSS")) / 1024.0;
  state.counters["idle_s"] = idle;
}
BENCHMARK(BM_IdleAfterTransfers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);


struct hostStats {
  double threads = -1, fds = -1, heap = -1;
};
hostStats stats() {
  static const std::regex re(R"re(\{"threads":(\d+),"fds":(\d+),"heapInUse":(\d+),"poolIdle":(\d+)\})re");
  std::string r = env().mesh->Command("stats");
  std::smatch m;
  hostStats h;
  if (std::regex_match(r, m, re)) {
    h.threads = std::stod(m[1]) - std::stod(m[4]);
    h.fds = std::stod(m[2]);
    h.heap = std::stod(m[3]);
  }
  return h;
}

// A's heap in use after each stop, across stop/start cycles that each fetch /hello through the
// proxy, once the first cycles have warmed it up. The log ring is drained every cycle, so its
// lines are not counted.
void BM_StopStartCycles(benchmark::State& state) {
  if (!needMesh(state)) return;
  constexpr int kWarm = 5;
  const char* nc = std::getenv("HOLLIN_E2E_CYCLES");
  const int measured = nc && std::atoi(nc) > 0 ? std::atoi(nc) : int(state.range(0));
  auto cycle = [&]() -> bool {
    if (env().mesh->Command("stop") != "ok") return false;
    (void)env().mesh->Command("logs");
    if (env().mesh->Command("start " + env().mesh->StartConfig()) != "ok") return false;
    std::string st = env().mesh->Command("wait-ready 90", std::chrono::seconds(100));
    if (st.find("\"ready\":true") == std::string::npos) return false;
    auto c = net::Dial("tcp", env().proxy);
    if (!c.ok()) return false;
    const std::string target = env().mesh->BName() + ":8080";
    if (net::WriteString(**c, "GET http://" + target + "/hello HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return false;
    auto all = net::ReadAll(**c);
    (void)(*c)->Close();
    return all.ok() && all->find("hello from") != std::string::npos;
  };
  // After a stop, once the pool's idle threads have exited (30 s idle).
  auto settled = [&] {
    (void)env().mesh->Command("stop");
    (void)env().mesh->Command("logs");
    std::this_thread::sleep_for(std::chrono::seconds(32));
    return stats();
  };
  hostStats before, mid, after;
  for (auto _ : state) {
    for (int i = 0; i < kWarm; i++) {
      if (!cycle()) return state.SkipWithError("a warm-up cycle failed");
    }
    before = settled();
    for (int i = 0; i < measured; i++) {
      if (!cycle()) return state.SkipWithError("a cycle failed");
      if (i + 1 == measured / 2) mid = settled();
    }
    after = settled();
    // Leave A running as it was.
    (void)env().mesh->Command("start " + env().mesh->StartConfig());
    (void)env().mesh->Command("wait-ready 90", std::chrono::seconds(100));
  }
  const int half = measured / 2;
  state.counters["cycles"] = measured;
  state.counters["heap_per_cycle_B"] = (after.heap - before.heap) / measured;
  // The halves tell a steady growth from one that levels off.
  state.counters["heap_per_cycle_first_half_B"] = (mid.heap - before.heap) / half;
  state.counters["heap_per_cycle_second_half_B"] = (after.heap - mid.heap) / (measured - half);
  state.counters["heap_before_MB"] = before.heap / 1e6;
  state.counters["heap_after_MB"] = after.heap / 1e6;
  state.counters["threads_growth"] = after.threads - before.threads;
  state.counters["fds_growth"] = after.fds - before.fds;
}
BENCHMARK(BM_StopStartCycles)->Arg(40)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- two nodes over direct UDP ----

// The addresses of a veth pair in this namespace. A reports the first as its device's; B finds
// both among its interfaces. Magic socket endpoints leave loopback out, and packets between
// local addresses never leave the namespace whatever the device.
constexpr const char* kDirectA = "10.201.0.1";
constexpr const char* kDirectB = "10.201.0.2";

// B's tunnel bytes sent and received so far, over UDP and over the relay.
struct pathBytes {
  double udp = 0, relay = 0;
};
pathBytes bPathBytes(meshEnv& m) {
  return {bMetric("magicsock_send_data_bytes_ipv4", m) + bMetric("magicsock_recv_data_bytes_ipv4", m),
          bMetric("magicsock_send_data_bytes_derp", m) + bMetric("magicsock_recv_data_bytes_derp", m)};
}

// The direct rows' own mesh, started when the first of them runs: B with --direct-udp, A on the
// library copy that leaves the relay-only knob unset. Ready once a stream goes over UDP.
meshEnv& directEnv() {
  static meshEnv* e = gDirectEnv = [] {
    if (testsupport::InNetns() &&
        testsupport::Sh(std::string("ip link add hdirect0 type veth peer name hdirect1 && ip addr add ") + kDirectA +
                        "/24 dev hdirect0 && ip addr add " + kDirectB +
                        "/24 dev hdirect1 && ip link set hdirect0 up && ip link set hdirect1 up") != 0) {
      auto* m = new meshEnv();
      m->err = "the veth pair for the direct path was not made";
      return m;
    }
    testsupport::Mesh::Options o;
    o.LibPath = PELLIMOD_DIRECT_PATH;
    o.DirectUDP = true;
    o.DeviceIP = kDirectA;
    meshEnv* m = startMesh(o);
    if (!m->mesh) return m;
    // The first packets go through the relay while the discovery pings find the UDP path.
    for (int i = 0; i < 40; i++) {
      const pathBytes before = bPathBytes(*m);
      if (std::string err = streamDown(*m, 1 << 20); !err.empty()) {
        m->err = "direct warm-up: " + err;
        break;
      }
      const pathBytes after = bPathBytes(*m);
      if (after.udp - before.udp >= double(1 << 20) && after.relay - before.relay < double(1 << 16)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (m->err.empty()) m->err = "the stream never left the relay";
    m->err += "\n" + m->mesh->Diagnostics();
    m->mesh->Close();
    m->mesh.reset();
    return m;
  }();
  return *e;
}

bool needDirectMesh(benchmark::State& state) {
  if (directEnv().mesh) return true;
  state.SkipWithError(directEnv().err.c_str());
  return false;
}

// The stream's rate beside the device pair alone over loopback UDP, when its figure of the same
// session is given (HOLLIN_E2E_DEVICE_UDP_MBPS: bench_wireguard_device's BM_DeviceUDPOneWay,
// which builds on fakes this program does not link), and the share of B's tunnel bytes that
// went through the relay over it (0 on a direct path).
void directStream(benchmark::State& state, std::string (*stream)(meshEnv&, int64_t)) {
  if (!needDirectMesh(state)) return;
  meshEnv& m = directEnv();
  const pathBytes before = bPathBytes(m);
  const double secs = measuredStream(state, stream, m);
  const pathBytes after = bPathBytes(m);
  if (secs <= 0) return;
  const double udp = after.udp - before.udp, relay = after.relay - before.relay;
  state.counters["B_udp_MB"] = udp / 1e6;
  state.counters["B_relay_MB"] = relay / 1e6;
  state.counters["relay_share"] = udp + relay > 0 ? relay / (udp + relay) : 1;
  if (const char* d = std::getenv("HOLLIN_E2E_DEVICE_UDP_MBPS"); d && std::atof(d) > 0) {
    state.counters["of_device_pair"] = double(kStreamBytes) / secs / 1e6 / std::atof(d);
  }
  if (udp < double(kStreamBytes)) state.SkipWithError("the stream did not go over UDP");
}

// B sends 256 MiB down one tunnel to the app, A and B over UDP.
void BM_DirectStreamDown(benchmark::State& state) { directStream(state, streamDown); }
BENCHMARK(BM_DirectStreamDown)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The app sends 256 MiB up one tunnel to B, A and B over UDP.
void BM_DirectStreamUp(benchmark::State& state) { directStream(state, streamUp); }
BENCHMARK(BM_DirectStreamUp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 bytes to B's echo and back in a tunnel already open, A and B over UDP.
void BM_DirectRoundTrip(benchmark::State& state) {
  if (!needDirectMesh(state)) return;
  auto c = tunnel("8081", directEnv());
  if (!c) return state.SkipWithError("no tunnel");
  const double ns = echoRoundTripNs(state, *c);
  if (ns == 0) return;
  state.counters["round_trip_us"] = ns / 1e3;
  if (gTunnelRoundTripNs > 0) state.counters["of_relay_tunnel"] = ns / gTunnelRoundTripNs;
  (void)c->Close();
}
BENCHMARK(BM_DirectRoundTrip)->UseRealTime();

}  // namespace
}  // namespace hollin

// The mesh's children end with the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The baselines also need the namespace's loopback.
  if (hollin::testsupport::InNetns()) (void)hollin::testsupport::Sh("ip link set lo up");
  // HOLLIN_E2E_COUNT_ALLOCS=1: the node processes count their allocations (a preloaded
  // counter; this process is not counted).
  if (const char* c = std::getenv("HOLLIN_E2E_COUNT_ALLOCS"); c && std::string(c) == "1") {
    char tmpl[] = "/tmp/hollin_e2e_allocs.XXXXXX";
    if (::mkdtemp(tmpl)) {
      hollin::gAllocDir = tmpl;
      ::setenv("HOLLIN_E2E_ALLOC_DIR", tmpl, 1);
      ::setenv("LD_PRELOAD", ALLOC_COUNT_PATH, 1);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (hollin::gEnv && hollin::gEnv->mesh) hollin::gEnv->mesh->Close();
  if (hollin::gDirectEnv && hollin::gDirectEnv->mesh) hollin::gDirectEnv->mesh->Close();
  if (!hollin::gAllocDir.empty()) std::filesystem::remove_all(hollin::gAllocDir);
  return 0;
}
