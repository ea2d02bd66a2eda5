#include <gmock/gmock.h>

#include <regex>

#include "base/clock.h"
#include "ipn/localapi/fixture.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DiagnosticsTest : public LocalAPIFixture {
 protected:
  void SetUp() override {
    LocalAPIFixture::SetUp();
    handler_->SetClockForTest(&clock_);
  }
  // The captured log lines that start with "user bugreport".
  std::vector<std::string> reportLines() {
    std::vector<std::string> out;
    for (const auto& l : Logs()) {
      if (l.starts_with("user bugreport") || l.starts_with("{\"UserBugReportOS\"") ||
          l.find("UserBugReportOS") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  FakeClock clock_;
};

const std::regex kMarker("^BUG-[0-9a-f]{64}-[0-9]{14}Z-[0-9a-f]{16}$");

TEST_F(DiagnosticsTest, BugReportMarkerAndLines) {
  EXPECT_EQ(Do("GET", "/localapi/v0/bugreport").body, "only POST allowed\n");
  Reply r = Do("POST", "/localapi/v0/bugreport?note=hello");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.back(), '\n');
  std::string marker = r.body.substr(0, r.body.size() - 1);
  EXPECT_TRUE(std::regex_match(marker, kMarker)) << marker;
  EXPECT_THAT(marker, HasSubstr("-20231114221320Z-"));
  auto lines = reportLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "user bugreport: " + marker);
  EXPECT_EQ(lines[1], "user bugreport note: hello");
  EXPECT_THAT(lines[2], StartsWith("user bugreport hostinfo: {"));
  EXPECT_THAT(lines[3], StartsWith("user bugreport health: "));
  EXPECT_EQ(lines[4], "user bugreport netmap: no active netmap");
  EXPECT_THAT(lines.back(), HasSubstr("\"UserBugReportOS\":null"));
  MutexLock l(fake_->mu);
  EXPECT_EQ(fake_->flushes, 1);
}

TEST_F(DiagnosticsTest, BugReportRecordingSwitchesOffOnlyWhatItSwitchedOn) {
  Reply r = Do("POST", "/localapi/v0/bugreport?record=true");
  ASSERT_EQ(r.status, 200);
  auto nl = r.body.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(r.body.substr(0, nl), kMarker));
  EXPECT_TRUE(std::regex_match(r.body.substr(nl + 1, r.body.size() - nl - 2), kMarker)) << r.body;
  {
    MutexLock l(fake_->mu);
    ASSERT_EQ(fake_->componentLoggingSets.size(), 2u);
    EXPECT_EQ(fake_->componentLoggingSets[0].first, "magicsock");
    EXPECT_EQ(fake_->componentLoggingSets[0].second, clock_.Now().Add(std::chrono::hours(12)));
    EXPECT_TRUE(fake_->componentLoggingSets[1].second.IsZero());
    // Another recording holds it on: this one leaves it alone.
    fake_->componentLoggingSets.clear();
    fake_->componentLogging["magicsock"] = clock_.Now().Add(std::chrono::hours(1));
  }
  ASSERT_EQ(Do("POST", "/localapi/v0/bugreport?record=1").status, 200);
  MutexLock l(fake_->mu);
  EXPECT_TRUE(fake_->componentLoggingSets.empty());
  EXPECT_EQ(fake_->componentLogging.count("magicsock"), 1u);
}

TEST_F(DiagnosticsTest, PermissionsAndCounters) {
  handler_->PermitWrite = false;
  auto count = [] {
    for (auto* m : clientmetric::Metrics()) {
      if (m->Name() == "localapi_debugmetric_requests") return m->Value();
    }
    return int64_t{-1};
  };
  int64_t before = count();
  EXPECT_EQ(Do("GET", "/localapi/v0/metrics").body, "metric access denied\n");
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(Do("GET", "/localapi/v0/task-stacks").body, "task dump access denied\n");
  EXPECT_EQ(Do("GET", "/localapi/v0/logtap").body, "logtap access denied\n");
  handler_->PermitWrite = true;
  EXPECT_EQ(Do("POST", "/localapi/v0/logtap").body, "GET required\n");
  Reply m = Do("GET", "/localapi/v0/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_THAT(m.body, HasSubstr("# TYPE localapi_debugmetric_requests counter\n"));
  EXPECT_EQ(Do("GET", "/localapi/v0/task-stacks").status, 200);
}

}  // namespace
}  // namespace hollin::localapi
