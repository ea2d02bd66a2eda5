// Runs the WireGuard handshake oracle (wgoracle.py, under Debian's Python) on named values and
// returns the values it computed. Shared by the device and magic-socket tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace hollin::wgoracle {

inline constexpr const char* Python = "/usr/bin/python3";

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using Values = std::map<std::string, std::string>;  // name -> hex (or text for "mode")

inline std::filesystem::path Script() {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  std::filesystem::path root =
      src != nullptr ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path() / "../../..";
  return root / "tests/support/wgoracle/wgoracle.py";
}

// Runs the oracle; on failure returns an empty map and sets *error.
inline Values Run(const Values& in, std::string* error) {
  namespace fs = std::filesystem;
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = t != nullptr ? fs::path(t) : fs::temp_directory_path();
  static int seq = 0;
  dir /= "wgoracle-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
  fs::create_directories(dir);
  const fs::path inPath = dir / "in.txt", outPath = dir / "out.txt";
  {
    std::ofstream f(inPath);
    for (const auto& [k, v] : in) f << k << " " << v << "\n";
  }
  const std::string cmd = std::string(Python) + " " + Script().string() + " " +
                          inPath.string() + " " + outPath.string();
  if (std::system(cmd.c_str()) != 0) {
    *error = "oracle failed: " + cmd;
    return {};
  }
  Values out;
  std::ifstream f(outPath);
  std::string line;
  while (std::getline(f, line)) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  fs::remove_all(dir);
  return out;
}

// The oracle as a live peer on a UDP socket on 127.0.0.1 (wgoracle.py peer): commands go to its
// stdin, reports come back a line each. See the Peer class there for both.
class Peer {
 public:
  // Keys in hex. Port() is 0 when the oracle did not start.
  Peer(const std::string& staticPrivate, const std::string& peerPublic, const std::string& psk) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = Script().string();
    std::vector<std::string> args = {Python, script, "peer", staticPrivate, peerPublic, psk};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, Python, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    const std::string first = Expect("port ");
    if (!first.empty()) port_ = uint16_t(std::stoi(first.substr(5)));
  }
  ~Peer() {
    if (in_ >= 0) close(in_);  // the oracle ends at end of input
    if (pid_ > 0) {
      // Bounded: an oracle that hangs is killed rather than hanging the test.
      int st = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &st, 0);
          break;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
      }
    }
    if (out_ >= 0) close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t Port() const { return port_; }

  void Command(const std::string& line) {
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      const ssize_t n = write(in_, l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  // The first report beginning with prefix, waiting up to limit; reports read past on the way
  // are kept for later calls. Empty on timeout.
  std::string Expect(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          std::string l = *it;
          lines_.erase(it);
          return l;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadMore(int(left.count()))) return {};
    }
  }
  // Reports not yet taken by Expect, after waiting up to limit for more.
  std::vector<std::string> Rest(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadMore(int(left.count()))) break;
    }
    return std::vector<std::string>(lines_.begin(), lines_.end());
  }

 private:
  bool ReadMore(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char b[4096];
    const ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return false;
    partial_.append(b, size_t(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  uint16_t port_ = 0;
  std::string partial_;
  std::deque<std::string> lines_;
};

}  // namespace hollin::wgoracle
