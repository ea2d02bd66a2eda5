// The backend's network-lock filter on a full map: 1,000 directly signed peers against 1,000 raw
// libsodium verifies, and 100 peers whose signatures are 16-deep rotation chains. The filter runs
// entirely under the backend's mu, so its time is the time mu is held; mu_held_us reports it.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>

#include "base/crypto/random.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "vka/authority.h"
#include "vka/chonk.h"
#include "vka/sig.h"
#include "support/vkatest/vkatest.h"

namespace hollin::ipnlocal {

// Measures how long the backend's filter holds mu, by calling it directly on a prepared map. Setup
// builds a test backend, bootstraps an authority that trusts one key, installs it through
// vkaTestAccess and fills the map with peers whose signatures lead back to that key. Run then
// passes the same map to the filter again and again, which works only while no peer is dropped.
// The raw libsodium benchmark at the end does the same number of verifies as the direct map has
// peers, with no backend involved.
struct vkaTestAccess {
  static void setState(LocalBackend& base, std::shared_ptr<vkaState> s) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.vka = std::move(s);
  }
  // Returns how long mu was held.
  static std::chrono::nanoseconds filter(LocalBackend& base, netmap::NetworkMap& nm) {
    localBackendImpl& b = implOf(base);
    // Taken before the clock starts, so waiting for mu is not counted. The elapsed time is
    // computed before l releases it.
    MutexLock l(b.mu);
    const auto t0 = std::chrono::steady_clock::now();
    b.vkaFilterNetmapLocked(nm);
    return std::chrono::steady_clock::now() - t0;
  }
};

namespace {

using vka::NodeKeySignature;
using vka::SigKind;

// The id goes into the ID, the stable ID and the name, so distinct ids give distinct peers. The
// node is filled in first and then moved into a shared const object.
netmap::NodePtr PeerNode(int id, const key::NodePublic& k, Bytes sig) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(id);
  n.StableID = vellcfg::StableNodeID("stable" + std::to_string(id));
  n.Name = "p" + std::to_string(id) + ".example.net.";
  n.Key = k;
  n.KeySignature = std::move(sig);
  return std::make_shared<const vellcfg::Node>(std::move(n));
}

// depth 1: a direct signature; depth d: d - 1 rotations over one direct signature.
struct Setup {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  key::NLPrivate trusted = key::NewNLPrivate();
  netmap::NetworkMap nm;

  Setup(int peers, int depth) {
    vka::State st;
    st.Keys.push_back(vkatest::KeyOf(trusted));
    const auto dv = vka::DisablementValue(AsBytes(std::string("secret")));
    st.DisablementValues.emplace_back(dv.begin(), dv.end());
    st.StateID1 = 1;
    st.StateID2 = 2;
    vka::AUM genesis;
    genesis.MessageKind = vka::AUMKind::Checkpoint;
    genesis.State = st;
    genesis.Signatures.push_back(trusted.SignAUM(genesis.SigHash()).value()[0]);
    auto s = std::make_shared<vkaState>();
    s->profile = "p";
    s->storage = std::make_shared<vka::Mem>();
    // Bootstrap is handed the store, so storage has to be set first.
    s->authority = vka::Authority::Bootstrap(*s->storage, genesis).value();
    // Installed only once complete, so code that takes mu sees either the previous state or the
    // finished one.
    vkaTestAccess::setState(*tb->b, s);
    for (int i = 0; i < peers; i++) {
      const key::NodePublic node = key::NewNode().Public();
      NodeKeySignature sig;
      if (depth <= 1) {
        sig = vkatest::SignDirect(trusted, node, {});
      } else {
        // Each peer has its own wrapping key, so no two chains compete.
        const key::NLPrivate w = key::NewNLPrivate();
        sig = vkatest::SignDirect(trusted, key::NewNode().Public(), w.KeyID());
        // Depth 16 runs this for d = 2 to 15, adding 14 rotations to the direct signature; the
        // line after the loop adds the last, making 16 layers. The inner layers name throwaway
        // node keys, and only the outermost names the peer's own. At depth 2 the loop does
        // nothing.
        for (int d = 2; d < depth; d++) sig = vkatest::SignRotation(w, key::NewNode().Public(), sig);
        sig = vkatest::SignRotation(w, node, sig);
      }
      nm.Peers.push_back(PeerNode(100 + i, node, sig.Serialize()));
    }
  }
};

void Run(benchmark::State& state, int peers, int depth) {
  Setup s(peers, depth);
  std::chrono::nanoseconds held{0};
  for (auto _ : state) {
    held += vkaTestAccess::filter(*s.tb->b, s.nm);
    // The filter works on the map in place, so a dropped peer would leave later iterations with
    // less work and a flattering time.
    if (s.nm.Peers.size() != size_t(peers)) {
      state.SkipWithError("a signed peer was dropped");
      return;
    }
  }
  // Nanoseconds to microseconds, then the mean per pass: 600 ms held over 10 iterations gives
  // 60,000 us, and with 1,000 peers per_peer_us is 60.
  state.counters["mu_held_us"] =
      benchmark::Counter(double(held.count()) / 1e3 / double(state.iterations()));
  state.counters["per_peer_us"] =
      benchmark::Counter(double(held.count()) / 1e3 / double(state.iterations()) / peers);
}

void BM_FilterFullMap1000Direct(benchmark::State& state) { Run(state, 1000, 1); }
BENCHMARK(BM_FilterFullMap1000Direct)->Unit(benchmark::kMillisecond);

// 100 peers with 16 layers carry 1,600 signatures in all, so compare per_peer_us with the direct
// case, not the pass time.
void BM_FilterFullMap100Rotation16(benchmark::State& state) { Run(state, 100, 16); }
BENCHMARK(BM_FilterFullMap100Rotation16)->Unit(benchmark::kMillisecond);

// The reference: 1,000 raw libsodium verifies of distinct keys and messages.
void BM_Libsodium1000Verifies(benchmark::State& state) {
  struct One {
    std::array<uint8_t, 32> msg;
    Bytes sig;
    std::array<uint8_t, 32> pub;
  };
  std::vector<One> all(1000);
  for (One& o : all) {
    const key::NLPrivate k = key::NewNLPrivate();
    crypto::RandomBytes(o.msg);
    o.sig = k.SignNKS(o.msg).value();
    // Copies out the public half of the key, because k goes away at the end of each pass.
    std::copy_n(k.Raw64().data() + 32, 32, o.pub.begin());
  }
  for (auto _ : state) {
    int bad = 0;
    for (const One& o : all) {
      // The call returns 0 for a valid signature and -1 otherwise. Summing the results and handing
      // the sum to DoNotOptimize keeps the verifies from being optimized away.
      bad += crypto_sign_verify_detached(o.sig.data(), o.msg.data(), o.msg.size(), o.pub.data());
    }
    benchmark::DoNotOptimize(bad);
  }
}
BENCHMARK(BM_Libsodium1000Verifies)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::ipnlocal
