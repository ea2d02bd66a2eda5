// Protocol numbers: their names, text forms and JSON.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "types/ipproto/ipproto.h"

namespace hollin::ipproto {
namespace {

TEST(Proto, Table) {
  struct Case {
    int num;
    std::string str, text;
    std::vector<std::string> accepted;  // further texts that parse to num
  };
  // String() and MarshalText() may differ: 99 prints as CVMP but is written as 99, and 4 prints as
  // IPProto-4 but is written as ipv4.
  const std::vector<Case> cases = {
      {0, "Unknown", "0", {""}},
      {1, "ICMPv4", "icmp", {"icmpv4", "ICMP", "IcmpV4"}},
      {2, "IGMP", "igmp", {}},
      {4, "IPProto-4", "ipv4", {"ip-in-ip"}},
      {6, "TCP", "tcp", {"TCP"}},
      {8, "IPProto-8", "egp", {}},
      {9, "IPProto-9", "igp", {}},
      {17, "UDP", "udp", {}},
      {33, "DCCP", "dccp", {}},
      {47, "GRE", "gre", {}},
      {50, "IPProto-50", "esp", {}},
      {51, "IPProto-51", "ah", {}},
      {58, "ICMPv6", "ipv6-icmp", {"icmpv6", "ICMPv6"}},
      {99, "CVMP", "99", {"cvmp"}},
      {132, "SCTP", "sctp", {}},
      {255, "Frag", "255", {}},
      {200, "IPProto-200", "200", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num);
    Proto p(static_cast<uint8_t>(c.num));
    EXPECT_EQ(p.String(), c.str);
    EXPECT_EQ(p.MarshalText(), c.text);
    std::vector<std::string> texts = c.accepted;
    texts.push_back(c.text);
    // The decimal number must parse for every row, even where the written form is a name: "6"
    // gives TCP.
    texts.push_back(std::to_string(c.num));
    for (const std::string& t : texts) {
      // 123 is in no row, so a parse that reports success without setting q is caught.
      Proto q(123);
      EXPECT_FALSE(q.UnmarshalText(t)) << t;
      EXPECT_EQ(q, p) << t;
    }
  }
  Proto p = TCP;
  // One past the largest value of a uint8_t; a parser that merely narrowed the number would take
  // it as 0.
  Error err = p.UnmarshalText("256");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(proto name "256" not known; use protocol number 0-255)");
  EXPECT_EQ(p, TCP) << "a failed parse leaves the value";
  // A sign is refused, and so is a trailing space: the text is not trimmed.
  EXPECT_TRUE(p.UnmarshalText("-1"));
  EXPECT_TRUE(p.UnmarshalText("tcp "));
}

TEST(Proto, JSON) {
  std::vector<Proto> list = {TCP, CVMP, Proto(0)};
  // JSON writes the number even for protocols that have a name.
  EXPECT_EQ(*json::Marshal(list), "[6,99,0]");
  struct Case {
    std::string json;
    int want;  // -1: an error
  };
  const std::vector<Case> cases = {
      {"17", 17}, {R"("udp")", 17}, {R"("6")", 6}, {R"("")", 0}, {R"("ip\u0076\u0034")", 4},
      {"256", -1}, {"1.5", -1}, {R"("bogus")", -1}, {"true", -1}, {"[]", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // No row expects 200, so a decode that leaves p alone cannot pass for a success.
    Proto p(200);
    Error err = json::Unmarshal(c.json, p);
    if (c.want < 0) {
      EXPECT_TRUE(err);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(p, Proto(static_cast<uint8_t>(c.want)));
    }
  }
  // A null leaves the value as it was, as for any number.
  Proto p = TCP;
  EXPECT_FALSE(json::Unmarshal("null", p));
  EXPECT_EQ(p, TCP);
  // Mainly a check at compile time: it builds only if Proto works as a switch operand and TCP as a
  // constant label.
  switch (p) {
    case TCP:
      break;
    default:
      ADD_FAILURE() << "switch over the constants";
  }
}

}  // namespace
}  // namespace hollin::ipproto
