// The authority over a long life: 10,000 updates informed in batches of 50 (each ending in a
// checkpoint) with a compaction after every batch, on both stores; opening chains; and the
// per-map peer check.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "vka/authority.h"
#include "vka/fs.h"

namespace hollin::vka {
namespace {

namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

// Signs a 10,000-update chain once, before any timing, then replays it into a store through Inform
// and Compact, clocking each batch by hand so that late batches can be set against early ones.
// RunLife holds that loop for both stores, which differ just in the holder their factory returns.
// Two further benchmarks open unbroken chains of growing length and check a list of signed peers.
// Costs that rest on signatures are reported as multiples of a libsodium verify timed in the same
// run, which makes them comparable between machines.
constexpr Duration Day = std::chrono::hours(24);

Key BenchKey(const key::NLPrivate& p) {
  Key k;
  k.Kind = KeyKind::Key25519;
  k.Votes = 1;
  k.Public = p.KeyID();
  return k;
}

// Signs last, over the hash of the filled-in update: a field changed after SigHash() would no
// longer match the signature.
AUM BenchGenesis(const key::NLPrivate& k) {
  AUM g;
  g.MessageKind = AUMKind::Checkpoint;
  State s;
  s.Keys = {BenchKey(k)};
  s.DisablementValues = {Bytes(32, 1)};
  s.StateID1 = 1;
  s.StateID2 = 2;
  g.State = s;
  g.Signatures = k.SignAUM(g.SigHash()).value();
  return g;
}

// Links to the parent by hash, so parent must be complete, signatures included, before this is
// called. A null checkpoint gives a NoOp; otherwise the state is copied into the update.
AUM Next(const AUM& parent, const key::NLPrivate& k, const State* checkpoint) {
  AUM a;
  a.MessageKind = checkpoint != nullptr ? AUMKind::Checkpoint : AUMKind::NoOp;
  const AUMHash h = parent.Hash();
  a.PrevAUMHash = Bytes(h.b.begin(), h.b.end());
  if (checkpoint != nullptr) a.State = *checkpoint;
  a.Signatures = k.SignAUM(a.SigHash()).value();
  return a;
}

double SodiumVerifyNanos() {
  const key::NLPrivate k = key::NewNLPrivate();
  std::array<uint8_t, 32> msg{};
  const Bytes sig = k.SignNKS(msg).value();
  const int n = 2000;
  const auto t0 = Clk::now();
  for (int i = 0; i < n; i++) {
    // The second half of libsodium's 64-byte Ed25519 secret key is the public key, hence the + 32.
    // DoNotOptimize keeps the otherwise unused result from being optimized away.
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(),
                                                         k.Raw64().data() + 32));
  }
  return std::chrono::duration<double, std::nano>(Clk::now() - t0).count() / n;
}

