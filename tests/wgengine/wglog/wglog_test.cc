#include "wgengine/wglog/wglog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "envknob/envknob.h"

namespace hollin::wglog {
namespace {

struct Fixture {
  std::vector<std::string> lines;
  std::map<std::string, int> asked;
  std::map<std::string, std::string> known{{"peer(AbCd…wXyZ)", "[n1234]"}};

  Logf logf() {
    return LineLogf([this](std::string_view l) { lines.emplace_back(l); });
  }
  LookupFunc lookup() {
    return [this](const std::string& s) -> std::pair<std::string, bool> {
      asked[s]++;
      auto it = known.find(s);
      if (it == known.end()) return {"", false};
      return {it->second, true};
    };
  }
};

TEST(LoggerTest, Filter) {
  struct Case {
    std::string_view format;
    bool kept;
  } cases[] = {
      {"Routine: encryption worker %d - started", false},
      {"Routine: receive incoming %s - started", true},
      {"%v - Failed to send data packets: %v", false},
      {"Interface up requested", false},
      {"Interface down requested", false},
      {"%v - Adding allowedip", false},
      {"Device closing", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Logger l(f.logf(), nullptr);
    l.DeviceLogger.Verbosef.Log(c.format, {});
    l.DeviceLogger.Errorf.Log(c.format, {});
    EXPECT_EQ(f.lines.size(), c.kept ? 2u : 0u) << c.format;
  }
  Fixture f;
  Logger l(f.logf(), nullptr);
  l.DeviceLogger.Verbosef("Interface state was %s", std::string("Down"));
  l.DeviceLogger.Errorf("Bind close failed: %v", std::string("x"));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"wg: [v2] Interface state was Down",
                                               "wg: Bind close failed: x"}));
}

TEST(LoggerTest, PeerNamesCachedUntilInvalidate) {
  Fixture f;
  Logger l(f.logf(), f.lookup());
  const std::string known = "peer(AbCd…wXyZ)", unknown = "peer(QQQQ…RRRR)";
  l.DeviceLogger.Verbosef("%v - Starting", known);
  l.DeviceLogger.Verbosef("%s - Sending keepalive packet", known);
  l.DeviceLogger.Verbosef("%v - Starting", unknown);
  l.DeviceLogger.Verbosef("%v - Stopping", unknown);
  l.DeviceLogger.Verbosef("%v - note", std::string("peerless"));
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "wg: [v2] [n1234] - Starting",
                         "wg: [v2] [n1234] - Sending keepalive packet",
                         "wg: [v2] peer(QQQQ…RRRR) - Starting",
                         "wg: [v2] peer(QQQQ…RRRR) - Stopping",
                         "wg: [v2] peerless - note",
                     }));
  EXPECT_EQ(f.asked[known], 1);
  EXPECT_EQ(f.asked[unknown], 2);  // a miss is not cached
  EXPECT_EQ(f.asked.count("peerless"), 0u);
  // The caller's argument is untouched.
  EXPECT_EQ(known, "peer(AbCd…wXyZ)");

  l.Invalidate();
  f.known[known] = "[n9999]";
  l.DeviceLogger.Errorf("%v - Handshake failed", known);
  EXPECT_EQ(f.lines.back(), "wg: [n9999] - Handshake failed");
  EXPECT_EQ(f.asked[known], 2);
}

TEST(LoggerTest, RawKnob) {
  envknob::Setenv("CV_DEBUG_RAW_WGLOG", "true");
  Fixture f;
  Logger l(f.logf(), f.lookup());
  envknob::Setenv("CV_DEBUG_RAW_WGLOG", "");
  l.DeviceLogger.Verbosef("Routine: encryption worker %d - started", 1);
  l.DeviceLogger.Verbosef("%v - Starting", std::string("peer(AbCd…wXyZ)"));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"wg: [v2] Routine: encryption worker 1 - started",
                                               "wg: [v2] peer(AbCd…wXyZ) - Starting"}));
  EXPECT_TRUE(f.asked.empty());
}

}  // namespace
}  // namespace hollin::wglog
