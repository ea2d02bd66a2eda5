// The control channel's costs: records against raw AEAD, the handshake against its X25519
// operations, HTTP/2 over Noise against the bare channel, pooled zstd decoding against fresh.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <string>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/x25519.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/io.h"
#include "base/task.h"
#include "control/controlbase/conn.h"
#include "net/memnet/memnet.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/noise_responder.h"
#include "support/peakrss.h"
#include "util/zstdframe/zstdframe.h"

namespace hollin {
namespace {

struct channel {
  controlbase::ConnPtr client;
  std::shared_ptr<testsupport::ServerNoiseConn> server;
};

channel openChannel() {
  key::MachinePrivate serverKey = key::NewMachine();
  auto d = *controlbase::ClientDeferred(key::NewMachine(), serverKey.Public(), 148);
  auto pair = memnet::NewConn("bench", 1 << 20);
  auto res = *testsupport::RespondIK(d.Initiation, serverKey, 148);
  (void)net::WriteAll(*pair.second, res.response);
  auto c = *d.Continue(Background(), pair.first);
  return {c, std::make_shared<testsupport::ServerNoiseConn>(pair.second, res)};
}

// Raw seal and open of 4077-byte records with one key: the ceiling for the record layer.
void BM_RawSealOpen4077(benchmark::State& state) {
  std::array<uint8_t, 32> k{7};
  auto aead = *crypto::ChaCha20Poly1305::New(k);
  std::vector<uint8_t> pt(4077, 'x'), ct(4077 + 16), out(4077);
  uint64_t n = 0;
  for (auto _ : state) {
    auto nonce = testsupport::BigEndianNonce(n++);
    (void)aead.Seal(ct, nonce, pt);
    (void)aead.Open(out, nonce, ct);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4077);
}
BENCHMARK(BM_RawSealOpen4077);

// 4077-byte records written by our Conn and read back by our Conn over an in-memory pipe.
void BM_ConnRecords4077(benchmark::State& state) {
  key::MachinePrivate serverKey = key::NewMachine();
  // Two client Conns facing each other: one's send key is the other's receive key.
  auto d = *controlbase::ClientDeferred(key::NewMachine(), serverKey.Public(), 148);
  auto res = *testsupport::RespondIK(d.Initiation, serverKey, 148);
  auto pair = memnet::NewConn("bench", 1 << 20);
  (void)net::WriteAll(*pair.second, res.response);
  auto writer = *d.Continue(Background(), pair.first);
  controlbase::transportKeys keys{*crypto::ChaCha20Poly1305::New(res.txKey),
                                  *crypto::ChaCha20Poly1305::New(res.rxKey), {}};
  controlbase::Conn reader(pair.second, 148, serverKey.Public(), std::move(keys));
  std::vector<uint8_t> pt(4077, 'x'), out(4077);
  for (auto _ : state) {
    (void)writer->Write(pt);
    (void)net::ReadFull(reader, out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4077);
}
BENCHMARK(BM_ConnRecords4077);

void BM_FiveX25519(benchmark::State& state) {
  auto a = crypto::NewX25519PrivateKey();
  auto pub = crypto::X25519Base(crypto::NewX25519PrivateKey());
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    crypto::X25519Base(out, a.span());
    for (int i = 0; i < 4; i++) (void)crypto::X25519(out, a.span(), pub);
  }
}
BENCHMARK(BM_FiveX25519);

// The client's whole handshake: initiation, then the continuation on the server's answer. The
// server's own work is not timed.
void BM_ClientHandshake(benchmark::State& state) {
  key::MachinePrivate serverKey = key::NewMachine();
  key::MachinePublic serverPub = serverKey.Public();
  key::MachinePrivate machine = key::NewMachine();
  for (auto _ : state) {
    auto d = *controlbase::ClientDeferred(machine, serverPub, 148);
    state.PauseTiming();
    auto res = *testsupport::RespondIK(d.Initiation, serverKey, 148);
    auto pair = memnet::NewConn("hs", 4096);
    (void)net::WriteAll(*pair.second, res.response);
    state.ResumeTiming();
    auto c = d.Continue(Background(), pair.first);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ClientHandshake);

constexpr size_t mapBytes = 12600000;  // a 10,000-peer map response

// The bare channel: the server writes the body through its record layer, we read it.
void BM_BareConn12MB(benchmark::State& state) {
  channel ch = openChannel();
  std::string body(mapBytes, 'm');
  std::vector<uint8_t> buf(32768);
  for (auto _ : state) {
    WaitGroup wg;
    wg.Go("w", [&] { (void)net::WriteString(*ch.server, body); });
    size_t got = 0;
    while (got < mapBytes) got += *ch.client->Read(buf);
    wg.Wait();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mapBytes));
}
BENCHMARK(BM_BareConn12MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same body as an HTTP/2 response over the channel.
void BM_HTTP2OverNoise12MB(benchmark::State& state) {
  channel ch = openChannel();
  auto body = std::make_shared<std::string>(mapBytes, 'm');
  auto handler = http::HandlerFunc([body](http::ResponseWriter& w, http::Request&) {
    (void)net::WriteString(w, *body);
  });
  WaitGroup wg;
  wg.Go("h2", [&] { (void)http::ServeHTTP2(ch.server, handler); });
  auto cc = *http::Http2ClientConn::New(ch.client);
  std::vector<uint8_t> buf(32768);
  for (auto _ : state) {
    auto req = *http::NewRequest(Background(), "GET", "https://control.test/map");
    auto resp = *cc->RoundTrip(*req);
    size_t got = 0;
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n.ok()) break;
      got += *n;
    }
    (void)resp->Body->Close();
    if (got != mapBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mapBytes));
  (void)cc->Close();
  (void)ch.client->Close();
  (void)ch.server->Close();
  wg.Wait();
}
BENCHMARK(BM_HTTP2OverNoise12MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same exchange over a bare in-memory pipe, to tell HTTP/2's own cost from the channel's.
void BM_HTTP2OverPipe12MB(benchmark::State& state) {
  auto pair = memnet::NewConn("h2pipe", 1 << 20);
  auto body = std::make_shared<std::string>(mapBytes, 'm');
  auto handler = http::HandlerFunc([body](http::ResponseWriter& w, http::Request&) {
    (void)net::WriteString(w, *body);
  });
  WaitGroup wg;
  wg.Go("h2", [&] { (void)http::ServeHTTP2(pair.second, handler); });
  auto cc = *http::Http2ClientConn::New(pair.first);
  std::vector<uint8_t> buf(32768);
  for (auto _ : state) {
    auto req = *http::NewRequest(Background(), "GET", "https://control.test/map");
    auto resp = *cc->RoundTrip(*req);
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n.ok()) break;
    }
    (void)resp->Body->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mapBytes));
  (void)cc->Close();
  (void)pair.first->Close();
  (void)pair.second->Close();
  wg.Wait();
}
BENCHMARK(BM_HTTP2OverPipe12MB)->Unit(benchmark::kMillisecond)->UseRealTime();

