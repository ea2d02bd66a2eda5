// The map stream end to end, at 1,000 and 10,000 peers: zstd frames of map responses read,
// decoded, merged, built into a network map and handed to an updater that does nothing; beside
// it the bare JSON decode of the same response, one Online delta, and 1,000 endpoint-only
// whole-node changes taken as patches against the same changes rebuilt as a full map.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "control/controlclient/mapsession.h"
#include "util/zstdframe/zstdframe.h"
#include "support/alloc.h"
#include "support/mapgen.h"
#include "support/peakrss.h"
#include "vellcfg/vellcfg.h"

namespace hollin::controlclient {
namespace {

using namespace vellcfg;
using benchsupport::MakePeer;
using benchsupport::MakeResponse;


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
  NullUpdater u;
  // The peak heap from one run before the timed ones, which leave heap tracking off, as the bare
  // decode does.
  double peakRatio = 0;
  {
    benchsupport::HeapTracking heap;
    const int64_t base = benchsupport::LiveBytes();
    benchsupport::ResetPeak();
    {
      mapSession s(key::NewNode(), &u, nullptr);
      Handle(s, stream);
    }
    peakRatio = double(benchsupport::PeakBytes() - base) / double(text.size());
  }
  for (auto _ : state) {
    mapSession s(key::NewNode(), &u, nullptr);
    Handle(s, stream);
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

// Peak RSS of reading a stream of 7 bytes whose frame header announces the largest allowed
// message (256 MiB), in a fresh child; idle_child_kb is the same child doing nothing.
void BM_AnnouncedFramePeakRSS(benchmark::State& state) {
  const Bytes stream{0x00, 0x00, 0x00, 0x10, 'a', 'b', 'c'};
  const int64_t idle = benchsupport::ChildPeakRSSKB([] {});
  int64_t peak = 0;
  for (auto _ : state) {
    peak = benchsupport::ChildPeakRSSKB([&] {
      BytesReader r(stream);
      Bytes buf;
      if (!readMapResponseMessage(r, buf)) Fatal("a short frame was read whole");
      benchmark::DoNotOptimize(buf.data());
    });
  }
  state.counters["peak_rss_kb"] = double(peak);
  state.counters["idle_child_kb"] = double(idle);
}
BENCHMARK(BM_AnnouncedFramePeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::controlclient

BENCHMARK_MAIN();
