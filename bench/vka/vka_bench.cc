// Costs of the network lock's data layer: node-key checks against one raw libsodium verify,
// update hashing, the file store's index build and reads, commits, and the disablement check.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto/random.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vka/fs.h"
#include "vka/sig.h"

namespace hollin::vka {
namespace {

namespace fs = std::filesystem;

// Times the data layer's steps one at a time, with inputs built outside the measured region. KeyOf
// and Direct make the trusted key and the signatures, and FillStore writes a signed chain to disk
// that the index and read benchmarks then open through a store object of their own.
// BM_LibsodiumVerify is the yardstick for the node-key check. The file benchmarks each use a
// directory named after the benchmark and the process, and delete it when they finish.
Key KeyOf(const key::NLPrivate& p) {
  Key k;
  k.Kind = KeyKind::Key25519;
  k.Votes = 1;
  k.Public = p.KeyID();
  return k;
}

// wrapping is the public key that may sign rotations over this signature; it is set before
// SigHash() along with the other fields, so that the hash is taken over the final content.
NodeKeySignature Direct(const key::NLPrivate& signer, const key::NodePublic& node,
                        const Bytes& wrapping) {
  NodeKeySignature s;
  s.SigKind = SigKind::Direct;
  s.Pubkey = node.MarshalBinary();
  s.KeyID = signer.KeyID();
  s.WrappingPubkey = wrapping;
  s.Signature = signer.SignNKS(s.SigHash()).value();
  return s;
}

void BM_LibsodiumVerify(benchmark::State& state) {
  const key::NLPrivate k = key::NewNLPrivate();
  std::array<uint8_t, 32> msg;
  crypto::RandomBytes(msg);
  const Bytes sig = k.SignNKS(msg).value();
  for (auto _ : state) {
    // The public key is the second half of the 64-byte secret key, as libsodium lays it out.
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), k.Raw64().data() + 32));
  }
}
BENCHMARK(BM_LibsodiumVerify);

// Decode, signature hash and verification of a marshaled signature, as the peer filter does.
void BM_NodeKeyCheck(benchmark::State& state) {
  const key::NLPrivate trusted = key::NewNLPrivate(), wrap = key::NewNLPrivate();
  const Key tk = KeyOf(trusted);
  std::vector<key::NodePublic> nodes{key::NewNode().Public()};
  NodeKeySignature s = Direct(trusted, nodes[0], wrap.KeyID());
  // Wraps the signature from the inside out, so the argument is the total number of layers: 16
  // gives one direct signature and 15 rotations, and 1 skips the loop. Each rotation is signed by
  // wrap, the key named in the direct signature, and must hold its nested signature before it is
  // hashed.
  for (int64_t i = 1; i < state.range(0); i++) {
    nodes.push_back(key::NewNode().Public());
    NodeKeySignature r;
    r.SigKind = SigKind::Rotation;
    r.Pubkey = nodes.back().MarshalBinary();
    r.Nested = std::move(s);
    r.Signature = wrap.SignNKS(r.SigHash()).value();
    s = std::move(r);
  }
  const Bytes wire = s.Serialize();
  for (auto _ : state) {
    NodeKeySignature got;
    // Both calls return an error that is true on failure, and a failed decode skips the
    // verification. nodes.back() is the outermost layer's key, the one the whole chain vouches
    // for.
    if (got.Unserialize(wire) || got.verifySignature(nodes.back(), tk)) {
      state.SkipWithError("verification failed");
      break;
    }
  }
}
BENCHMARK(BM_NodeKeyCheck)->Arg(1)->Arg(16);

void BM_AUMHashSignedAddKey(benchmark::State& state) {
  const key::NLPrivate k = key::NewNLPrivate();
  AUM a;
  a.MessageKind = AUMKind::AddKey;
  // Filler for a parent hash; hashing does not look the parent up.
  a.PrevAUMHash = Bytes(32, 7);
  a.Key = KeyOf(key::NewNLPrivate());
  a.Signatures = k.SignAUM(a.SigHash()).value();
  for (auto _ : state) benchmark::DoNotOptimize(a.Hash());
}
BENCHMARK(BM_AUMHashSignedAddKey);

fs::path BenchDir(const std::string& name) {
  // Prefers the memory-backed /dev/shm, which keeps disk latency out of the file store's figures.
  fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return root / ("vka-bench-" + name + "-" + std::to_string(getpid()));
}

