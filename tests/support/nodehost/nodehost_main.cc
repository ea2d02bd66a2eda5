// nodehost: a second node for tests, in its own process (one user-space stack per process). It
// runs a real cvnet::Server, and once the node is Running it serves HTTP on its port 8080:
//   /hello   a greeting naming the host
//   /file    the file given with --file
//   /sha256  the hex SHA-256 of the request body
//   /whoami  the peer address the request came from
// It prints "NODEHOST READY <ipv4> <ipv6>" on stdout when it serves, and ends on SIGTERM.
//
//   nodehost --dir D --control URL --authkey K --hostname H [--file F]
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
#include "cvnet/server.h"
#include "envknob/envknob.h"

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
  http::Server srv;
  srv.Handler = mux;
  WaitGroup wg;
  wg.Go("nodehost-serve", [&srv, ln = *ln] { (void)srv.Serve(ln); });

  auto [v4, v6] = s->CorvaneIPs();
  std::printf("NODEHOST READY %s %s\n", v4.String().c_str(), v6.String().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&term, &sig);
  (void)srv.Shutdown(Background());
  wg.Wait();
  (void)s->Close();
  return 0;
}
