#include "util/nocasemaps/nocasemaps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace hollin::nocasemaps {
namespace {

TEST(GetOkTest, FindsLowerCaseEntries) {
  const std::map<std::string, int, std::less<>> protos = {
      {"tcp", 6}, {"udp", 17}, {"ipv6-icmp", 58}, {"stra\u00dfe", 1}, {"\u00e9t\u00e9", 2},
      {std::string(40, 'x'), 3}, {"a\uFFFDb", 4}};
  struct Case {
    std::string key;
    int want;  // 0: not found
  };
  const std::vector<Case> cases = {
      {"tcp", 6},
      {"TCP", 6},
      {"Udp", 17},
      {"IPv6-ICMP", 58},
      {"STRA\u00dfE", 1},           // U+00DF has no simple upper/lower pair: kept
      {"\u00c9T\u00c9", 2},         // É -> é
      {std::string(40, 'X'), 3},   // longer than the stack buffer
      {"A\xff" "B", 4},            // invalid byte -> U+FFFD
      {"sctp", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto [v, ok] = GetOk(protos, c.key);
    EXPECT_EQ(ok, c.want != 0) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
  // Maps without transparent lookup work too.
  const std::unordered_map<std::string, int> plain = {{"tcp", 6}};
  EXPECT_EQ(GetOk(plain, "TCP"), std::make_pair(6, true));
  EXPECT_EQ(GetOk(plain, "UDP"), std::make_pair(0, false));
}

TEST(ToLowerTest, SimpleMapping) {
  struct Case {
    char32_t in, want;
  };
  const std::vector<Case> cases = {
      {U'A', U'a'},       {U'z', U'z'},       {U'1', U'1'},       {0x00C0, 0x00E0},
      {0x0130, 0x0069},   // İ: the simple mapping is plain i
      {0x212A, U'k'},     // Kelvin sign
      {0x0391, 0x03B1},   // Greek capital alpha
      {0x10400, 0x10428},  // Deseret
      {0x1E921, 0x1E943},  // Adlam, the last range
      {0x00DF, 0x00DF},   {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(uint32_t(ToLower(c.in)), uint32_t(c.want)) << uint32_t(c.in);
}

TEST(AppendToLowerTest, Text) {
  std::string out = "x:";
  AppendToLower(out, "HeLLo \u0130STANBUL \xc3");
  EXPECT_EQ(out, "x:hello istanbul \uFFFD");
}

}  // namespace
}  // namespace hollin::nocasemaps
