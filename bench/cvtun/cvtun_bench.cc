// Per-packet costs through the TUN wrapper both ways, beside the decode and filter work each
// packet needs anyway, and one core's ChaCha20-Poly1305 seal rate for scale. Allocations per
// packet are counted by a replaced operator new ("allocs/pkt" must read 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/crypto/chacha20poly1305.h"
#include "net/cvtun/cvtun.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"
#include "support/alloc.h"

namespace hollin::cvtun {
namespace {

using netip::Addr;
using netip::Prefix;

constexpr size_t kPktLen = 1280;

// Allocations per packet over the timed loop.
class AllocCounter {
 public:
  // The count starts at construction, so create this after the warm-up and directly before the
  // timed loop.
  explicit AllocCounter(benchmark::State& s) : s_(s), start_(benchsupport::Allocations()) {}
  ~AllocCounter() {
    // SetItemsProcessed must have run before this object leaves scope; otherwise the divisor is
    // the iteration count. With 256 allocations over 2 batches of 128 packets, the result is 1 per
    // packet with items set and 128 without.
    const double pkts = double(s_.items_processed() > 0 ? s_.items_processed() : s_.iterations());
    s_.counters["allocs/pkt"] = double(benchsupport::Allocations() - start_) / pkts;
  }

 private:
  benchmark::State& s_;
  int64_t start_;
};

const Addr kPeer = netip::AddrFrom4({100, 64, 0, 9});
const Addr kSelf = netip::AddrFrom4({100, 64, 0, 2});
const std::vector<Prefix> kLocal = {netip::MustParsePrefix("100.64.0.0/10")};

// A TCP data segment of kPktLen bytes.
Bytes DataPkt(Addr src, uint16_t sport, Addr dst, uint16_t dport) {
  Bytes b(kPktLen, 0x5a);
  // Clears 20 bytes of IPv4 header and 20 of TCP header, so a field not written below is zero; the
  // other 1240 bytes stay payload.
  std::fill(b.begin(), b.begin() + 40, 0);
  b[0] = 0x45;
  b[8] = 64;
  b[9] = 6;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  checksum::Store16(&b[2], uint16_t(b.size()));
  // The header checksum covers bytes 0 to 19, so it is computed once the length, protocol and
  // addresses are in place and while its own field still holds zero.
  checksum::Store16(&b[10], checksum::Checksum(std::span(b).first(20)));
  checksum::Store16(&b[20], sport);
  checksum::Store16(&b[22], dport);
  // A data offset of 5 words is 20 bytes, which puts the payload at byte 40.
  b[32] = 0x50;
  b[33] = packet::TCPAck | packet::TCPPsh;
  return b;
}

// 50 rules; only the last admits the peer.
std::shared_ptr<const filter::Filter> Filter50() {
  std::vector<vellcfg::FilterRule> rules;
  for (int i = 0; i < 50; i++) {
    vellcfg::FilterRule r;
    r.SrcIPs = {i + 1 < 50 ? "10.1." + std::to_string(i) + ".0/24" : "100.64.0.0/10"};
    r.DstPorts = {{"100.64.0.2", std::nullopt, {22, 22}}};
    rules.push_back(r);
  }
  // kLocal goes in by address and, being at namespace scope, outlives the filters made while
  // benchmarks run.
  return filter::New(filter::MatchesFromFilterRules(rules).first, nullptr, &kLocal, nullptr,
                     nullptr, Discard());
}

// Yields the same batch of packets on every Read and discards writes.
class LoopTUN final : public tun::Device {
 public:
  // n is the number of packets each Read yields; 0 leaves a benchmark with writes alone.
  explicit LoopTUN(int n) : n_(n), pkt_(DataPkt(kSelf, 40000, kPeer, 22)) {}
  int BatchSize() override { return 128; }
  Error Close() override {
    if (closed_.Close()) events_.Close();
    return {};
  }
  Chan<tun::Event> Events() override { return events_; }
  Result<int> MTU() override { return 1280; }
  Result<std::string> Name() override { return std::string("LoopTUN"); }
  int File() override { return -1; }
  tun::Batch Read(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) override {
    if (closed_.Closed()) return {0, ErrDeviceClosed()};
    if (!filled_) {  // the packets stay in the poller's slab; only the first read writes them
      size_t off = 64;
      for (int i = 0; i < n_; ++i, off += kPktLen + 64) std::memcpy(&slab[off], pkt_.data(), kPktLen);
      // Later reads fill in only the descriptors, so this device depends on getting the same slab
      // each time, with the packet bytes left intact.
      filled_ = true;
    }
    // Each packet has 64 bytes of headroom: offsets run 64, 1408, 2752 and so on in steps of 1344.
    // With 128 packets the last one ends at byte 172032, the least the slab may hold.
    size_t off = 64;
    for (int i = 0; i < n_; ++i, off += kPktLen + 64) packets[i] = {int64_t(off), int64_t(kPktLen)};
    return {n_, {}};
  }
  tun::Batch Write(std::span<const std::span<uint8_t>> bufs, int, tun::PeerKey) override {
    return {int(bufs.size()), {}};
  }

