// Health snapshots: their JSON and the ETag of each record, checked against Python's json and
// hashlib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/json/json.h"
#include "health/fixture.h"
#include "health/health.h"
#include "support/tools.h"
#include "util/cibuild/cibuild.h"

namespace hollin::health {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using ::testing::ElementsAre;

// Uses EXPECT rather than ASSERT because ASSERT can only be used in functions returning void.
// After a failure the empty result also makes the caller's comparison fail.
std::string JSON(const auto& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// No warnings is written as null and not as an empty object, both for a live tracker and for an
// absent one.
TEST(StateTest, EmptySnapshotIsNull) {
  Fixture f;
  EXPECT_EQ(JSON(f.t.CurrentState()), "{\"Warnings\":null}");
  EXPECT_EQ(JSON(Tracker().CurrentState()), "{\"Warnings\":null}");
}

TEST(StateTest, DependsOnListsWarmingUp) {
  Fixture f;
  f.t.SetUnhealthy(NetworkStatusWarnable());
  // network-status takes 5 s to become visible, and a snapshot holds only visible warnings.
  f.clock.Advance(5s);
  auto st = f.t.CurrentState();
  ASSERT_EQ(st.Warnings.count("network-status"), 1u);
  // The dependency is listed although warming-up itself is not raised: the field describes the
  // warning, not the current state.
  EXPECT_THAT(st.Warnings["network-status"].DependsOn, ElementsAre("warming-up"));
  // no-derp-connection depends on network-status and would stay hidden while it is recorded, so it
  // has to go first.
  f.t.SetHealthy(NetworkStatusWarnable());

  f.t.SetUnhealthy(NoDERPConnectionWarnable(), {{"derp-region-id", "7"}});
  // Both warnings are in the snapshot after 10 s, so a raised warming-up does not hide the relay
  // warning at that point, even though it appears in its DependsOn.
  f.t.SetUnhealthy(WarmingUpWarnable());
  f.clock.Advance(10s);
  st = f.t.CurrentState();
  ASSERT_EQ(st.Warnings.count("no-derp-connection"), 1u);
  EXPECT_THAT(st.Warnings["no-derp-connection"].DependsOn,
              ElementsAre("network-status", "no-derp-home", "warming-up"));
  ASSERT_EQ(st.Warnings.count("warming-up"), 1u);
  const std::string w = JSON(st.Warnings["warming-up"]);
  // warming-up does not list itself, and an empty list is left out of the JSON altogether.
  EXPECT_EQ(w.find("DependsOn"), std::string::npos) << w;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that stops before the ETag value. BrokenSince ends in :25 because the warning was raised
  // 5 s after the fake clock's start at :20.
  EXPECT_EQ(w.rfind("{\"WarnableCode\":\"warming-up\",\"Severity\":\"low\",\"Title\":\"Corvane is "
                    "starting\",\"Text\":\"Corvane is starting. Please wait.\",\"BrokenSince\":\""
                    "2023-11-14T22:13:25Z\",\"ETag\":\"",
                    0),
            0u)
      << w;
}

TEST(StateTest, ControlMessages) {
  Fixture f;
  vellcfg::DisplayMessage info, high;
  info.Title = "Heads up";
  info.Text = "info text";
  info.Severity = "info";
  high.Title = "Act";
  high.Severity = "high";
  high.ImpactsConnectivity = true;
  high.PrimaryAction = vellcfg::DisplayMessageAction{"https://x.test/a", "Open"};
  f.t.SetControlHealth({{"abc", info}, {"def", high}});
  auto st = f.t.CurrentState();
  ASSERT_EQ(st.Warnings.size(), 2u);
  // Keys from control gain the prefix control-health., and the severity info, as sent here, is
  // reported as medium.
  EXPECT_EQ(st.Warnings["control-health.abc"].Severity, "medium");
  EXPECT_FALSE(st.Warnings["control-health.abc"].PrimaryAction);
  const std::string j = JSON(st.Warnings["control-health.def"]);
  // Such messages carry no BrokenSince. Text is written even when empty, while ImpactsConnectivity
  // appears here because it is true and is absent from the warming-up record above.
  EXPECT_EQ(j.rfind("{\"WarnableCode\":\"control-health.def\",\"Severity\":\"high\",\"Title\":"
                    "\"Act\",\"Text\":\"\",\"ImpactsConnectivity\":true,\"PrimaryAction\":{\"URL\":"
                    "\"https://x.test/a\",\"Label\":\"Open\"},\"ETag\":\"",
                    0),
            0u)
      << j;
}

TEST(StateTest, ETags) {
  Fixture f;
  const Warnable* w = DERPRegionErrorWarnable();
  f.t.SetUnhealthy(w, {{"derp-region-id", "1"}, {"error", "a"}});
  auto a = f.t.CurrentState().Warnings.at("derp-region-error");
  auto b = f.t.CurrentState().Warnings.at("derp-region-error");
  EXPECT_EQ(a.ETag, b.ETag);
  // A SHA-256 digest has 32 bytes, which gives 64 lowercase hex digits.
  EXPECT_EQ(a.ETag.size(), 64u);
  EXPECT_EQ(a.ETag.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The clock moves so that a restarted BrokenSince would be noticed below. The start time stays
  // equal, so the new ETag comes from the changed error argument and its text.
  f.clock.Advance(1s);
  f.t.SetUnhealthy(w, {{"derp-region-id", "1"}, {"error", "b"}});
  auto c = f.t.CurrentState().Warnings.at("derp-region-error");
  EXPECT_NE(a.ETag, c.ETag);
  EXPECT_TRUE(a.BrokenSince->Equal(*c.BrokenSince));
}

using testsupport::RunWithInput;

// For every record: its keys in order, and whether the ETag is the SHA-256 of the record written
// again without it.
constexpr const char* kOracle = R"(/usr/bin/python3 -c '
import sys, json, hashlib
for line in sys.stdin.read().splitlines():
    for code, r in json.loads(line)["Warnings"].items():
        etag = r.pop("ETag")
        body = json.dumps(r, separators=(",", ":"), ensure_ascii=False) + "\n"
        ok = hashlib.sha256(body.encode("utf-8")).hexdigest() == etag
        print(code, ",".join(r.keys()), "ok" if ok else "MISMATCH " + body)
')";

TEST(StateTest, PythonAgreesOnETags) {
  // A missing python3 skips the test on a developer's machine but fails it under CI, where a skip
  // could go unnoticed.
  if (system("/usr/bin/python3 -c 'import json, hashlib' >/dev/null 2>&1") != 0) {
    if (cibuild::On()) FAIL() << "python3 missing in CI";
    GTEST_SKIP() << "python3 missing";
  }
  Fixture f;
  // Markup characters, quotes, a backslash, control characters and non-ASCII letters are where
  // JSON encoders differ. The hash covers exact bytes, so escaping < or é differently from
  // json.dumps would already break the match.
  f.t.SetUnhealthy(TLSConnectionFailedWarnable(),
                   {{"server-name", "a<b>&c.test"}, {"error", "x509: \"bad\" \\ é"}});
  f.t.SetUnhealthy(WarmingUpWarnable());
  vellcfg::DisplayMessage m;
  m.Title = "<b>Überfällig</b> & mehr";
  m.Text = "line1\nline2\ttab";
  m.Severity = "low";
  m.PrimaryAction = vellcfg::DisplayMessageAction{"https://x.test/?a=1&b=2", "Öffnen"};
  f.t.SetControlHealth({{"m1", m}});
  // The script parses one snapshot per line, so each must end in a newline and contain no raw one;
  // the newline in m.Text has to arrive escaped.
  std::string in = JSON(f.t.CurrentState()) + "\n";
  f.clock.Advance(1500ms);
  // Raising the warning again with other arguments gives a second record with the same keys but
  // new content to hash.
  f.t.SetUnhealthy(TLSConnectionFailedWarnable(), {{"server-name", "b.test"}, {"error", "e"}});
  in += JSON(f.t.CurrentState()) + "\n";
  auto [status, out] = RunWithInput(kOracle, in);
  ASSERT_EQ(status, 0) << out;
  // Key order is checked as well as the hash, since the digest depends on it. Optional fields that
  // are unset are missing from the list, such as Args and DependsOn for warming-up.
  EXPECT_EQ(out,
            "control-health.m1 WarnableCode,Severity,Title,Text,PrimaryAction ok\n"
            "tls-connection-failed WarnableCode,Severity,Title,Text,BrokenSince,Args,DependsOn ok\n"
            "warming-up WarnableCode,Severity,Title,Text,BrokenSince ok\n"
            "control-health.m1 WarnableCode,Severity,Title,Text,PrimaryAction ok\n"
            "tls-connection-failed WarnableCode,Severity,Title,Text,BrokenSince,Args,DependsOn ok\n"
            "warming-up WarnableCode,Severity,Title,Text,BrokenSince ok\n");
}

TEST(StateTest, ChangeJSONForTheBusDebugView) {
  // The warning is written as its code rather than as a nested object, and an absent
  // UnhealthyState as null.
  Change c{.WarnableChanged = true, .Warnable = WarmingUpWarnable()};
  EXPECT_EQ(JSON(c),
            "{\"ControlHealthChanged\":false,\"WarnableChanged\":true,\"Warnable\":\"warming-up\","
            "\"UnhealthyState\":null}");
}

}  // namespace
}  // namespace hollin::health
