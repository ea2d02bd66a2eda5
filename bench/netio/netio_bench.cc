// Throughput and request rates of the connection types and the layers above them, on loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/sock.h"
#include "base/tls/tls.h"
#include "net/memnet/memnet.h"

namespace hollin {
namespace {

// Moves 64 MiB per iteration through TCP, raw sockets, an in-memory pipe and TLS, and times small
// HTTP requests over TCP and memnet. Pump does the transfer for any pair of net::Conn, writing on
// a second thread while the caller reads; the raw socket case repeats that shape with system
// calls. HTTPRequests runs a server on its own thread and leaves the transport to the dial
// function it is given.
constexpr size_t kChunk = 64 << 10;
constexpr int64_t kPerIteration = 64 << 20;

// Moves kPerIteration bytes from w to r per iteration, the writer on a thread of its own.
void Pump(benchmark::State& state, net::Conn& w, net::Conn& r) {
  std::vector<uint8_t> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    std::thread writer([&] {
      for (int64_t sent = 0; sent < kPerIteration; sent += kChunk) {
        if (w.Write(out).err()) return;
      }
    });
    int64_t got = 0;
    // A read may return less than a chunk, so progress is counted in bytes and not in calls.
    while (got < kPerIteration) {
      auto n = r.Read(in);
      if (!n.ok()) break;
      got += int64_t(*n);
    }
    // The writer uses out and w by reference, and the next iteration starts another, so each must
    // end first.
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kPerIteration);
}

std::pair<net::ConnPtr, net::ConnPtr> TCPPair() {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  net::ConnPtr server;
  // Accepting on a second thread lets this one dial. The thread fills in server, which is read
  // only after the join.
  std::thread acc([&] { server = *ln->Accept(); });
  auto client = *net::Dial("tcp", ln->Addr()->String());
  acc.join();
  (void)ln->Close();
  return {client, server};
}

void BM_TCPConn(benchmark::State& state) {
  auto [c, s] = TCPPair();
  Pump(state, *c, *s);
}
BENCHMARK(BM_TCPConn)->UseRealTime();

// The same transfer with plain blocking sockets, as the yardstick for BM_TCPConn.
void BM_RawSocket(benchmark::State& state) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the kernel chose one; this writes it back into a for the connect
  // below.
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // One thread is enough here: the kernel completes the handshake from the listen backlog, so
  // connect returns before accept is called.
  int s = accept(ls, nullptr, nullptr);
  close(ls);
  std::vector<uint8_t> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    std::thread writer([&] {
      for (int64_t sent = 0; sent < kPerIteration;) {
        // A send may take only part of the buffer, so sent grows by n. MSG_NOSIGNAL turns a closed
        // peer into an error return where SIGPIPE would end the process.
        ssize_t n = send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    });
    int64_t got = 0;
    while (got < kPerIteration) {
      ssize_t n = recv(s, in.data(), in.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kPerIteration);
  close(c);
  close(s);
}
BENCHMARK(BM_RawSocket)->UseRealTime();

void BM_MemnetPipe(benchmark::State& state) {
  auto [a, b] = memnet::NewConn("bench", memnet::kBufferSize);
  Pump(state, *a, *b);
}
BENCHMARK(BM_MemnetPipe)->UseRealTime();

void BM_TLSOverTCP(benchmark::State& state) {
  auto [c, s] = TCPPair();
  auto ss = *tls::GenerateSelfSigned({"bench.test"});
  auto pool = std::make_shared<tls::CertPool>();
  // The certificate is self-signed, so the client can verify it only with the certificate itself
  // as a root, and under the name it was made for.
  pool->AddCert(ss.cert);
  auto cc = std::make_shared<tls::Config>();
  cc->ServerName = "bench.test";
  cc->RootCAs = pool;
  auto sc = std::make_shared<tls::Config>();
  sc->Certificates = {std::make_shared<tls::KeyPair>(tls::KeyPair{{ss.cert}, ss.key})};
  auto tc = tls::Conn::Client(c, cc);
  auto ts = tls::Conn::Server(s, sc);
  // Each side of the handshake waits for messages from the other, so the two must run at the same
  // time. Both finish before Pump starts timing.
  std::thread hs([&] { (void)ts->Handshake(); });
  if (Error e = tc->Handshake()) state.SkipWithError(e.Message().c_str());
  hs.join();
  Pump(state, *tc, *ts);
}
BENCHMARK(BM_TLSOverTCP)->UseRealTime();

// Small GETs one after another on one keep-alive connection.
void HTTPRequests(benchmark::State& state, net::ListenerPtr ln, http::DialContextFunc dial) {
  http::Server server;
  server.Handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
    (void)net::WriteString(w, "hello, world");
  });
  std::thread t([&] { (void)server.Serve(ln); });
  auto tr = std::make_shared<http::Transport>();
  tr->DialContext = dial;
  http::Client client;
  client.Transport = tr;
  uint8_t buf[64];
  for (auto _ : state) {
    auto r = client.Get("http://bench.test/");
    if (!r.ok()) {
      state.SkipWithError(r.err().Message().c_str());
      break;
    }
    // Reads to the end of the body, since a connection with unread data can't carry the next
    // request. The 12-byte reply fits in buf.
    while ((*r)->Body->Read(buf).ok()) {
    }
    (void)(*r)->Body->Close();
  }
  state.SetItemsProcessed(state.iterations());
  (void)server.Close();
  // Serve returns once the server is closed; the thread uses server by reference and has to end
  // before it is destroyed.
  t.join();
}

void BM_HTTP1KeepAliveTCP(benchmark::State& state) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::string addr = ln->Addr()->String();
  // Ignores the address the transport asks for and dials the listener, so bench.test is never
  // looked up.
  HTTPRequests(state, ln, [addr](const Context& ctx, std::string_view network, std::string_view) {
    return net::Dialer{}.DialContext(ctx, network, addr);
  });
}
BENCHMARK(BM_HTTP1KeepAliveTCP)->UseRealTime();

void BM_HTTP1KeepAliveMemnet(benchmark::State& state) {
  auto ln = memnet::Listen("bench.test:80");
  HTTPRequests(state, ln, [ln](const Context& ctx, std::string_view, std::string_view) {
    return ln->Dial(ctx, "tcp", "bench.test:80");
  });
}
BENCHMARK(BM_HTTP1KeepAliveMemnet)->UseRealTime();

}  // namespace
}  // namespace hollin

BENCHMARK_MAIN();
