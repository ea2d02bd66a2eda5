// The backend's reconciliation against a server holding 1,000 updates the node lacks, on the file
// store on tmpfs: the whole reconciliation's time (offer, decode, inform, send, compaction) and the
// files it opens; and the peak resident memory while a sync-offer reply of 10,000 updates is
// decoded.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>

#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/ipnlocal/vka_access.h"
#include "open_counter.h"
#include "vka/authority.h"
#include "vka/fs.h"

namespace hollin::ipnlocal {
namespace {

namespace fs = std::filesystem;
using TA = vkaTestAccess;
using vka::AUM;
using vka::AUMHash;
using vka::AUMKind;

AUM Genesis(const key::NLPrivate& k) {
  vka::Key key;
  key.Kind = vka::KeyKind::Key25519;
  key.Votes = 1;
  key.Public = k.KeyID();
  AUM g;
  g.MessageKind = AUMKind::Checkpoint;
  vka::State s;
  s.Keys = {key};
  s.DisablementValues = {Bytes(32, 1)};
  s.StateID1 = 1;
  s.StateID2 = 2;
  g.State = s;
  g.Signatures = k.SignAUM(g.SigHash()).value();
  return g;
}

// n updates after genesis, every 50th a checkpoint, as a server's chain grows.
std::vector<AUM> Chain(const AUM& genesis, const key::NLPrivate& k, int n) {
  std::vector<AUM> out;
  const AUM* prev = &genesis;
  out.reserve(size_t(n));
  for (int i = 1; i <= n; i++) {
    AUM a;
    a.MessageKind = i % 50 == 0 ? AUMKind::Checkpoint : AUMKind::NoOp;
    const AUMHash h = prev->Hash();
    a.PrevAUMHash = Bytes(h.b.begin(), h.b.end());
    if (i % 50 == 0) a.State = *genesis.State;
    a.Signatures = k.SignAUM(a.SigHash()).value();
    out.push_back(std::move(a));
    prev = &out.back();
  }
  return out;
}

// The server's sync-offer reply: its offer over genesis and chain, and chain as the updates the
// node lacks.
std::string OfferReply(const AUM& genesis, const std::vector<AUM>& chain) {
  vka::Mem mem;
  vka::Authority a = vka::Authority::Bootstrap(mem, genesis).value();
  if (Error err = a.Inform(mem, chain)) std::abort();
  const auto [head, ancestors] = vka::FromSyncOffer(a.GetSyncOffer(mem).value());
  std::string out = "{\"Head\":\"" + head + "\",\"Ancestors\":" + json::Marshal(ancestors).value() +
                    ",\"MissingAUMs\":[";
  for (size_t i = 0; i < chain.size(); i++) {
    if (i > 0) out += ',';
    out += json::Marshal(chain[i].Serialize()).value();
  }
  return out + "]}";
}

ipn::PrefsView LoggedIn() {
  ipn::Prefs p = ipn::NewPrefs();
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

// A backend logged in on a var root under /dev/shm whose control channel answers with replies.
struct Node {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  fs::path root = fs::path("/dev/shm") / ("bench_vka_sync_" + std::to_string(::getpid()));
  ipn::PrefsView prefs = LoggedIn();
  // The next reply to each path, moved out when served.
  std::shared_ptr<std::map<std::string, std::string>> replies =
      std::make_shared<std::map<std::string, std::string>>();
  // Called with each request's path before it is answered.
  std::shared_ptr<std::function<void(const std::string&)>> onRequest =
      std::make_shared<std::function<void(const std::string&)>>();

  Node() {
    fs::remove_all(root);
    fs::create_directories(root);
    tb->b->SetVarRoot(root.string());
    if (TA::login(*tb->b, prefs)) std::abort();
    TA::setNoise(*tb->b, [replies = replies, onRequest = onRequest](
                             http::RequestPtr req) -> Result<http::ResponsePtr> {
      (void)io::ReadAll(*req->Body);
      if (*onRequest) (*onRequest)(req->URL.Path);
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = 200;
      resp->Body = http::StringBody(std::move((*replies)[req->URL.Path]));
      return resp;
    });
  }
  ~Node() { fs::remove_all(root); }
  localBackendImpl& b() { return *tb->b; }
  key::NodePublic nodeKey() { return prefs.AsStruct()->Persist->PrivateNodeKey.Public(); }
};

void BM_Reconcile1000MissingOnFS(benchmark::State& state) {
  const key::NLPrivate k = key::NewNLPrivate();
  const AUM genesis = Genesis(k);
  const std::vector<AUM> chain = Chain(genesis, k, 1000);
  const std::string offer = OfferReply(genesis, chain);
  const std::string send = "{\"Head\":\"" + chain.back().Hash().String() + "\"}";
  Node n;
  const std::string dir = TA::chonkPath(n.b());
  netmap::NetworkMap nm;
  nm.VKAEnabled = true;
  nm.VKAHead = chain.back().Hash().b;
  const ipn::Prefs prefs = *n.prefs.AsStruct();
  long files = 0, dirs = 0, failed = 0;
  // Opens and time from the send request on: the send and the compaction after it.
  long late = 0;
  std::chrono::nanoseconds lateTime{0};
  long lateMark = 0;
  std::chrono::steady_clock::time_point sendAt;
  *n.onRequest = [&](const std::string& path) {
    if (path != "/machine/vka/sync/send") return;
    lateMark = bench::FileOpens.load() + bench::DirOpens.load() + bench::FailedOpens.load();
    sendAt = std::chrono::steady_clock::now();
  };
  for (auto _ : state) {
    state.PauseTiming();
    // A node that has only the genesis, loaded from its store as at start.
    TA::setState(n.b(), nullptr);
    fs::remove_all(dir);
    {
      auto st = vka::ChonkDir(dir, *n.tb->clock()).value();
      if (!vka::Authority::Bootstrap(*st, genesis).ok()) std::abort();
    }
    if (TA::init(n.b())) std::abort();
    (*n.replies)["/machine/vka/sync/offer"] = offer;
    (*n.replies)["/machine/vka/sync/send"] = send;
    const long f0 = bench::FileOpens.load(), d0 = bench::DirOpens.load();
    const long x0 = bench::FailedOpens.load();
    state.ResumeTiming();
    const Error err = TA::sync(n.b(), nm, prefs);
    const auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    late += bench::FileOpens.load() + bench::DirOpens.load() + bench::FailedOpens.load() - lateMark;
    lateTime += end - sendAt;
    files += bench::FileOpens.load() - f0;
    dirs += bench::DirOpens.load() - d0;
    failed += bench::FailedOpens.load() - x0;
    if (err || TA::head(n.b()) != chain.back().Hash().String()) {
      state.SkipWithError(err ? err.Message().c_str() : "the head did not advance");
      return;
    }
    state.ResumeTiming();
  }
  const double it = double(state.iterations());
  state.counters["files_opened"] = benchmark::Counter(double(files) / it);
  state.counters["dirs_listed"] = benchmark::Counter(double(dirs) / it);
  state.counters["failed_opens"] = benchmark::Counter(double(failed) / it);
  state.counters["opened_per_update"] = benchmark::Counter(double(files + dirs) / it / 1000);
  state.counters["send_compact_opens"] = benchmark::Counter(double(late) / it);
  state.counters["send_compact_ms"] = benchmark::Counter(double(lateTime.count()) / 1e6 / it);
}
BENCHMARK(BM_Reconcile1000MissingOnFS)->Unit(benchmark::kMillisecond)->UseRealTime();

// kB figures of /proc/self/status ("VmRSS", "VmHWM").
long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new high-water mark at the current resident size.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// One decode per iteration: the reply is in memory before the mark is reset, as a received body
// would be; the figures are what decoding it adds on top.
void BM_DecodeSyncOfferReply10000(benchmark::State& state) {
  const key::NLPrivate k = key::NewNLPrivate();
  const AUM genesis = Genesis(k);
  const std::string reply = OfferReply(genesis, Chain(genesis, k, 10000));
  vka::Mem mem;
  const vka::SyncOffer local = vka::Authority::Bootstrap(mem, genesis).value().GetSyncOffer(mem).value();
  Node n;
  double added = 0, addedWithAUMs = 0, before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (*n.replies)["/machine/vka/sync/offer"] = reply;
    ::malloc_trim(0);
    const long rss0 = StatusKB("VmRSS");
    if (!ResetPeak()) {
      state.SkipWithError("cannot reset the peak resident size");
      return;
    }
    state.ResumeTiming();
    Result<vellcfg::VKASyncOfferResponse> r = TA::offer(n.b(), n.nodeKey(), local);
    state.PauseTiming();
    const long peak = StatusKB("VmHWM");
    if (!r.ok() || !r.value().MissingAUMs || r.value().MissingAUMs->size() != 10000) {
      state.SkipWithError(r.ok() ? "wrong update count" : r.err().Message().c_str());
      return;
    }
    // What the reconciliation holds next: the reply and the decoded updates together.
    std::vector<AUM> aums(r.value().MissingAUMs->size());
    for (size_t i = 0; i < aums.size(); i++) {
      if (aums[i].Unserialize((*r.value().MissingAUMs)[i])) std::abort();
    }
    const long peak2 = StatusKB("VmHWM");
    before = std::max(before, double(rss0) / 1024);
    added = std::max(added, double(peak - rss0) / 1024);
    addedWithAUMs = std::max(addedWithAUMs, double(peak2 - rss0) / 1024);
    state.ResumeTiming();
  }
  state.counters["reply_MiB"] = benchmark::Counter(double(reply.size()) / 1048576);
  state.counters["rss_before_MiB"] = benchmark::Counter(before);
  state.counters["peak_added_MiB"] = benchmark::Counter(added);
  state.counters["with_aums_MiB"] = benchmark::Counter(addedWithAUMs);
}
BENCHMARK(BM_DecodeSyncOfferReply10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace hollin::ipnlocal
