// The scripted NAT-PMP/PCP gateway of pxp_gateway.py as a test object: starts the script on a
// loopback port, applies commands and hands out the requests it received.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strconv.h"

extern char** environ;

namespace hollin::testsupport {

class PxPGateway {
 public:
  // The gateway on addr:port (0: any free port), or null when the script cannot start.
  static std::unique_ptr<PxPGateway> Start(const std::string& addr = "127.0.0.1", uint16_t port = 0) {
    const char* dir = std::getenv("HOLLIN_SOURCE_DIR");
    std::string script = std::string(dir ? dir : ".") + "/tests/support/pxpgateway/pxp_gateway.py";
    std::unique_ptr<PxPGateway> g(new PxPGateway());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string portArg = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--addr", addr.c_str(), "--port", portArg.c_str(),
                          nullptr};
    int rc = posix_spawn(&g->pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    g->in_ = in[1];
    g->out_ = out[0];
    if (rc != 0) return nullptr;
    g->reader_ = std::thread([p = g.get()] { p->Read(); });
    auto first = g->lines_.Recv();
    if (!first || first->rfind("PORT ", 0) != 0) return nullptr;
    g->port_ = uint16_t(std::atoi(first->c_str() + 5));
    return g;
  }

  ~PxPGateway() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &st, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  uint16_t Port() const { return port_; }

  // Applies one command and waits until the script confirmed it.
  void Cmd(const std::string& c) {
    std::string l = c + "\n";
    (void)!write(in_, l.data(), l.size());
    (void)ok_.Recv();
  }

  // The next request, waiting at most d.
  std::optional<Bytes> NextRequest(Duration d = std::chrono::seconds(5)) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    std::optional<std::string> r = reqs_.Recv(ctx);
    cancel();
    if (!r) return std::nullopt;
    return HexDecode(*r).ok() ? std::optional<Bytes>(*HexDecode(*r)) : std::nullopt;
  }
  // The requests already received.
  std::vector<Bytes> Drain() {
    std::vector<Bytes> v;
    while (auto r = reqs_.TryRecv()) v.push_back(*HexDecode(*r));
    return v;
  }

 private:
  PxPGateway() = default;

  void Read() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line == "OK") {
        ok_.Send(line);
      } else if (line.rfind("REQ ", 0) == 0) {
        reqs_.Send(line.substr(4));
      } else {
        lines_.Send(line);
      }
      line.clear();
    }
    lines_.Close();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  Chan<std::string> lines_ = Chan<std::string>::Unbounded();
  Chan<std::string> ok_ = Chan<std::string>::Unbounded();
  Chan<std::string> reqs_ = Chan<std::string>::Unbounded();
};

}  // namespace hollin::testsupport
