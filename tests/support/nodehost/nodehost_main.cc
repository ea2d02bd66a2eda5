// nodehost: a second node for tests, in its own process (one user-space stack per process). It
// runs a real cvnet::Server, and once the node is Running it serves HTTP on its port 8080:
//   /hello   a greeting naming the host
//   /file    the file given with --file
//   /sha256  the hex SHA-256 of the request body
//   /whoami  the peer address the request came from
//   /zero?bytes=N  N zero bytes (the benchmarks' download)
//   /discard       the count of the request body's bytes, which it throws away (their upload)
//   /metrics       the process's client metrics in the Prometheus text format
// and on port 8081 it echoes every stream back (the benchmarks' round trips).
// It prints "NODEHOST READY <ipv4> <ipv6>" on stdout when it serves, and ends on SIGTERM.
// --direct-udp undoes the host knob that keeps a phone's node on the relay, for the benchmark that
// measures two nodes over UDP.
//
//   nodehost --dir D --control URL --authkey K --hostname H [--file F] [--direct-udp]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto/sha256.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/net/io.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "cvnet/server.h"
#include "envknob/envknob.h"
#include "util/clientmetric/clientmetric.h"

using namespace hollin;

namespace {

std::string arg(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

int fail(std::string_view what, const Error& err) {
  std::fprintf(stderr, "nodehost: %.*s: %s\n", int(what.size()), what.data(), err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  // The knobs the bridge sets for a phone's node, and a network the static namespace lacks.
  cvnet::SetHostNodeKnobs();
  envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--direct-udp") envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "");
  }

  auto s = std::make_shared<cvnet::Server>();
  s->Dir = arg(argc, argv, "--dir");
  s->ControlURL = arg(argc, argv, "--control");
  s->AuthKey = arg(argc, argv, "--authkey");
  s->Hostname = arg(argc, argv, "--hostname");
  s->Logf = hollin::Logf([](std::string_view f, std::span<const FmtArg> a) {
    std::string line = VSprintf(f, a);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stderr);
  });
  std::string file = arg(argc, argv, "--file");

  auto st = s->Up(Background());
  if (!st.ok()) return fail("up", st.err());
  auto ln = s->Listen("tcp", ":8080");
  if (!ln.ok()) return fail("listen", ln.err());

  auto mux = std::make_shared<http::ServeMux>();
  mux->HandleFunc("/hello", [host = s->Hostname](http::ResponseWriter& w, http::Request&) {
    (void)net::WriteString(w, "hello from " + host + "\n");
  });
  mux->HandleFunc("/file", [file](http::ResponseWriter& w, http::Request&) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return http::ReplyError(w, "no file", 404);
    std::ostringstream b;
    b << f.rdbuf();
    (void)net::WriteString(w, b.str());
  });
  mux->HandleFunc("/sha256", [](http::ResponseWriter& w, http::Request& r) {
    crypto::Sha256 h;
    std::array<uint8_t, 64 * 1024> buf{};
    while (r.Body) {
      auto n = r.Body->Read(buf);
      if (!n.ok() || *n == 0) break;
      h.Update(std::span<const uint8_t>(buf.data(), *n));
    }
    std::array<uint8_t, 32> sum{};
    h.Final(sum);
    (void)net::WriteString(w, HexEncode(sum) + "\n");
  });
  mux->HandleFunc("/whoami", [](http::ResponseWriter& w, http::Request& r) {
    (void)net::WriteString(w, r.RemoteAddr + "\n");
  });
  mux->HandleFunc("/zero", [](http::ResponseWriter& w, http::Request& r) {
    auto n = ParseUint(r.URL.Query().Get("bytes"));
    if (!n.ok()) return http::ReplyError(w, "bad bytes", 400);
    w.Header().Set("Content-Length", std::to_string(*n));
    static const std::string chunk(256 * 1024, '\0');
    for (uint64_t left = *n; left > 0;) {
      size_t k = left < chunk.size() ? size_t(left) : chunk.size();
      if (net::WriteString(w, std::string_view(chunk).substr(0, k))) return;
      left -= k;
    }
  });
  mux->HandleFunc("/discard", [](http::ResponseWriter& w, http::Request& r) {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    while (r.Body) {
      auto n = r.Body->Read(buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    (void)net::WriteString(w, std::to_string(total) + "\n");
  });
  mux->HandleFunc("/metrics", [](http::ResponseWriter& w, http::Request&) {
    (void)clientmetric::WritePrometheusExpositionFormat(w);
  });
  http::Server srv;
  srv.Handler = mux;
  WaitGroup wg;
  wg.Go("nodehost-serve", [&srv, ln = *ln] { (void)srv.Serve(ln); });

  auto echoLn = s->Listen("tcp", ":8081");
  if (!echoLn.ok()) return fail("listen", echoLn.err());
  struct echoConns {
    Mutex mu;
    std::vector<net::ConnPtr> open HOLLIN_GUARDED_BY(mu);
  };
  auto echoes = std::make_shared<echoConns>();
  wg.Go("nodehost-echo", [l = *echoLn, echoes, &wg] {
    while (auto c = l->Accept()) {
      {
        MutexLock lk(echoes->mu);
        echoes->open.push_back(*c);
      }
      wg.Go("nodehost-echo-conn", [c = *c] {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = c->Read(buf);
          if (!n.ok() || *n == 0) break;
          if (net::WriteAll(*c, std::span<const uint8_t>(buf.data(), *n))) break;
        }
        (void)c->Close();
      });
    }
  });

  auto [v4, v6] = s->CorvaneIPs();
  std::printf("NODEHOST READY %s %s\n", v4.String().c_str(), v6.String().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&term, &sig);
  (void)srv.Shutdown(Background());
  (void)(*echoLn)->Close();
  {
    MutexLock lk(echoes->mu);
    for (auto& c : echoes->open) (void)c->Close();
  }
  wg.Wait();
  (void)s->Close();
  return 0;
}
