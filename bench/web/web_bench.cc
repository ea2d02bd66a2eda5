// Serving the bundle's script: stored zstd bytes against the same bytes from memory, transcoding
// against one decompression, and the cost of the node data route.
#include <benchmark/benchmark.h>

#include <thread>

#include "ipn/ipnauth/ipnauth.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/memnet/memnet.h"
#include "util/eventbus/eventbus.h"

#include "base/http/content.h"
#include "base/zstd/zstd.h"
#include "client/web/bundle.h"
#include "client/web/web.h"
#include "cvweb/compserve/compserve.h"
#include "cvweb/vcstime/vcstime.h"

namespace hollin {
namespace {

// Throws the body away and keeps only its length, so a pass pays for producing the response and
// not for storing it. Status reports 200 whatever WriteHeader was given.
class Sink final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int) override {}
  Error Flush() override { return {}; }
  int Status() const override { return 200; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    n += p.size();
    return p.size();
  }
  http::Header h;
  size_t n = 0;
};

// Reads from a view and owns nothing, so the bytes must outlive it. Building one copies just the
// view, which keeps a new reader per pass cheap.
class MemSeeker final : public http::ReadSeeker {
 public:
  explicit MemSeeker(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ >= s_.size()) return io::ErrEOF();
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, p.data());
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    // The base is the end, the current position, or 0 for any other whence. With 1,000 bytes,
    // Seek(0, SeekEnd) returns 1000, and a Read from there gives EOF until the position moves
    // back.
    pos_ = static_cast<size_t>((whence == http::SeekEnd ? static_cast<int64_t>(s_.size()) : whence == http::SeekCurrent ? static_cast<int64_t>(pos_) : 0) + off);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Script {
  std::string name;  // "assets/index-….js"
  std::string_view stored;
};

Script FindScript() {
  for (size_t i = 0; i < web::kBundleLen; i++) {
    std::string n = web::kBundle[i].Name;
    if (n.size() > 7 && n.substr(n.size() - 7) == ".js.zst") {
      // Cuts six leading characters and the four of ".zst", ten in all: a 30-character entry name
      // becomes the 20 characters from index 6, still ending in ".js". The bytes stay compressed
      // and are not copied.
      return {n.substr(6, n.size() - 10), std::string_view(reinterpret_cast<const char*>(web::kBundle[i].Data), web::kBundle[i].Size)};
    }
  }
  return {};
}

void BM_ScriptZstdStored(benchmark::State& state) {
  Script s = FindScript();
  auto root = web::BundleRoot();
  http::Request r;
  // This header is the one difference in setup from BM_ScriptTranscoded, whose request names no
  // encoding.
  r.Header.Set("Accept-Encoding", "zstd");
  for (auto _ : state) {
    Sink w;
    (void)compserve::ServeFile(w, r, *root, s.name);
    benchmark::DoNotOptimize(w.n);
  }
}
BENCHMARK(BM_ScriptZstdStored);

void BM_ScriptFromMemory(benchmark::State& state) {
  Script s = FindScript();
  http::Request r;
  for (auto _ : state) {
    Sink w;
    // Set on each pass because the Sink, and with it the header map, is new each time.
    w.h.Set("Content-Encoding", "zstd");
    MemSeeker m(s.stored);
    http::ServeContent(w, r, s.name, vcstime::ModTime(), m);
    benchmark::DoNotOptimize(w.n);
  }
}
BENCHMARK(BM_ScriptFromMemory);

void BM_ScriptTranscoded(benchmark::State& state) {
  Script s = FindScript();
  auto root = web::BundleRoot();
  http::Request r;
  int64_t made = 0;
  for (auto _ : state) {
    Sink w;
    (void)compserve::ServeFile(w, r, *root, s.name);
    benchmark::DoNotOptimize(w.n);
    // Taken after the first pass, so decoders built for that request are left out of the counter.
    // If the total is 1 here and still 1 at the end, the counter shows 0.
    if (made == 0) made = compserve::ZstdDecodersMade();
  }
  state.counters["decoders_built_after_warmup"] = static_cast<double>(compserve::ZstdDecodersMade() - made);
}
BENCHMARK(BM_ScriptTranscoded);

void BM_ScriptDecompressOnce(benchmark::State& state) {
  Script s = FindScript();
  // Built once outside the loop, so its construction is not timed; the output string is new on
  // each pass, so growing it is.
  zstd::Decoder d;
  for (auto _ : state) {
    std::string out;
    (void)d.DecodeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.stored.data()), s.stored.size()), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ScriptDecompressOnce);

// GET /api/data in mode "login": five local API calls (status, preferences, packet filter, update
// check, profiles) plus the whois of the address check, over the real handler and a fake backend.
void BM_NodeData(benchmark::State& state) {
  auto fake = std::make_shared<localapi::localapitest::FakeBackend>();
  auto bus = eventbus::New();
  {
    MutexLock l(fake->mu);
    fake->tracker = health::NewTracker(bus);
    fake->state = ipn::State::Running;
    fake->prefs = std::make_shared<ipn::Prefs>();
    fake->status = [](ipnstate::StatusBuilder& sb) {
      sb.MutateSelfStatus([](ipnstate::PeerStatus& s) {
        s.DNSName = "pixel.example.ts.";
        s.CorvaneIPs = {netip::MustParseAddr("100.64.0.1")};
      });
    };
  }
  auto h = localapi::NewHandler(ipnauth::Self(), fake, {}, logid::PublicID(), bus);
  h->PermitRead = h->PermitWrite = true;
  auto ln = memnet::Listen("local-corvaned.sock:80");
  http::Server server;
  server.Handler = h;
  // Serve holds this thread until the server is closed, so the client's calls are answered while
  // the benchmark thread waits in ServeHTTP.
  std::thread serving([&] { (void)server.Serve(ln); });
  auto lc = std::make_shared<local::Client>();
  lc->Dial = [ln](const Context& ctx, std::string_view n, std::string_view a) { return ln->Dial(ctx, n, a); };
  web::ServerOptions o;
  o.Mode = "login";
  o.LocalClient = lc;
  o.Logf = Logf();
  auto web = web::NewServer(std::move(o)).value();
  for (auto _ : state) {
    http::Request r;
    r.URL.Path = "/api/data";
    // The host is the address the fake status reports as its own; the remote address is a
    // different one.
    r.Host = "100.64.0.1:5252";
    r.RemoteAddr = "100.64.0.9:1";
    r.Body = http::NoBody();
    Sink w;
    web->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.n);
  }
  // The order matters: the web server goes while its local API still answers, Close lets Serve
  // return so that join can finish, and the bus closes once nothing is serving.
  web.reset();
  (void)server.Close();
  serving.join();
  bus.Close();
}
// Part of the work runs on the serving thread, which the benchmark thread's CPU time would leave
// out.
BENCHMARK(BM_NodeData)->UseRealTime();

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
