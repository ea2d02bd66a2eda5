#include "ipn/ipnlocal/via.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "envknob/envknob.h"
#include "fixture.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnlocal {
namespace {

using netip::MustParseAddr;

TEST(Via, GenerateTargetAdditions) {
  auto [none, noErr] = generateViaTargetAdditions("  \t ");
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(noErr);

  auto [set, err] = generateViaTargetAdditions(
      " 127.0.0.1 , 10.0.0.0/8,, 192.168.1.10-192.168.1.20 ,::1, fd00::/8, foo, ::1-::2 ");
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "rejecting CV_4VIA6_ALLOW_LOCAL address ::1: not IPv4\n"
            "rejecting CV_4VIA6_ALLOW_LOCAL prefix fd00::/8: not IPv4\n"
            "rejecting CV_4VIA6_ALLOW_LOCAL value \"foo\": not a range, prefix, or address\n"
            "rejecting CV_4VIA6_ALLOW_LOCAL range ::1-::2: not IPv4");
  for (const char* in : {"127.0.0.1", "10.200.3.4", "192.168.1.10", "192.168.1.20"}) {
    EXPECT_TRUE(set->Contains(MustParseAddr(in))) << in;
  }
  for (const char* out : {"127.0.0.2", "192.168.1.21", "11.0.0.0"}) {
    EXPECT_FALSE(set->Contains(MustParseAddr(out))) << out;
  }
  // Everything rejected still gives a set.
  auto [empty, err2] = generateViaTargetAdditions("foo");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Empty());
  EXPECT_TRUE(err2);
}

// The knob is read once per process, at the first decision: each case runs in a child.
TEST(ViaDeathTest, TargetAllowedWithKnob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](const char* knob) {
    envknob::Setenv("CV_4VIA6_ALLOW_LOCAL", knob);
    struct Case {
      const char* ip;
      bool want;
    } base[] = {
        {"192.168.1.1", true},      {"8.8.8.8", true},          {"10.1.2.3", true},
        {"100.100.100.100", false}, {"169.254.1.1", false},     {"0.0.0.0", false},
        {"255.255.255.255", false}, {"224.0.0.1", false},       {"fd00::1", false},
        {"::ffff:8.8.8.8", false},  {"100.115.92.1", true},
    };
    int bad = 0;
    const bool withKnob = *knob != 0;
    for (const auto& c : base) bad += viaTargetAllowed(MustParseAddr(c.ip)) != c.want;
    bad += viaTargetAllowed(MustParseAddr("127.0.0.1")) != withKnob;
    bad += viaTargetAllowed(MustParseAddr("100.64.1.1")) != withKnob;
    bad += viaTargetAllowed(MustParseAddr("127.0.0.2"));
    // Later changes of the variable are not seen.
    envknob::Setenv("CV_4VIA6_ALLOW_LOCAL", "127.0.0.2");
    bad += viaTargetAllowed(MustParseAddr("127.0.0.2"));
    bad += clientmetric::HasPublished("4via6_allow_local") != withKnob;
    std::exit(bad);
  };
  EXPECT_EXIT(run("127.0.0.1, 100.64.1.1"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(""), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hollin::ipnlocal
