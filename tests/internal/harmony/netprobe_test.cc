#include "internal/harmony/netprobe.h"

#include <gtest/gtest.h>

#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::harmony {
namespace {

// Answers every request once with reply and keeps the request heads it read.
class OneShotHTTP {
 public:
  explicit OneShotHTTP(std::string reply) {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    if (!ln.ok()) Fatal(ln.err().Message());
    ln_ = *ln;
    wg_.Go("oneshot.accept", [this, reply] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::string head;
        uint8_t b;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
          if (!net::ReadFull(**c, {&b, 1}).ok()) break;
          head.push_back(char(b));
        }
        {
          MutexLock l(mu_);
          heads_.push_back(head);
        }
        (void)net::WriteString(**c, reply);
        (*c)->Close();
      }
    });
  }
  ~OneShotHTTP() {
    ln_->Close();
    wg_.Wait();
  }
  std::string Addr() const { return ln_->Addr()->String(); }
  std::vector<std::string> Heads() {
    MutexLock l(mu_);
    return heads_;
  }

 private:
  net::ListenerPtr ln_;
  WaitGroup wg_;
  Mutex mu_;
  std::vector<std::string> heads_ HOLLIN_GUARDED_BY(mu_);
};

std::string ClosedPort() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  std::string addr = (*ln)->Addr()->String();
  (*ln)->Close();
  return addr;
}

// Replaces the digits of the first "(Nms)" by "N".
std::string MaskMillis(std::string line) {
  size_t open = line.find('(');
  size_t ms = line.find("ms)", open);
  if (open != std::string::npos && ms != std::string::npos) line.replace(open + 1, ms - open - 1, "N");
  return line;
}

TEST(NetProbe, ReachableTargets) {
  OneShotHTTP relay("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string open = (*ln)->Addr()->String();
  std::string closed = ClosedPort();

  NetProbeTargets t;
  t.relayHost = "127.0.0.1";
  t.tcp = {open, "", closed};
  t.relayURL = "http://" + relay.Addr() + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  (*ln)->Close();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DNS 127.0.0.1 -> [127.0.0.1]");
  EXPECT_EQ(lines[1], "PROBE " + open + "=OK " + closed + "=FAIL(dial tcp " + closed +
                          ": connect: connection refused) ");
  EXPECT_EQ(MaskMillis(lines[2]), "DERP 探测成功(Nms): HTTP 101 upgrade=\"DERP\"");
  auto heads = relay.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /derp HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUpgrade: DERP\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nConnection: Upgrade\r\n"), std::string::npos) << heads[0];
}

TEST(NetProbe, RelayAnswersWithoutUpgrade) {
  OneShotHTTP relay("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n");
  NetProbeTargets t;
  t.relayURL = "http://" + relay.Addr() + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PROBE ");
  EXPECT_EQ(MaskMillis(lines[1]), "DERP 探测成功(Nms): HTTP 426 upgrade=\"\"");
}

TEST(NetProbe, Failures) {
  std::string closed = ClosedPort();
  NetProbeTargets t;
  t.tcp = {closed};
  t.relayURL = "http://" + closed + "/derp";
  std::vector<std::string> lines;
  netProbe(t, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PROBE " + closed + "=FAIL(dial tcp " + closed + ": connect: connection refused) ");
  EXPECT_EQ(MaskMillis(lines[1]).rfind("DERP 探测失败(Nms): ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("connection refused"), std::string::npos) << lines[1];
}

TEST(NetProbe, NothingConfiguredProbesNothing) {
  std::vector<std::string> lines;
  netProbe(NetProbeTargets{}, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{"PROBE "});
}

}  // namespace
}  // namespace hollin::harmony
