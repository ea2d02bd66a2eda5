/*
 * Checks conversions between values and text: booleans, integers and floats, quoting, hex, base64
 * and base32, along with the UTF-8, printability and case-folding helpers. Many tests walk a table
 * in which an empty optional stands for an input that must be refused. A successful parse is
 * compared by value, and a refused one by its error or its exact message where that matters. A run
 * over pseudo-random bytes sends the encoders' output back through the decoders and feeds the
 * parsers garbage.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hollin {
namespace {

// The magnitude of this value is 2^63, one more than kMaxI64, so it cannot be negated within
// int64_t. That makes it the edge case for both parsing and formatting.
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// A bare literal passed here ends at its first NUL, so data that contains one has to come in as a
// std::string with an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StrconvTest, ParseBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_FALSE(*r) << s;
  }
  // Only the listed spellings count: mixed case such as tRUE is refused, and blanks are not
  // trimmed.
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_TRUE(Is(r.err(), ErrSyntax()));
  }
  EXPECT_EQ(ParseBool("yes").err().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

TEST(StrconvTest, ParseInt) {
  struct Case {
    std::string in;
    // 0 lets the text choose: 0x, 0o and 0b name the base, a plain leading 0 means octal and
    // anything else is decimal.
    int base;
    // The result must fit a signed integer of this width, so 8 allows -128 to 127.
    int bits;
    std::optional<int64_t> want;  // nullopt: an error
    // Null for a bad base or bit size; those cases are checked only for being a NumError.
    const Error* err = nullptr;   // the sentinel it wraps, when one
  };
  const Error* syn = &ErrSyntax();
  const Error* rng = &ErrRange();
  // Underscores pass only with base 0, and only between digits or right after the base prefix:
  // 1_000 and 0x_1f are fine, while _1, 1_ and 1__0 are not. 017 is octal and gives 1 * 8 + 7 =
  // 15, and 08 fails because 8 is no octal digit.
  const std::vector<Case> cases = {
      {"0", 10, 64, 0},
      {"-0", 10, 64, 0},
      {"+5", 10, 64, 5},
      {"9223372036854775807", 10, 64, kMaxI64},
      {"-9223372036854775808", 10, 64, kMinI64},
      {"9223372036854775808", 10, 64, std::nullopt, rng},
      {"-9223372036854775809", 10, 64, std::nullopt, rng},
      {"99999999999999999999999", 10, 64, std::nullopt, rng},
      {"127", 10, 8, 127},
      {"128", 10, 8, std::nullopt, rng},
      {"-128", 10, 8, -128},
      {"-129", 10, 8, std::nullopt, rng},
      {"2147483647", 10, 32, 2147483647},
      {"2147483648", 10, 32, std::nullopt, rng},
      {"ff", 16, 64, 255},
      {"FF", 16, 64, 255},
      {"-101", 2, 64, -5},
      {"z", 36, 64, 35},
      {"12", 2, 64, std::nullopt, syn},
      {"0x1f", 0, 64, 31},
      {"0X1F", 0, 64, 31},
      {"-0x10", 0, 64, -16},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0b101", 0, 64, 5},
      {"0", 0, 64, 0},
      {"1_000", 0, 64, 1000},
      {"0x_1f", 0, 64, 31},
      {"1_000", 10, 64, std::nullopt, syn},
      {"_1", 0, 64, std::nullopt, syn},
      {"1_", 0, 64, std::nullopt, syn},
      {"1__0", 0, 64, std::nullopt, syn},
      {"0x", 0, 64, std::nullopt, syn},
      {"08", 0, 64, std::nullopt, syn},
      {"", 10, 64, std::nullopt, syn},
      {"-", 10, 64, std::nullopt, syn},
      {" 1", 10, 64, std::nullopt, syn},
      {"1.0", 10, 64, std::nullopt, syn},
      {"1", 1, 64, std::nullopt},
      {"1", 37, 64, std::nullopt},
      {"1", 10, 65, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
      EXPECT_EQ(*r, *c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.in;
    const NumError* ne = As<NumError>(r.err());
    ASSERT_NE(ne, nullptr) << c.in;
    EXPECT_EQ(ne->func(), "ParseInt");
    // The error carries the whole input, sign and prefix included, and not just the part where
    // parsing stopped.
    EXPECT_EQ(ne->num(), c.in);
    if (c.err) {
      EXPECT_TRUE(Is(r.err(), *c.err)) << c.in << ": " << r.err().Message();
    }
  }
  EXPECT_EQ(ParseInt("x").err().Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt("300", 10, 8).err().Message(),
            "strconv.ParseInt: parsing \"300\": value out of range");
  // A bad base or width is reported with its number, even though the text itself would parse.
  EXPECT_EQ(ParseInt("1", 37).err().Message(), "strconv.ParseInt: parsing \"1\": invalid base 37");
  EXPECT_EQ(ParseInt("1", 10, 65).err().Message(),
            "strconv.ParseInt: parsing \"1\": invalid bit size 65");
}

TEST(StrconvTest, ParseUint) {
  struct Case {
    std::string in;
    int base;
    int bits;
    std::optional<uint64_t> want;
  };
  // Sixteen f digits are 2^64 - 1 and a 1 with sixteen zeros is 2^64, the first value too large. A
  // sign is a syntax error, even a plus, which ParseInt accepts. With base 0 the 0x prefix is read
  // here too.
  const std::vector<Case> cases = {
      {"18446744073709551615", 10, 64, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", 10, 64, std::nullopt},
      {"ffffffffffffffff", 16, 64, std::numeric_limits<uint64_t>::max()},
      {"10000000000000000", 16, 64, std::nullopt},
      {"255", 10, 8, 255},
      {"256", 10, 8, std::nullopt},
      {"65535", 10, 16, 65535},
      {"-1", 10, 64, std::nullopt},
      {"+1", 10, 64, std::nullopt},
      {"0xff", 0, 0, 255},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = ParseUint(c.in, c.base, c.bits);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.in;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseUint("-1").err().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_TRUE(Is(ParseUint("256", 10, 8).err(), ErrRange()));
}

TEST(StrconvTest, FormatInt) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatInt(5, 2), "101");
  EXPECT_EQ(FormatInt(kMinI64), "-9223372036854775808");
  // The digits are those of 2^63, which does not fit int64_t, so the magnitude has to be handled
  // as an unsigned number.
  EXPECT_EQ(FormatInt(kMinI64, 16), "-8000000000000000");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max(), 16), "ffffffffffffffff");
  EXPECT_EQ(FormatUint(8, 8), "10");
}

TEST(StrconvTest, ParseFloat) {
  struct Case {
    std::string in;
    std::optional<double> want;
    // With 32 the text is rounded to a float: 0.1 gives the double equal to 0.1f, and 3.5e38 is
    // refused because the largest float is about 3.4e38.
    int bits = 64;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A hex float needs a p exponent: 0x1.8p1 is 1.5 * 2 = 3, but 0x1 and 0x1.8 are refused, and so
  // is 0x1e5, where the e is just another digit. A value too small becomes 0, as with 1e-400,
  // whereas 1e400 is an error. Infinity may carry a sign, and nan may not. Underscores are
  // accepted in decimal text here, unlike in ParseInt with base 10.
  const std::vector<Case> cases = {
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+1e3", 1000},
      {"1E-2", 0.01},
      {".5", 0.5},
      {"5.", 5},
      {"1_000.5", 1000.5},
      {"0x1p-2", 0.25},
      {"0x1.8p1", 3},
      {"0X_1P4", 16},
      {"inf", inf},
      {"+Inf", inf},
      {"-infinity", -inf},
      {"1e-400", 0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1", static_cast<double>(0.1f), 32},
      {"1e400", std::nullopt},
      {"3.5e38", std::nullopt, 32},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1", std::nullopt},
      {"0x1.8", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"+nan", std::nullopt},
      {"infx", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1e5", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in, c.bits);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.in << (r.ok() ? "" : ": " + r.err().Message());
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.in;
    }
  }
  // NaN does not equal itself and -0 equals 0, so the EXPECT_EQ in the table could settle neither
  // of these.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  EXPECT_EQ(ParseFloat("1e400").err().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_TRUE(Is(ParseFloat("x").err(), ErrSyntax()));
}

// 'g' chooses between the plain and the exponent form. With precision -1, 123456 stays plain and
// 1234567 does not; at the small end 0.0001 stays plain and 0.00001 does not. With an explicit
// precision the switch comes when the exponent reaches it, so 100 with two digits becomes 1e+02.
TEST(StrconvTest, FormatFloat) {
  struct Case {
    double v;
    char fmt;
    // -1 asks for the fewest digits that read back as the same value. Otherwise it counts digits
    // after the point for 'e' and 'f', and significant digits for 'g'.
    int prec;
    std::string want;
    // With 32 the digits only have to tell the value from its neighbours among floats, so 0.1
    // stays 0.1.
    int bits = 64;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Exact ties go to the even digit: 0.5 gives 0, and both 1.5 and 2.5 give 2. 1.005 is no tie,
  // because the nearest double lies slightly below it, and so it gives 1.00.
  const std::vector<Case> cases = {
      {1.5, 'f', -1, "1.5"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000001, 'f', -1, "0.000001"},
      {1.2345678901234568e20, 'f', -1, "123456789012345680000"},
      {-0.1, 'f', -1, "-0.1"},
      {0, 'f', -1, "0"},
      {1e21, 'g', -1, "1e+21"},
      {1e20, 'g', -1, "1e+20"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {100, 'g', -1, "100"},
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {3, 'e', -1, "3e+00"},
      {1e100, 'e', -1, "1e+100"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {100, 'e', 3, "1.000e+02"},
      {0.5, 'f', 0, "0"},
      {1.5, 'f', 0, "2"},
      {2.5, 'f', 0, "2"},
      {1.005, 'f', 2, "1.00"},
      {123.456, 'g', 4, "123.5"},
      {1e-7, 'g', 3, "1e-07"},
      {100, 'g', 2, "1e+02"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {0.1, 'g', -1, "0.1", 32},
      {16777216.0, 'g', -1, "1.6777216e+07", 32},
      {0.3, 'G', -1, "0.3"},
      {1e-10, 'E', -1, "1E-10"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
      {std::nan(""), 'e', 3, "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt << c.prec;
  }
  // Big precisions are exact, not padded guesses.
  std::string big = FormatFloat(1e308, 'f', 2);
  // 1e308 has 309 digits before the point; the point and two decimals make 312. The double nearest
  // to 1e308 is not a round number, which is why the digits further on are not all zero.
  EXPECT_EQ(big.size(), 312u);
  EXPECT_EQ(big.substr(0, 20), "10000000000000000109");
  EXPECT_EQ(FormatFloat(0.1, 'e', 30), "1.000000000000000055511151231258e-01");
  EXPECT_EQ(FormatFloat(0.1, 'g', 30), "0.100000000000000005551115123126");
  // The shortest form reads back exactly.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3, 1e-300, 123456789.123456789, 6.02214076e23, 5e-324}) {
    std::string s = FormatFloat(v);
    EXPECT_EQ(*ParseFloat(s), v) << s;
  }
}

TEST(StrconvTest, Quote) {
  struct Case {
    std::string in;
    std::string quote;
    std::string ascii;
  };
  // Bytes that do not form valid UTF-8 are written one at a time as \x escapes, so an encoded
  // surrogate becomes three of them. A real U+FFFD is valid and gets no such escape, which keeps
  // it apart from damaged input. Characters that cannot be seen, such as U+00AD and U+FEFF, are
  // escaped even by Quote.
  const std::vector<Case> cases = {
      {"abc", "\"abc\"", "\"abc\""},
      {"", "\"\"", "\"\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\"\\'", "\"\\\"\\\\'\"", "\"\\\"\\\\'\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\"", "\"\\x00\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\"", "\"\\xff\\xfe\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "\"\\xed\\xa0\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\"", "\"\\xe2\\x82\""},
      {"日本", "\"日本\"", "\"\\u65e5\\u672c\""},
      {"\U0001F600", "\"\U0001F600\"", "\"\\U0001f600\""},
      {"\u00ad", "\"\\u00ad\"", "\"\\u00ad\""},
      {"\u00a0", "\"\\u00a0\"", "\"\\u00a0\""},
      {"\ufeff", "\"\\ufeff\"", "\"\\ufeff\""},
      {"\uFFFD", "\"\uFFFD\"", "\"\\ufffd\""},
      {"e\u0301", "\"e\u0301\"", "\"e\\u0301\""},
      {"\U000e0001", "\"\\U000e0001\"", "\"\\U000e0001\""},
      {"\U0010ffff", "\"\\U0010ffff\"", "\"\\U0010ffff\""},
      {"网络错误", "\"网络错误\"", "\"\\u7f51\\u7edc\\u9519\\u8bef\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii);
    Result<std::string> back = Unquote(c.quote);
    ASSERT_TRUE(back.ok()) << c.quote;
    // Invalid UTF-8 survives the round trip only as \x escapes, which Unquote turns back into bytes.
    EXPECT_EQ(*back, c.in) << c.quote;
    EXPECT_EQ(*Unquote(c.ascii), c.in) << c.ascii;
  }
  // The text already in the string must stay, as the function adds to the end.
  std::string out = "x=";
  AppendQuote(out, "a\"b");
  EXPECT_EQ(out, "x=\"a\\\"b\"");
}

TEST(StrconvTest, QuoteRuneAndBackquote) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  // Only the enclosing kind of quote needs an escape: the single quote gets one here and the
  // double quote on the next line does not.
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
  EXPECT_EQ(QuoteRune(0xad), "'\\u00ad'");
  EXPECT_EQ(QuoteRune(0x65e5), "'日'");
  // A surrogate is not a character that can be encoded, so U+FFFD takes its place.
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
  std::string ascii;
  AppendQuoteRune(ascii, 0x65e5, true);
  EXPECT_EQ(ascii, "'\\u65e5'");

  // A backquoted string has no escapes, so the text must be able to stand there unchanged. A
  // backquote would end it; a line break, a control character other than the tab, invalid UTF-8
  // and the byte order mark are refused as well.
  EXPECT_TRUE(CanBackquote("abc def"));
  EXPECT_TRUE(CanBackquote("a\tb"));
  EXPECT_TRUE(CanBackquote("日本"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\ufeff"));
  EXPECT_FALSE(CanBackquote("\x7f"));
}

TEST(StrconvTest, Unquote) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"\"\"", ""},
      {"\"a\\x41\\101\\u00e9\\U0001F600\"", "aAA\u00e9\U0001F600"},
      {"\"\\xff\"", "\xff"},
      {"\"\\'\"", std::nullopt},
      {"'\\\"'", std::nullopt},
      {"'a'", "a"},
      {"'\\n'", "\n"},
      {"'日'", "日"},
      {"'ab'", std::nullopt},
      {"''", std::nullopt},
      {"`raw\\n`", "raw\\n"},
      {"`a\rb`", "ab"},
      {"`a`b`", std::nullopt},
      {"\"abc", std::nullopt},
      {"abc\"", std::nullopt},
      {"\"a\"b\"", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {"\"\\q\"", std::nullopt},
      {"\"\\u12\"", std::nullopt},
      {"\"\\xZZ\"", std::nullopt},
      {"\"\\400\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"\"\\U00110000\"", std::nullopt},
      {"\"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Unquote(c.in);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.in;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      // The error is ErrSyntax itself, whereas the number parsers wrap it in a NumError with the
      // function and the text.
      EXPECT_EQ(r.err(), ErrSyntax());
    }
  }
}

TEST(StrconvTest, Hex) {
  // The explicit length 3 keeps the leading NUL byte, at which a plain literal would end.
  EXPECT_EQ(HexEncode(B(std::string("\x00\xff\x10", 3))), "00ff10");
  EXPECT_EQ(HexEncode(std::string_view("")), "");
  std::string out = "0x";
  AppendHex(out, B("\xab"));
  EXPECT_EQ(out, "0xab");

  EXPECT_EQ(*HexDecode("00FF10ab"), (Bytes{0x00, 0xff, 0x10, 0xab}));
  EXPECT_EQ(*HexDecode(""), Bytes{});
  struct Bad {
    std::string in;
    std::string err;
  };
  // A bad character is reported before an odd length: abz has three characters, but the error
  // names the z. The character is shown in quotes only if it can be printed. The last literal is
  // in two pieces because \x would otherwise take the following 0 as a further hex digit.
  const std::vector<Bad> bad = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"ab c", "encoding/hex: invalid byte: U+0020 ' '"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"\x01" "0", "encoding/hex: invalid byte: U+0001"},
  };
  for (const Bad& b : bad) {
    Result<Bytes> r = HexDecode(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.err().Message(), b.err);
  }
}

TEST(StrconvTest, Base64Vectors) {
  struct Case {
    // The first two columns of text are the input and its padded form; raw is the same encoding
    // without the '=' signs.
    std::string in, std, raw;
  };
  // RFC 4648 section 10.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  // None of these encodings contains + or /, so the URL variants give the same text as the
  // standard ones and can share the columns.
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::RawStd), c.raw);
    EXPECT_EQ(Base64Encode(c.in, Base64::URL), c.std);
    // Padded output takes four characters for each group of three bytes, full or not; raw output
    // takes only the digits needed. Four bytes give 8 characters padded and 6 raw.
    EXPECT_EQ(Base64EncodedLen(c.in.size()), c.std.size());
    EXPECT_EQ(Base64EncodedLen(c.in.size(), Base64::RawURL), c.raw.size());
    EXPECT_EQ(*Base64Decode(c.std), B(c.in)) << c.std;
    EXPECT_EQ(*Base64Decode(c.raw, Base64::RawStd), B(c.in)) << c.raw;
    EXPECT_EQ(*Base64Decode(c.raw, Base64::RawURL), B(c.in)) << c.raw;
  }
  // The bits of these bytes fall into the six-bit groups 62, 63, 62, 63, the two digits in which
  // the alphabets differ: + and / against - and _.
  Bytes high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(high), "+/+/");
  EXPECT_EQ(Base64Encode(high, Base64::URL), "-_-_");
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff}, Base64::RawURL), "-_8");
  EXPECT_EQ(*Base64Decode("-_-_", Base64::URL), high);
  // Long inputs go through the fast path.
  Bytes all(1000);
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats. 1000 leaves a
  // remainder of 1 when divided by 3, so the padded variants have to pad too.
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint8_t>(i * 7);
  for (Base64 enc : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(all, enc), enc), all);
  }
}

TEST(StrconvTest, Base64Errors) {
  struct Case {
    std::string in;
    Base64 enc;
  };
  // Padding must fit the variant: Std refuses Zg without it and RawStd refuses Zg== with it. The
  // two alphabets do not mix, and nothing may follow the padding. A single digit holds six bits,
  // less than a byte, so Z and Zm9vY are cut short. A space is an error, although line breaks are
  // skipped.
  const std::vector<Case> cases = {
      {"Zg", Base64::Std},         {"Zg=", Base64::Std},      {"Zg==", Base64::RawStd},
      {"Zm9v!", Base64::Std},      {"Z===", Base64::Std},     {"Zg=a", Base64::Std},
      {"Zg==Zg==", Base64::Std},   {"-_8=", Base64::Std},     {"+/8=", Base64::URL},
      {"Z", Base64::RawStd},       {"Zm9vY", Base64::RawStd}, {"=", Base64::Std},
      {"Zm9v Zm9v", Base64::Std},
  };
  for (const Case& c : cases) {
    Result<Bytes> r = Base64Decode(c.in, c.enc);
    EXPECT_FALSE(r.ok()) << c.in;
  }
  // The position counts from 0: the four characters of Zm9v are good, and the '!' stands at 4.
  EXPECT_EQ(Base64Decode("Zm9v!").err().Message(), "illegal base64 data at input byte 4");
  // Line breaks are skipped, as MIME-style texts have them.
  EXPECT_EQ(*Base64Decode("Zm9v\nYmFy"), B("foobar"));
  EXPECT_EQ(*Base64Decode("Zm9vYg==\r\n"), B("foob"));
  EXPECT_EQ(*Base64Decode("Zm\r\n9vYg\n=="), B("foob"));

  // After a failure the target must be as it was, even though Zm9v is valid on its own and comes
  // before the bad character. A caller can therefore go on using the buffer, as the second append
  // does.
  Bytes out = B("keep");
  EXPECT_FALSE(Base64DecodeAppend(out, "Zm9v!").ok());
  EXPECT_EQ(out, B("keep"));
  EXPECT_TRUE(Base64DecodeAppend(out, "IQ==").ok());
  EXPECT_EQ(out, B("keep!"));
}

TEST(StrconvTest, Base32) {
  struct Case {
    std::string in, padded;
  };
  // RFC 4648 section 10.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base32Encode(AsBytes(c.in)), c.padded);
    // Where there is no '=', find returns npos and substr takes the whole text, which suits fooba
    // with its eight full digits.
    std::string raw = c.padded.substr(0, c.padded.find('='));
    std::string lower = ToLowerASCII(raw);
    // The second argument turns padding off and the third selects lower case. The decoder needs no
    // such switch, as it reads both cases.
    EXPECT_EQ(Base32Encode(AsBytes(c.in), false, true), lower);
    EXPECT_EQ(*Base32Decode(c.padded), B(c.in)) << c.padded;
    EXPECT_EQ(*Base32Decode(raw, false), B(c.in)) << raw;
    EXPECT_EQ(*Base32Decode(lower, false), B(c.in)) << lower;
  }
  // In turn: one '=' too few, no padding, a digit outside A-Z and 2-7, seven digits without their
  // '=', and more data after the padding.
  for (std::string bad : {"MY=====", "MY", "M1======", "MZXW6YQ", "MY======MY======"}) {
    EXPECT_FALSE(Base32Decode(bad).ok()) << bad;
  }
  // Without padding, some lengths cannot occur. One byte takes two digits and two bytes take four,
  // so one or three digits fit nothing; three bytes take five and four take seven, which rules out
  // six.
  for (std::string bad : {"M", "MZX", "MY======", "MZXW6Y"}) {
    EXPECT_FALSE(Base32Decode(bad, false).ok()) << bad;
  }
}

TEST(StrconvTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t r;
    // The number of bytes to move on by. Only this tells the cases with U+FFFD apart: 0 for empty
    // input, 1 for a bad byte and 3 for a real U+FFFD in the text.
    int size;
  };
  const std::vector<Case> cases = {
      {"", RuneError, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xe9, 2},
      {"\u20ac", 0x20ac, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\uFFFD", 0xFFFD, 3},
      {"\xc0\x80", RuneError, 1},          // overlong
      {"\xe0\x80\x80", RuneError, 1},      // overlong
      {"\xed\xa0\x80", RuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", RuneError, 1},  // above U+10FFFF
      {"\xe2\x82", RuneError, 1},          // cut short
      {"\x80", RuneError, 1},
      {"\xff", RuneError, 1},
  };
  for (const Case& c : cases) {
    // A loop over damaged text always moves forward, because a bad sequence is passed one byte at
    // a time and not skipped whole.
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.r, c.r) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  // Going backwards, the last byte may be the tail of a longer character, so the decoder has to
  // look for its start: the emoji gives 4. A cut-off sequence or a stray byte at the end counts as
  // an error of size 1, as when going forwards.
  EXPECT_EQ(DecodeLastRune("a\U0001F600").r, 0x1F600u);
  EXPECT_EQ(DecodeLastRune("a\U0001F600").size, 4);
  EXPECT_EQ(DecodeLastRune("a\xff").size, 1);
  EXPECT_EQ(DecodeLastRune("\xe2\x82").r, RuneError);
  EXPECT_EQ(DecodeLastRune("ab").r, 'b');
  EXPECT_EQ(DecodeLastRune("").size, 0);

  struct Enc {
    char32_t r;
    std::string want;
  };
  // Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD.
  for (const Enc& e : std::vector<Enc>{{'a', "a"},
                                       {0xe9, "\u00e9"},
                                       {0x10FFFF, "\U0010FFFF"},
                                       {0xD800, "\uFFFD"},
                                       {0x110000, "\uFFFD"}}) {
    std::string s;
    AppendRune(s, e.r);
    EXPECT_EQ(s, e.want);
  }
}

TEST(StrconvTest, ValidateAndRepairUTF8) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // A run of neighbouring bad bytes gets one replacement, so ff fe between a and b becomes a
  // single U+FFFD, while two runs with a good character between them get one each. The literals
  // are split before b because \x would otherwise take the b as a hex digit.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii text that is long", true, "plain ascii text that is long"},
      {"日本語 \U0001F600", true, "日本語 \U0001F600"},
      {"a\xff" "b", false, "a\uFFFDb"},
      {"a\xff\xfe" "b", false, "a\uFFFDb"},
      {"\xed\xa0\x80", false, "\uFFFD"},
      {"0123456789abcdef\x80", false, "0123456789abcdef\uFFFD"},
      {"a\xff\u00e9\xff", false, "a\uFFFD\u00e9\uFFFD"},
      {"\xe2\x82" "x", false, "\uFFFDx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << c.in;
  }
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b", "?"), "a?b");
  // An empty replacement drops the bad bytes.
  EXPECT_EQ(ToValidUTF8("a\xff" "b", ""), "ab");
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("日本語"), 3u);
  // Here each bad byte counts as one, so ff fe adds two to the count, where ToValidUTF8 would put
  // a single replacement.
  EXPECT_EQ(RuneCount("a\xff\xfe" "b"), 4u);
}

TEST(StrconvTest, PrintableAndGraphic) {
  struct Case {
    char32_t r;
    bool print, graphic;
  };
  // The two answers differ for spaces beyond ASCII: U+00A0 and U+3000 are graphic but not
  // printable, whereas the plain space is both. Private use, surrogates, unassigned code points
  // and values past U+10FFFF are neither.
  const std::vector<Case> cases = {
      {'a', true, true},        {' ', true, true},        {'~', true, true},
      {'\t', false, false},     {0x7f, false, false},     {0x00, false, false},
      {0xad, false, false},     {0xa0, false, true},      {0x3000, false, true},
      {0x2028, false, false},   {0x200b, false, false},   {0xfeff, false, false},
      {0x0301, true, true},     {0x65e5, true, true},     {0x1F600, true, true},
      {0xE000, false, false},   {0xD800, false, false},   {0x10FFFF, false, false},
      {0xFFFD, true, true},     {0x20AC, true, true},     {0x0378, false, false},
      {0xE0001, false, false},  {0x1D400, true, true},    {0x110000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsGraphic(c.r), c.graphic) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(StrconvTest, SimpleFoldOrbits) {
  // Each orbit, walked with SimpleFold, visits its members in increasing order and wraps around.
  const std::vector<std::u32string> orbits = {
      U"Aa",
      U"K" U"k" U"\u212A",
      U"S" U"s" U"\u017F",
      U"\u00C5\u00E5\u212B",
      U"\u03A1\u03C1\u03F1",
      U"\u0345\u0399\u03B9\u1FBE",
      U"\u03A3\u03C2\u03C3",
      U"\u13B0\uAB80",
      U"\U00010400\U00010428",
  };
  for (const std::u32string& o : orbits) {
    for (size_t i = 0; i < o.size(); i++) {
      // The remainder leads the last member back to the first: K goes to k, k to the Kelvin sign
      // U+212A, and that back to K.
      EXPECT_EQ(static_cast<uint32_t>(SimpleFold(o[i])), static_cast<uint32_t>(o[(i + 1) % o.size()]))
          << std::hex << static_cast<uint32_t>(o[i]);
    }
  }
  // No folding: the rune itself (including runes with case mappings but no folding).
  for (char32_t r : {U'1', U' ', U'\u0130', U'\u0131', U'\u65e5', char32_t{0x110000}}) {
    EXPECT_EQ(SimpleFold(r), r) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(StrconvTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding matches one character with one character, so the sharp s does not equal SS. Equal
  // texts may still differ in byte length, since k takes one byte and U+212A three. '[' and '{'
  // differ only in the bit that separates upper from lower case, yet they are not letters and must
  // not match.
  const std::vector<Case> cases = {
      {"Go", "GO", true},
      {"", "", true},
      {"K", "k", true},
      {"k", "\u212A", true},
      {"K", "\u212A", true},
      {"kelvin", "\u212Aelvin", true},
      {"\u017F", "S", true},
      {"\u03C3", "\u03A3", true},
      {"\u03C2", "\u03A3", true},
      {"\u00E9t\u00E9", "\u00C9T\u00C9", true},
      {"stra\u00DFe", "STRASSE", false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"\u0130", "i", false},
      {"1", "!", false},
      {"[", "{", false},
      {"Content-Type", "content-type", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapped as well, because the answer must not depend on which side is longer or holds the
    // non-ASCII character.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// Random bytes survive every encoding's round trip, and no decoder fails on arbitrary input.
TEST(StrconvTest, RoundTripsOfRandomBytes) {
  // A xorshift generator: from a non-zero seed its state never becomes zero. The seed is fixed, so
  // each run sees the same inputs and a failure can be repeated.
  uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int iter = 0; iter < 2000; iter++) {
    // Lengths go from 0 to 39, which covers the empty input and every remainder that decides the
    // padding in base64 and base32.
    Bytes b(next() % 40);
    for (uint8_t& c : b) c = static_cast<uint8_t>(next() >> 24);
    std::string_view text = AsText(b);
    ASSERT_EQ(*Unquote(Quote(text)), text) << Quote(text);
    ASSERT_EQ(*Unquote(QuoteToASCII(text)), text) << QuoteToASCII(text);
    for (Base64 enc : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
      ASSERT_EQ(*Base64Decode(Base64Encode(b, enc), enc), b);
    }
    ASSERT_EQ(*Base32Decode(Base32Encode(b)), b);
    ASSERT_EQ(*Base32Decode(Base32Encode(b, false, true), false), b);
    ASSERT_EQ(*HexDecode(HexEncode(b)), b);
    std::string fixed = ToValidUTF8(text);
    ASSERT_TRUE(ValidUTF8(fixed));
    // Text that is valid to begin with must come through the repair unchanged.
    if (ValidUTF8(text)) {
      ASSERT_EQ(fixed, text);
    }
    // Decoders see garbage; they must answer, not crash.
    (void)Unquote(text);
    (void)Base64Decode(text);
    (void)Base32Decode(text);
    (void)ParseFloat(text);
    (void)ParseInt(text, 0);
    (void)EqualFold(text, fixed);
  }
}

TEST(StrconvTest, ASCIICase) {
  // Only the letters A to Z and a to z change. The bytes of a character such as U+00C4 stay as
  // they are, even though the B beside it is converted.
  EXPECT_EQ(ToLowerASCII("HeLLo \u00C4B-9"), "hello \u00C4b-9");
  EXPECT_EQ(ToUpperASCII("HeLLo \u00E4b-9"), "HELLO \u00E4B-9");
}

}  // namespace
}  // namespace hollin
