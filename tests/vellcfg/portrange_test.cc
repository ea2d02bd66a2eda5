// Port-range and protocol port-range texts: parsing, printing and their JSON form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "util/vizerror/vizerror.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

// Text without a colon gives protocol 0. Protocol names are read in any letter case or as a
// number, and printing picks one form: "6:22" comes back as "tcp:22", "*:*" as "*". A protocol
// that parses by name may still print by number, as "cvmp:5" does with "99:5".
TEST(ProtoPortRange, ParseAndPrint) {
  struct Case {
    std::string text;
    int proto;
    uint16_t first, last;
    // This field also picks the branch: with text here the row must parse and err is not looked
    // at; without it the row must fail and the numbers are not looked at.
    std::string printed;  // empty: an error is expected
    std::string err;
  };
  const std::vector<Case> cases = {
      {"80", 0, 80, 80, "80", ""},
      {"tcp:443", 6, 443, 443, "tcp:443", ""},
      {"TCP:443", 6, 443, 443, "tcp:443", ""},
      {"udp:*", 17, 0, 65535, "udp:*", ""},
      {"*", 0, 0, 65535, "*", ""},
      {"*:*", 0, 0, 65535, "*", ""},
      {"6:22", 6, 22, 22, "tcp:22", ""},
      {"ICMPv6:*", 58, 0, 65535, "ipv6-icmp:*", ""},
      {"icmp:1-2", 1, 1, 2, "icmp:1-2", ""},
      {"cvmp:5", 99, 5, 5, "99:5", ""},
      {"1000-2000", 0, 1000, 2000, "1000-2000", ""},
      {"", 0, 0, 0, "", "empty string"},
      {":80", 0, 0, 0, "", "empty protocol"},
      {"tcp:0", 0, 0, 0, "", R"(port range "0": first port must be >0, or use '*' for wildcard)"},
      {"tcp:1-2-3", 0, 0, 0, "", R"(port range "1-2-3": too many dashes(-))"},
      {"tcp:", 0, 0, 0, "", R"(invalid port list: "")"},
      {"tcp:x", 0, 0, 0, "", R"(port range "x": invalid first integer)"},
      {"tcp:5-y", 0, 0, 0, "", R"(port range "5-y": invalid last integer)"},
      {"tcp:65536", 0, 0, 0, "", R"(port range "65536": invalid first integer)"},
      {"tcp:9-3", 0, 0, 0, "", R"(port range "9-3": last port 3 is below first port 9)"},
      {"256:22", 0, 0, 0, "", R"(proto name "256" not known; use protocol number 0-255)"},
      {"a,b:22", 0, 0, 0, "", R"(host cannot contain a comma (","))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseProtoPortRange(c.text);
    if (!c.printed.empty()) {
      // ASSERT rather than EXPECT, because the lines below read through r, which holds no value
      // after an error.
      ASSERT_TRUE(r.ok()) << r.err().Message();
      EXPECT_EQ(r->Proto, c.proto);
      EXPECT_EQ(r->Ports, (PortRange{c.first, c.last}));
      EXPECT_EQ(r->String(), c.printed);
      EXPECT_EQ(r->MarshalText(), c.printed);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), c.err);
    }
  }
}

// The zero value prints as empty text, unlike the full range with protocol 0, which prints "*".
// Empty text does not parse, so a list holding a zero value can be written but not read back.
TEST(ProtoPortRange, ZeroValueAndJSON) {
  ProtoPortRange zero;
  EXPECT_EQ(zero.MarshalText(), "");
  ProtoPortRange p{6, {22, 22}};
  // The returned Error tests true on failure, so this line expects the empty text to be refused.
  EXPECT_TRUE(p.UnmarshalText(""));
  EXPECT_EQ(p, (ProtoPortRange{6, {22, 22}})) << "a failed parse leaves the value";

  std::vector<ProtoPortRange> list = {{6, {443, 443}}, {0, PortRangeAny}, zero};
  auto out = json::Marshal(list);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"(["tcp:443","*",""])");
  auto back = json::Unmarshal<std::vector<ProtoPortRange>>(R"(["udp:53","80"])");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(0), (ProtoPortRange{17, {53, 53}}));
  EXPECT_EQ(back->at(1), (ProtoPortRange{0, {80, 80}}));
  EXPECT_TRUE(json::Unmarshal<std::vector<ProtoPortRange>>(R"([""])").err());
}

// The host is lower-cased, and a bracketed IPv6 address keeps its brackets and inner colons. A
// non-null vizerror::As means the error carries a user-visible message; that holds for a missing
// colon and for a bad port alike.
TEST(HostPortRange, UserVisibleErrors) {
  auto r = ParseHostPortRange("Example.COM:22-80");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "example.com");
  EXPECT_EQ(r->second, (PortRange{22, 80}));
  auto ipv6 = ParseHostPortRange("[::1]:*");
  ASSERT_TRUE(ipv6.ok());
  EXPECT_EQ(ipv6->first, "[::1]");
  EXPECT_EQ(ipv6->second, PortRangeAny);

  auto bad = ParseHostPortRange("nocolon");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), R"(hostport must contain a colon (":"))");
  EXPECT_NE(vizerror::As(bad.err()), nullptr);
  EXPECT_NE(vizerror::As(ParseHostPortRange("h:0").err()), nullptr);
}

// Both ends belong to the range: 10-20 contains 10 and 20. The range {0, 0} prints as "0", a text
// the parser refuses.
TEST(PortRange, StringAndContains) {
  EXPECT_EQ((PortRange{80, 80}).String(), "80");
  EXPECT_EQ(PortRangeAny.String(), "*");
  EXPECT_EQ((PortRange{1, 2}).String(), "1-2");
  EXPECT_EQ((PortRange{0, 0}).String(), "0");
  EXPECT_TRUE((PortRange{10, 20}).Contains(10));
  EXPECT_TRUE((PortRange{10, 20}).Contains(20));
  EXPECT_FALSE((PortRange{10, 20}).Contains(21));
  EXPECT_FALSE((PortRange{10, 20}).Contains(9));
}

}  // namespace
}  // namespace hollin::vellcfg
