/*
 * Compares the exact text a Registry writes with the expected string, so that family order,
 * heading lines and number format all count. A test starts from a fresh registry, registers
 * metrics, sets values through the returned handles and then writes the registry out. Gauges and
 * labelled maps are also checked through String(), a shorter listing of names and values.
 */
#include "util/usermetric/usermetric.h"

#include <gtest/gtest.h>

#include <string>

namespace hollin::usermetric {
// Records outside the anonymous namespace: their type names would count as unused there.
namespace testrecords {

struct PathLabel {
  std::string Path;
  HOLLIN_RECORD(PathLabel, "magicsock.pathLabel", HOLLIN_FIELD(Path))
};


}  // namespace testrecords
using namespace testrecords;

namespace {

std::string Write(const Registry& r) {
  std::string out;
  r.WritePrometheus(out);
  return out;
}

TEST(RegistryTest, EmptyThenDropCountersThenASample) {
  Registry r;
  EXPECT_EQ(Write(r), "");
  // Asking for the outbound counter alone makes both drop families appear, as headings without
  // samples.
  r.DroppedPacketsOutbound();
  const std::string heads =
      "# TYPE corvaned_inbound_dropped_packets_total counter\n"
      "# HELP corvaned_inbound_dropped_packets_total Counts the number of dropped packets "
      "received by the node from other peers\n";
  const std::string outHeads =
      "# TYPE corvaned_outbound_dropped_packets_total counter\n"
      "# HELP corvaned_outbound_dropped_packets_total Counts the number of packets dropped "
      "while being sent to other peers\n";
  EXPECT_EQ(Write(r), heads + outHeads);
  r.DroppedPacketsInbound().Add({std::string(ReasonACL)}, 1);
  // The new sample goes directly below its own family's headings, ahead of the outbound family.
  EXPECT_EQ(Write(r), heads + "corvaned_inbound_dropped_packets_total{reason=\"acl\"} 1\n" +
                          outHeads);
}

TEST(RegistryTest, Gauges) {
  Registry r;
  auto first = r.NewGauge("corvaned_home_derp_region_id", "first");
  // Registering the same name again leaves one family, with the second help text and value. The
  // older handle must still accept Set.
  auto g = r.NewGauge("corvaned_home_derp_region_id",
                      "DERP region ID of this node's home relay server");
  g->Set(2);
  first->Set(5);  // replaced: not written
  // An empty help text drops the HELP line. Families are written in name order, so this gauge
  // comes first although it was registered last.
  auto big = r.NewGauge("corvaned_advertised_routes", "");
  big->Set(1000000);
  EXPECT_EQ(Write(r),
            "# TYPE corvaned_advertised_routes gauge\n"
            "corvaned_advertised_routes 1e+06\n"
            "# TYPE corvaned_home_derp_region_id gauge\n"
            "# HELP corvaned_home_derp_region_id DERP region ID of this node's home relay server\n"
            "corvaned_home_derp_region_id 2\n");
  EXPECT_EQ(r.String(), "corvaned_advertised_routes: 1e+06\ncorvaned_home_derp_region_id: 2\n");
}

TEST(RegistryTest, LabelledMapsListAsTheirName) {
  Registry r;
  auto m = NewMultiLabelMapWithRegistry<PathLabel>(r, "corvaned_inbound_packets_total", "counter",
                                                   "Counts the number of packets received from other peers");
  m->Add({"derp"}, 3);
  // A labelled map is listed by a fixed quoted word, so the sample value 3 does not show.
  EXPECT_EQ(r.String(), "corvaned_inbound_packets_total: \"MultiLabelMap\"\n");
}

}  // namespace
}  // namespace hollin::usermetric
