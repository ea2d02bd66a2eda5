// A helper program (a Debian tool, a Python test peer) that a test runs for its own lifetime, and
// a bounded wait for it to accept connections.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hollin::testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (an absolute path) with the test's environment; stdout and stderr go to log
  // when it is not empty. False when it could not start.
  bool Start(const std::vector<std::string>& argv, const std::string& log = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!log.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Ends the program (SIGTERM, then SIGKILL) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }

  // Whether the program has not exited yet.
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for programs that cannot be told to pick one.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

// Whether process pid itself holds a TCP socket listening on port (udp: a UDP socket bound to
// it), on any address: a listener of another process on a port picked free does not count.
inline bool HoldsPort(pid_t pid, int port, bool udp = false) {
  std::set<std::string> inodes;
  for (const char* f : udp ? std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}
                           : std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* in = std::fopen(f, "r");
    if (!in) continue;
    char line[512];
    (void)std::fgets(line, sizeof line, in);  // the header
    while (std::fgets(line, sizeof line, in)) {
      char local[128], remote[128], st[8];
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %127s %127s %7s %*s %*s %*s %*s %*s %lu", local, remote, st,
                      &inode) != 4)
        continue;
      const char* colon = std::strrchr(local, ':');
      if (!colon || std::strtol(colon + 1, nullptr, 16) != port) continue;
      if (!udp && std::strcmp(st, "0A") != 0) continue;  // LISTEN
      inodes.insert("socket:[" + std::to_string(inode) + "]");
    }
    std::fclose(in);
  }
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[64];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (inodes.count(target)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Waits, up to 10 s and while child runs, until the child itself listens on TCP port (udp: is
// bound to the UDP port). False when it exited first: its port was taken before it bound.
inline bool WaitHolding(ChildProcess& child, int port, bool udp = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && child.Running()) {
    if (HoldsPort(child.Pid(), port, udp)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits, up to 10 s and while child runs, until the child itself listens on 127.0.0.1:port, so
// connections there reach it.
inline bool WaitAccepting(ChildProcess& child, int port) { return WaitHolding(child, port); }

// Starts a program that must be told its TCP port on 127.0.0.1: argv(port) is its command line.
// A port picked free can be taken by a test running alongside before the program binds it; the
// program then exits (or never holds it), and it starts again on another port, up to 5 times.
// Returns the port, or 0 when it never came up.
inline int StartOnFreePort(ChildProcess& child,
                           const std::function<std::vector<std::string>(int port)>& argv,
                           const std::string& log = "") {
  for (int attempt = 0; attempt < 5; attempt++) {
    child.Stop();
    const int port = FreeLoopbackPort();
    if (port <= 0) continue;
    if (!child.Start(argv(port), log)) return 0;
    if (WaitHolding(child, port)) return port;
  }
  child.Stop();
  return 0;
}

}  // namespace hollin::testsupport
