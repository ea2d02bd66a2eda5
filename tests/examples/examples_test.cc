// The guide's C example (examples/embed.c) as an app's native code runs it: node A of the two-node
// harness, started, followed to Running or to its login URL, drained and stopped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/emulation.h"
#include "support/mesh/mesh.h"
#include "support/netns_tun.h"

extern char** environ;

namespace hollin {
namespace {

using testsupport::Mesh;

struct Ran {
  int code = -1;
  std::string out;  // standard output; the log lines the hook printed go to a file
};

Ran runExample(const std::string& config, const std::string& errLog) {
  Ran r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  // Under qemu-user every packet is emulated crypto, about ten times slower.
  const char* seconds = testsupport::UnderUserEmulation() ? "900" : "90";
  std::vector<std::string> argv = {EXAMPLE_PATH, config, seconds};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The namespace has no default route: without this the node waits for a network to come up.
  std::vector<std::string> env = {"CV_ASSUME_NETWORK_UP_FOR_TEST=1"};
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string_view(*e).rfind("CV_ASSUME_NETWORK_UP_FOR_TEST=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

struct Case {
  const char* name;
  bool loginByURL;
  int code;
  const char* line;  // a line of the example's output, as a regular expression
};

class Example : public ::testing::TestWithParam<Case> {};

TEST_P(Example, RunsAgainstTheLibrary) {
  HOLLIN_REQUIRE_NETNS();
  ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
  const Case& c = GetParam();
  Mesh::Options o;
  o.HostPath = HOLLIN_HOST_PATH;
  o.NodehostPath = NODEHOST_PATH;
  o.LibPath = PELLIMOD_PATH;
  o.LoginByURL = c.loginByURL;
  o.FileBytes = 1 << 10;
  std::string err;
  std::unique_ptr<Mesh> mesh = Mesh::Start(o, &err);
  ASSERT_NE(mesh, nullptr) << err;

  // A's host process stays idle: the example is node A, with A's configuration.
  const std::string errLog = mesh->Dir() + "/example.log";
  Ran r = runExample(mesh->StartConfig(), errLog);
  std::string out = r.out;
  EXPECT_EQ(r.code, c.code) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(c.line))) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\nstopped \{"started":false,"ready":false,"proxyAddr":"[^"]+",)"
                      R"("backendState":"Stopped","ips":null,"authUrl":"","err":"",)")))
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(log lines: ([0-9]+) drained, ([0-9]+) through the hook)")))
      << out;
  // Lines reach both the ring and the hook (a node task may log between the last drain and the
  // count, so the two need not be equal).
  EXPECT_GT(std::stol(m[1]), 0);
  EXPECT_GT(std::stol(m[2]), 0);
  if (HasFailure()) std::cerr << "--- mesh\n" << mesh->Diagnostics() << "\n";
  mesh->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Example,
    ::testing::Values(
        Case{"AuthKeyReachesRunning", false, 0,
             R"(\nready \{"started":true,"ready":true,"proxyAddr":"127\.0\.0\.1:[0-9]+","backendState":"Running","ips":\["100\.64\.)"},
        Case{"NoKeyShowsTheLoginURL", true, 1, R"(\nlog in at http://[^ \n]+\n)"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hollin
