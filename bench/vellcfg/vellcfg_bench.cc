// Map responses of 1,000 and 10,000 peers: decoding, encoding, folding into kept state, deep
// copies and equality. Decoding also reports the most heap it held at once, as a multiple of the
// JSON text's size (peak_per_json_byte).
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "vellcfg/vellcfg.h"

namespace {

// Heap accounting for the whole program: bytes live now and the most since the last reset.
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void Account(int64_t delta) {
  int64_t now = gLive.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Account(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  Account(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace hollin::vellcfg {
namespace {

key::NodePublic Key(int i) {
  Bytes raw(32, 0);
  for (int b = 0; b < 4; ++b) raw[b] = static_cast<uint8_t>(i >> (8 * b));
  raw[31] = 1;
  return key::NodePublicFromRaw32(raw);
}

// A peer as a coordination server describes one: addresses, routes, endpoints, keys, host
// information and capabilities.
Node MakePeer(int i) {
  Node n;
  n.ID = NodeID{1000 + i};
  n.StableID = StableNodeID("nStable" + std::to_string(i) + "CNTRL");
  n.Name = "peer-" + std::to_string(i) + ".example.vell.net.";
  n.User = UserID{1 + i % 50};
  n.Key = Key(i);
  n.KeyExpiry = Time::Unix(1800000000 + i, 0).UTC();
  n.KeySignature = Bytes(90, static_cast<uint8_t>(i));
  Bytes mraw(32, 7), draw(32, 9);
  mraw[0] = static_cast<uint8_t>(i);
  if (Error e = n.Machine.UnmarshalText("mkey:" + HexEncode(mraw))) Fatal(e.Message());
  if (Error e = n.DiscoKey.UnmarshalText("discokey:" + HexEncode(draw))) Fatal(e.Message());
  auto v4 = netip::AddrFrom4({100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  std::array<uint8_t, 16> six{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  six[14] = static_cast<uint8_t>(i >> 8);
  six[15] = static_cast<uint8_t>(i);
  auto v6 = netip::AddrFrom16(six);
  n.Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(v4, 32), netip::PrefixFrom(v6, 128)};
  n.AllowedIPs = n.Addresses;
  if (i % 10 == 0) n.AllowedIPs->push_back(netip::MustParsePrefix("10.0.0.0/8"));
  n.Endpoints = std::vector<netip::AddrPort>{
      netip::AddrPortFrom(netip::AddrFrom4({192, 0, 2, static_cast<uint8_t>(i)}), 41641),
      netip::AddrPortFrom(netip::AddrFrom4({198, 51, 100, 7}), static_cast<uint16_t>(40000 + i % 1000))};
  n.HomeDERP = DERPRegionID(1 + i % 20);
  Hostinfo hi;
  hi.IPNVersion = "1.80.0-t1234567-g89abcdef";
  hi.OS = i % 3 ? "linux" : "android";
  hi.OSVersion = "5.10.0";
  hi.Hostname = "host-" + std::to_string(i);
  hi.GoArch = "arm64";
  hi.Services = std::vector<Service>{{"peerapi4", static_cast<uint16_t>(50000 + i % 1000), ""},
                                     {"peerapi6", static_cast<uint16_t>(50000 + i % 1000), ""},
                                     {"peerapi-dns-proxy", 1, ""}};
  hi.Userspace.Set(false);
  n.Hostinfo = HostinfoView(std::make_shared<const Hostinfo>(std::move(hi)));
  n.Created = Time::Unix(1600000000 + i, 123456789).UTC();
  n.Cap = 148;
  if (i % 4 == 0) n.Tags = std::vector<std::string>{"tag:server", "tag:prod"};
  n.LastSeen = Time::Unix(1700000000 + i, 0).UTC();
  n.Online = i % 2 == 0;
  n.MachineAuthorized = true;
  n.CapMap["https://corvane.com/cap/ssh"] = std::nullopt;
  n.CapMap["quilldns-aaaa"] = std::vector<RawMessage>{};
  if (i % 5 == 0) {
    n.CapMap["services/web"] = std::vector<RawMessage>{RawMessage(R"({"Name":"svc:web"})")};
  }
  n.ComputedName = "peer-" + std::to_string(i);
  n.ComputedNameWithHost = n.ComputedName + " (host-" + std::to_string(i) + ")";
  return n;
}

MapResponse MakeResponse(int peers) {
  MapResponse r;
  r.Seq = 1;
  Node self = MakePeer(0);
  self.Name = "self.example.vell.net.";
  r.Node = std::move(self);
  r.Peers.reserve(peers);
  for (int i = 1; i <= peers; ++i) r.Peers.push_back(MakePeer(i));
  r.Domain = "example.vell.net";
  r.PacketFilter = std::vector<FilterRule>{};
  FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{"*"};
  rule.DstPorts = {NetPortRange{"*", std::nullopt, PortRangeAny}};
  r.PacketFilter->push_back(rule);
  for (int i = 1; i <= peers; i += 7) {
    UserProfile p;
    p.ID = UserID{i};
    p.LoginName = "user" + std::to_string(i) + "@example.com";
    p.DisplayName = "User " + std::to_string(i);
    r.UserProfiles.push_back(std::move(p));
  }
  return r;
}

const MapResponse& Response(int peers) {
  static const MapResponse small = MakeResponse(1000);
  static const MapResponse large = MakeResponse(10000);
  return peers == 1000 ? small : large;
}

const std::string& ResponseJSON(int peers) {
  static const std::string small = *json::Marshal(Response(1000));
  static const std::string large = *json::Marshal(Response(10000));
  return peers == 1000 ? small : large;
}

void BM_Decode(benchmark::State& state) {
  const std::string& text = ResponseJSON(static_cast<int>(state.range(0)));
  double peakRatio = 0, resultRatio = 0;
  for (auto _ : state) {
    int64_t base = gLive.load();
    gPeak.store(base);
    MapResponse r;
    if (Error err = json::Unmarshal(text, r)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(r);
    peakRatio = double(gPeak.load() - base) / double(text.size());
    resultRatio = double(gLive.load() - base) / double(text.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["json_bytes"] = double(text.size());
  state.counters["peak_per_json_byte"] = peakRatio;
  state.counters["result_per_json_byte"] = resultRatio;
  state.counters["sizeof_node"] = double(sizeof(Node));
  state.counters["sizeof_hostinfo"] = double(sizeof(Hostinfo));
}
BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the parser alone holds while it walks the text, for comparison with BM_Decode.
void BM_Validate(benchmark::State& state) {
  const std::string& text = ResponseJSON(static_cast<int>(state.range(0)));
  double peakRatio = 0;
  for (auto _ : state) {
    int64_t base = gLive.load();
    gPeak.store(base);
    bool ok = json::Valid(text);
    benchmark::DoNotOptimize(ok);
    peakRatio = double(gPeak.load() - base) / double(text.size());
  }
  state.counters["peak_per_json_byte"] = peakRatio;
}
BENCHMARK(BM_Validate)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const MapResponse& r = Response(static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto out = json::Marshal(r);
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Decoding and folding a full map into kept state, as the control client does per message.
void BM_DecodeAndFold(benchmark::State& state) {
  const std::string& text = ResponseJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MapState st;
    auto ch = ApplyMapResponseJSON(st, text, {});
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_DecodeAndFold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Clone(benchmark::State& state) {
  const MapResponse& r = Response(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MapResponse c = r;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Clone)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Peer lists compared node by node with the protocol's equality (the worst case: all equal), and
// whole responses with ==.
void BM_Equal(benchmark::State& state) {
  const MapResponse& a = Response(static_cast<int>(state.range(0)));
  const MapResponse b = a;
  for (auto _ : state) {
    bool eq = a.Peers.size() == b.Peers.size();
    for (size_t i = 0; eq && i < a.Peers.size(); ++i) eq = a.Peers[i].Equal(b.Peers[i]);
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("copies differ");
  }
}
BENCHMARK(BM_Equal)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OperatorEqual(benchmark::State& state) {
  const MapResponse& a = Response(static_cast<int>(state.range(0)));
  const MapResponse b = a;
  for (auto _ : state) {
    bool eq = a == b;
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("copies differ");
  }
}
BENCHMARK(BM_OperatorEqual)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::vellcfg

BENCHMARK_MAIN();
