// The map stream end to end, at 1,000 and 10,000 peers: zstd frames of map responses read,
// decoded, merged, built into a network map and handed to an updater that does nothing; beside
// it the bare JSON decode of the same response, one Online delta, and 1,000 endpoint-only
// whole-node changes taken as patches against the same changes rebuilt as a full map.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "control/controlclient/mapsession.h"
#include "util/zstdframe/zstdframe.h"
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

namespace hollin::controlclient {
namespace {

using namespace vellcfg;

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


class NullUpdater final : public NetmapUpdater, public NetmapDeltaUpdater {
 public:
  void UpdateFullNetmap(NetworkMapPtr nm) override { benchmark::DoNotOptimize(nm.get()); }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& m) override {
    benchmark::DoNotOptimize(m.data());
    return true;
  }
};

std::string JSONOf(const MapResponse& r) { return *json::Marshal(r); }

Bytes Frame(std::string_view json) {
  Bytes z = zstdframe::AppendEncode(Bytes(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()),
                                                                      json.size()));
  const uint32_t n = uint32_t(z.size());
  Bytes f{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  f.resize(4 + z.size());
  std::copy(z.begin(), z.end(), f.begin() + 4);
  return f;
}

const std::string& FullJSON(int peers) {
  static const std::string small = JSONOf(MakeResponse(1000));
  static const std::string large = JSONOf(MakeResponse(10000));
  return peers == 1000 ? small : large;
}

class BytesReader final : public io::Reader {
 public:
  explicit BytesReader(const Bytes& b) : b_(b) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ >= b_.size()) return io::ErrEOF();
    size_t n = std::min(p.size(), b_.size() - pos_);
    memcpy(p.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const Bytes& b_;
  size_t pos_ = 0;
};

// Reads one frame from the stream and runs it through the session.
void Handle(mapSession& s, const Bytes& stream) {
  BytesReader r(stream);
  Bytes buf;
  if (Error e = readMapResponseMessage(r, buf)) Fatal(e.Message());
  MapResponse m;
  if (Error e = s.decodeMsg(buf, m)) Fatal(e.Message());
  if (Error e = s.HandleNonKeepAliveMapResponse(Background(), m)) Fatal(e.Message());
}

void BM_BareDecode(benchmark::State& state) {
  const std::string& text = FullJSON(int(state.range(0)));
  for (auto _ : state) {
    MapResponse r;
    if (Error e = json::Unmarshal(text, r)) Fatal(e.Message());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BareDecode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FullMap(benchmark::State& state) {
  const std::string& text = FullJSON(int(state.range(0)));
  const Bytes stream = Frame(text);
  double peakRatio = 0;
  NullUpdater u;
  for (auto _ : state) {
    const int64_t base = gLive.load();
    gPeak.store(base);
    {
      mapSession s(key::NewNode(), &u, nullptr);
      Handle(s, stream);
    }
    peakRatio = double(gPeak.load() - base) / double(text.size());
  }
  state.counters["peak_per_json_byte"] = peakRatio;
  state.counters["json_bytes"] = double(text.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_FullMap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A session holding the full map of n peers.
std::unique_ptr<mapSession> Loaded(int peers, NullUpdater& u) {
  auto s = std::make_unique<mapSession>(key::NewNode(), &u, nullptr);
  Handle(*s, Frame(FullJSON(peers)));
  return s;
}

void BM_OnlineDelta(benchmark::State& state) {
  NullUpdater u;
  auto s = Loaded(int(state.range(0)), u);
  const Bytes on = Frame(R"({"OnlineChange":{"1500":true}})");
  const Bytes off = Frame(R"({"OnlineChange":{"1500":false}})");
  bool flip = false;
  for (auto _ : state) {
    Handle(*s, (flip = !flip) ? on : off);
  }
}
BENCHMARK(BM_OnlineDelta)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 1,000 whole peers of a 10,000-peer map whose endpoints alone changed, from the decoded message
// on (decoding is the same either way and left out); arg 1 takes them as patches and a delta,
// arg 0 forces the full rebuild.
void BM_EndpointChanges(benchmark::State& state) {
  NullUpdater u;
  auto s = Loaded(10000, u);
  auto knobs = std::make_shared<controlknobs::Knobs>();
  knobs->DisableDeltaUpdates = state.range(0) == 0;
  s->controlKnobs = knobs;
  Bytes frames[2];
  for (int v = 0; v < 2; v++) {
    MapResponse m;
    for (int i = 1; i <= 1000; ++i) {
      Node n = MakePeer(i);
      (*n.Endpoints)[1] = netip::AddrPortFrom(netip::AddrFrom4({198, 51, 100, 7}), uint16_t(20000 + v));
      m.PeersChanged.push_back(std::move(n));
    }
    frames[v] = Frame(JSONOf(m));
  }
  int v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BytesReader r(frames[v ^= 1]);
    Bytes buf;
    MapResponse m;
    if (Error e = readMapResponseMessage(r, buf)) Fatal(e.Message());
    if (Error e = s->decodeMsg(buf, m)) Fatal(e.Message());
    state.ResumeTiming();
    if (Error e = s->HandleNonKeepAliveMapResponse(Background(), m)) Fatal(e.Message());
    state.PauseTiming();
    m = MapResponse();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EndpointChanges)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::controlclient

BENCHMARK_MAIN();
