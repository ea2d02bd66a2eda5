// The development host end to end: it loads libpellimod.so, drives the module like the
// application, and stops it. The library's node server cannot start a node yet, so the run shows
// the bridge up with the node's honest error.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

HostRun RunHost(const std::vector<std::string>& args) {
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
    EXPECT_NE(r.out.find(R"(status: {"started":true,"ready":false,"proxyAddr":"127.0.0.1:0")"),
              std::string::npos);
    EXPECT_NE(r.out.find("=== 停止网桥 ===\n"), std::string::npos);
    EXPECT_NE(r.out.find(R"(status: {"started":false,"ready":false,"proxyAddr":"127.0.0.1:0","backendState":"Stopped")"),
              std::string::npos);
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

}  // namespace
