// Real peers on loopback: child processes (curl, openssl, nghttp2's tools, python) and files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/sock.h"

namespace hollin::peers {

using namespace std::chrono_literals;

inline bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A scratch directory for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("HOLLIN_TEST_TMP");
    path_ = std::string(base ? base : "/tmp") + "/peers_" + std::to_string(getpid()) + "_" + std::to_string(counter()++);
    std::system(("mkdir -p " + path_).c_str());
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(File(name), std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
};

// Runs a shell command to completion; returns its exit status and fills out with stdout+stderr.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int rc = pclose(p);
  if (out) *out = s;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A background process, its output in a file; killed when destroyed.
class Process {
 public:
  explicit Process(const std::string& cmd, const std::string& logPath) : log_(logPath) {
    // Everything the child needs is made before fork: only async-signal-safe calls after it.
    std::string full = "exec " + cmd;
    const char* argv[] = {"/bin/sh", "-c", full.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      execv("/bin/sh", const_cast<char* const*>(argv));
      _exit(127);
    }
  }
  ~Process() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// A loopback port nobody listens on right now.
inline uint16_t FreePort() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  uint16_t p = (*ln)->AddrPort().Port();
  (void)(*ln)->Close();
  return p;
}

// Waits until something accepts connections on the port.
inline bool WaitListening(uint16_t port, Duration limit = 10s) {
  Time until = Now().Add(limit);
  while (Now().Before(until)) {
    auto c = net::DialTimeout("tcp", "127.0.0.1:" + std::to_string(port), 1s);
    if (c.ok()) {
      (void)(*c)->Close();
      return true;
    }
    Sleep(20ms);
  }
  return false;
}

}  // namespace hollin::peers