Bytes frame1K() {
  Bytes src(1024);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t("{\"Peers\":[{\"ID\":12345}]}"[i % 24]);
  return zstdframe::AppendEncode({}, src);
}

void BM_PooledAppendDecode1K(benchmark::State& state) {
  Bytes f = frame1K();
  Bytes out;
  uint64_t before = zstdframe::CodersBuilt();
  for (auto _ : state) {
    auto r = zstdframe::AppendDecode(std::move(out), f, {zstdframe::MaxDecodedSizeLog2(30)});
    out = std::move(r.dst);
    out.clear();
  }
  state.counters["coders_built"] = double(zstdframe::CodersBuilt() - before);
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_PooledAppendDecode1K);

// What a decoder built per call costs: the same settings on a fresh context every time.
void BM_FreshDecoder1K(benchmark::State& state) {
  Bytes f = frame1K();
  Bytes out(2048);
  for (auto _ : state) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 30);
    ZSTD_inBuffer in{f.data(), f.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    (void)ZSTD_decompressStream(d, &o, &in);
    ZSTD_freeDCtx(d);
    benchmark::DoNotOptimize(o.pos);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_FreshDecoder1K);

// Peak RSS of decoding one 17-byte frame whose header claims 2^30 - 1 bytes of content (a map
// message's limit), in a fresh child; idle_child_kb is the same child doing nothing.
void BM_ClaimedSizeFramePeakRSS(benchmark::State& state) {
  const Bytes liar = {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0xff, 0xff, 0xff, 0x3f, 0x28, 0x00, 0x00,
                      'h',  'e',  'l',  'l',  'o'};
  const int64_t idle = benchsupport::ChildPeakRSSKB([] {});
  int64_t peak = 0;
  for (auto _ : state) {
    peak = benchsupport::ChildPeakRSSKB([&] {
      auto r = zstdframe::AppendDecode({}, liar, {zstdframe::MaxDecodedSizeLog2(30)});
      benchmark::DoNotOptimize(r.dst.data());
    });
  }
  state.counters["peak_rss_kb"] = double(peak);
  state.counters["idle_child_kb"] = double(idle);
}
BENCHMARK(BM_ClaimedSizeFramePeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin
BENCHMARK_MAIN();
