#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "base/net/sock.h"
#include "internal/harmony/bridge_fixture.h"
#include <hollin/hollin.h>
#include "internal/harmony/live_node.h"
#include "support/netns_tun.h"

namespace hollin::harmony {
namespace {

std::atomic<int> hookCalls{0};
// Stops that landed between a start's publishing of its run and its recording of the server.
std::atomic<int> stopsInsideStart{0};

// A hook that drains the log and reads the status on whichever thread logs.
void DrainingHook(int, const char* line) {
  hookCalls++;
  if (std::strstr(line, "启动期间网桥已停止") != nullptr) stopsInsideStart++;
  HollinFree(HollinLogsDrain());
  if (hookCalls % 16 == 0) HollinFree(HollinStatus());
}

bridgeState CStatus() {
  char* p = HollinStatus();
  bridgeState st;
  Error err = json::Unmarshal(p, st);
  EXPECT_FALSE(err) << p;
  HollinFree(p);
  return st;
}

bool ProxyAccepts(const std::string& addr) {
  if (addr.empty()) return false;
  auto c = net::Dial("tcp", addr);
  if (!c.ok()) return false;
  (void)(*c)->Close();
  return true;
}

int Rounds() {
  const char* v = std::getenv("HOLLIN_BRIDGE_STRESS_ROUNDS");
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 40;
}

class BridgeStress : public BridgeTest {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
    BridgeTest::SetUp();
  }
};

// The six functions from several threads at random moments. After every round the status, the
// proxy and the node agree: started exactly when one node is running and the proxy accepts.
TEST_F(BridgeStress, StatusProxyAndNodeAgreeAfterEveryRound) {
  // A start while a node is still inside Up waits for it, then gives up: a short wait keeps the
  // rounds quick.
  BridgeTimings t;
  t.statusPoll = std::chrono::milliseconds(20);
  t.upWait = std::chrono::milliseconds(200);
  SetBridgeTimingsForTest(t);
  harmonytest::LiveControl live;
  const std::string cfg = live.Config(dir_);
  HollinSetLogHook(DrainingHook);
  std::mt19937 rnd(61);
  int startedRounds = 0, stoppedRounds = 0;
  // At least Rounds() rounds, and more (up to four times as many) until stops have landed inside
  // a start's narrowest window twice.
  for (int round = 0; round < Rounds() || (stopsInsideStart < 2 && round < 4 * Rounds()); round++) {
    // A starter and a stopper 0-2.5 ms apart, so stops land inside starts; two more threads
    // start, stop, read and drain at random moments meanwhile.
    const unsigned seed = rnd();
    std::vector<std::thread> threads;
    threads.emplace_back([&cfg] { HollinFree(HollinStart(cfg.c_str())); });
    threads.emplace_back([seed] {
      std::this_thread::sleep_for(std::chrono::microseconds(seed % 2500));
      HollinStop();
    });
    for (int t = 2; t < 4; t++) {
      threads.emplace_back([&cfg, seed, t] {
        std::mt19937 r(seed + unsigned(t));
        for (int k = 0; k < 2; k++) {
          std::this_thread::sleep_for(std::chrono::microseconds(r() % 2500));
          switch (r() % 5) {
            case 0:
              HollinFree(HollinStart(cfg.c_str()));
              break;
            case 1:
              HollinStop();
              break;
            case 2:
              HollinFree(HollinStatus());
              break;
            default:
              HollinFree(HollinLogsDrain());
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    bridgeState st = CStatus();
    const bool accepts = ProxyAccepts(st.ProxyAddr);
    if (st.Started) {
      startedRounds++;
      ASSERT_EQ(live.OpenNodes(), 1) << "round " << round;
      ASSERT_TRUE(accepts) << "round " << round << " " << bridgeStatus() << "\n"
                           << ReadFile(dir_ + "/hollin.log");
    } else {
      stoppedRounds++;
      ASSERT_EQ(live.OpenNodes(), 0) << "round " << round << " err " << st.Err;
      ASSERT_FALSE(accepts) << "round " << round << " " << st.ProxyAddr;
      ASSERT_EQ(st.BackendState == "Stopped" || st.BackendState.empty(), true) << st.BackendState;
    }
  }
  HollinStop();
  EXPECT_EQ(live.OpenNodes(), 0);
  HollinSetLogHook(nullptr);
  WaitBridgeTasksForTest();
  EXPECT_GT(hookCalls.load(), 0);
  // Both outcomes were reached.
  EXPECT_GT(startedRounds, 0);
  EXPECT_GT(stoppedRounds, 0);
  // How often a stop landed inside a start depends on the host's timing, so it is reported, not
  // asserted: BridgeTest.StopBeforeTheStartRecordsItsServerLeavesNothingRunning holds that window.
  RecordProperty("stopsInsideStart", stopsInsideStart.load());
  std::cerr << "stops inside a start: " << stopsInsideStart.load() << "\n";
}

// The node comes up through the bridge and the proxy serves once it is Running.
TEST_F(BridgeStress, LiveNodeBecomesReady) {
  harmonytest::LiveControl live;
  char* r = HollinStart(live.Config(dir_).c_str());
  EXPECT_STREQ(r, "");
  HollinFree(r);
  EXPECT_TRUE(Eventually([] { return CStatus().Ready; }, std::chrono::seconds(60)))
      << bridgeStatus() << "\n" << ReadFile(dir_ + "/hollin.log");
  bridgeState st = CStatus();
  EXPECT_EQ(st.BackendState, "Running");
  EXPECT_FALSE(st.IPs.empty());
  EXPECT_TRUE(ProxyAccepts(st.ProxyAddr));
  HollinStop();
  EXPECT_EQ(live.OpenNodes(), 0);
  EXPECT_FALSE(ProxyAccepts(st.ProxyAddr));
}

}  // namespace
}  // namespace hollin::harmony
