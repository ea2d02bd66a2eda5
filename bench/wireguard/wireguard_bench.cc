// WireGuard primitives: handshake operations against the X25519 they cannot avoid, transport
// seal/open, the replay window, allowed-IP lookups, MAC1 against one keyed BLAKE2s, checksums
// and GSO splitting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "base/crypto/blake2s.h"
#include "base/crypto/x25519.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/noise.h"
#include "wireguard/replay/replay.h"
#include "wireguard/tun/offload.h"
#include "support/alloc.h"

namespace hollin::device {
namespace {

// Measures handshake messages, transport packets, table lookups and checksums on inputs built from
// fixed static keys and seeds. The handshake benchmarks build an Ends, bring it to the state
// before the measured step, and let AgainstX25519 time that step beside a reference. The others
// loop over one operation directly. Where allocations are reported, the counter is read after
// setup and just before the loop, and AllocsPerOp divides the growth by the finished iterations,
// so setup costs stay out.
void AllocsPerOp(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      double(benchsupport::Allocations() - before) / double(state.iterations()));
}

// Bytes count up from seed * 31 modulo 256, so seed 1 gives 31 to 62 and seed 2 gives 62 to 93:
// distinct keys that are the same on each run.
NoisePrivateKey Key(uint8_t seed) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; i++) b[i] = uint8_t(seed * 31 + i);
  return NoisePrivateKey(std::span<const uint8_t, 32>(b));
}

void BM_X25519(benchmark::State& state) {
  NoisePrivateKey a = Key(1);
  NoisePublicKey b = PublicKeyOf(Key(2));
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SharedSecret(out, a, b));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519);

void BM_X25519Base(benchmark::State& state) {
  NoisePrivateKey a = Key(1);
  for (auto _ : state) benchmark::DoNotOptimize(PublicKeyOf(a));
}
BENCHMARK(BM_X25519Base);

// Times op and, right after it, `count` X25519 agreements, and reports their ratio: interleaving
// keeps the comparison fair while the machine's load changes.
template <class Op>
void AgainstX25519(benchmark::State& state, int count, Op op) {
  const NoisePrivateKey a = Key(3);
  const NoisePublicKey b = PublicKeyOf(Key(4));
  std::array<uint8_t, 32> out;
  // The library's own time column covers op and the reference together, so op's share is summed
  // here and reported separately.
  int64_t opNs = 0, refNs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) benchmark::DoNotOptimize(SharedSecret(out, a, b));
    const auto t2 = std::chrono::steady_clock::now();
    opNs += (t1 - t0).count();
    refNs += (t2 - t1).count();
  }
  state.counters["op_us"] = double(opNs) / 1e3 / double(state.iterations());
  // A ratio of totals: 110 us for op against 80 us for two agreements gives 1.375, so what exceeds
  // 1 is the work beyond X25519.
  state.counters["vs_x25519"] = double(opNs) / double(refNs);
}

// Two ends with one handshake done up to each measured step.
struct Ends {
  StaticIdentity a = StaticIdentity::From(Key(1)), b = StaticIdentity::From(Key(2));
  NoiseEnv env;
  Handshake ha, hb;
  IndexTable<int> ta, tb;
  // Members initialise in declaration order, so the tables must stay above the bindings made from
  // them. The handshakes are passed by address, which is why the benchmarks restore state by
  // assigning into ha and hb.
  IndexTable<int>::Bound ia = ta.For(1, &ha), ib = tb.For(2, &hb);
  Ends() {
    // Precompute receives only the local private key, so the peer's public key has to be in place
    // first.
    ha.remoteStatic = b.publicKey;
    ha.Precompute(a.privateKey);
    hb.remoteStatic = a.publicKey;
    hb.Precompute(b.privateKey);
  }
};

void BM_CreateInitiation(benchmark::State& state) {
  Ends e;
  // Two agreements: making the ephemeral public key, and ephemeral with the peer's static key. The
  // static-static one was done by Precompute.
  AgainstX25519(state, 2, [&] {
    benchmark::DoNotOptimize(CreateMessageInitiation(e.env, e.a, e.ha, e.ia));
  });
}
BENCHMARK(BM_CreateInitiation);

void BM_ConsumeInitiation(benchmark::State& state) {
  Ends e;
  MessageInitiation m = *CreateMessageInitiation(e.env, e.a, e.ha, e.ia);
  const Handshake fresh = e.hb;
  AgainstX25519(state, 1, [&] {
    // The same message is consumed in each pass. Without putting these two fields back, a later
    // pass would meet its own timestamp and be refused as a replay.
    e.hb.lastTimestamp = fresh.lastTimestamp;
    e.hb.lastInitiationConsumption.reset();
    std::optional<InitiationStatic> p = ConsumeInitiationStatic(e.env, e.b, m);
    benchmark::DoNotOptimize(ConsumeInitiationWithPeer(e.env, e.hb, m, *p));
  });
}
BENCHMARK(BM_ConsumeInitiation);

