/*
 * Checks that Bool and Duration return the parsed value when the text parses and the caller's
 * default when it is empty or malformed, each through a table run in one loop.
 */
#include "util/def/def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::def {
namespace {

TEST(DefTest, Bool) {
  struct Case {
    std::string in;
    bool def;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", true, true},      {"", false, false},   {"yes", true, true},  {"yes", false, false},
      {"0", true, false},    {"1", false, true},   {"t", false, true},   {"TRUE", false, true},
      {"False", true, false}, {"tRuE", false, false}, {" 1", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Bool(c.in, c.def), c.want) << c.in << " " << c.def;
}

TEST(DefTest, Duration) {
  const hollin::Duration d = seconds(7);
  struct Case {
    std::string in;
    hollin::Duration want;
  };
  // "90" has no unit and "fast" no number, so both fall back to the 7 s default, whereas a bare
  // "0" needs no unit and gives zero.
  const std::vector<Case> cases = {
      {"", d},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {"0", hollin::Duration(0)},
      {"-2ms", milliseconds(-2)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},
      {"90", d},
      {"fast", d},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.in, d), c.want) << c.in;
}

}  // namespace
}  // namespace hollin::def
