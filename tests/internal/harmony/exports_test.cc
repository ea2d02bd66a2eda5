/*
 * Exercises the exported C functions as a caller would: returned texts are copied, then released
 * through HollinFree, and one start-to-stop cycle is followed through status, drained logs and
 * hook.
 */
#include <cstdlib>
#include <cstring>

#include "internal/harmony/bridge_fixture.h"
#include <hollin/hollin.h>

namespace hollin::harmony {
namespace {

// Copies before freeing; a null fails the test but still yields a string to compare.
std::string Take(char* s) {
  EXPECT_NE(s, nullptr);
  std::string out = s == nullptr ? "<null>" : s;
  HollinFree(s);
  return out;
}

class ExportsTest : public BridgeTest {};

TEST_F(ExportsTest, TextsBelongToTheCaller) {
  EXPECT_EQ(Take(HollinStatus()), bridgeStatus());
  EXPECT_EQ(Take(HollinStart("{}")), "ERR: statedir 必填");
  EXPECT_EQ(Take(HollinStart(nullptr)).rfind("ERR: config json: ", 0), 0u);
  (void)drainLogs();
  EXPECT_EQ(Take(HollinLogsDrain()), "");  // empty, yet an allocation
  HollinFree(nullptr);
}

TEST_F(ExportsTest, StartStatusLogsStop) {
  // Static because a lambda passed as a C function pointer can't capture; reset because repeated
  // runs in one process share it.
  static std::atomic<int> hooked{0};
  hooked = 0;
  HollinSetLogHook([](int, const char* line) {
    if (std::strstr(line, "停止网桥") != nullptr) hooked++;
  });
  std::string cfg = Config();
  EXPECT_EQ(Take(HollinStart(cfg.c_str())), "");
  EXPECT_NE(Take(HollinStatus()).find(R"("started":true)"), std::string::npos);
  EXPECT_NE(Take(HollinLogsDrain()).find("=== 启动网桥(第 1 次)"), std::string::npos);
  HollinStop();
  EXPECT_NE(Take(HollinStatus()).find(R"("backendState":"Stopped")"), std::string::npos);
  EXPECT_EQ(hooked.load(), 1);
  HollinSetLogHook(nullptr);
  // With the hook cleared, whatever this second stop logs must leave the count at 1.
  HollinStop();
  EXPECT_EQ(hooked.load(), 1);
}

}  // namespace
}  // namespace hollin::harmony
