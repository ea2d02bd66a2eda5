// Deep hashing of network-map-sized values, and the pieces it is made of.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "util/cmpver/cmpver.h"
#include "util/deephash/deephash.h"

namespace hollin {
namespace {

// Each member is named again in HOLLIN_RECORD, so a new one has to be added in both places.
struct HostinfoLike {
  std::string OS;
  std::string OSVersion;
  std::string Hostname;
  std::vector<std::string> RequestTags;
  std::vector<netip::Prefix> RoutableIPs;
  bool ShieldsUp = false;
  HOLLIN_RECORD(HostinfoLike, "bench.Hostinfo", HOLLIN_FIELD(OS), HOLLIN_FIELD(OSVersion),
                HOLLIN_FIELD(Hostname), HOLLIN_FIELD(RequestTags), HOLLIN_FIELD(RoutableIPs),
                HOLLIN_FIELD(ShieldsUp))
};

// Mixes the kinds of field a deep hash meets in one record: integers, strings, fixed arrays,
// vectors, a shared pointer to another record, optionals and a map.
struct PeerLike {
  int64_t ID = 0;
  std::string StableID;
  std::string Name;
  int64_t User = 0;
  std::array<uint8_t, 32> Key{};
  std::array<uint8_t, 32> DiscoKey{};
  std::vector<netip::Prefix> Addresses;
  std::vector<netip::Prefix> AllowedIPs;
  std::vector<netip::AddrPort> Endpoints;
  int32_t HomeDERP = 0;
  std::shared_ptr<const HostinfoLike> Hostinfo;
  Time Created;
  std::optional<Time> LastSeen;
  std::optional<bool> Online;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<std::string>> CapMap;
  HOLLIN_RECORD(PeerLike, "bench.Node", HOLLIN_FIELD(ID), HOLLIN_FIELD(StableID), HOLLIN_FIELD(Name),
                HOLLIN_FIELD(User), HOLLIN_FIELD(Key), HOLLIN_FIELD(DiscoKey),
                HOLLIN_FIELD(Addresses), HOLLIN_FIELD(AllowedIPs), HOLLIN_FIELD(Endpoints),
                HOLLIN_FIELD(HomeDERP), HOLLIN_FIELD(Hostinfo), HOLLIN_FIELD(Created),
                HOLLIN_FIELD(LastSeen), HOLLIN_FIELD(Online), HOLLIN_FIELD(Tags),
                HOLLIN_FIELD(CapMap))
};

// Builds n peers from their index alone, so a given n yields the same values in each run. With n
// of 0 the result is empty.
std::vector<PeerLike> MakePeers(int n) {
  std::vector<PeerLike> peers;
  peers.reserve(size_t(n));
  for (int i = 0; i < n; i++) {
    PeerLike p;
    p.ID = 1000 + i;
    p.StableID = "nStable" + std::to_string(i) + "CNTRL";
    p.Name = "peer-" + std::to_string(i) + ".example-mesh.vell.net.";
    p.User = 42;
    for (size_t k = 0; k < 32; k++) {
      // The bytes wrap at 256: for i = 250 the key runs from 250 to 255 and then from 0 to 25.
      // Keys therefore repeat every 256 peers, while ID and the names still tell those peers
      // apart.
      p.Key[k] = uint8_t(i + k);
      p.DiscoKey[k] = uint8_t(i * 7 + k);
    }
    auto v4 = netip::AddrFrom4({100, 64, uint8_t(i >> 8), uint8_t(i)});
    p.Addresses = {*v4.Prefix(32)};
    p.AllowedIPs = {*v4.Prefix(32), *netip::AddrFrom4({10, uint8_t(i), 0, 0}).Prefix(16)};
    p.Endpoints = {netip::AddrPortFrom(netip::AddrFrom4({192, 0, 2, uint8_t(i)}), 41641),
                   netip::AddrPortFrom(netip::AddrFrom4({198, 51, 100, uint8_t(i)}), 41641)};
    p.HomeDERP = 1 + i % 20;
    // Filled through a non-const pointer, then held by the peer as const. Each peer gets its own
    // object, so the hash meets a different one for each.
    auto hi = std::make_shared<HostinfoLike>();
    hi->OS = "linux";
    hi->OSVersion = "6.1.0";
    hi->Hostname = "host" + std::to_string(i);
    hi->RequestTags = {"tag:server"};
    p.Hostinfo = hi;
    p.Created = Time::Unix(1700000000 + i, 0);
    p.LastSeen = Time::Unix(1710000000 + i, 500);
    // Set for each peer, to true at multiples of three and to false otherwise; it is never left
    // empty.
    p.Online = i % 3 == 0;
    p.Tags = {"tag:server", "tag:prod"};
    // An empty list still creates the key, so the map has two entries: this one without values and
    // the next with the single string {}.
    p.CapMap["https://vell.net/cap/ssh"] = {};
    p.CapMap["https://vell.net/cap/file-sharing"] = {"{}"};
    peers.push_back(std::move(p));
  }
  return peers;
}

// The peers are built before the timed loop, so only the hashing is measured. Items processed is
// iterations times peers, which makes the reported rate peers per second.
void BM_DeepHashPeers(benchmark::State& state) {
  const std::vector<PeerLike> peers = MakePeers(int(state.range(0)));
  for (auto _ : state) {
    deephash::Sum s = deephash::Hash(&peers);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeepHashPeers)->Arg(1000)->Arg(10);

// The floor: SHA-256 alone over a byte stream about as long as the peers' encoding.
void BM_Sha256Stream(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto d = crypto::Sha256Sum(buf);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 400 << 10 is 409,600 bytes, or about 410 for each of the 1000 peers in BM_DeepHashPeers, so the
// two times can be set side by side.
BENCHMARK(BM_Sha256Stream)->Arg(400 << 10);

// Hashes one record directly rather than a vector holding it, so the fixed cost of a Hash call
// weighs more here than in the runs over many peers.
void BM_DeepHashSmallRecord(benchmark::State& state) {
  const std::vector<PeerLike> one = MakePeers(1);
  for (auto _ : state) {
    deephash::Sum s = deephash::Hash(&one[0]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DeepHashSmallRecord);

void BM_DeepHashStringMap(benchmark::State& state) {
  std::map<std::string, std::string> m;
  // Filled before timing. The map orders its keys as text, so key10 comes before key2.
  for (int i = 0; i < state.range(0); i++) m["key" + std::to_string(i)] = "value" + std::to_string(i);
  for (auto _ : state) {
    deephash::Sum s = deephash::Hash(&m);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeepHashStringMap)->Arg(100);

void BM_CmpverCompare(benchmark::State& state) {
  for (auto _ : state) {
    // The two versions agree up to the third number, where 4 against 10 orders differently as
    // numbers than as text, so the comparison has to get that far and parse digits.
    benchmark::DoNotOptimize(cmpver::Compare("1.104.4-t2c8f1e7a3-gd96a2f1b0", "1.104.10"));
  }
}
BENCHMARK(BM_CmpverCompare);

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
