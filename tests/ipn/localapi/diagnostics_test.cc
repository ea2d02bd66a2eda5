/*
 * Sends requests to the diagnostic endpoints of the local API (bug report, metrics, user metrics,
 * task stacks and log tap) and checks both the replies and what the handler leaves behind. A test
 * prepares the fake backend or an environment knob, sends a request through the fixture, then
 * reads the captured log lines or the calls the backend recorded. Backend fields are accessed
 * under fake_->mu. Knobs outlast a single test, so a test that sets one also resets it. A fake
 * clock fixes the times in the output.
 */
#include <gmock/gmock.h>

#include <regex>
#include <sstream>

#include "base/clock.h"
#include "envknob/envknob.h"
#include "ipn/localapi/fixture.h"
#include "ipn/localapi/oracle.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/usermetric/usermetric.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DiagnosticsTest : public LocalAPIFixture {
 protected:
  void SetUp() override {
    LocalAPIFixture::SetUp();
    // The base SetUp has to run first, as it creates handler_.
    handler_->SetClockForTest(&clock_);
  }
  // The captured log lines that start with "user bugreport", from the from-th line on.
  std::vector<std::string> reportLines(size_t from = 0) {
    std::vector<std::string> out;
    auto all = Logs();
    for (size_t i = from; i < all.size(); i++) {
      const std::string& l = all[i];
      // The operating-system record does not begin with "user bugreport", so it is recognised by
      // its key. from counts all captured lines, not just those of the report.
      if (l.starts_with("user bugreport") || l.starts_with("{\"UserBugReportOS\"") ||
          l.find("UserBugReportOS") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  FakeClock clock_;
};

// The middle part is the time as fourteen digits, year to second, followed by Z. The reply's
// closing newline is not part of the marker and must be cut off before matching.
const std::regex kMarker("^BUG-[0-9a-f]{64}-[0-9]{14}Z-[0-9a-f]{16}$");

TEST_F(DiagnosticsTest, BugReportMarkerAndLines) {
  EXPECT_EQ(Do("GET", "/localapi/v0/bugreport").body, "only POST allowed\n");
  Reply r = Do("POST", "/localapi/v0/bugreport?note=hello");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.back(), '\n');
  std::string marker = r.body.substr(0, r.body.size() - 1);
  EXPECT_TRUE(std::regex_match(marker, kMarker)) << marker;
  // The fake clock starts at Unix time 1700000000, which is 2023-11-14 22:13:20 UTC.
  EXPECT_THAT(marker, HasSubstr("-20231114221320Z-"));
  auto lines = reportLines();
  // Marker, note, hostinfo, health, netmap and the operating-system record make six; knob lines
  // may add more before the last.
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

// Lines 5 to 7 follow the health line in order: node info (only with a self node) and keys,
// then the knobs, then the operating-system record last.
TEST_F(DiagnosticsTest, BugReportNetMapLinesInOrder) {
  const key::MachinePublic mk = key::NewMachine().Public();
  const key::NodePublic nk = key::NewNode().Public();
  const std::string keysLine =
      "user bugreport public keys: machine=\"" + mk.String() + "\" node=\"" + nk.String() + "\"";
  struct Case {
    const char* name;
    bool self;
    std::vector<std::string> want;  // the lines after the health line, before the knob lines
  } cases[] = {
      {"self node", true,
       {"user bugreport node info: nodeid=\"123\" stableid=\"nStable123\" "
        "expiry=\"2024-02-03T04:05:06Z\"",
        keysLine}},
      {"no self node", false, {keysLine}},
  };
  // Guarantees at least one knob line, so the range examined below is not empty.
  envknob::Setenv("CV_DEBUG_BUGREPORT_ORDER", "on");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->MachineKey = mk;
    nm->NodeKey = nk;
    if (c.self) {
      vellcfg::Node self;
      self.ID = vellcfg::NodeID(123);
      self.StableID = vellcfg::StableNodeID("nStable123");
      self.Key = nk;
      // 1706933106 is 2024-02-03T04:05:06Z, the expiry expected in the node info line.
      self.KeyExpiry = Time::Unix(1706933106, 0).UTC();
      nm->SelfNode = std::make_shared<const vellcfg::Node>(std::move(self));
    }
    {
      MutexLock l(fake_->mu);
      fake_->netMap = nm;
    }
    // The log keeps growing across the cases; starting here leaves out the lines of the previous
    // report.
    const size_t from = Logs().size();
    ASSERT_EQ(Do("POST", "/localapi/v0/bugreport").status, 200);
    auto lines = reportLines(from);
    // Three lines come first (marker, hostinfo, health; no note was given), then the wanted ones,
    // then at least one knob line and the system record. With a self node that is 3 + 2 + 2 = 7,
    // without one 3 + 1 + 2 = 6.
    ASSERT_GE(lines.size(), 3 + c.want.size() + 2);
    EXPECT_THAT(lines[2], StartsWith("user bugreport health: "));
    std::vector<std::string> got(lines.begin() + 3, lines.begin() + 3 + c.want.size());
    EXPECT_EQ(got, c.want);
    // Everything between the wanted lines and the final record must be a knob line, so a stray
    // line in between fails the test.
    std::vector<std::string> knobs(lines.begin() + 3 + c.want.size(), lines.end() - 1);
    EXPECT_THAT(knobs, ::testing::Contains("user bugreport: envknob: CV_DEBUG_BUGREPORT_ORDER=\"on\""));
    for (const auto& k : knobs) EXPECT_THAT(k, StartsWith("user bugreport: envknob: "));
    EXPECT_THAT(lines.back(), HasSubstr("\"UserBugReportOS\":null"));
  }
  envknob::Setenv("CV_DEBUG_BUGREPORT_ORDER", "");
}

TEST_F(DiagnosticsTest, BugReportRecordingSwitchesOffOnlyWhatItSwitchedOn) {
  Reply r = Do("POST", "/localapi/v0/bugreport?record=true");
  ASSERT_EQ(r.status, 200);
  auto nl = r.body.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(r.body.substr(0, nl), kMarker));
  // A recording returns two markers, one per line. A marker has 101 characters, so nl is 101 and
  // the body 204 long; 204 - 101 - 2 = 101 takes the second marker without its newline.
  EXPECT_TRUE(std::regex_match(r.body.substr(nl + 1, r.body.size() - nl - 2), kMarker)) << r.body;
  {
    MutexLock l(fake_->mu);
    // Two changes are recorded: logging switched on until 12 h ahead, then a zero time, which
    // switches it off.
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
  // The component was already logging when the request came, so the handler neither extended it
  // nor switched it off.
  EXPECT_TRUE(fake_->componentLoggingSets.empty());
  EXPECT_EQ(fake_->componentLogging.count("magicsock"), 1u);
}

TEST_F(DiagnosticsTest, PermissionsAndCounters) {
  // Reading stays permitted, so the three refusals below come from the missing write permission
  // alone.
  handler_->PermitWrite = false;
  // Finds the counter by name; -1 means that it is not registered.
  auto count = [] {
    for (auto* m : clientmetric::Metrics()) {
      if (m->Name() == "localapi_debugmetric_requests") return m->Value();
    }
    return int64_t{-1};
  };
  int64_t before = count();
  EXPECT_EQ(Do("GET", "/localapi/v0/metrics").body, "metric access denied\n");
  // A refused request counts too, so the counter has to be raised before the permission check.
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

TEST_F(DiagnosticsTest, NoLogsNoSupportGivesTheFixedMarkers) {
  envknob::Setenv("CV_NO_LOGS_NO_SUPPORT", "true");
  Reply r = Do("POST", "/localapi/v0/bugreport?record=true");
  // Reset before the assertions, so that a fatal one cannot leave logging disabled for later
  // tests. The same holds for the two secret knobs in the next test.
  envknob::Setenv("CV_NO_LOGS_NO_SUPPORT", "false");
  const std::string fixed = "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled";
  EXPECT_EQ(r.status, 200);
  // Recording still answers with two lines, both the fixed marker, so a caller can read either
  // kind of reply the same way.
  EXPECT_EQ(r.body, fixed + "\n" + fixed + "\n");
  auto lines = reportLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "user bugreport: " + fixed);
}

TEST_F(DiagnosticsTest, BugReportNamesSecretKnobsWithoutTheirValues) {
  envknob::Setenv("CV_AUTHKEY", "vkey-auth-d41d8cd98f00b204");
  envknob::Setenv("CV_CLIENT_SECRET", "vkey-client-e9800998ecf8427e");
  Reply r = Do("POST", "/localapi/v0/bugreport");
  envknob::Setenv("CV_AUTHKEY", "");
  envknob::Setenv("CV_CLIENT_SECRET", "");
  ASSERT_EQ(r.status, 200);
  auto lines = reportLines();
  ASSERT_GE(lines.size(), 2u);
  // No note given: no note line.
  EXPECT_THAT(lines[1], StartsWith("user bugreport hostinfo: {"));
  EXPECT_THAT(lines, ::testing::Contains("user bugreport: envknob: CV_AUTHKEY=\"[REDACTED]\""));
  EXPECT_THAT(lines, ::testing::Contains("user bugreport: envknob: CV_CLIENT_SECRET=\"[REDACTED]\""));
  // Searches the whole captured log, not just the report, and looks for the tail of each value, so
  // that a value logged without its prefix is found too.
  for (const auto& l : Logs()) {
    EXPECT_EQ(l.find("d41d8cd98f00b204"), std::string::npos) << l;
    EXPECT_EQ(l.find("e9800998ecf8427e"), std::string::npos) << l;
  }
}

// The exposition text as prometheus_client reads it: "type name labels value" a sample.
constexpr const char* kPromParse = R"(/usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        labels = ",".join("%s=%r" % kv for kv in sorted(s.labels.items()))
        print(f.type, s.name, labels, repr(s.value))
')";

TEST_F(DiagnosticsTest, MetricsPassThePrometheusTools) {
  HOLLIN_REQUIRE_TOOL("promtool --version");
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import prometheus_client'");
  auto reg = std::make_shared<usermetric::Registry>();
  reg->DroppedPacketsInbound().Add({std::string(usermetric::ReasonACL)}, 3);
  reg->NewGauge("corvaned_home_derp_region_id", "DERP region ID of this node's home relay server")->Set(7);
  {
    MutexLock l(fake_->mu);
    fake_->userMetrics = reg->Handler();
  }
  // Static, so that the name is registered once per process even if the test is repeated.
  static clientmetric::Metric* const gauge = clientmetric::NewGauge("localapi_test_level");
  gauge->Set(5);
  struct Case {
    // A piece of kPromParse's output. Two spaces in a row mean that the sample has no labels. The
    // parser appends _total to counter names that lack it, and the request counter's value is left
    // out because it depends on earlier requests.
    std::string path, sample;
    // Client metric names and their help-less form are fixed, so promtool's naming lints about
    // them (and only those) are expected.
    bool namingLints;
  };
  const Case cases[] = {
      {"/localapi/v0/metrics", "counter localapi_debugmetric_requests_total  ", true},
      {"/localapi/v0/metrics", "gauge localapi_test_level  5.0\n", true},
      {"/localapi/v0/usermetrics", "counter corvaned_inbound_dropped_packets_total reason='acl' 3.0\n", false},
      {"/localapi/v0/usermetrics", "gauge corvaned_home_derp_region_id  7.0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Do("GET", c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    auto [st, lint] = RunWithInput("promtool check metrics", r.body);
    if (c.namingLints) {
      // promtool exits with 3 when it has lint findings. The loop below then admits just the two
      // expected kinds, so another finding still fails the test.
      EXPECT_TRUE(st == 0 || st == 3) << st << "\n" << lint << "\n---\n" << r.body;
      std::istringstream lines(lint);
      for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(l.ends_with(" counter metrics should have \"_total\" suffix") || l.ends_with(" no help text"))
            << l;
      }
    } else {
      EXPECT_EQ(st, 0) << lint << "\n---\n" << r.body;
    }
    auto [pst, parsed] = RunWithInput(kPromParse, r.body);
    EXPECT_EQ(pst, 0) << parsed;
    EXPECT_THAT(parsed, HasSubstr(c.sample)) << r.body;
  }
  MutexLock l(fake_->mu);
  fake_->userMetrics = nullptr;
}

// Uses a bare connection because Do reads a body to its end, and a log tap keeps its response
// open.
TEST_F(DiagnosticsTest, LogTapStartsWithTheConnectedLine) {
  auto c = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(net::WriteString(**c, "GET /localapi/v0/logtap HTTP/1.0\r\nHost: local-corvaned.sock\r\n\r\n"));
  std::string got;
  uint8_t tmp[4096];
  // Starts with the blank line that ends the headers, which proves that the connected line is the
  // very first thing in the body.
  const std::string_view want = "\r\n\r\n{\"text\":\"[logtap connected]\\n\"}\n";
  // Stops at the wanted text, at an error or end of stream, or once 4096 bytes have arrived
  // without it.
  while (got.size() < 4096 && got.find(want) == std::string::npos) {
    auto n = (*c)->Read(tmp);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(tmp), *n);
  }
  (void)(*c)->Close();
  ASSERT_NE(got.find(want), std::string::npos) << got;
  EXPECT_THAT(got, StartsWith("HTTP/1.0 200 "));
}

}  // namespace
}  // namespace hollin::localapi
