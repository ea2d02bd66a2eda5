#include "types/preftype/preftype.h"

#include <gtest/gtest.h>

namespace hollin::preftype {
namespace {

TEST(NetfilterMode, TextForms) {
  struct Case {
    int v;
    const char* text;
  };
  for (const Case& c : {Case{0, "off"}, Case{1, "nodivert"}, Case{2, "on"}, Case{7, "???"}, Case{-1, "???"}}) {
    EXPECT_EQ(String(NetfilterMode(c.v)), c.text);
    if (c.v >= 0 && c.v <= 2) {
      EXPECT_EQ(*ParseNetfilterMode(c.text), NetfilterMode(c.v));
    }
  }
  for (const char* bad : {"ON", "On", "", "???"}) {
    auto r = ParseNetfilterMode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.err().Message(), std::string("unknown netfilter mode \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace hollin::preftype
