/*
 * Times the state store's writes, the encoding and printing of preferences, the comparison of two
 * large network maps and the JSON encoding of a large status. Each benchmark builds its input
 * before the timed loop, so only the operation itself is measured. The two store benchmarks work
 * in a temporary directory of their own and remove it at the end. The two map benchmarks take the
 * same pair of maps, so their times can be set side by side.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipn/prefs.h"
#include "ipn/store/store.h"
#include "types/netmap/netmap.h"
#include "ipn/ipnstate/ipnstate.h"
#include "base/json/json.h"

namespace {

using namespace hollin;

std::string TempPath() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ipnbench-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so tmpl then holds the path of the new
  // directory.
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A write of the bytes already held: compared under the lock, nothing serialised or written.
void BM_WriteStateUnchanged(benchmark::State& state) {
  std::string dir = TempPath();
  auto s = *store::NewFileStore(Discard(), dir + "/corvaned.state");
  std::string prefs = ipn::NewPrefs().ToBytes();
  // This first write puts the bytes in the store; without it the first timed write would be an
  // effective one.
  if (s->WriteState("profile-1a2b", ipn::StateBytes(prefs))) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->WriteState("profile-1a2b", ipn::StateBytes(prefs)));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteStateUnchanged);

// An effective write: the whole file serialised and replaced atomically (with fsync).
void BM_WriteStateChanged(benchmark::State& state) {
  std::string dir = TempPath();
  auto s = *store::NewFileStore(Discard(), dir + "/corvaned.state");
  int64_t n = 0;
  for (auto _ : state) {
    // The counter gives a new value each time (0, 1, 2 and so on), so no write matches what the
    // store already holds.
    if (ipn::PutStoreInt(*s, "gen", n++)) std::abort();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteStateChanged);

void BM_PrefsToBytes(benchmark::State& state) {
  ipn::Prefs p = ipn::NewPrefs();
  for (auto _ : state) benchmark::DoNotOptimize(p.ToBytes());
}
BENCHMARK(BM_PrefsToBytes);

void BM_PrefsPretty(benchmark::State& state) {
  ipn::Prefs p = ipn::NewPrefs();
  for (auto _ : state) benchmark::DoNotOptimize(p.Pretty());
}
BENCHMARK(BM_PrefsPretty);

// Two 10,000-peer maps that share every peer record but ten, which changed their home relay.
std::pair<netmap::NetworkMap, netmap::NetworkMap> Maps() {
  netmap::NetworkMap a;
  for (int i = 0; i < 10000; i++) {
    auto n = std::make_shared<vellcfg::Node>();
    n->ID = vellcfg::NodeID(i + 1);
    n->Key = key::NewNode().Public();
    n->HomeDERP = vellcfg::DERPRegionID(1);
    n->AllowedIPs = std::vector<netip::Prefix>{*netip::ParsePrefix("100.64.0.5/32")};
    n->Endpoints = std::vector<netip::AddrPort>{*netip::ParseAddrPort("1.2.3.4:41641")};
    a.Peers.push_back(n);
  }
  // Copies the list of pointers, not the records, so both maps point at the same peers until some
  // are replaced below.
  netmap::NetworkMap b = a;
  for (int i = 0; i < 10; i++) {
    // A fresh copy is changed and put in b only; writing through the shared pointer would change a
    // as well. The indexes run 0, 997, 1994 up to 8973, inside the 10,000 peers.
    auto n = std::make_shared<vellcfg::Node>(*a.Peers[i * 997]);
    n->HomeDERP = vellcfg::DERPRegionID(2);
    b.Peers[i * 997] = n;
  }
  return {a, b};
}

// b is the newer map and a the one it is compared against.
void BM_ConciseDiffFrom(benchmark::State& state) {
  auto [a, b] = Maps();
  for (auto _ : state) benchmark::DoNotOptimize(b.ConciseDiffFrom(a));
}
BENCHMARK(BM_ConciseDiffFrom);

// The reference: whole-record equality of every peer pair.
void BM_NodeEqualAll(benchmark::State& state) {
  auto [a, b] = Maps();
  for (auto _ : state) {
    int diff = 0;
    // Compares the records and not the pointers, so shared peers are compared in full too; diff
    // ends at 10.
    for (size_t i = 0; i < a.Peers.size(); i++) diff += !(*a.Peers[i] == *b.Peers[i]);
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_NodeEqualAll);

// A 10,000-peer status built by three producers (network map, magic socket, engine), encoded.
void BM_StatusEncode(benchmark::State& state) {
  ipnstate::StatusBuilder sb;
  // The keys are made once because all three passes must name the same peers; new keys in each
  // pass would give 30,000 peers instead of 10,000.
  std::vector<key::NodePublic> keys;
  for (int i = 0; i < 10000; i++) keys.push_back(key::NewNode().Public());
  for (int i = 0; i < 10000; i++) {
    auto p = std::make_shared<ipnstate::PeerStatus>();
    p->ID = vellcfg::StableNodeID("n" + std::to_string(i));
    p->NodeID = vellcfg::NodeID(i + 1);
    p->HostName = "host" + std::to_string(i);
    p->DNSName = p->HostName + ".example.net.";
    p->OS = "linux";
    p->CorvaneIPs = {*netip::ParseAddr("100.64.0.5")};
    p->InNetworkMap = true;
    sb.AddPeer(keys[i], p);
  }
  // The second and third passes set only their own fields, leaving AddPeer to join them to the
  // entry already under that key.
  for (int i = 0; i < 10000; i++) {
    auto p = std::make_shared<ipnstate::PeerStatus>();
    p->Addrs = std::vector<std::string>{"1.2.3.4:41641"};
    p->Relay = "fra";
    p->InMagicSock = true;
    sb.AddPeer(keys[i], p);
  }
  for (int i = 0; i < 10000; i++) {
    auto p = std::make_shared<ipnstate::PeerStatus>();
    p->RxBytes = i;
    p->TxBytes = i;
    p->InEngine = true;
    sb.AddPeer(keys[i], p);
  }
  const ipnstate::Status& st = sb.Status();
  size_t n = 0;
  for (auto _ : state) {
    auto out = json::Marshal(st);
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  // n is the size of the last encoding; st does not change between iterations, so it stands for
  // each of them.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_StatusEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
