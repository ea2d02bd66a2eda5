// What a local caller's stream costs the node: a log call and a bus publish-to-delivery with a
// `logtap` or `debug-bus-events` reader that has stopped reading, against none; and the raw dial
// stream's throughput and first byte against a direct loopback connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/sock.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "logvell/logvell.h"
#include "net/memnet/memnet.h"

namespace hollin::localapi {
namespace {

using namespace std::chrono_literals;

struct ev {
  int64_t N = 0;
  std::string Pad;
  HOLLIN_RECORD(ev, "bench.ev", HOLLIN_FIELD(N), HOLLIN_FIELD(Pad))
};

// The handler over a fake backend, served on loopback TCP.
struct Served {
  std::shared_ptr<localapitest::FakeBackend> fake = std::make_shared<localapitest::FakeBackend>();
  eventbus::Bus bus = eventbus::New();
  std::shared_ptr<net::TCPListener> ln;
  http::Server server;
  std::thread th;
  Served() {
    fake->recordCalls = false;
    auto h = NewHandler(ipnauth::Self(), fake, {}, logid::PublicID(), bus);
    h->PermitRead = h->PermitWrite = true;
    ln = *net::Listen("tcp", "127.0.0.1:0");
    server.Handler = h;
    auto l = ln;
    th = std::thread([this, l] { (void)server.Serve(l); });
  }
  ~Served() {
    (void)server.Close();
    th.join();
    bus.Close();
  }
  std::string Addr() const { return ln->Addr()->String(); }
  // Opens the stream and reads up to its first line; the caller then stops reading.
  net::ConnPtr Open(std::string_view path, std::string_view firstLineEnd) {
    net::ConnPtr c = *net::Dial("tcp", Addr());
    (void)net::WriteString(*c, Sprintf("GET %s HTTP/1.0\r\nHost: local-corvaned.sock\r\n\r\n", path));
    std::string got;
    uint8_t buf[4096];
    while (got.find(firstLineEnd) == std::string::npos) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    return c;
  }
};

void BM_BusPublishToDelivery(benchmark::State& state) {
  Served s;
  eventbus::Client pubc = s.bus.Client("bench.pub");
  eventbus::Client subc = s.bus.Client("bench.sub");
  auto pub = eventbus::Publish<ev>(pubc);
  Chan<int64_t> delivered(1);
  auto sub = eventbus::SubscribeFunc<ev>(subc, [delivered](const ev& e) { delivered.Send(e.N); });
  net::ConnPtr stalled;
  if (state.range(0)) {
    stalled = s.Open("/localapi/v0/debug-bus-events", "connected]\\n\"}\n");
    // Enough to fill every buffer between the stream and its reader.
    const std::string pad(4096, 'x');
    for (int i = 0; i < 3000; ++i) {
      pub.Publish(ev{i, pad});
      (void)delivered.Recv();
    }
  }
  int64_t i = 0;
  for (auto _ : state) {
    pub.Publish(ev{++i, ""});
    (void)delivered.Recv();
  }
  if (stalled) (void)stalled->Close();
  pubc.Close();
  subc.Close();
}
BENCHMARK(BM_BusPublishToDelivery)->Arg(0)->Arg(1)->ArgName("stalled_reader")->UseRealTime()->Unit(benchmark::kMicrosecond);

class DiscardBuffer final : public logvell::Buffer {
 public:
  Result<bool> TryReadLine(std::string&) override { return false; }
  Result<size_t> Write(std::string_view record) override { return record.size(); }
};

void BM_LogCallWithTap(benchmark::State& state) {
  Served s;
  auto lg = logvell::NewLogger({.Stderr = logvell::DiscardWriter(), .Buffer = std::make_shared<DiscardBuffer>(),
                                .FlushDelayFn = [] { return Duration(1h); }});
  const std::string line = "[v1] magicsock: disco: node [abcdef] d:0123456789abcdef now using 192.0.2.1:41641 mtu=1280";
  net::ConnPtr stalled;
  if (state.range(0)) {
    stalled = s.Open("/localapi/v0/logtap", "connected]\\n\"}\n");
    const std::string pad(4096, 'x');
    for (int i = 0; i < 3000; ++i) (void)lg->Write(pad);
  }
  for (auto _ : state) (void)lg->Write(line);
  if (stalled) (void)stalled->Close();
  lg->Close();
}
BENCHMARK(BM_LogCallWithTap)->Arg(0)->Arg(1)->ArgName("stalled_reader")->UseRealTime()->Unit(benchmark::kNanosecond);

// A loopback server that answers after every `ack` bytes with one byte, or echoes.
class Sink {
 public:
  explicit Sink(size_t ack) : ack_(ack) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    th_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        auto c = ln_->Accept();
        if (!c) break;
        conns.emplace_back([c = *c, ack = ack_] {
          std::vector<uint8_t> buf(64 << 10);
          size_t got = 0;
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            if (ack == 0) {
              if (!c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
              continue;
            }
            got += *n;
            while (got >= ack) {
              got -= ack;
              if (net::WriteString(*c, "k")) break;
            }
          }
          (void)c->Close();
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~Sink() {
    (void)ln_->Close();
    th_.join();
  }
  std::string Addr() const { return ln_->Addr()->String(); }

 private:
  size_t ack_;
  std::shared_ptr<net::TCPListener> ln_;
  std::thread th_;
};

// The baseline: a bare relay copying between the same kind of loopback sockets, 64 KiB at a time.
class Relay {
 public:
  explicit Relay(std::string to) : to_(std::move(to)) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    th_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        auto c = ln_->Accept();
        if (!c) break;
        conns.emplace_back([in = *c, to = to_] {
          auto out = net::Dial("tcp", to);
          if (!out) return (void)in->Close();
          net::ConnPtr o = *out;
          std::thread up([in, o] {
            std::vector<uint8_t> buf(64 << 10);
            (void)io::CopyBuffer(*o, *in, buf);
            (void)o->Close();
            (void)in->Close();
          });
          std::vector<uint8_t> buf(64 << 10);
          (void)io::CopyBuffer(*in, *o, buf);
          (void)o->Close();
          (void)in->Close();
          up.join();
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~Relay() {
    (void)ln_->Close();
    th_.join();
  }
  std::string Addr() const { return ln_->Addr()->String(); }

 private:
  std::string to_;
  std::shared_ptr<net::TCPListener> ln_;
  std::thread th_;
};

constexpr size_t kChunk = 64 << 10;
constexpr size_t kPerIteration = 64 << 20;

void useDialer(Served& s, const std::string& to) {
  MutexLock l(s.fake->mu);
  s.fake->dialPlan = [](const Context&, std::string_view, std::string_view a) -> Result<cvdial::Plan> {
    return cvdial::Plan{netip::MustParseAddrPort(a), true};
  };
  s.fake->dial = [to](const Context&, std::string_view, std::string_view) { return net::Dial("tcp", to); };
}

const std::string kDialHead =
    "POST /localapi/v0/dial HTTP/1.1\r\nHost: local-corvaned.sock\r\nConnection: upgrade\r\nUpgrade: cv-dial\r\n"
    "Dial-Host: 100.64.0.7\r\nDial-Port: 80\r\nContent-Length: 0\r\n\r\n";

// Reads until want has come, after the 101 head when there is one.
bool readPast(net::Conn& c, std::string_view want, std::string& got) {
  uint8_t buf[4096];
  while (got.find(want) == std::string::npos) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return false;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return true;
}

// One connection per iteration, 64 MiB in 64 KiB writes, until the sink has them all: through the
// dial route (2), a bare relay (1) or straight to the sink (0).
void BM_DialThroughput(benchmark::State& state) {
  Sink sink(kPerIteration);
  Served s;
  Relay relay(sink.Addr());
  useDialer(s, sink.Addr());
  const bool viaDial = state.range(0) == 2;
  const std::string target = viaDial ? s.Addr() : state.range(0) == 1 ? relay.Addr() : sink.Addr();
  std::vector<uint8_t> chunk(kChunk, 'z');
  for (auto _ : state) {
    net::ConnPtr c = *net::Dial("tcp", target);
    std::string got;
    if (viaDial) {
      (void)net::WriteString(*c, kDialHead);
      if (!readPast(*c, "\r\n\r\n", got)) state.SkipWithError("no 101");
      got.clear();
    }
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) (void)c->Write(chunk);
    if (!readPast(*c, "k", got)) state.SkipWithError("no acknowledgement");
    (void)c->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_DialThroughput)->Arg(0)->Arg(1)->Arg(2)->ArgName("path")->UseRealTime()->Unit(benchmark::kMillisecond);

// From the connection's start to the first byte echoed back.
void BM_DialFirstByte(benchmark::State& state) {
  Sink echo(0);
  Served s;
  useDialer(s, echo.Addr());
  const bool viaDial = state.range(0) != 0;
  for (auto _ : state) {
    net::ConnPtr c = *net::Dial("tcp", viaDial ? s.Addr() : echo.Addr());
    (void)net::WriteString(*c, viaDial ? kDialHead + "x" : std::string("x"));
    std::string got;
    if (!readPast(*c, viaDial ? "\r\n\r\nx" : "x", got)) state.SkipWithError("no echo");
    (void)c->Close();
  }
}
BENCHMARK(BM_DialFirstByte)->Arg(0)->Arg(1)->ArgName("via_dial")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hollin::localapi
