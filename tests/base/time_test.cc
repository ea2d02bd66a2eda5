/*
 * Pins down how Duration text and Time values behave: formatting and parsing in both directions,
 * normalising, calendar fields, arithmetic, rounding and local zones. Many tests walk a table of
 * inputs and expected results, so a new case is one more row. Parsers hand back a Result, and its
 * ok() is asserted before the value or the error is read. Monotonic readings are injected through
 * TimeTestPeer, so the tests do not depend on a running clock. The local-zone tests share the
 * process's TZ setting, which their fixture changes before each test and restores after it.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace hollin {

// Builds times with monotonic readings, which only the clocks make.
struct TimeTestPeer {
  // reading: nanoseconds since process start.
  static Time WithMono(Time t, int64_t reading) {
    // The field holds the reading plus one, so a reading of 0 is stored as 1 and still shows up as
    // m=+0.000000000 in the String test. The reading must stay below kMax, or the addition
    // overflows.
    t.mono_ = reading + 1;
    return t;
  }
};

namespace {

// The ends of the int64_t nanosecond range, a little over 292 years each way. kMin has no positive
// counterpart in int64_t, which makes it the hard case for code that splits off the sign first.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below one second the text uses a single unit, the largest that leaves a non-zero whole part.
// From one second up it is hours, minutes and seconds.
TEST(DurationTest, Format) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Units after the leading one are kept even when zero, so 3600 s gives "1h0m0s", while trailing
  // zeros of a fraction go: 245.001 s is 4 * 60 + 5.001 and gives "4m5.001s". The kMin row ends in
  // 808 where kMax ends in 807, so its magnitude has to be taken without negating it as an
  // int64_t.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {350'000'000, "350ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {3'300'000'000, "3.3s"},
      {5'000'400'000, "5.0004s"},
      {90'000'000'000, "1m30s"},
      {-123'000'000'000, "-2m3s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {5400'000'000'000, "1h30m0s"},
      {3600'000'000'000, "1h0m0s"},
      {18367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {-1, "-1ns"},
      {-1500'000, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
  }
}

// Accepted input is an optional sign, then numbers that each carry a unit. Only a bare zero may go
// without one. Units may come in any order, as in "10.5s4m".
TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // Nanoseconds per unit, built up from the millisecond, so the expected values read like the
  // input: "1.5h" is 90 * m.
  constexpr int64_t ms = 1000'000, s = 1000 * ms, m = 60 * s, h = 60 * m;
  // The long fractions fix the last digit. A third of an hour written with 19 digits is a hair
  // under 1.2e12 ns and must still give exactly 20 minutes. The 0.8301... row works out at about
  // 827.72 in its last three digits and must give 827, so the remainder is cut, not rounded. The
  // kMin rows are legal only with the minus sign, since the same digits without it are one past
  // kMax.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"1478s", 1478 * s},
      {"-5s", -5 * s},
      {"+5s", 5 * s},
      {"5.0s", 5 * s},
      {"5.6s", 5 * s + 600 * ms},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", s + 4 * ms},
      {"1.0040s", s + 4 * ms},
      {"100.00100s", 100 * s + ms},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13 * ms},
      {"15m", 15 * m},
      {"16h", 16 * h},
      {"300ms", 300 * ms},
      {"1h30m", 90 * m},
      {"1.5h", 90 * m},
      {"-1.5h", -90 * m},
      {"10.5s4m", 4 * m + 10 * s + 500 * ms},
      {"-2m3.4s", -(2 * m + 3 * s + 400 * ms)},
      {"1h2m3s4ms5us6ns", h + 2 * m + 3 * s + 4 * ms + 5'000 + 6},
      {"39h9m14.425s", 39 * h + 9 * m + 14 * s + 425 * ms},
      {"52763797000ns", 52763797000},
      // More fraction digits than 63 bits hold cost precision, not correctness.
      {"0.3333333333333333333h", 20 * m},
      {"0.100000000000000000000h", 6 * m},
      {"0.830103483285477580700h", 49 * m + 48 * s + 372539827},
      // Beyond a double's 53 bits: the integer part must stay exact.
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    Result<Duration> r = ParseDuration(c.in);
    // The assertion stops the test on a failed parse, because the next line reads the value. The
    // error is read only when the assertion fails, which is when there is one.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
}

// Compares the whole message, so the wording, the choice between the three kinds of error and the
// quoting of the input are all fixed.
TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit runs up to the next digit or dot, which is why "1h 2m" complains about "h " and "1s-2s"
  // about "s-". Quotes and non-ASCII bytes are escaped in the message, and the raw strings hold
  // those backslashes literally. The split literal "hello \xff" "ff world" keeps the hex escape
  // from swallowing the letters that follow. In the overflow rows a sum can fail at its last term:
  // 9223372036854ms775us fits, and adding 808ns goes one past kMax.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {"x", R"(time: invalid duration "x")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Overflow.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    Result<Duration> r = ParseDuration(c.in);
    // The count is evaluated only if the parse wrongly succeeded, so there is a value to read.
    ASSERT_FALSE(r.ok()) << c.in << " parsed as " << r->count();
    EXPECT_EQ(r.err().Message(), c.want);
  }
}

// Formatting must lose nothing: each value has to come back to the exact nanosecond.
TEST(DurationTest, FormatParsesBack) {
  // Values sit on and beside the points where the format changes, such as 999 and 1000 ns or
  // 59.999999999 s and one minute, plus both ends of the range.
  const std::vector<int64_t> values = {
      0,           1,          -1,         999,         1000,          1001,
      1'234'567,   999'999'999, 1'000'000'001, 59'999'999'999, 60'000'000'000, 3599'999'999'999,
      3600'000'000'000, 86400'000'000'123, kMax, kMin, kMin + 1, -3600'000'000'001,
  };
  for (int64_t v : values) {
    const std::string text = FormatDuration(Duration(v));
    Result<Duration> r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.err().Message();
    EXPECT_EQ(r->count(), v) << text;
  }
}

// Whatever mix of seconds and nanoseconds goes in, the nanosecond part ends up in 0 to 999,999,999
// and the seconds are rounded down, also before 1970.
TEST(TimeTest, ConstructorsNormalise) {
  struct Case {
    const char* what;
    Time t;
    int64_t sec;
    int32_t nsec;
  };
  // Unix(0, -3e9-5) is -3 s and -5 ns; the negative remainder borrows a second, giving -4 s and
  // 999,999,995 ns. UnixNano(min) is -9223372036.854775808 s and becomes -9223372037 s plus
  // 145,224,192 ns in the same way.
  const std::vector<Case> cases = {
      {"Unix(1, -1)", Time::Unix(1, -1), 0, 999'999'999},
      {"Unix(0, 3e9+5)", Time::Unix(0, 3'000'000'005), 3, 5},
      {"Unix(0, -3e9-5)", Time::Unix(0, -3'000'000'005), -4, 999'999'995},
      {"UnixNano(-1)", Time::UnixNano(-1), -1, 999'999'999},
      {"UnixNano(1.5e9)", Time::UnixNano(1'500'000'000), 1, 500'000'000},
      {"UnixNano(max)", Time::UnixNano(kMax), 9'223'372'036, 854'775'807},
      {"UnixNano(min)", Time::UnixNano(kMin), -9'223'372'037, 145'224'192},
      {"UnixMilli(-1)", Time::UnixMilli(-1), -1, 999'000'000},
      {"UnixMilli(1234)", Time::UnixMilli(1234), 1, 234'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.Unix(), c.sec) << c.what;
    EXPECT_EQ(c.t.Nanosecond(), c.nsec) << c.what;
  }
  // kMin is the trap on the way back: its seconds part, -9223372037, times 1e9 is already below
  // the int64_t range, although the sum with the nanoseconds fits.
  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1'700'000'000'123'456'789}, kMax, kMin}) {
    EXPECT_EQ(Time::UnixNano(ns).UnixNano(), ns);
  }
  // -1001 ms is held as -2 s plus 999 ms, so the conversion back has to add the two parts, not
  // just scale the seconds.
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{-1001}, int64_t{1'700'000'000'123}}) {
    EXPECT_EQ(Time::UnixMilli(ms).UnixMilli(), ms);
  }
  // The zero time is the start of year 1, not the Unix epoch, so a Time made from Unix second 0
  // counts as set.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time::Unix(Time::kZeroSec, 0).IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(TimeTest, SysRoundTrip) {
  const Time t = Time::Unix(1'700'000'000, 123'456'000);  // whole microseconds: libc++ ticks
  EXPECT_EQ(Time::FromSys(t.Sys()), t);
  // A time point before the epoch must keep its sign when read.
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(Time::FromSys(tp).Unix(), -5);
}

TEST(TimeTest, CivilFields) {
  struct Case {
    int64_t sec;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  // Weekdays count from Sunday as 0 and days of the year from 1. Day 60 is 29 February in 2000 and
  // 2024 but 1 March in 1900, because 31 + 28 + 1 is 60 in a year that is not leap. Second -1
  // checks that time before the epoch rounds down to 23:59:59 of the day before.
  const std::vector<Case> cases = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 1},
      {-1, 1969, 12, 31, 23, 59, 59, 3, 365},
      {Time::kZeroSec, 1, 1, 1, 0, 0, 0, 1, 1},
      {-62104147200, 1, 12, 31, 0, 0, 0, 1, 365},
      {-62035891200, 4, 2, 29, 0, 0, 0, 0, 60},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 60},  // 400-year leap
      {978307199, 2000, 12, 31, 23, 59, 59, 0, 366},
      {-2203934400, 1900, 2, 28, 12, 0, 0, 3, 59},  // century, not leap
      {-2203891200, 1900, 3, 1, 0, 0, 0, 4, 60},
      {1709186828, 2024, 2, 29, 6, 7, 8, 4, 60},
      {253402300799, 9999, 12, 31, 23, 59, 59, 5, 365},
  };
  for (const Case& c : cases) {
    const Time t = Time::Unix(c.sec, 0);
    EXPECT_EQ(t.Year(), c.year) << c.sec;
    EXPECT_EQ(t.Month(), c.month) << c.sec;
    EXPECT_EQ(t.Day(), c.day) << c.sec;
    EXPECT_EQ(t.Hour(), c.hour) << c.sec;
    EXPECT_EQ(t.Minute(), c.minute) << c.sec;
    EXPECT_EQ(t.Second(), c.second) << c.sec;
    EXPECT_EQ(t.Weekday(), c.weekday) << c.sec;
    EXPECT_EQ(t.YearDay(), c.yearDay) << c.sec;
  }
  // Fields follow the offset: 2000-12-31T23:30Z is already 2001 in +01:00.
  const Time t = Time::Unix(978305400, 0).In(3600);
  // 23:30 plus one hour is 00:30 on Monday 1 January, so the year, the day of the year and the
  // weekday all have to be worked out after the offset is added.
  EXPECT_EQ(t.Year(), 2001);
  EXPECT_EQ(t.YearDay(), 1);
  EXPECT_EQ(t.Hour(), 0);
  EXPECT_EQ(t.Weekday(), 1);
}

TEST(TimeTest, FormatRFC3339) {
  struct Case {
    Time t;
    std::string nano, plain;
  };
  // The nano form trims trailing zeros, so 120,000 ns prints as ".00012" and a zero fraction
  // prints nothing. The plain form cuts the fraction without rounding: .999999999 stays in second
  // 59. Year 0 is a leap year, so going back 366 days and one second from the zero time lands on
  // the last second of year -1.
  const std::vector<Case> cases = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Unix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {Time::Unix(1136239445, 100'000'000).In(-7 * 3600, "MST"), "2006-01-02T15:04:05.1-07:00",
       "2006-01-02T15:04:05-07:00"},
      {Time::Unix(1136239445, 120'000).In(5 * 3600 + 1800), "2006-01-03T03:34:05.00012+05:30",
       "2006-01-03T03:34:05+05:30"},
      // A name does not make a non-UTC zone "Z", and offset 0 is "Z" whatever the name.
      {Time::Unix(1136239445, 0).In(0, "GMT"), "2006-01-02T22:04:05Z", "2006-01-02T22:04:05Z"},
      // Before year 0.
      {Time::Unix(Time::kZeroSec - 366 * 86400 - 1, 0), "-0001-12-31T23:59:59Z",
       "-0001-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
    // The marshalled text is the nano form, so a time that is written out keeps its nanoseconds.
    EXPECT_EQ(c.t.MarshalText(), c.nano);
  }
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    std::string in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    std::string formatted;  // FormatRFC3339Nano of the result
  };
  // The expected seconds are the written clock time minus the offset: 15:04:05 as UTC is
  // 1136214245, so -07:00 adds 25,200 and gives 1136239445, and +05:30 takes off 19,800.
  // Lower-case "t" and "z" are accepted.
  const std::vector<Case> cases = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-07:00", 1136239445, 0, -25200, "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999+05:30", 1136194445, 999'999'999, 19800,
       "2006-01-02T15:04:05.999999999+05:30"},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500'000'000, 0, "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.000120Z", 1136214245, 120'000, 0, "2006-01-02T15:04:05.00012Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2006-01-02T15:04:05.1234567899999Z", 1136214245, 123'456'789, 0,
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02t15:04:05z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:30", 1136216045, 0, -1800, "2006-01-02T15:04:05-00:30"},
      {"0001-01-01T00:00:00Z", Time::kZeroSec, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", Time::kZeroSec - 366 * 86400, 0, 0, "0000-01-01T00:00:00Z"},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0, "2000-02-29T23:59:59Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.000000001Z", -1, 1, 0, "1969-12-31T23:59:59.000000001Z"},
  };
  for (const Case& c : cases) {
    Result<Time> r = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
    EXPECT_EQ(r->Unix(), c.sec) << c.in;
    EXPECT_EQ(r->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(r->Offset(), c.offset) << c.in;
    // Formatting the result gives the canonical text, not the input: ".000" disappears and
    // "+00:00" turns into "Z".
    EXPECT_EQ(r->FormatRFC3339Nano(), c.formatted) << c.in;
    // Parsed text says nothing about the monotonic clock, so later comparisons with this time use
    // the wall clock.
    EXPECT_FALSE(r->HasMono());
  }
}

TEST(TimeTest, ParseRFC3339Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The middle of each message about text that does not fit the layout. Range errors and extra
  // text leave it out.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
  // A layout error quotes the unread rest of the input and the layout element it failed on: in
  // "2006-1-02..." the year and dash are consumed, so the rest starts at "1-02". A dot without
  // digits is not taken as a fraction, so ".Z" fails as a zone. Second 60 is refused, which means
  // leap seconds do not parse.
  const std::vector<Case> cases = {
      {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"(cannot parse "x" as "2006")"},
      {"06-01-02T15:04:05Z", R"(parsing time "06-01-02T15:04:05Z")" + as +
                                 R"(cannot parse "06-01-02T15:04:05Z" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z")" + as + R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + as + R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700")" + as + R"(cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05+07:0x",
       R"(parsing time "2006-01-02T15:04:05+07:0x")" + as + R"(cannot parse "+07:0x" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2006-04-31T00:00:00Z", R"(parsing time "2006-04-31T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+07:00 ",
       R"(parsing time "2006-01-02T15:04:05+07:00 ": extra text: " ")"},
      {"2006-01-02T15:04:05Z\xff", R"(parsing time "2006-01-02T15:04:05Z\xff": extra text: "\xff")"},
  };
  for (const Case& c : cases) {
    Result<Time> r = Time::ParseRFC3339(c.in);
    // The formatted time is evaluated only if the parse wrongly succeeded.
    ASSERT_FALSE(r.ok()) << c.in << " parsed as " << r->FormatRFC3339Nano();
    EXPECT_EQ(r.err().Message(), c.want);
  }
}

TEST(TimeTest, UnmarshalText) {
  Time t = Time::Unix(5, 0);
  EXPECT_TRUE(t.UnmarshalText("2006-01-02T15:04:05.25-07:00").ok());
  EXPECT_EQ(t.Unix(), 1136239445);
  EXPECT_EQ(t.Nanosecond(), 250'000'000);
  EXPECT_EQ(t.Offset(), -25200);
  // A failed read leaves the value as it was.
  EXPECT_FALSE(t.UnmarshalText("yesterday").ok());
  // Comparing the text checks the seconds, the fraction and the offset left by the first read in
  // one go.
  EXPECT_EQ(t.MarshalText(), "2006-01-02T15:04:05.25-07:00");
}

TEST(TimeTest, String) {
  struct Case {
    Time t;
    std::string want;
  };
  const Time base = Time::Unix(1136239445, 123'456'000);  // 2006-01-02T22:04:05.123456Z
  // Without a zone name the numeric offset is printed twice, as "-0700 -0700". A monotonic reading
  // adds a signed suffix in seconds with nine decimals, so -1001 ns shows as m=-0.000001001.
  const std::vector<Case> cases = {
      {Time(), "0001-01-01 00:00:00 +0000 UTC"},
      {Time::Unix(0, 0), "1970-01-01 00:00:00 +0000 UTC"},
      {base, "2006-01-02 22:04:05.123456 +0000 UTC"},
      {base.UTC(), "2006-01-02 22:04:05.123456 +0000 UTC"},
      {base.In(-7 * 3600, "MST"), "2006-01-02 15:04:05.123456 -0700 MST"},
      {base.In(-7 * 3600), "2006-01-02 15:04:05.123456 -0700 -0700"},
      {base.In(5 * 3600 + 1800, "IST"), "2006-01-03 03:34:05.123456 +0530 IST"},
      {Time::Unix(1136239445, 1), "2006-01-02 22:04:05.000000001 +0000 UTC"},
      {TimeTestPeer::WithMono(Time::Unix(0, 0), 1'234'567'890),
       "1970-01-01 00:00:00 +0000 UTC m=+1.234567890"},
      {TimeTestPeer::WithMono(Time::Unix(0, 0), 0), "1970-01-01 00:00:00 +0000 UTC m=+0.000000000"},
      {TimeTestPeer::WithMono(Time::Unix(0, 0), -1001), "1970-01-01 00:00:00 +0000 UTC m=-0.000001001"},
      {TimeTestPeer::WithMono(Time::Unix(0, 0), 1'000'000'000'000'000'005),
       "1970-01-01 00:00:00 +0000 UTC m=+1000000000.000000005"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.String(), c.want);
  }
}

TEST(TimeTest, MonotonicReadings) {
  // The wall clock was stepped back by 50 s between the two readings; 3 s really passed.
  const Time early = TimeTestPeer::WithMono(Time::Unix(100, 0), 2'000'000'000);
  // The wall clock says 100 + 3 - 50 = 53, while the readings go from 2 s to 5 s.
  const Time late = TimeTestPeer::WithMono(Time::Unix(53, 0), 5'000'000'000);
  // With a reading on both sides the difference comes from the readings alone, so late stays after
  // early although its wall time is lower.
  EXPECT_EQ(late.Sub(early), seconds(3));
  EXPECT_EQ(early.Sub(late), seconds(-3));
  EXPECT_TRUE(late.After(early));
  EXPECT_EQ(late.Compare(early), 1);
  EXPECT_FALSE(late.Equal(early));

  // Without a reading on both sides the wall clock decides.
  EXPECT_EQ(late.StripMono().Sub(early), seconds(-47));
  EXPECT_EQ(late.Sub(early.StripMono()), seconds(-47));
  EXPECT_TRUE(late.StripMono().Before(early));

  // Add moves the reading along; wall-clock views drop it.
  const Time later = late.Add(milliseconds(1500));
  // Both parts move by 1.5 s: the wall time from 53 to 54.5 s and the reading from 5 to 6.5 s,
  // which is 4.5 s past early.
  EXPECT_TRUE(later.HasMono());
  EXPECT_EQ(later.Sub(early), milliseconds(4500));
  EXPECT_EQ(later.Unix(), 54);
  EXPECT_EQ(later.Nanosecond(), 500'000'000);
  EXPECT_FALSE(late.UTC().HasMono());
  EXPECT_FALSE(late.In(3600, "CET").HasMono());
  EXPECT_FALSE(late.Round(seconds(1)).HasMono());
  EXPECT_FALSE(late.Truncate(seconds(1)).HasMono());
  // A zero duration rounds nothing but still drops the reading.
  EXPECT_FALSE(late.Round(Duration(0)).HasMono());

  // A reading that would overflow is dropped rather than wrapped.
  const Time nearEnd = TimeTestPeer::WithMono(Time::Unix(0, 0), kMax - 10);
  // The reading is 10 ns short of the maximum, so one more second cannot be held. The wall time
  // still moves on.
  EXPECT_FALSE(nearEnd.Add(seconds(1)).HasMono());
  EXPECT_EQ(nearEnd.Add(seconds(1)).Unix(), 1);

  // Record equality ignores the reading.
  EXPECT_EQ(early, early.StripMono());
}

TEST(TimeTest, AddSubCompare) {
  const Time t = Time::Unix(10, 900'000'000);
  // 0.9 s plus 0.2 s carries into the next second. Two lines down, taking off 1 ns more than the
  // fraction borrows one.
  EXPECT_EQ(t.Add(milliseconds(200)), Time::Unix(11, 100'000'000));
  EXPECT_EQ(t.Add(milliseconds(-1000)), Time::Unix(9, 900'000'000));
  EXPECT_EQ(t.Add(Duration(-900'000'001)), Time::Unix(9, 999'999'999));
  EXPECT_EQ(t.Add(hours(-24)).Sub(t), hours(-24));
  EXPECT_EQ(Time::Unix(9'000'000'000, 1).Sub(Time::Unix(0, 0)), Duration(9'000'000'000'000'000'001));

  // Differences beyond the Duration range saturate.
  const Time far = Time::Unix(253402300799, 0);
  // The two times are almost 10,000 years apart, far beyond what 64-bit nanoseconds can hold, so
  // the result is clamped to the end of the range with the right sign.
  EXPECT_EQ(far.Sub(Time()).count(), kMax);
  EXPECT_EQ(Time().Sub(far).count(), kMin);

  // Instants compare whatever their offsets.
  const Time a = Time::Unix(1000, 5);
  const Time b = a.In(-3600, "X");
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.Compare(b), 0);
  // The operator also looks at how the time is shown, so the same instant in another zone is
  // unequal. Use Equal or Compare to ask about instants.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.Before(Time::Unix(1000, 6)));
  EXPECT_TRUE(a.After(Time::Unix(999, 999'999'999)));
}

TEST(TimeTest, TruncateRound) {
  struct Case {
    Time t;
    Duration d;
    Time trunc, round;
  };
  const Time t0 = Time::Unix(1325420130, 918'273'645);  // 2012-01-01T12:15:30.918273645Z
  // A duration of zero or less leaves the time alone. For t0, 30.9 s is past half a minute and
  // rounds up to 12:16, 15.5 minutes is under half an hour and rounds down, and 12:15 is past noon
  // and goes to the next day. Halfway means later, not away from zero: -0.5 s rounds to 0. In the
  // 7 s row the remainder of 4 s is over half, so it rounds from -4 to 3.
  const std::vector<Case> cases = {
      {t0, Duration(0), t0, t0},
      {t0, Duration(-5), t0, t0},
      {t0, Duration(1), t0, t0},
      {t0, seconds(1), Time::Unix(1325420130, 0), Time::Unix(1325420131, 0)},
      {t0, milliseconds(1), Time::Unix(1325420130, 918'000'000), Time::Unix(1325420130, 918'000'000)},
      {t0, minutes(1), Time::Unix(1325420100, 0), Time::Unix(1325420160, 0)},
      {t0, hours(1), Time::Unix(1325419200, 0), Time::Unix(1325419200, 0)},
      {t0, hours(24), Time::Unix(1325376000, 0), Time::Unix(1325462400, 0)},
      // Halfway rounds up.
      {Time::Unix(0, 500'000'000), seconds(1), Time::Unix(0, 0), Time::Unix(1, 0)},
      {Time::Unix(-1, 500'000'000), seconds(1), Time::Unix(-1, 0), Time::Unix(0, 0)},
      {Time::Unix(-1, 499'999'999), seconds(1), Time::Unix(-1, 0), Time::Unix(-1, 0)},
      // Multiples count from the zero time, not from 1970: (1970 - year 1) mod 7 s is 4 s.
      {Time::Unix(0, 0), seconds(7), Time::Unix(-4, 0), Time::Unix(3, 0)},
      {Time().Add(milliseconds(1500)), seconds(1), Time().Add(seconds(1)), Time().Add(seconds(2))},
      // Truncation keeps the offset.
      {t0.In(3600, "CET"), hours(1), Time::Unix(1325419200, 0).In(3600, "CET"),
       Time::Unix(1325419200, 0).In(3600, "CET")},
  };
  for (const Case& c : cases) {
    // This is the full comparison, so the offset and zone name must match as well as the instant.
    EXPECT_EQ(c.t.Truncate(c.d), c.trunc) << c.t.String() << " " << FormatDuration(c.d);
    EXPECT_EQ(c.t.Round(c.d), c.round) << c.t.String() << " " << FormatDuration(c.d);
  }
}

// Switches the process's zone for one test and restores it.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before SetZone runs, because changing the variable may
    // invalidate the pointer getenv returned. The flag keeps an unset variable apart from an empty
    // one.
    const char* tz = getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (hadTZ_) oldTZ_ = tz;
    SetZone("XST-5:30");  // POSIX rule: 5:30 east of UTC, named XST; needs no zone files
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after either branch, since the C library keeps its own zone data until told to read
    // TZ again.
    tzset();
  }
  // Changes state of the whole process, so no other thread should be reading the environment
  // meanwhile.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(LocalZoneTest, Local) {
  const Time t = Time::Unix(0, 123'456'789).Local();
  // 5:30 is 5 * 3600 + 1800 = 19,800 s. POSIX rules count west as positive, hence the minus sign
  // in the TZ string for a zone east of UTC.
  EXPECT_EQ(t.Offset(), 19800);
  EXPECT_EQ(t.String(), "1970-01-01 05:30:00.123456789 +0530 XST");
  EXPECT_EQ(t.FormatRFC3339Nano(), "1970-01-01T05:30:00.123456789+05:30");
  EXPECT_TRUE(t.Equal(Time::Unix(0, 123'456'789)));

  // The zone name outlives the C library's own buffers.
  SetZone("YST-3");
  EXPECT_EQ(t.String(), "1970-01-01 05:30:00.123456789 +0530 XST");
  // A fresh conversion picks up the new zone, while t above keeps the offset and name it was
  // given.
  EXPECT_EQ(Time::Unix(0, 0).Local().String(), "1970-01-01 03:00:00 +0300 YST");
}

TEST_F(LocalZoneTest, FormatLocalStamp) {
  // The stamp carries no zone and cuts the fraction to three digits.
  EXPECT_EQ(Time::Unix(0, 123'456'789).FormatLocalStamp(), "1970-01-01 05:30:00.123");
  // Whatever zone the time is shown in, the stamp is local.
  EXPECT_EQ(Time::Unix(1136239445, 5'000'000).In(-7 * 3600, "MST").FormatLocalStamp(),
            "2006-01-03 03:34:05.005");
}

}  // namespace
}  // namespace hollin
