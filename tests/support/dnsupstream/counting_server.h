// Starts tests/support/dnsupstream/dnsupstream.py on loopback with a table and counts the queries
// it reports.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hollin::dnsupstream {

// Runs a scripted DNS upstream as a child process and keeps a per-name tally of the queries it
// prints. Start writes the table file, forks with the child's stdout on a pipe, and itself reads
// that pipe until the port appears. A background thread then takes over the same stream and
// updates the counts under mu_, where the query methods read them. The destructor ends the child
// first, because that is what lets the thread finish.
class Server {
 public:
  // tableJSON maps lowercase FQDNs (trailing dot) to {"A": [...], "AAAA": [...], "CNAME": [...]}.
  static std::unique_ptr<Server> Start(const std::string& tableJSON) {
    const char* tmp = std::getenv("HOLLIN_TEST_TMP");
    static int seq = 0;
    std::filesystem::create_directories(tmp ? tmp : "/tmp");
    std::string table = std::string(tmp ? tmp : "/tmp") + "/dnsupstream-" + std::to_string(getpid()) +
                        "-" + std::to_string(seq++) + ".json";
    // The temporary stream is destroyed at the end of this statement, so the table is flushed and
    // closed before the child can open it.
    std::ofstream(table) << tableJSON;
    const char* src = std::getenv("HOLLIN_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/support/dnsupstream/dnsupstream.py";
    int out[2];
    if (pipe(out) != 0) return nullptr;
    std::unique_ptr<Server> s(new Server());
    s->pid_ = fork();
    if (s->pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      dup2(out[1], 1);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), "--table", table.c_str(), nullptr);
      _exit(127);
    }
    // The parent must drop its copy of the write end, or reads would not see end of file after the
    // child exits.
    close(out[1]);
    s->out_ = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof line, s->out_)) {
      if (std::sscanf(line, "READY %hu", &s->port_) == 1) break;
    }
    if (s->port_ == 0) return nullptr;  // the destructor stops the child
    // Started only after the READY loop, so two threads do not read out_ at once.
    s->reader_ = std::thread([p = s.get()] { p->read(); });
    return s;
  }

  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Joined before fclose because read() uses out_; not joinable when Start gave up without a
    // port.
    if (reader_.joinable()) reader_.join();
    fclose(out_);
  }

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queries for name ("a.test.") of any type so far.
  int Queries(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[name];
  }
  // Waits until at least n queries for name have arrived.
  void WaitQueries(const std::string& name, int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return counts_[name] >= n; });
  }

 private:
  Server() = default;
  void read() {
    char line[1024];
    while (fgets(line, sizeof line, out_)) {
      char name[512], type[16];
      // "Q a.test. A" counts under "a.test."; the widths leave room for the terminating NUL, and
      // other lines are skipped.
      if (std::sscanf(line, "Q %511s %15s", name, type) != 2) continue;
      std::lock_guard<std::mutex> l(mu_);
      counts_[name]++;
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

}  // namespace hollin::dnsupstream