void BM_CreateResponse(benchmark::State& state) {
  Ends e;
  MessageInitiation m = *CreateMessageInitiation(e.env, e.a, e.ha, e.ia);
  std::optional<InitiationStatic> p = ConsumeInitiationStatic(e.env, e.b, m);
  ConsumeInitiationWithPeer(e.env, e.hb, m, *p);
  const Handshake consumed = e.hb;
  // Three agreements: the new ephemeral public key, then that ephemeral with the initiator's
  // ephemeral and static keys.
  AgainstX25519(state, 3, [&] {
    // A response answers a consumed initiation, so the handshake goes back to that state before
    // each one. The copy lies inside op and counts in its time.
    e.hb = consumed;
    benchmark::DoNotOptimize(CreateMessageResponse(e.env, e.hb, e.ib));
  });
}
BENCHMARK(BM_CreateResponse);

void BM_ConsumeResponse(benchmark::State& state) {
  Ends e;
  MessageInitiation m = *CreateMessageInitiation(e.env, e.a, e.ha, e.ia);
  std::optional<InitiationStatic> p = ConsumeInitiationStatic(e.env, e.b, m);
  ConsumeInitiationWithPeer(e.env, e.hb, m, *p);
  MessageResponse r = *CreateMessageResponse(e.env, e.hb, e.ib);
  const Handshake created = e.ha;
  AgainstX25519(state, 2, [&] {
    // Response r belongs to this one initiation, so the initiator returns to the state it had
    // after sending it.
    e.ha = created;
    benchmark::DoNotOptimize(ConsumeMessageResponse(e.env, e.a, e.ha, r));
  });
}
BENCHMARK(BM_ConsumeResponse);

std::shared_ptr<Keypair> MakeKeypair() {
  std::array<uint8_t, 32> k{};
  k[0] = 7;
  // Both directions get the same key, so one keypair can open what it sealed itself.
  return std::make_shared<Keypair>(*crypto::ChaCha20Poly1305::New(k),
                                   *crypto::ChaCha20Poly1305::New(k));
}

void BM_SealTransport(benchmark::State& state) {
  auto kp = MakeKeypair();
  const size_t n = size_t(state.range(0));
  // 16 bytes of header, the payload, then a 16-byte tag: 1452 bytes for a payload of 1420. The
  // payload already sits at offset 16, so sealing works in place.
  std::vector<uint8_t> buf(16 + n + 16);
  uint64_t counter = 0;
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SealTransport(buf, *kp, counter++, std::span(buf).subspan(16, n)));
  }
  AllocsPerOp(state, before);
  state.SetBytesProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_SealTransport)->Arg(0)->Arg(1420);

void BM_OpenTransport(benchmark::State& state) {
  auto kp = MakeKeypair();
  const size_t n = size_t(state.range(0));
  // The extra byte keeps the vector from being empty when n is 0.
  std::vector<uint8_t> sealed(16 + n + 16), plain(n + 1);
  (void)SealTransport(sealed, *kp, 5, std::vector<uint8_t>(n, 1));
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(OpenTransport(std::span(plain).first(n), *kp, sealed));
  AllocsPerOp(state, before);
  state.SetBytesProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_OpenTransport)->Arg(0)->Arg(1420);

void BM_ValidateCounter(benchmark::State& state) {
  replay::Filter f;
  uint64_t c = 0;
  std::mt19937_64 rng(1);
  std::vector<uint64_t> jitter(1024);
  for (uint64_t& j : jitter) j = rng() % 64;
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) {
    // Jitter of 0 to 63 makes counters arrive out of order and sometimes twice, as on a real
    // network. The mask works because the table's 1024 entries are a power of two.
    benchmark::DoNotOptimize(f.ValidateCounter(c + jitter[c & 1023], ~uint64_t(0) - 8193));
    c++;
  }
  AllocsPerOp(state, before);
}
BENCHMARK(BM_ValidateCounter);

