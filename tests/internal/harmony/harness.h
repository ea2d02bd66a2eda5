// Test harness of the bridge's network pieces: a stand-in node whose Dial reaches only loopback,
// a child process with its output read line by line, and the loopback DNS responder.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "cvnet/embedded.h"
#include "net/cvdial/cvdial.h"

extern char** environ;

namespace hollin::harmonytest {

// A node whose Dial records every call and reaches loopback only: an address in the redirect
// table goes where the table says, a loopback literal is dialed as it is, anything else fails.
class LoopbackNode final : public cvnet::EmbeddedNode {
 public:
  struct DialRecord {
    std::string network, address;
    bool operator==(const DialRecord&) const = default;
  };

  void Redirect(std::string from, std::string to) {
    MutexLock l(mu_);
    redirects_[std::move(from)] = std::move(to);
  }
  std::vector<DialRecord> Dials() const {
    MutexLock l(mu_);
    return dials_;
  }
  // The dials made under the dialer's outside-party mark.
  std::vector<DialRecord> MarkedDials() const {
    MutexLock l(mu_);
    return marked_;
  }
  void SetIPs(netip::Addr v4, netip::Addr v6) {
    MutexLock l(mu_);
    ips_ = {v4, v6};
  }
  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override {
    MutexLock l(mu_);
    return ips_;
  }

  Result<ipnstate::Status> Up(const Context&) override { return NewError("test node: no Up"); }
  Result<std::shared_ptr<cvnet::StatusClient>> LocalClient() override {
    return NewError("test node: no local client");
  }
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network, std::string_view address) override {
    std::string target(address);
    {
      MutexLock l(mu_);
      dials_.push_back({std::string(network), std::string(address)});
      if (cvdial::RefusesNodeTargets(ctx)) marked_.push_back(dials_.back());
      if (auto it = redirects_.find(target); it != redirects_.end()) target = it->second;
    }
    auto hp = net::SplitHostPort(target);
    if (!hp.ok()) return hp.err();
    auto ip = netip::ParseAddr(hp->host);
    if (!ip.ok() || !ip->IsLoopback()) return Errorf("test node: %s is out of reach", address);
    return net::Dialer{}.DialContext(ctx, network, target);
  }
  Error Close() override { return {}; }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> redirects_ HOLLIN_GUARDED_BY(mu_);
  std::vector<DialRecord> dials_ HOLLIN_GUARDED_BY(mu_);
  std::vector<DialRecord> marked_ HOLLIN_GUARDED_BY(mu_);
  std::pair<netip::Addr, netip::Addr> ips_ HOLLIN_GUARDED_BY(mu_);
};

// A child process whose standard output the test reads.
class Child {
 public:
  Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) Fatal("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Nothing from the test's environment (proxy variables above all) reaches the child.
    std::string path = "PATH=/usr/bin:/bin";
    char* env[] = {path.data(), nullptr};
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return;
    }
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (out_) fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line without its line feed; empty at the end.
  std::string ReadLine() {
    std::string line;
    for (int c; out_ && (c = fgetc(out_)) != EOF && c != '\n';) line.push_back(char(c));
    return line;
  }
  std::string ReadAll() {
    std::string s;
    for (int c; out_ && (c = fgetc(out_)) != EOF;) s.push_back(char(c));
    return s;
  }
  // The exit status (as waitpid reports it).
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The DNS responder of dns_responder.py on 127.0.0.1.
class Responder {
 public:
  Responder()
      : child_({"/usr/bin/python3", std::string(std::getenv("HOLLIN_SOURCE_DIR") ? std::getenv("HOLLIN_SOURCE_DIR") : ".") +
                                        "/tests/internal/harmony/dns_responder.py"}) {
    std::string first = child_.ReadLine();
    if (first.rfind("PORT ", 0) == 0) addr_ = "127.0.0.1:" + first.substr(5);
  }
  bool ok() const { return !addr_.empty(); }
  const std::string& Addr() const { return addr_; }

  // The queries ("name type") it received since the last call: a sentinel query marks the end.
  std::vector<std::string> Queries() {
    auto c = net::Dial("udp", addr_);
    if (c.ok()) {
      // end.test, type A, from a fixed ID.
      static const uint8_t q[] = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'e', 'n', 'd', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
      (void)(*c)->Write(q);
      (void)(*c)->Close();
    }
    std::vector<std::string> out;
    for (;;) {
      std::string line = child_.ReadLine();
      if (line.empty() || line == "Q end.test 1") break;
      if (line.rfind("Q ", 0) == 0) out.push_back(line.substr(2));
    }
    return out;
  }

 private:
  Child child_;
  std::string addr_;
};

}  // namespace hollin::harmonytest
