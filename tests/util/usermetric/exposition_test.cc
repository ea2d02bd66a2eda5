// The text the registry and the process variables write, read back by the Prometheus tools.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cvweb/varz/varz.h"
#include "support/tools.h"
#include "util/cibuild/cibuild.h"
#include "util/usermetric/usermetric.h"

namespace hollin::usermetric {

// The member Path comes out as the label path: with no label name given, the parse test still
// expects path='peer_relay_ipv6'.
struct PathLabel {
  std::string Path;
  HOLLIN_RECORD(PathLabel, "magicsock.pathLabel", HOLLIN_FIELD(Path))
};
struct TypeLabel {
  std::string Type;
  HOLLIN_RECORD(TypeLabel, "health.metricHealthMessageLabel", HOLLIN_FIELD(Type))
};
// Here the label name is given explicitly as service instead of being left to the member name.
struct ServeLabels {
  std::string Service;
  HOLLIN_RECORD(ServeLabels, "ipnlocal.serveLabels", HOLLIN_FIELD(Service, metrics::Label("service")))
};

namespace {

// Every metric the node registers, with sample values.
std::string FullRegistryText() {
  Registry r;
  r.DroppedPacketsInbound().Add({std::string(ReasonACL)}, 1);
  r.DroppedPacketsOutbound().Add({std::string(ReasonError)}, 2);
  const char* paths[] = {"direct_ipv4", "direct_ipv6", "derp", "peer_relay_ipv4", "peer_relay_ipv6"};
  for (const char* name : {"corvaned_inbound_packets_total", "corvaned_inbound_bytes_total",
                           "corvaned_outbound_packets_total", "corvaned_outbound_bytes_total"}) {
    // The samples are written long after the handle m has gone out of scope, so the map must live
    // on in the registry between this loop and WritePrometheus.
    auto m = NewMultiLabelMapWithRegistry<PathLabel>(r, name, "counter", "Counts the number of things");
    for (const char* p : paths) m->Add({p}, 7);
  }
  r.NewGauge("corvaned_home_derp_region_id", "DERP region ID of this node's home relay server")->Set(2);
  auto health = NewMultiLabelMapWithRegistry<TypeLabel>(
      r, "corvaned_health_messages", "gauge", "Number of health messages broken down by type.");
  // This entry is a callback instead of a stored number. Its result, 3, must appear in the written
  // text like an ordinary gauge value, and the parse test expects it as 3.0.
  health->Set({"warning"}, metrics::NewFunc([] { return int64_t{3}; }));
  r.NewGauge("corvaned_advertised_routes", "Number of advertised network routes (e.g. by a subnet router)")
      ->Set(1e6);
  r.NewGauge("corvaned_approved_routes", "Number of approved network routes (e.g. by a subnet router)")
      ->Set(0);
  for (const char* name : {"corvaned_serve_inbound_bytes_total", "corvaned_serve_outbound_bytes_total"}) {
    auto m = NewMultiLabelMapWithRegistry<ServeLabels>(r, name, "counter", "Bytes on Serve connections.");
    // Quote, backslash and newline are the characters the text format has to escape inside a label
    // value. Left as they are, the quote would end the value early and the newline would split the
    // sample line.
    m->Add({"svc:web \"main\"\\1\n"}, 5);
  }
  std::string out;
  r.WritePrometheus(out);
  return out;
}

using testsupport::RunWithInput;

// The Python program sits inside single quotes for the shell, so it uses double quotes throughout;
// a single quote in it would end the argument. It prints one line per sample: family type, name,
// sorted labels, value. A sample without labels leaves two spaces before its value.
constexpr const char* kParse = R"(/usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        labels = ",".join("%s=%r" % kv for kv in sorted(s.labels.items()))
        print(f.type, s.name, labels, repr(s.value))
')";

TEST(ExpositionTest, PromtoolAcceptsTheRegistry) {
  HOLLIN_REQUIRE_TOOL("promtool --version");
  auto [status, out] = RunWithInput("promtool check metrics", FullRegistryText());
  EXPECT_EQ(status, 0) << out;
}

TEST(ExpositionTest, PromtoolParsesTheProcessVariables) {
  HOLLIN_REQUIRE_TOOL("promtool --version");
  varz::Init();
  std::string text;
  varz::WriteAll(text, [](const varz::Visitor& visit) { metrics::Do(visit); });
  auto [status, out] = RunWithInput("promtool check metrics", text);
  // Exit status 3 is how promtool reports lint findings, such as naming advice, on text it could
  // parse. Both statuses therefore prove that the syntax is valid.
  EXPECT_TRUE(status == 0 || status == 3) << status << "\n" << out << "\n" << text;
}

TEST(ExpositionTest, PrometheusClientReadsItBack) {
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import prometheus_client'");
  auto [status, out] = RunWithInput(kParse, FullRegistryText());
  ASSERT_EQ(status, 0) << out;
  // Labels and values are in Python's repr form, so 1e+06 reads back as 1000000.0, and the
  // backslash and newline of the service label show up as two backslashes and \n. Matching by
  // substring leaves the order of the families free.
  for (const char* want : {
           "counter corvaned_inbound_dropped_packets_total reason='acl' 1.0\n",
           "counter corvaned_outbound_dropped_packets_total reason='error' 2.0\n",
           "counter corvaned_inbound_packets_total path='peer_relay_ipv6' 7.0\n",
           "gauge corvaned_home_derp_region_id  2.0\n",
           "gauge corvaned_advertised_routes  1000000.0\n",
           "gauge corvaned_health_messages type='warning' 3.0\n",
           "counter corvaned_serve_inbound_bytes_total service='svc:web \"main\"\\\\1\\n' 5.0\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
  }
  varz::Init();
  std::string text;
  varz::WriteAll(text, [](const varz::Visitor& visit) { metrics::Do(visit); });
  auto [st2, out2] = RunWithInput(kParse, text);
  ASSERT_EQ(st2, 0) << out2;
  // The match stops after the name because the value differs from run to run.
  EXPECT_NE(out2.find("counter uptime_sec"), std::string::npos) << out2;
  EXPECT_NE(out2.find("gauge tasks"), std::string::npos) << out2;
}

}  // namespace
}  // namespace hollin::usermetric
