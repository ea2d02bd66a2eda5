// A test peer written as a Python script of the source tree, run as a child process: it prints a
// ready line, applies commands read from its standard input (answering each with "OK") and prints
// one line per event it wants the test to see.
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

extern char** environ;

namespace hollin::testsupport {

class ScriptProcess {
 public:
  // script is relative to the source tree. Null when it cannot start or prints no ready line.
  static std::unique_ptr<ScriptProcess> Start(const std::string& script, const std::vector<std::string>& args) {
    const char* dir = std::getenv("HOLLIN_SOURCE_DIR");
    std::string path = std::string(dir ? dir : ".") + "/" + script;
    std::unique_ptr<ScriptProcess> p(new ScriptProcess());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<const char*> argv = {"/usr/bin/python3", path.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int rc = posix_spawn(&p->pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    p->in_ = in[1];
    p->out_ = out[0];
    if (rc != 0) {
      p->pid_ = -1;
      return nullptr;
    }
    p->reader_ = std::thread([q = p.get()] { q->Read(); });
    std::optional<std::string> first = p->events_.Recv();
    if (!first) return nullptr;
    p->ready_ = *first;
    return p;
  }

  ~ScriptProcess() {
    if (in_ >= 0) close(in_);  // the script ends at the end of its input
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

  const std::string& ReadyLine() const { return ready_; }

  // Applies one command and waits until the script confirmed it.
  void Cmd(const std::string& c) {
    std::string l = c + "\n";
    (void)!write(in_, l.data(), l.size());
    (void)ok_.Recv();
  }

  // The next event line, waiting at most d.
  std::optional<std::string> NextEvent(Duration d = std::chrono::seconds(5)) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    std::optional<std::string> r = events_.Recv(ctx);
    cancel();
    return r;
  }
  // The event lines already printed.
  std::vector<std::string> Drain() {
    std::vector<std::string> v;
    while (auto r = events_.TryRecv()) v.push_back(*r);
    return v;
  }

 private:
  ScriptProcess() = default;

  void Read() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      (line == "OK" ? ok_ : events_).Send(line);
      line.clear();
    }
    events_.Close();
    ok_.Close();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string ready_;
  std::thread reader_;
  Chan<std::string> ok_ = Chan<std::string>::Unbounded();
  Chan<std::string> events_ = Chan<std::string>::Unbounded();
};

}  // namespace hollin::testsupport