// A straight chain of n signed updates, committed to a fresh store at dir.
std::vector<AUM> FillStore(const fs::path& dir, int64_t n) {
  fs::remove_all(dir);
  const key::NLPrivate k = key::NewNLPrivate();
  std::vector<AUM> chain;
  AUM g;
  g.MessageKind = AUMKind::Checkpoint;
  State s;
  s.Keys = {KeyOf(k)};
  s.DisablementValues = {Bytes(32, 1)};
  s.StateID1 = 1;
  g.State = s;
  g.Signatures = k.SignAUM(g.SigHash()).value();
  chain.push_back(g);
  // n counts the genesis, so n = 1 leaves the chain with the genesis alone.
  for (int64_t i = 1; i < n; i++) {
    AUM a;
    a.MessageKind = AUMKind::NoOp;
    const AUMHash h = chain.back().Hash();
    a.PrevAUMHash = Bytes(h.b.begin(), h.b.end());
    a.Signatures = k.SignAUM(a.SigHash()).value();
    chain.push_back(a);
  }
  auto st = ChonkDir(dir.string()).value();
  // Commits in order, so a parent is stored before or together with its child. 10,000 updates take
  // 20 commits; 100 take one, with m cut to 100.
  for (size_t i = 0; i < chain.size(); i += 500) {
    const size_t m = std::min<size_t>(500, chain.size() - i);
    if (st->CommitVerifiedAUMs(std::span(chain).subspan(i, m))) std::abort();
  }
  return chain;
}

// The first index-building read of a fresh store object.
void BM_FSIndexBuild(benchmark::State& state) {
  const fs::path dir = BenchDir("index");
  FillStore(dir, state.range(0));
  for (auto _ : state) {
    // A new object for each iteration, since one that had already built its index would make
    // Heads() cheaper. The unbroken chain must show exactly one head, its last update.
    auto st = ChonkDir(dir.string()).value();
    Result<std::vector<AUM>> heads = st->Heads();
    if (!heads || heads->size() != 1) state.SkipWithError("bad heads");
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_FSIndexBuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FSReadOne(benchmark::State& state) {
  const fs::path dir = BenchDir("read");
  const std::vector<AUM> chain = FillStore(dir, 100);
  // Opened once, outside the loop, so the loop times reads alone and not the opening of the store.
  auto st = ChonkDir(dir.string()).value();
  const AUMHash h = chain[50].Hash();
  for (auto _ : state) {
    if (!st->AUM(h)) state.SkipWithError("read failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FSReadOne)->Unit(benchmark::kMicrosecond);

// 50 new records per commit: 50 file flushes plus one per changed directory.
void BM_FSCommit50(benchmark::State& state) {
  const fs::path dir = BenchDir("commit");
  const std::vector<AUM> chain = FillStore(dir, 1);
  const key::NLPrivate k = key::NewNLPrivate();
  uint64_t round = 0;
  for (auto _ : state) {
    // Building the batch and opening the store are left out of the time; only the commit is
    // measured.
    state.PauseTiming();
    std::vector<AUM> batch;
    for (int i = 0; i < 50; i++) {
      AUM a;
      a.MessageKind = AUMKind::NoOp;
      a.PrevAUMHash = Bytes(32, 1);
      // round carries on across iterations: Votes runs from 0 to 49 in the first batch and from 50
      // to 99 in the second. Without it the updates would be identical, hash alike and not count
      // as new records.
      a.Votes = round++;
      batch.push_back(a);
    }
    auto st = ChonkDir(dir.string()).value();
    state.ResumeTiming();
    if (st->CommitVerifiedAUMs(batch)) state.SkipWithError("commit failed");
  }
  // The directory grows by 50 records per iteration and is emptied only here, after the last one.
  fs::remove_all(dir);
}
BENCHMARK(BM_FSCommit50)->Unit(benchmark::kMillisecond);

void BM_CheckDisablement(benchmark::State& state) {
  State s;
  // Filler, not a value derived from the secret below, so the timed check is one that finds no
  // match.
  s.DisablementValues = {Bytes(32, 1)};
  const std::string secret = "a disablement secret";
  for (auto _ : state) benchmark::DoNotOptimize(s.checkDisablement(AsBytes(secret)));
}
BENCHMARK(BM_CheckDisablement)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::vka


