#include "loosejson/loosejson.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/io.h"

namespace hollin::loosejson {
namespace {

std::string ErrorOf(std::string_view in) {
  auto v = Parse(in);
  return v.ok() ? std::string("<ok>") : v.err().Message();
}

TEST(LooseJSON, Errors) {
  std::string deep(501, '[');
  deep += std::string(501, ']');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "line 1, column 1: parsing value: unexpected EOF"},
      {" /* c */ ", "line 1, column 10: parsing value: unexpected EOF"},
      {"[1 2]", "line 1, column 4: invalid character '2' after array value (expecting ',' or ']')"},
      {"[,]", "line 1, column 2: invalid character ',' at start of value"},
      {"[1,,2]", "line 1, column 4: invalid character ',' at start of value"},
      {"{1:2}", "line 1, column 2: invalid character '1' at start of object name"},
      {"{\"a\" 1}", "line 1, column 6: invalid character '1' after object name"},
      {"{\"a\":1", "line 1, column 7: parsing object after value: unexpected EOF"},
      {"[1", "line 1, column 3: parsing array after value: unexpected EOF"},
      {"\"ab", "line 1, column 4: parsing string: unexpected EOF"},
      {"tru", "line 1, column 1: invalid literal: tru"},
      {"+1", "line 1, column 1: invalid literal: +1"},
      {"01", "line 1, column 1: invalid literal: 01"},
      {";", "line 1, column 1: invalid character ';' at start of value"},
      {"[] x", "line 1, column 4: invalid character 'x' after top-level value"},
      {"[}", "line 1, column 2: invalid character '}' at start of value"},
      {"[[{]]", "line 1, column 4: invalid character ']' at start of value"},
      {"{[}", "line 1, column 3: invalid character '}' at start of value"},
      {"[{\"a\":}]", "line 1, column 7: invalid character '}' at start of value"},
      {"1 // c", "line 1, column 3: parsing comment: unexpected EOF"},
      {"1 /* c", "line 1, column 3: parsing comment: unexpected EOF"},
      {"1 // a\xe2\x80\xa8 b\n", "line 1, column 7: invalid character '\\u2028' in line comment"},
      {"1 // a\xe2\x80\xa9", "line 1, column 7: invalid character '\\u2029' in line comment"},
      {"1 /* \xff */", "line 1, column 3: invalid UTF-8 in comment"},
      {"{\n  \"a\": 1\n  \"b\": 2}",
       "line 3, column 3: invalid character '\"' after object value (expecting ',' or '}')"},
      {"\x01", "line 1, column 1: invalid character '\\u0001' at start of value"},
      {"\x80", "line 1, column 1: invalid character '\\x80' at start of value"},
      {"'", "line 1, column 1: invalid character '\\'' at start of value"},
      {"\\", "line 1, column 1: invalid character '\\\\' at start of value"},
      {"\xf0\x9f\x98\x80", "line 1, column 1: invalid character '\xf0\x9f\x98\x80' at start of value"},
      {"\xf3\xa0\x80\x81", "line 1, column 1: invalid character '\\U000e0001' at start of value"},
      {deep, "line 1, column 501: nested deeper than 500 levels"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.in), "loosejson: " + c.want) << c.in;
}

TEST(LooseJSON, EarlyEndIsUnexpectedEOF) {
  for (std::string_view in : {"", "[1", "\"x"}) {
    auto v = Parse(in);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(Is(v.err(), io::ErrUnexpectedEOF())) << in;
  }
}

TEST(LooseJSON, NestingAtTheLimitParses) {
  std::string s = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Parse(s).ok());
}

TEST(LooseJSON, Standardize) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"[1,]", "[1 ]"},
      {"[1 ,  ]", "[1    ]"},
      {"{\"a\":1,}", "{\"a\":1 }"},
      {"/* a\nb */ [1, /*x*/ 2]", "    \n     [1,       2]"},
      {"// hi\n{\"a\": [1,2,], // c\n}", "     \n{\"a\": [1,2 ]      \n}"},
      {"[]", "[]"},
      {"{ }", "{ }"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(Standardize(c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(out.size(), c.in.size());
  }
}

TEST(LooseJSON, StandardizeFailureKeepsInput) {
  std::string out = "junk";
  Error err = Standardize("[1 2]", out);
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "[1 2]");
}

TEST(LooseJSON, StandardizeRecomputesOffsets) {
  auto v = Parse("/*a*/ [1,]");
  ASSERT_TRUE(v.ok());
  v->Standardize();
  EXPECT_EQ(v->StartOffset, 6);
  EXPECT_EQ(v->EndOffset, 10);
  EXPECT_EQ(v->String(), "      [1 ]");
}

TEST(LooseJSON, ParseOffsetsAndTree) {
  auto v = Parse(" {\"a\" : [1, \"x\\u0041\"] } ");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->StartOffset, 1);
  EXPECT_EQ(v->EndOffset, 24);
  Object* o = v->Trimmed.object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->Members.size(), 1u);
  EXPECT_EQ(o->Members[0].Name.Trimmed.literal()->String(), "a");
  EXPECT_EQ(*o->Members[0].Name.AfterExtra, " ");
  Array* a = o->Members[0].Value.Trimmed.array();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Elements.size(), 2u);
  EXPECT_EQ(a->Elements[0].Trimmed.kind(), Kind::Number);
  EXPECT_EQ(a->Elements[1].Trimmed.literal()->String(), "xA");
  EXPECT_EQ(a->Elements[1].Trimmed.literal()->bytes, "\"x\\u0041\"");
  EXPECT_FALSE(a->Elements[1].AfterExtra.has_value());
}

TEST(LooseJSON, RoundTripsAndClonesKeepTrailingCommas) {
  for (std::string_view in : {"[1,]", "{\"a\":1,}", " // c\n[ 1 , {\"b\" /*x*/ : [ ] , } , ] ",
                              "\"s\"", "null", "[[],[[]],]"}) {
    auto v = Parse(in);
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(v->String(), in);
    EXPECT_EQ(v->Clone().String(), in);
  }
}

TEST(LooseJSON, Kinds) {
  const struct {
    std::string lit;
    Kind want;
  } cases[] = {{"null", Kind::Null}, {"false", Kind::False}, {"true", Kind::True},
               {"-1", Kind::Number}, {"7", Kind::Number},    {"\"\"", Kind::String},
               {"", Kind::Invalid},  {"x", Kind::Invalid}};
  for (const auto& c : cases) EXPECT_EQ(Literal{c.lit}.kind(), c.want) << c.lit;
  EXPECT_EQ(Parse("{}")->Trimmed.kind(), Kind::Object);
  EXPECT_EQ(Parse("[]")->Trimmed.kind(), Kind::Array);
  EXPECT_FALSE(Literal{" 1"}.IsValid());
  EXPECT_FALSE(Literal{"\"\xff\""}.IsValid());
  EXPECT_EQ(Literal{"\"\\x\""}.String(), "\"\\x\"");
}

}  // namespace
}  // namespace hollin::loosejson