// make takes the clock and returns a holder whose operator* yields the store. The holder lives for
// the whole iteration because the authority is informed, compacted and reopened against that
// store.
template <class MakeStore>
void RunLife(benchmark::State& state, MakeStore make) {
  const key::NLPrivate k = key::NewNLPrivate();
  const AUM genesis = BenchGenesis(k);
  std::vector<AUM> chain;
  AUM prev = genesis;
  for (int i = 1; i <= 10000; i++) {
    // Update 50 sits at index 49, so each span of 50 taken below ends in its checkpoint. NoOps
    // leave the state alone, so the genesis state is right for every checkpoint.
    chain.push_back(Next(prev, k, i % 50 == 0 ? &*genesis.State : nullptr));
    prev = chain.back();
  }
  const double verify = SodiumVerifyNanos();
  for (auto _ : state) {
    // Declared before the holder and so destroyed after it: the store may use the clock for as
    // long as it lives.
    FakeClock clock;
    auto holder = make(clock);
    CompactableChonk& st = *holder;
    Authority a = Authority::Bootstrap(st, genesis).value();
    std::vector<double> perBatch;
    double informNs = 0;
    for (size_t b = 0; b < chain.size(); b += 50) {
      const auto t0 = Clk::now();
      if (Error err = a.Inform(st, std::span(chain).subspan(b, 50))) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      const auto t1 = Clk::now();
      if (Error err = a.Compact(st, {24, 14 * Day}, clock)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      const auto t2 = Clk::now();
      informNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      perBatch.push_back(std::chrono::duration<double, std::nano>(t2 - t0).count());
      // One day per batch makes the run span 200 days, well beyond the 14 days handed to Compact.
      // It follows t2, so it is in no batch's time.
      clock.Advance(Day);
    }
    // Mean nanoseconds per update, inform and compaction together, for updates from up to to. Both
    // must be multiples of 50: range(2000, 4000) sums perBatch[40] to perBatch[79] and divides by
    // 2000.
    auto range = [&](size_t from, size_t to) {
      double sum = 0;
      for (size_t i = from / 50; i < to / 50; i++) sum += perBatch[i];
      return sum / static_cast<double>(to - from);
    };
    const auto t0 = Clk::now();
    Authority reopened = Authority::Open(st).value();
    const double openMs = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
    // Opening must rebuild the same head from what compaction left in the store, or the open time
    // above would describe some other chain.
    if (reopened.Head() != a.Head()) state.SkipWithError("reopened at another head");
    state.counters["us_per_update_2k_4k"] = range(2000, 4000) / 1e3;
    state.counters["us_per_update_8k_10k"] = range(8000, 10000) / 1e3;
    // Near 1 when an update costs the same late in the chain as early; it rises if the cost grows
    // with history.
    state.counters["late_over_early"] = range(8000, 10000) / range(2000, 4000);
    state.counters["inform_per_update_over_verify"] = informNs / 10000 / verify;
    state.counters["final_open_ms"] = openMs;
  }
}

void BM_LifeMem(benchmark::State& state) {
  RunLife(state, [](FakeClock& c) {
    // Member order matters: dc is constructed before m, which takes it as an argument.
    struct H {
      cvtime::DefaultClock dc;
      Mem m;
      explicit H(FakeClock& c) : dc(&c), m(dc) {}
    };
    struct P {
      std::unique_ptr<H> h;
      CompactableChonk& operator*() { return h->m; }
    };
    return P{std::make_unique<H>(c)};
  });
}
// A single pass already covers 10,000 updates, and the counters are overwritten by each pass, not
// averaged.
BENCHMARK(BM_LifeMem)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LifeFS(benchmark::State& state) {
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("vka-life-" + std::to_string(getpid()));
  // Clears what an earlier process with the same pid may have left; the life has to begin on an
  // empty store.
  fs::remove_all(dir);
  RunLife(state, [&](FakeClock& c) {
    struct P {
      std::unique_ptr<FS> f;
      CompactableChonk& operator*() { return *f; }
    };
    return P{ChonkDir(dir.string(), c).value()};
  });
  // RunLife has returned by now, on success or error, so its store object is gone before the
  // directory is.
  fs::remove_all(dir);
}
BENCHMARK(BM_LifeFS)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenStraight(benchmark::State& state) {
  const key::NLPrivate k = key::NewNLPrivate();
  Mem st;
  std::vector<AUM> chain{BenchGenesis(k)};
  for (int64_t i = 1; i < state.range(0); i++) chain.push_back(Next(chain.back(), k, nullptr));
  // Commits straight to the store without an authority. A true result is an error, and without the
  // chain there is nothing to measure.
  if (st.CommitVerifiedAUMs(chain)) std::abort();
  for (auto _ : state) {
    Result<Authority> a = Authority::Open(st);
    if (!a) state.SkipWithError(a.err().Message().c_str());
  }
}
// The sizes count the genesis: 1999 is one checkpoint followed by 1,998 NoOps.
BENCHMARK(BM_OpenStraight)->Arg(1000)->Arg(1250)->Arg(1500)->Arg(1750)->Arg(1999)->Unit(benchmark::kMillisecond);

// The per-map filter: 1,000 directly signed peers.
void BM_PeerFilter1000(benchmark::State& state) {
  const key::NLPrivate k = key::NewNLPrivate();
  Mem st;
  Authority a = Authority::Bootstrap(st, BenchGenesis(k)).value();
  std::vector<std::pair<key::NodePublic, Bytes>> peers;
  for (int i = 0; i < 1000; i++) {
    NodeKeySignature s;
    s.SigKind = SigKind::Direct;
    const key::NodePublic n = key::NewNode().Public();
    s.Pubkey = n.MarshalBinary();
    s.KeyID = k.KeyID();
    s.Signature = k.SignNKS(s.SigHash()).value();
    // Kept in serialized form so that the timed check includes decoding.
    peers.emplace_back(n, s.Serialize());
  }
  const double verify = SodiumVerifyNanos();
  double total = 0;
  int64_t iters = 0;
  for (auto _ : state) {
    const auto t0 = Clk::now();
    for (const auto& [n, sig] : peers) {
      if (!a.NodeKeyAuthorizedWithDetails(n, sig)) state.SkipWithError("peer refused");
    }
    total += std::chrono::duration<double, std::nano>(Clk::now() - t0).count();
    iters++;
  }
  // With a verify of 50,000 ns and a mean pass of 60 ms, this is 60e6 / (50,000 * 1000) = 1.2, or
  // 20% on top of the bare verifies.
  state.counters["over_1000_verifies"] = total / static_cast<double>(iters) / (verify * 1000);
}
BENCHMARK(BM_PeerFilter1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::vka