 private:
  const int n_;
  const Bytes pkt_;
  bool filled_ = false;
  Chan<tun::Event> events_;
  Signal closed_;
};

struct Rig {
  explicit Rig(std::unique_ptr<tun::Device> dev) {
    // The wrapper takes ownership of the device. reg and bus are members declared before w, so
    // both exist by now, and the filter is set before Start so that it is in place when the
    // wrapper begins work.
    w = Wrapper::Wrap(Discard(), std::move(dev), reg, bus);
    w->SetFilter(Filter50());
    w->Start();
  }
  // The wrapper is closed and destroyed while the bus is still open; leaving w to its implicit
  // destruction would run that after bus.Close().
  ~Rig() {
    (void)w->Close();
    w.reset();
    bus.Close();
  }
  usermetric::Registry reg;
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<Wrapper> w;
};

void BM_Baseline_DecodeRunIn(benchmark::State& state) {
  auto f = Filter50();
  Bytes b = DataPkt(kPeer, 40000, kSelf, 22);
  packet::Parsed q;
  AllocCounter ac(state);
  for (auto _ : state) {
    // The same Parsed is decoded into each time, so its construction stays out of the per-packet
    // cost.
    q.Decode(b);
    benchmark::DoNotOptimize(f->RunIn(q, filter::LogDrops | filter::LogAccepts));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_DecodeRunIn);

void BM_Baseline_DecodeRunOut(benchmark::State& state) {
  auto f = Filter50();
  Bytes b = DataPkt(kSelf, 40000, kPeer, 22);
  packet::Parsed q;
  AllocCounter ac(state);
  for (auto _ : state) {
    q.Decode(b);
    benchmark::DoNotOptimize(f->RunOut(q, filter::LogDrops | filter::LogAccepts));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_DecodeRunOut);

void BM_InboundWrite128(benchmark::State& state) {
  Rig rig(std::make_unique<LoopTUN>(0));
  const Bytes pkt = DataPkt(kPeer, 40000, kSelf, 22);
  std::vector<Bytes> bufs(128);
  for (auto& b : bufs) {
    // The 16 bytes of headroom must match the offset of 16 passed to Write, which is where each
    // packet starts.
    b.assign(16, 0);
    b.insert(b.end(), pkt.begin(), pkt.end());
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  const std::array<uint8_t, 32> peer{};
  rig.w->Write(spans, 16, peer);  // warm-up
  int64_t n = 0;
  {
    // The inner scope ends the count before the rig is torn down, so allocations made by the
    // teardown are not charged to packets.
    AllocCounter ac(state);
    for (auto _ : state) n += rig.w->Write(spans, 16, peer).n;
    state.SetItemsProcessed(n);
  }
  // A refused packet skips work and would make the figure look better, so the total has to be
  // exact: 1000 iterations must give 128000.
  if (n != int64_t(state.iterations()) * 128) state.SkipWithError("packets refused");
}
BENCHMARK(BM_InboundWrite128);

void BM_OutboundDeviceBatch128(benchmark::State& state) {
  Rig rig(std::make_unique<LoopTUN>(128));
  // 128 strides of 1344 bytes take 172032, and 128 bytes are left over.
  Bytes slab(128 * (kPktLen + 64) + 128);
  std::vector<tun::ReadPacket> pk(128);
  rig.w->Read(slab, pk);  // warm-up, starts the poller
  int64_t n = 0;
  {
    AllocCounter ac(state);
    for (auto _ : state) n += rig.w->Read(slab, pk).n;
    state.SetItemsProcessed(n);
  }
  if (n != int64_t(state.iterations()) * 128) state.SkipWithError("packets refused");
}
BENCHMARK(BM_OutboundDeviceBatch128);

// Injectors copy each packet into a pooled buffer (as the stack glue does) and inject it; the
// benchmark thread is the WireGuard reader.
void BM_OutboundInjected(benchmark::State& state) {
  const int injectors = int(state.range(0));
  Rig rig(NewFake());
  auto pool = PacketBufferPool::New(kPktLen + 64);
  const Bytes pkt = DataPkt(kSelf, 40000, kPeer, 22);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < injectors; ++i)
    ts.emplace_back([&] {
      // Relaxed order is enough because the flag only ends the loop and publishes no other data.
      while (!stop.load(std::memory_order_relaxed))
        (void)rig.w->InjectOutboundPacketBuffer(pool->Get(pkt));
    });
  Bytes slab(65536);
  std::vector<tun::ReadPacket> pk(128);
  for (int i = 0; i < 1000; ++i) rig.w->Read(slab, pk);  // warm-up
  int64_t n = 0;
  {
    AllocCounter ac(state);
    // A read may return fewer packets than pk has room for, so the rate comes from the packets
    // counted, not from iterations.
    for (auto _ : state) n += rig.w->Read(slab, pk).n;
    state.SetItemsProcessed(n);
  }
  // stop is set before Close so that an injector whose call returns on the closed wrapper leaves
  // its loop. The joins must finish before rig, pool and pkt, which the threads use by reference,
  // are destroyed.
  stop = true;
  (void)rig.w->Close();
  for (auto& t : ts) t.join();
}
// Injection runs on other threads, so the rate is taken from wall time rather than this thread's
// CPU time.
BENCHMARK(BM_OutboundInjected)->Arg(1)->Arg(4)->UseRealTime();

void BM_ChaCha20Poly1305Seal1280(benchmark::State& state) {
  std::array<uint8_t, 32> key{};
  auto aead = crypto::ChaCha20Poly1305::New(key).value();
  // 1280 bytes of plaintext plus 16 for the tag: Seal writes over its own input, so no second
  // buffer is needed.
  Bytes buf(kPktLen + 16, 0x5a);
  uint64_t ctr = 0;
  crypto::ChaCha20Poly1305Nonce nonce{};
  AllocCounter ac(state);
  for (auto _ : state) {
    // The counter gives each seal in the loop a different nonce under the one key.
    crypto::PutNonceFromCounter(nonce, ctr++);
    benchmark::DoNotOptimize(aead.Seal(buf, nonce, std::span(buf).first(kPktLen)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChaCha20Poly1305Seal1280);

}  // namespace
}  // namespace hollin::cvtun
BENCHMARK_MAIN();