void BM_Blake2s128Keyed(benchmark::State& state) {
  std::array<uint8_t, 148> msg{};
  std::array<uint8_t, 32> key{};
  uint8_t out[16];
  for (auto _ : state) {
    // 116 is 148 less two 16-byte MACs, the part of an initiation that MAC1 covers, so this is the
    // floor for BM_CheckMAC1.
    crypto::Blake2sSum(out, std::span(msg).first(116), key);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Blake2s128Keyed);

void BM_CheckMAC1(benchmark::State& state) {
  CookieChecker c;
  const StaticIdentity id = StaticIdentity::From(Key(2));
  c.Init(id.publicKey);
  CookieGenerator g;
  // The generator takes the same public key as the checker, so the MAC it writes is the one the
  // checker expects.
  g.Init(id.publicKey);
  std::array<uint8_t, 148> msg{};
  g.AddMacs(msg);
  for (auto _ : state) benchmark::DoNotOptimize(c.CheckMAC1(msg));
}
BENCHMARK(BM_CheckMAC1);

// Peers with one /32 (IPv4) or /128 (IPv6) each, as a mesh hands them out, plus a default route.
template <bool V6>
void BM_AllowedIPsLookup(benchmark::State& state) {
  const int peers = int(state.range(0));
  AllowedIPs<int> t;
  std::mt19937_64 rng(7);
  std::vector<netip::Addr> addrs;
  for (int i = 0; i < peers; i++) {
    netip::Addr a;
    if (V6) {
      std::array<uint8_t, 16> b = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
      for (int k = 6; k < 16; k++) b[k] = uint8_t(rng());
      a = netip::AddrFrom16(b);
    } else {
      a = netip::AddrFrom4({100, uint8_t(64 + rng() % 64), uint8_t(rng()), uint8_t(rng())});
    }
    t.Insert(netip::PrefixFrom(a, V6 ? 128 : 32), i + 1);
    addrs.push_back(a);
  }
  // The default route holds 0, which no peer uses since theirs start at 1. The looked-up addresses
  // all have a longer match.
  t.Insert(netip::PrefixFrom(V6 ? netip::AddrFrom16({}) : netip::AddrFrom4({0, 0, 0, 0}), 0), 0);
  size_t i = 0;
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Lookup(addrs[i]));
    if (++i == addrs.size()) i = 0;
  }
  AllocsPerOp(state, before);
}
BENCHMARK(BM_AllowedIPsLookup<false>)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_AllowedIPsLookup<true>)->Arg(10)->Arg(1000)->Arg(10000);

void BM_AllowedSourceIP(benchmark::State& state) {
  AllowedIPs<int> t;
  PeerAllowedIPs peer;
  std::vector<netip::Prefix> prefixes;
  for (int i = 0; i < state.range(0); i++) {
    prefixes.push_back(netip::PrefixFrom(netip::AddrFrom4({10, uint8_t(i), 0, 0}), 16));
  }
  t.SetAllowedIPs(1, peer, prefixes);
  const netip::Addr probe = netip::AddrFrom4({10, uint8_t(state.range(0) - 1), 3, 4});
  benchmark::DoNotOptimize(t.AllowedPeerSourceIP(1, peer, probe));  // the thread's first read
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(t.AllowedPeerSourceIP(1, peer, probe));
  AllocsPerOp(state, before);
}
BENCHMARK(BM_AllowedSourceIP)->Arg(1)->Arg(4)->Arg(6);

// Adds big-endian 16-bit words and folds the carries at the end, without inverting the result.
// Forty bytes of 0xa5 sum to 0xcf0e4, which folds to 0xf0e4 + 0xc = 0xf0f0. The 32-bit sum cannot
// overflow for the sizes used here when s starts at 0.
uint16_t PlainSum(std::span<const uint8_t> b, uint32_t s) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i] << 8 | b[i + 1]);
  // An odd last byte is the high half of a word padded with zero; the 65535-byte run takes this
  // path.
  if (b.size() % 2 == 1) s += uint32_t(b.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

void BM_Checksum(benchmark::State& state) {
  std::vector<uint8_t> b(size_t(state.range(0)), 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(tun::Checksum(b, 0));
  state.SetBytesProcessed(int64_t(state.iterations() * b.size()));
}
BENCHMARK(BM_Checksum)->Arg(40)->Arg(1500)->Arg(65535);

void BM_ChecksumPlainLoop(benchmark::State& state) {
  std::vector<uint8_t> b(size_t(state.range(0)), 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(PlainSum(b, 0));
  state.SetBytesProcessed(int64_t(state.iterations() * b.size()));
}
BENCHMARK(BM_ChecksumPlainLoop)->Arg(40)->Arg(1500)->Arg(65535);

void BM_GSOSplit64K(benchmark::State& state) {
  const size_t payload = 65535 - 40;
  std::vector<uint8_t> pkt(40 + payload, 0x5a);
  // Only the fields that give the packet its shape are set: IPv4 with a 20-byte header, protocol
  // TCP, and a TCP data offset of 5 words, which together make the 40 header bytes.
  pkt[0] = 0x45;
  pkt[9] = 6;
  pkt[32] = 5 << 4;
  const tun::GSOOptions o{tun::GSOType::TCPv4, 40, 20, 16, 1380, false};
  // 65495 payload bytes at 1380 a segment make 48 segments, the last with 635 bytes, so 64 slots
  // are enough.
  std::vector<uint8_t> slab(64 * (40 + 1380 + 64));
  std::vector<tun::ReadPacket> recs(64);
  const uint64_t before = benchsupport::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(tun::GSOSplit(pkt, o, slab, recs, 32));
  AllocsPerOp(state, before);
  state.SetBytesProcessed(int64_t(state.iterations() * pkt.size()));
}
BENCHMARK(BM_GSOSplit64K);

}  // namespace
}  // namespace hollin::device

BENCHMARK_MAIN();
