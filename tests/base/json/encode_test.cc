/*
 * Checks the JSON writer's text for single values, from scalars and floats to raw messages and
 * custom hooks, and the layout options and helpers around it. Plain comparisons go through M,
 * which turns a failed Marshal into a test failure. The error tests call the json functions
 * directly, because they also check the message or that the output string is left as it was.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/records.h"

namespace hollin::jsontest {
namespace {

struct Empty {
  HOLLIN_RECORD(Empty, "jsontest.Empty")
};

// Appends nothing, which is not a JSON value, so Marshal has to report an error.
struct Silent {
  void MarshalJSON(std::string&) const {}
};

struct Spaced {
  void MarshalJSON(std::string& out) const { out += "{ \"a\" : [ 1, \"x y\" ] }"; }
};

template <class T>
std::string M(const T& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  // The placeholder stands in on failure, since the result holds no string to read then.
  return r.ok() ? *r : std::string("<error>");
}

TEST(JSONEncode, Scalars) {
  using namespace std::string_literals;
  EXPECT_EQ(M(true), "true");
  EXPECT_EQ(M(int8_t{-128}), "-128");
  EXPECT_EQ(M(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(M(std::string_view("a<b")), R"("a\u003cb")");
  EXPECT_EQ(M("lit"), R"("lit")");
  // The s suffix makes a string of length 1; the zero byte would end a plain C string.
  EXPECT_EQ(M("\0"s), R"("\u0000")");
  EXPECT_EQ(M(milliseconds(1500)), "1500000000");
  EXPECT_EQ(M(Duration(-5)), "-5");
  EXPECT_EQ(M(Empty{}), "{}");
  EXPECT_EQ(M(std::vector<std::optional<int>>{std::nullopt, 1}), "[null,1]");
  EXPECT_EQ(M(std::optional<std::map<std::string, int>>(std::map<std::string, int>{})), "{}");
  // A bare empty map is written as null, but one held in an optional, as above, is written as {}.
  EXPECT_EQ(M(std::map<std::string, int>{}), "null");
  EXPECT_EQ(M(std::array<int, 0>{}), "[]");
  EXPECT_EQ(M(std::unique_ptr<int>()), "null");
  EXPECT_EQ(M(Time::Unix(0, 1).UTC()), R"("1970-01-01T00:00:00.000000001Z")");
}

TEST(JSONEncode, FloatForms) {
  struct Case {
    double v;
    std::string want;
  };
  // Plain digits are used from 1e-6 up to just below 1e21 and an exponent outside that range, so
  // 9.999999999999999e20 comes out as 21 digits while 1e21 does not.
  std::vector<Case> cases = {
      {1e21, "1e+21"},   {9.999999999999999e20, "999999999999999900000"},
      {1e-6, "0.000001"}, {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},  {-2.5e-8, "-2.5e-8"},
      {123.456, "123.456"}, {-0.0, "-0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(M(c.v), c.want) << c.want;
  // A float has 24 bits of precision, so 2^24 + 1 is already rounded to 16777216 before Marshal
  // sees it.
  EXPECT_EQ(M(16777217.0f), "16777216");
  EXPECT_EQ(M(json::Value::Float(1e21)), "1e+21");
  EXPECT_TRUE(json::Value::Float(std::nan("")).IsNull());
}

TEST(JSONEncode, UnsupportedValuesFail) {
  struct Case {
    double v;
    std::string err;
  };
  std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Floats f;
    // The valid 1 comes before the bad number, so the failure is met partway through the list and
    // not at its start.
    f.F64 = {1, c.v};
    std::string out = "keep";
    Error err = json::AppendMarshal(out, f);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(out, "keep");  // nothing of the failed value is left behind
    EXPECT_TRUE(json::Marshal(f).err());
  }
}

TEST(JSONEncode, RawAndHookOutputIsCompacted) {
  std::vector<RawMessage> raws = {RawMessage(" { \"a\" : \"<x y>\" ,\n\t\"b\": [ ] } "),
                                  RawMessage(), RawMessage("\"\u2028\"")};
  EXPECT_EQ(M(raws), R"([{"a":"\u003cx y\u003e","b":[]},null,"\u2028"])");
  // Turning escapeHTML off leaves <, > and U+2028 as they are, but whitespace outside strings is
  // still removed.
  json::EncodeOptions plain;
  plain.escapeHTML = false;
  auto r = json::MarshalWith(raws, plain);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[{\"a\":\"<x y>\",\"b\":[]},null,\"\u2028\"]");

  EXPECT_EQ(M(Spaced{}), R"({"a":[1,"x y"]})");
  auto silent = json::Marshal(Silent{});
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.err().Message().find("MarshalJSON"), std::string::npos);
}

TEST(JSONEncode, OptionsAndHelpers) {
  json::EncodeOptions opts;
  opts.trailingNewline = true;
  auto r = json::MarshalWith(std::vector<int>{1}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[1]\n");
  opts.indent = " ";
  r = json::MarshalWith(std::map<std::string, std::vector<int>>{{"k", {1, 2}}}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n \"k\": [\n  1,\n  2\n ]\n}\n");

  std::string out = "x";
  ASSERT_FALSE(json::Compact(out, " { \"a\" : [ 1 , \"b c\" ] , \"<\" : {} } "));
  EXPECT_EQ(out, R"(x{"a":[1,"b c"],"<":{}})");  // Compact itself escapes nothing
  out.clear();
  ASSERT_FALSE(json::Indent(out, R"({"a":[],"b":[1,{"c":"x,y:z"}]})", "", "  "));
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {\n      \"c\": \"x,y:z\"\n    }\n  ]\n}");
  out = "keep";
  EXPECT_TRUE(json::Compact(out, "{"));
  EXPECT_TRUE(json::Indent(out, "[1,]", "", "\t"));
  EXPECT_EQ(out, "keep");
}

TEST(JSONEncode, AppendsAfterExistingText) {
  std::string out = "data: ";
  ASSERT_FALSE(json::AppendMarshal(out, Hostinfo{"os", "", {}, std::nullopt}));
  // Nothing separates the two appended values; a caller that needs a break has to add it.
  ASSERT_FALSE(json::AppendMarshal(out, std::vector<int>{1, 2}, {.prefix = "", .indent = "\t"}));
  EXPECT_EQ(out, "data: {\"OS\":\"os\"}[\n\t1,\n\t2\n]");
}

}  // namespace
}  // namespace hollin::jsontest
