// A bridge test: a fresh state directory, fake node servers made by the bridge's factory, fast
// polling, and, afterwards, the bridge stopped, its tasks awaited and the process (standard error,
// standard logger, log ring, hook, state) put back as it was.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/sync.h"
#include "cvnet/cvnettest/fake_server.h"
#include "internal/harmony/bridge.h"
#include "internal/harmony/log.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::harmony {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits (bounded) until pred holds; the result says whether it did.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bridgeState Status() {
  bridgeState st;
  Error err = json::Unmarshal(bridgeStatus(), st);
  EXPECT_FALSE(err) << err.Message();
  return st;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("HOLLIN_TEST_TMP");
    std::string root = base != nullptr && *base != 0 ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    savedStderr_ = dup(STDERR_FILENO);
    BridgeTimings t;
    t.statusPoll = std::chrono::milliseconds(20);
    SetBridgeTimingsForTest(t);
    SetNodeFactoryForTest([this](const NodeParams& p) -> cvnet::EmbeddedNodePtr {
      auto s = std::make_shared<cvnettest::FakeServer>();
      s->Hostname = p.Hostname;
      s->Dir = p.Dir;
      s->ControlURL = p.ControlURL;
      s->Logf = p.Logf;
      std::function<void(cvnettest::FakeServer&)> setup;
      {
        MutexLock l(mu_);
        setup = setup_;
        servers_.push_back(s);
      }
      if (setup) setup(*s);
      return s;
    });
    ResetBridgeForTest();
    ResetLogRingForTest();
  }

  void TearDown() override {
    stopBridge();
    WaitBridgeTasksForTest();
    SetNodeFactoryForTest({});
    SetBridgeTimingsForTest(BridgeTimings{});
    ResetBridgeForTest();
    ResetLogRingForTest();
    qx_set_log_hook(nullptr);
    stdlog::SetOutput(nullptr);
    stdlog::SetFlags(stdlog::StdFlags);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // How each new fake server starts out.
  void OnNewServer(std::function<void(cvnettest::FakeServer&)> setup) {
    MutexLock l(mu_);
    setup_ = std::move(setup);
  }
  std::vector<std::shared_ptr<cvnettest::FakeServer>> Servers() {
    MutexLock l(mu_);
    return servers_;
  }
  std::shared_ptr<cvnettest::FakeServer> Server(size_t i = 0) {
    auto s = Servers();
    return i < s.size() ? s[i] : nullptr;
  }

  // A configuration in this test's state directory with a free loopback proxy port; extra is
  // more JSON members, comma-first.
  std::string Config(const std::string& extra = "") const {
    return R"({"statedir":")" + dir_ + R"(","proxylisten":"127.0.0.1:0")" + extra + "}";
  }

  // Lines drained so far, kept across calls.
  std::string Drained() {
    drained_ += drainLogs();
    return drained_;
  }
  bool Logged(const std::string& fragment) {
    return Eventually([&] { return Drained().find(fragment) != std::string::npos; });
  }

  std::string dir_;

 private:
  int savedStderr_ = -1;
  Mutex mu_;
  std::function<void(cvnettest::FakeServer&)> setup_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<cvnettest::FakeServer>> servers_ HOLLIN_GUARDED_BY(mu_);
  std::string drained_;
};

}  // namespace hollin::harmony
