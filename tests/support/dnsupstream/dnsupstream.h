// Runs tests/support/dnsupstream/dnsupstream.py as a child process for one test: starts it with a
// table and options, reads its port, and collects the queries it reports. The destructor ends it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hollin::testsupport {

class DNSUpstream {
 public:
  // tableJSON is written to a file; opts are extra arguments ("--udp", "refused", ...).
  DNSUpstream(const std::string& tableJSON, std::vector<std::string> opts = {}, std::string host = "127.0.0.1") {
    const char* tmp = std::getenv("HOLLIN_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    (void)std::system(("mkdir -p " + dir).c_str());
    std::string tpl = dir + "/dnsupstream-XXXXXX";
    std::vector<char> t(tpl.begin(), tpl.end());
    t.push_back(0);
    int fd = mkstemp(t.data());
    table_ = t.data();
    (void)!write(fd, tableJSON.data(), tableJSON.size());
    close(fd);
    const char* src = std::getenv("HOLLIN_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/support/dnsupstream/dnsupstream.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--table", table_, "--host", host};
    args.insert(args.end(), opts.begin(), opts.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = fdopen(p[0], "r");
    std::string line;
    if (readLine(line) && line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
    reader_ = std::thread([this] {
      std::string l;
      while (readLine(l)) {
        std::lock_guard<std::mutex> g(mu_);
        queries_.push_back(l);
      }
    });
  }
  ~DNSUpstream() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_) fclose(out_);
    unlink(table_.c_str());
  }
  DNSUpstream(const DNSUpstream&) = delete;
  DNSUpstream& operator=(const DNSUpstream&) = delete;

  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  // Lines "Q <name> <TYPE>" received so far.
  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> g(mu_);
    return queries_;
  }

 private:
  bool readLine(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(char(c));
    }
    return false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  std::string table_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> queries_;
};

}  // namespace hollin::testsupport
