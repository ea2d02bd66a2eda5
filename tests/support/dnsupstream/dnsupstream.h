// Runs tests/support/dnsupstream/dnsupstream.py as a child process for one test: starts it with a
// table and options, reads its port, and collects the queries it reports. The destructor ends it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hollin::testsupport {

// A test-support script run as a child process: it prints "READY <port>" first, then lines the
// test reads back. The destructor ends it.
class ChildScript {
 public:
  // script is relative to the source tree.
  ChildScript(const std::string& script, std::vector<std::string> args) {
    const char* src = std::getenv("HOLLIN_SOURCE_DIR");
    std::vector<std::string> all = {"/usr/bin/python3", std::string(src ? src : ".") + "/" + script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that dies
      dup2(p[1], 1);
      close(p[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    out_ = fdopen(p[0], "r");
    std::string line;
    if (readLine(line) && line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
    reader_ = std::thread([this] {
      std::string l;
      while (readLine(l)) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(l);
        cv_.notify_all();
      }
    });
  }
  ~ChildScript() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_) fclose(out_);
  }
  ChildScript(const ChildScript&) = delete;
  ChildScript& operator=(const ChildScript&) = delete;

  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Lines equal to line so far.
  int count(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return int(std::count(lines_.begin(), lines_.end(), line));
  }
  // Whether pred(lines) held within 30 s.
  template <class F>
  bool waitLines(F pred) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] { return pred(lines_); });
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
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A file under the test's temporary directory holding text; removed with the object.
class TempFile {
 public:
  TempFile(const std::string& text, const std::string& suffix = "") {
    const char* tmp = std::getenv("HOLLIN_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    (void)std::system(("mkdir -p " + dir).c_str());
    std::string tpl = dir + "/dnstest-XXXXXX" + suffix;
    std::vector<char> t(tpl.begin(), tpl.end());
    t.push_back(0);
    int fd = mkstemps(t.data(), int(suffix.size()));
    path_ = t.data();
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The scripted DNS upstream, dnsupstream.py.
class DNSUpstream {
 public:
  DNSUpstream(const std::string& tableJSON, std::vector<std::string> opts = {}, std::string host = "127.0.0.1")
      : host_(host), table_(tableJSON, ".json"), proc_("tests/support/dnsupstream/dnsupstream.py", args(opts, host)) {}
  int port() const { return proc_.port(); }
  bool ok() const { return proc_.ok(); }
  std::string Addr() const { return host_ + ":" + std::to_string(port()); }
  // Lines "Q <name> <TYPE>" received so far.
  std::vector<std::string> queries() { return proc_.lines(); }
  // Queries for name ("a.test.") of any type so far.
  int Queries(const std::string& name) {
    auto q = proc_.lines();
    return int(std::count_if(q.begin(), q.end(), [&](const std::string& l) { return isFor(l, name); }));
  }
  // Waits (at most 30 s) until at least n queries for name have arrived.
  bool WaitQueries(const std::string& name, int n) {
    return proc_.waitLines([&](const std::vector<std::string>& q) {
      return std::count_if(q.begin(), q.end(), [&](const std::string& l) { return isFor(l, name); }) >= n;
    });
  }

 private:
  static bool isFor(const std::string& line, const std::string& name) {
    return line.size() > name.size() + 2 && line.compare(0, 2, "Q ") == 0 && line.compare(2, name.size(), name) == 0 &&
           line[2 + name.size()] == ' ';
  }
  std::vector<std::string> args(std::vector<std::string> opts, const std::string& host) {
    std::vector<std::string> a = {"--table", table_.path(), "--host", host};
    a.insert(a.end(), opts.begin(), opts.end());
    return a;
  }
  std::string host_;
  TempFile table_;
  ChildScript proc_;
};

}  // namespace hollin::testsupport
