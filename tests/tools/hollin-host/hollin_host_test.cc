// The development host end to end: it loads libpellimod.so, drives the module like the
// application, and stops it. The library's node server cannot start a node yet, so the run shows
// the bridge up with the node's honest error.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct HostRun {
  int status = -1;
  std::string out;
};

// stdin is the file `in` when it is not empty, else the test's.
HostRun RunHost(const std::vector<std::string>& args, const std::string& in = "") {
  std::vector<std::string> argv = {HOLLIN_HOST_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid;
  HostRun r;
  EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

class HollinHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("HOLLIN_TEST_TMP");
    std::string root = base != nullptr && *base != 0 ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HollinHost, StartsReportsAndStops) {
  std::string cfg = R"({"hostname":"e2e","statedir":")" + dir_ +
                    R"(/state","proxylisten":"127.0.0.1:0","control":"http://127.0.0.1:9"})";
  std::string file = dir_ + "/config.json";
  std::ofstream(file) << cfg;
  for (const std::string& arg : {cfg, file}) {
    SCOPED_TRACE(arg);
    HostRun r = RunHost({"--rounds", "2", "--interval", "0.3", arg});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_NE(r.out.find("module pellimod loaded from"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version ohos-hollin/0.1.0"), std::string::npos);
    EXPECT_NE(r.out.find("start: ok\n"), std::string::npos);
    EXPECT_NE(r.out.find(" hostname=e2e control=http://127.0.0.1:9 proxy=127.0.0.1:0 ===\n"),
              std::string::npos);
    // The status names the bound port, not the configured 0.
    const std::regex started(R"(status: \{"started":true,"ready":false,"proxyAddr":"127\.0\.0\.1:[1-9][0-9]*")");
    EXPECT_TRUE(std::regex_search(r.out, started)) << r.out;
    EXPECT_NE(r.out.find("=== 停止网桥 ===\n"), std::string::npos);
    const std::regex stopped(
        R"(status: \{"started":false,"ready":false,"proxyAddr":"127\.0\.0\.1:[1-9][0-9]*","backendState":"Stopped")");
    EXPECT_TRUE(std::regex_search(r.out, stopped)) << r.out;
    std::ifstream log(dir_ + "/state/hollin.log");
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_NE(ss.str().find("=== 启动网桥("), std::string::npos);
  }
}

TEST_F(HollinHost, StartErrorsAreShown) {
  HostRun r = RunHost({"--rounds", "1", R"({"hostname":"no-state-dir"})"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.out.find("start: ERR: statedir 必填\n"), std::string::npos) << r.out;
}

// The command mode: one reply line per command, whatever the library logs, and the end of input
// answered like quit.
TEST_F(HollinHost, CommandsReplyOneLineEach) {
  const std::string cfg = R"({"hostname":"cmd","statedir":")" + dir_ +
                          R"(/state","proxylisten":"127.0.0.1:0","control":"http://127.0.0.1:9"})";
  struct Case {
    std::string command;
    std::string want;  // the reply, or its beginning when prefix is set
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"status", R"({"started":false,"ready":false,"proxyAddr":"")", true},
      {R"(start {"hostname":"no-state-dir"})", "ERR: statedir 必填", false},
      {"start " + cfg, "ok", false},
      // The bound port follows: the status names it, not the configured 0.
      {"status", R"({"started":true,"ready":false,"proxyAddr":"127.0.0.1:)", true},
      {"wait-ready 0.2", R"(timeout {"started":true,"ready":false)", true},
      {"logs", "", true},
      {"stats", "", true},
      {"bogus 1", "unknown command bogus", false},
      {"stop", "ok", false},
      {"status", R"({"started":false,"ready":false,"proxyAddr":"127.0.0.1:)", true},
      {"quit", "bye", false},
  };
  std::string in = dir_ + "/commands";
  {
    std::ofstream f(in);
    for (const auto& c : cases) f << c.command << "\n";
    f << "status\n";  // after quit: never read
  }
  HostRun r = RunHost({"--commands"}, in);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream ss(r.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), cases.size()) << r.out;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].command);
    if (cases[i].prefix) {
      EXPECT_EQ(lines[i].substr(0, cases[i].want.size()), cases[i].want);
    } else {
      EXPECT_EQ(lines[i], cases[i].want);
    }
  }
  // The bridge's start banner, its line ends escaped.
  EXPECT_NE(lines[5].find("=== 启动网桥("), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find(" ===\\n"), std::string::npos) << lines[5];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[6], m,
                               std::regex(R"(\{"threads":(\d+),"fds":(\d+),"heapInUse":(\d+),"poolIdle":(\d+)\})")))
      << lines[6];
  EXPECT_GT(std::stoi(m[1]), 1) << "a started bridge runs threads";
  EXPECT_GE(std::stoi(m[2]), 3);
  EXPECT_GT(std::stoll(m[3]), 0);
  EXPECT_LT(std::stoi(m[4]), std::stoi(m[1])) << "parked pool threads are a part of all threads";

  // The end of input is a quit.
  std::ofstream(in, std::ios::trunc) << "status\n";
  r = RunHost({"--commands"}, in);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "bye\n") << r.out;
}

}  // namespace
