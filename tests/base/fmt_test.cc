/*
 * Pins down the exact text that Sprintf and its relatives produce, mostly through tables of got
 * and want strings handed to Check. The small types in fmttest each reach the formatter by a
 * different route: declared record fields, a String method or function, a Format method, or a bare
 * enum. A pseudo-random test then feeds it malformed formats. The closing tests cover Logf, which
 * passes a format and its type-erased arguments through wrappers until a sink turns them into a
 * line.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace hollin {
namespace fmttest {

// The string in the record macro is the name that %T and %#v print, and the listed fields are the
// ones shown, in this order. Inner{1, "x"} gives {1 x} under %v and {A:1 B:x} under %+v.
struct Inner {
  int A = 0;
  std::string B;
  HOLLIN_RECORD(Inner, "fmttest.Inner", HOLLIN_FIELD(A), HOLLIN_FIELD(B))
};

// Nests a record, a list and an optional, so one value shows how flags such as + and # carry down
// into the members.
struct Outer {
  Inner In;
  std::vector<int> L;
  std::optional<bool> O;
  HOLLIN_RECORD(Outer, "fmttest.Outer", HOLLIN_FIELD(In), HOLLIN_FIELD(L), HOLLIN_FIELD(O))
};

struct Prefs {
  bool Advertise = false;
  HOLLIN_RECORD(Prefs, "ipn.Prefs", HOLLIN_FIELD(Advertise))
};

// A record that also has a text form: the text wins for v s q x X.
struct Hash {
  // Left out of the record's field list, so it does not appear when the fields are printed: %d
  // gives {7}, which is N alone.
  uint8_t b[2] = {0xab, 0xcd};
  std::string String() const { return "AB2C"; }
  int N = 7;
  HOLLIN_RECORD(Hash, "vka.Hash", HOLLIN_FIELD(N))
};

// A type known only by its text.
struct Color {
  std::string String() const { return "red"; }
};

enum class Kind { Add, Remove };
// Lives in the same namespace as Kind, so argument-dependent lookup can find it. Kind::Remove then
// prints as remove under %v and as its number, 1, under %d.
std::string_view String(Kind k) { return k == Kind::Add ? "add" : "remove"; }

// Has no String function, so %v falls back to the number: Plain::One prints 1.
enum class Plain : uint8_t { Zero, One };

// A type that handles verbs itself.
struct Point {
  int x = 0, y = 0;
  // Receives every verb, including ones it does not support, so it has to write something for
  // those as well; here %s yields a question mark.
  void Format(FmtState& s, char verb) const {
    if (verb == 'd' || verb == 'v') {
      s.Write("(");
      s.FmtInteger(static_cast<uint64_t>(x), true, 'd');
      s.Write(",");
      s.FmtInteger(static_cast<uint64_t>(y), true, 'd');
      // plusV distinguishes %+v from %v: Point{5, 6} prints (5,6)+ with the plus flag and (5,6)
      // without it.
      s.Write(s.plusV ? ")+" : ")");
      return;
    }
    s.Write("?");
  }
};

}  // namespace fmttest

// An explicit specialization has to be declared in a namespace enclosing the primary template,
// hence outside fmttest, and before the first use that would instantiate the trait for Color.
template <>
struct TypeNameTrait<fmttest::Color> {
  static constexpr std::string_view value = "fmttest.Color";
};

namespace {

using namespace fmttest;

struct Case {
  std::string got;
  std::string want;
};

// Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The index in the
// failure text counts from zero.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// For %s, %v and %q, width and precision count characters, not bytes: %6.2s cuts 日本語 to two
// characters and then pads with four spaces. For %x, precision counts input bytes, so %.2x of xyz
// gives 7879. Precision cuts the text before quotes are added, and the quotes count towards the
// width, as %8q of ab shows with four spaces before four characters.
TEST(SprintfTest, TextVerbs) {
  // Under %q, unprintable characters and invalid bytes become escapes, while printable non-ASCII
  // text stays as it is unless + is given. %#q prefers backquotes but falls back to double quotes
  // when the text holds a backquote or a newline. The row starting with \x00 passes an explicit
  // length, since a plain literal would be cut at its first null byte.
  Check({
      {Sprintf("%s", "abc"), "abc"},
      {Sprintf("%v", std::string("abc")), "abc"},
      {Sprintf("%s", std::string_view("ab")), "ab"},
      {Sprintf("%5s|", "abc"), "  abc|"},
      {Sprintf("%-5s|", "abc"), "abc  |"},
      {Sprintf("%05s", "abc"), "00abc"},
      {Sprintf("%.2s", "abc"), "ab"},
      {Sprintf("%.5s", "日本語日本語"), "日本語日本"},
      {Sprintf("%6.2s|", "日本語"), "    日本|"},
      {Sprintf("%q", "abc"), "\"abc\""},
      {Sprintf("%q", "a\nb\tc\a\b\f\r\v"), "\"a\\nb\\tc\\a\\b\\f\\r\\v\""},
      {Sprintf("%q", "\"\\"), "\"\\\"\\\\\""},
      {Sprintf("%q", std::string("\x00\x1f\x7f", 3)), "\"\\x00\\x1f\\x7f\""},
      {Sprintf("%q", "\xff\xfe"), "\"\\xff\\xfe\""},
      {Sprintf("%q", "\u00ad"), "\"\\u00ad\""},
      {Sprintf("%q", "\u00a0\u2028"), "\"\\u00a0\\u2028\""},
      {Sprintf("%q", "\U0001F600 é"), "\"\U0001F600 é\""},
      {Sprintf("%q", "\U000e0001"), "\"\\U000e0001\""},
      {Sprintf("%+q", "日本"), "\"\\u65e5\\u672c\""},
      {Sprintf("%+q", "\U0001F600"), "\"\\U0001f600\""},
      {Sprintf("%#q", "abc"), "`abc`"},
      {Sprintf("%#q", "a`b"), "\"a`b\""},
      {Sprintf("%#q", "a\nb"), "\"a\\nb\""},
      {Sprintf("%.3q", "abcdef"), "\"abc\""},
      {Sprintf("%.1q", "日本語"), "\"日\""},
      {Sprintf("%8q|", "ab"), "    \"ab\"|"},
      {Sprintf("%x", "xyz"), "78797a"},
      {Sprintf("%X", "xyz"), "78797A"},
      {Sprintf("% x", "xyz"), "78 79 7a"},
      {Sprintf("%#x", "xyz"), "0x78797a"},
      {Sprintf("%# x", "xyz"), "0x78 0x79 0x7a"},
      {Sprintf("%#X", "xyz"), "0X78797A"},
      {Sprintf("%.2x", "xyz"), "7879"},
      {Sprintf("%8x|", "ab"), "    6162|"},
      {Sprintf("%-8x|", "ab"), "6162    |"},
      {Sprintf("%x", ""), ""},
      {Sprintf("%4x|", ""), "    |"},
      {Sprintf("%%"), "%"},
      {Sprintf("100%% %s", "sure"), "100% sure"},
      {Sprintf("no verbs"), "no verbs"},
  });
}

TEST(SprintfTest, LongQuotedTextIsCutByPrecision) {
  std::string url = "https://login.example/a/0123456789abcdefghijklmnopqrstuvwxyz";
  // The precision of 40 covers the 24 characters up to and including /a/ plus the 16 hex digits;
  // the two quotes are extra.
  EXPECT_EQ(Sprintf("%.40q", url), "\"https://login.example/a/0123456789abcdef\"");
  EXPECT_EQ(Sprintf("%.20v...", url), "https://login.exampl...");
  EXPECT_EQ(Sprintf("%.200s", "short"), "short");
}

TEST(SprintfTest, Integers) {
  // With the 0 flag the sign counts towards the width, so %05d of -42 is -0042, but the 0x prefix
  // does not, so %#04x of 5 is 0x0005. A precision sets the minimum number of digits and turns
  // zero padding back into spaces: %06.3d of 7 is three spaces and 007. Precision 0 prints the
  // value 0 as nothing. A char is a number under %v and a letter under %c, and a code point past
  // the Unicode range prints as U+FFFD.
  Check({
      {Sprintf("%d", 12345), "12345"},
      {Sprintf("%v", -12345), "-12345"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint8_t{255}), "255"},
      {Sprintf("%v", char{'A'}), "65"},
      {Sprintf("%c", char{'A'}), "A"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%#X", 255), "0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%02x", 5), "05"},
      {Sprintf("%04x", 0xab), "00ab"},
      {Sprintf("%#04x", 5), "0x0005"},
      {Sprintf("%08x", 0xdeadbeefu), "deadbeef"},
      {Sprintf("%o", 8), "10"},
      {Sprintf("%#o", 8), "010"},
      {Sprintf("%O", 8), "0o10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%#b", 5), "0b101"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("%+d", -5), "-5"},
      {Sprintf("% d", 5), " 5"},
      {Sprintf("% d", -5), "-5"},
      {Sprintf("%5d|", 42), "   42|"},
      {Sprintf("%-5d|", 42), "42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+05d", 42), "+0042"},
      {Sprintf("%-05d|", 42), "42   |"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%6.3d|", 7), "   007|"},
      {Sprintf("%06.3d|", 7), "   007|"},
      {Sprintf("%.0d", 0), ""},
      {Sprintf("%3.0d|", 0), "   |"},
      {Sprintf("%c", 0x65e5), "日"},
      {Sprintf("%c", 0x110000), "\uFFFD"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", 0x65e5), "'日'"},
      {Sprintf("%+q", 0x65e5), "'\\u65e5'"},
      {Sprintf("%q", '\n'), "'\\n'"},
      {Sprintf("%q", '\''), "'\\''"},
      {Sprintf("%q", 0xad), "'\\u00ad'"},
      {Sprintf("%U", 'x'), "U+0078"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%#U", 'x'), "U+0078 'x'"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%6t|", true), "  true|"},
  });
}

TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // %v prints the shortest digits that read back as the same value, judged at the argument's own
  // width, so 0.1f gives 0.1 and not the longer digits of its double value. Exact ties round to
  // even: %.0f turns 2.5 into 2, and %.f turns 3.5 into 4. Infinities and NaN are padded with
  // spaces even when 0 is given, so %07.2f of NaN is four spaces and NaN. Infinity carries its
  // sign without the + flag; NaN gains one under %+f but not under %+v.
  Check({
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 3.0), "3"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1e20), "1e+20"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.000001), "1e-06"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%v", std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Sprintf("%v", 9.223372036854776e18), "9.223372036854776e+18"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%.f", 3.5), "4"},
      {Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {Sprintf("%-8.3f|", 3.14159), "3.142   |"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("%07.2f", 1.0), "0001.00"},
      {Sprintf("%+07.2f", 1.0), "+001.00"},
      {Sprintf("%-07.2f|", -1.0), "-1.00  |"},
      {Sprintf("%+.3f", 3.14159), "+3.142"},
      {Sprintf("% .3f", 3.14159), " 3.142"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%E", 1234.5678), "1.234568E+03"},
      {Sprintf("%.2e", 0.0), "0.00e+00"},
      {Sprintf("%g", 1234.5678), "1234.5678"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%G", 1e-7), "1E-07"},
      {Sprintf("%#g", 1.0), "1.00000"},
      {Sprintf("%#g", 123456.0), "123456."},
      {Sprintf("%#.0f", 1.0), "1."},
      {Sprintf("%#.0e", 1.0), "1.e+00"},
      {Sprintf("%v", inf), "+Inf"},
      {Sprintf("%v", -inf), "-Inf"},
      {Sprintf("%v", nan), "NaN"},
      {Sprintf("%+f", nan), "+NaN"},
      {Sprintf("%+v", nan), "NaN"},
      {Sprintf("%7.2f", inf), "   +Inf"},
      {Sprintf("%-7.2f|", -inf), "-Inf   |"},
      {Sprintf("%07.2f", nan), "    NaN"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

TEST(SprintfTest, MismatchesPrintPlaceholders) {
  // An empty Error has no dynamic type to name, so the placeholders below show a bare <nil> where
  // others show type=value.
  Error none;
  // A verb that does not fit its argument prints %!verb(type=value), and the width still applies
  // to the value inside, so %5d of hi pads it to five. In lists and records the placeholder is
  // made per element, leaving the good ones intact: Inner{1, "x"} under %d gives {1
  // %!d(string=x)}. Too few arguments print MISSING, leftover ones are listed after EXTRA, and a
  // format that ends before its verb prints NOVERB.
  Check({
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%5d", "hi"), "%!d(string=   hi)"},
      {Sprintf("%t", 3), "%!t(int=3)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("hi", 1, "x"), "hi%!(EXTRA int=1, string=x)"},
      {Sprintf("hi", none), "hi%!(EXTRA <nil>)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%5.2"), "%!(NOVERB)"},
      {Sprintf("%!"), "%!!(MISSING)"},
      {Sprintf("%ä", 1), "%!ä(int=1)"},
      {Sprintf("%d", std::vector<std::string>{"a", "b"}), "[%!d(string=a) %!d(string=b)]"},
      {Sprintf("%d", Inner{1, "x"}), "{1 %!d(string=x)}"},
      {Sprintf("%s", none), "%!s(<nil>)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%p", 1), "%!p(int=1)"},
      {Sprintf("%t", Bytes{1, 2}), "[%!t(uint8=1) %!t(uint8=2)]"},
      {Sprintf("%d", Color{}), "%!d(fmttest.Color=red)"},
  });
}

TEST(SprintfTest, ArgumentReferencesAndStarWidths) {
  // An explicit index moves the position for what follows, so %[1]d %d reads arguments 1 and 2.
  // Using an index also silences the EXTRA report, as %[1]d with two arguments shows. A star takes
  // its number from the arguments, and a negative width means left alignment. In %[2]*[1]d with 7
  // and 3, the width is 3 and the value 7. A width or precision that is not an integer is
  // reported, its argument is consumed, and the value prints without it.
  Check({
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]x", 255), "255 ff"},
      {Sprintf("%[1]d %d", 1, 2), "1 2"},
      {Sprintf("%[1]d", 1, 2), "1"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%*d|", 4, 7), "   7|"},
      {Sprintf("%-*d|", 4, 7), "7   |"},
      {Sprintf("%*d|", -4, 7), "7   |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*.*f|", 6, 1, 3.14159), "   3.1|"},
      {Sprintf("%*d", "x", 7), "%!(BADWIDTH)7"},
      {Sprintf("%.*d", "x", 7), "%!(BADPREC)7"},
      {Sprintf("%[2]*[1]d|", 7, 3), "  7|"},
  });
}

TEST(SprintfTest, Composites) {
  // Iteration order of an unordered_map is unspecified, so the fixed result map[a:1 m:13 z:26]
  // holds only because the formatter sorts by key.
  std::unordered_map<std::string, int> hashed{{"z", 26}, {"a", 1}, {"m", 13}};
  std::map<int, std::vector<std::string>> nested{{2, {"b"}}, {1, {"a", "c"}}};
  int x = 5;
  std::shared_ptr<int> none;
  // Verbs and flags apply to each element, which is why %3d pads every number in the list. Empty
  // optionals, null pointers and a monostate variant print <nil>, while filled optionals and smart
  // pointers print the value they hold. The span over a temporary vector is valid because the
  // vector lives until the whole Check statement ends, after Sprintf has built its string.
  Check({
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%x", std::vector<int>{10, 11}), "[a b]"},
      {Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%v", std::array<int, 3>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::span<const int>(std::vector<int>{4, 5})), "[4 5]"},
      {Sprintf("%v", std::set<std::string>{"b", "a"}), "[a b]"},
      {Sprintf("%v", std::vector<bool>{true, false}), "[true false]"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", hashed), "map[a:1 m:13 z:26]"},
      {Sprintf("%v", std::map<std::string, int>{}), "map[]"},
      {Sprintf("%v", nested), "map[1:[a c] 2:[b]]"},
      {Sprintf("%q", std::map<std::string, std::string>{{"k", "v"}}), "map[\"k\":\"v\"]"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", std::optional<int>(5)), "5"},
      {Sprintf("%s", std::optional<std::string>()), "<nil>"},
      {Sprintf("%v", std::vector<std::optional<int>>{std::nullopt, 5}), "[<nil> 5]"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", std::make_shared<int>(9)), "9"},
      {Sprintf("%v", std::make_unique<std::string>("u")), "u"},
      {Sprintf("%v", std::make_shared<const Inner>(Inner{1, "x"})), "{1 x}"},
      {Sprintf("%v", static_cast<int*>(nullptr)), "<nil>"},
      {Sprintf("%p", static_cast<int*>(nullptr)), "0x0"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", std::pair<int, std::string>{1, "a"}), "{1 a}"},
      {Sprintf("%v", std::tuple<int, bool, double>{1, true, 2.5}), "{1 true 2.5}"},
      {Sprintf("%v", std::variant<int, std::string>("s")), "s"},
      {Sprintf("%v", std::variant<std::monostate, int>()), "<nil>"},
      {Sprintf("%v", std::vector<Error>{NewError("a"), Error()}), "[a <nil>]"},
  });
  // The address changes from run to run, so only its form is checked: a 0x prefix, agreement
  // between %v and %p, and not the null value.
  std::string addr = Sprintf("%v", &x);
  EXPECT_EQ(addr.rfind("0x", 0), 0u) << addr;
  EXPECT_EQ(Sprintf("%p", &x), addr);
  EXPECT_NE(addr, "0x0");
}

TEST(SprintfTest, Records) {
  Outer o{{1, "x"}, {1, 2}, std::nullopt};
  Outer set{{2, "y z"}, {}, true};
  const Inner in{3, "p"};
  // %#v writes type names and quotes strings, and it shows an empty optional as a nil pointer,
  // (*bool)(nil), where %v shows <nil>. A raw pointer to a record prints the record behind an
  // ampersand instead of an address. %q goes down into the fields and treats the integer 3 as a
  // character, giving '\x03'.
  Check({
      {Sprintf("%v", o), "{{1 x} [1 2] <nil>}"},
      {Sprintf("%+v", o), "{In:{A:1 B:x} L:[1 2] O:<nil>}"},
      {Sprintf("%+v", set), "{In:{A:2 B:y z} L:[] O:true}"},
      {Sprintf("%#v", o), "fmttest.Outer{In:fmttest.Inner{A:1, B:\"x\"}, L:[]int{1, 2}, O:(*bool)(nil)}"},
      {Sprintf("%T", o), "fmttest.Outer"},
      {Sprintf("%v", Prefs{true}), "{true}"},
      {Sprintf("%+v", Prefs{true}), "{Advertise:true}"},
      {Sprintf("%+v", std::vector<Prefs>{{true}, {false}}), "[{Advertise:true} {Advertise:false}]"},
      {Sprintf("%+v", std::map<std::string, Inner>{{"k", {1, "v"}}}), "map[k:{A:1 B:v}]"},
      {Sprintf("%v", &in), "&{3 p}"},
      {Sprintf("%+v", std::optional<Inner>(in)), "{A:3 B:p}"},
      {Sprintf("%q", in), "{'\\x03' \"p\"}"},
  });
}

TEST(SprintfTest, MethodsAndKinds) {
  // Under %x, Hash prints the bytes of its text, not its fields: A, B, 2 and C are 41, 42, 32 and
  // 43 in hex, giving 41423243. An error is likewise treated as its message, so hi becomes 6869.
  // Outside Errorf, %w on an error simply prints the message.
  Check({
      // String() gives the text for the text verbs, the fields otherwise.
      {Sprintf("%v", Hash{}), "AB2C"},
      {Sprintf("%s|%q", Hash{}, Hash{}), "AB2C|\"AB2C\""},
      {Sprintf("%x", Hash{}), "41423243"},
      {Sprintf("%X", Hash{}), "41423243"},
      {Sprintf("%d", Hash{}), "{7}"},
      {Sprintf("%+v", Hash{}), "AB2C"},
      {Sprintf("%#v", Hash{}), "vka.Hash{N:7}"},
      {Sprintf("%v", Color{}), "red"},
      {Sprintf("%-5v|", Color{}), "red  |"},
      {Sprintf("%v", std::vector<Color>{{}, {}}), "[red red]"},
      {Sprintf("%v %d", Kind::Remove, Kind::Remove), "remove 1"},
      {Sprintf("%v %x", Plain::One, Plain::One), "1 1"},
      {Sprintf("%v %d %+v %s", Point{1, 2}, Point{3, 4}, Point{5, 6}, Point{}), "(1,2) (3,4) (5,6)+ ?"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%q", NewError("boom")), "\"boom\""},
      {Sprintf("%x", NewError("hi")), "6869"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%w", NewError("boom")), "boom"},
      {Sprintf("%w", 3), "%!w(int=3)"},
      {Sprintf("%v", ErrnoError(2, "open")), "open: no such file or directory"},
  });
  // The placeholder names the concrete error type behind the Error, so only the start of the text,
  // up to the pointer star, is compared.
  EXPECT_EQ(Sprintf("%d", NewError("boom")).rfind("%!d(*", 0), 0u);
}

TEST(SprintfTest, DurationsAndTimes) {
  using namespace std::chrono_literals;
  // The text verbs use the unit form, while %d gives the count of nanoseconds, so 1s is
  // 1000000000. Plain chrono literals of different units print the same way as Duration: 90s
  // becomes 1m30s.
  Check({
      {Sprintf("%v", 350ms), "350ms"},
      {Sprintf("%v", Duration(1500ms)), "1.5s"},
      {Sprintf("%s", 90s), "1m30s"},
      {Sprintf("%d", 1s), "1000000000"},
      {Sprintf("%q", 2s), "\"2s\""},
      {Sprintf("%v", std::vector<Duration>{1s, 2ms}), "[1s 2ms]"},
      {Sprintf("%T", Duration(1s)), "time.Duration"},
  });
  // Converted to UTC, so the result does not depend on the time zone of the machine.
  Time t = Time::Unix(1136214245, 0).UTC();
  EXPECT_EQ(Sprintf("%v", t), t.String());
  EXPECT_EQ(Sprintf("%T", t), "time.Time");
}

TEST(SprintfTest, Bytes) {
  Bytes b{0xde, 0xad, 0x01};
  Bytes text{'h', 'i'};
  std::array<uint8_t, 2> arr{1, 2};
  // A sequence of uint8_t is text under %s and %q, one run of hex under %x, and a number list
  // under %v and %d. That differs from a vector of int, where %x formats each element and keeps
  // the brackets. The space flag puts a gap between bytes, as in de ad 01.
  Check({
      {Sprintf("%v", Bytes{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%d", Bytes{1, 2}), "[1 2]"},
      {Sprintf("%s", text), "hi"},
      {Sprintf("%q", text), "\"hi\""},
      {Sprintf("%x", b), "dead01"},
      {Sprintf("%X", b), "DEAD01"},
      {Sprintf("% x", b), "de ad 01"},
      {Sprintf("% 02x", b), "de ad 01"},
      {Sprintf("%#v", Bytes{1, 2}), "[]uint8{0x1, 0x2}"},
      {Sprintf("%x", arr), "0102"},
      {Sprintf("%v", arr), "[1 2]"},
      {Sprintf("%x", std::span<const uint8_t>(b)), "dead01"},
      {Sprintf("%T", b), "[]uint8"},
      {Sprintf("%T", arr), "[2]uint8"},
  });
}

TEST(SprintfTest, TypeNames) {
  // Names come from the static C++ type: const is dropped, and smart pointers and optionals are
  // both written as pointers, so optional<int> gives *int. That is why a null int pointer still
  // has the name *int, while an empty Error and nullptr give <nil>. Width applies to the name too:
  // %10T of an int puts seven spaces before it.
  Check({
      {Sprintf("%T", 1), "int"},
      {Sprintf("%T", int64_t{1}), "int64"},
      {Sprintf("%T", int8_t{1}), "int8"},
      {Sprintf("%T", int16_t{1}), "int16"},
      {Sprintf("%T", uint8_t{1}), "uint8"},
      {Sprintf("%T", uint16_t{1}), "uint16"},
      {Sprintf("%T", uint32_t{1}), "uint32"},
      {Sprintf("%T", uint64_t{1}), "uint64"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", 1.0f), "float32"},
      {Sprintf("%T", 1.0), "float64"},
      {Sprintf("%T", "lit"), "string"},
      {Sprintf("%T", std::string()), "string"},
      {Sprintf("%T", std::vector<std::string>()), "[]string"},
      {Sprintf("%T", std::map<std::string, int>()), "map[string]int"},
      {Sprintf("%T", std::array<int, 3>()), "[3]int"},
      {Sprintf("%T", static_cast<int*>(nullptr)), "*int"},
      {Sprintf("%T", std::shared_ptr<const Inner>()), "*fmttest.Inner"},
      {Sprintf("%T", std::optional<int>()), "*int"},
      {Sprintf("%T", std::vector<Inner>()), "[]fmttest.Inner"},
      {Sprintf("%T", Color{}), "fmttest.Color"},
      {Sprintf("%T", Error()), "<nil>"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%10T|", 1), "       int|"},
      {Sprintf("%-6T|", true), "bool  |"},
  });
  // The extra parentheses are needed because the comma in the map's template arguments would
  // otherwise split the macro's arguments.
  EXPECT_EQ((TypeName<std::map<int, std::vector<uint8_t>>>()), "map[int][]uint8");
  EXPECT_EQ(TypeName<const Prefs&>(), "ipn.Prefs");
  // Types without a declared name fall back to their C++ name in the system's dotted form.
  EXPECT_EQ(TypeName<Kind>(), "fmttest.Kind");
  EXPECT_NE(Sprintf("%T", NewError("x")), "");
}

TEST(SprintfTest, AppendAndTypeErasedCalls) {
  std::string out = "x=";
  // Adds to the end of the string and keeps what is already there.
  AppendSprintf(out, "%d,%s", 1, "a");
  EXPECT_EQ(out, "x=1,a");

  int n = 4;
  std::string s = "four";
  // Each element wraps a different type, which lets VSprintf take a list whose length and types
  // are decided at run time.
  std::vector<FmtArg> args{FmtArg::Of(n), FmtArg::Of(s)};
  EXPECT_EQ(VSprintf("%d is %q", args), "4 is \"four\"");
  EXPECT_EQ(args[0].TypeName(), "int");
  // An FmtArg passed on through Sprintf prints its value, not itself.
  EXPECT_EQ(Sprintf("[%v]", args[1]), "[four]");
}

// Malformed formats and mismatched arguments must only ever produce placeholder text.
TEST(SprintfTest, ArbitraryFormatsNeverFail) {
  // Mixes complete verbs with fragments that are only valid in combination, such as a lone bracket
  // or star, along with a huge width and the byte \xff, which is never valid UTF-8.
  const std::vector<std::string> pieces = {"%", "%%", "d", "v", "+v", "#v", "q", "x", "T", "w", "*",
                                           ".", "[1]", "[9]", "[", "]", "-", "0", " ", "#", "+",
                                           "12", "999999999", ".*", "\xff", "日", "s", "p", "c"};
  // The fixed start value makes each run produce the same formats, so a failure can be repeated.
  // It must not be zero, since shifting and xoring zero gives zero for ever.
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::vector<int> ints{1, -3};
  Inner rec{2, "r"};
  Error err = NewError("e");
  for (int iter = 0; iter < 3000; iter++) {
    std::string f;
    // Gives 0 to 7 pieces, so the empty format is tried too.
    int n = static_cast<int>(next() % 8);
    for (int k = 0; k < n; k++) f += pieces[next() % pieces.size()];
    // Passes nine arguments, so the piece [9] is a valid index here but out of range in the call
    // below, which passes one.
    std::string out = Sprintf(f, 7, "str", 2.5, ints, rec, err, Error(), true, -1);
    std::string few = Sprintf(f, 3);
    // Reads as an implication: a valid UTF-8 format must give valid UTF-8 output. Formats holding
    // the \xff piece are exempt, because that byte may pass through.
    EXPECT_TRUE(ValidUTF8(out) || !ValidUTF8(f)) << f;
    (void)few;
  }
}

TEST(LogfTest, DefaultDiscardsAndLinesAreFormattedBeforeReturn) {
  // A default Logf tests false but can still be called; the call does nothing, so callers need no
  // check first.
  Logf none;
  EXPECT_FALSE(none);
  none("ignored %d", 1);
  EXPECT_FALSE(Discard());

  std::vector<std::string> lines;
  // The sink receives a view, which does not own its characters, so the line is copied into a
  // string to outlast the call.
  Logf logf = LineLogf([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(logf);
  {
    // Destroyed before the lines are compared, so the expected text can only be there if it was
    // formatted during the call.
    std::string temp = "temporary";
    logf("a %s %d", temp, 2);
  }
  logf("plain");
  EXPECT_EQ(lines, (std::vector<std::string>{"a temporary 2", "plain"}));
}

TEST(LogfTest, WrappersSeeFormatAndArguments) {
  std::vector<std::string> formats;
  std::vector<std::string> lines;
  // Records the raw format beside the finished line, so the test can tell what the wrappers
  // changed from what formatting produced.
  Logf base([&](std::string_view format, std::span<const FmtArg> args) {
    formats.emplace_back(format);
    lines.push_back(VSprintf(format, args));
  });
  // The outer wrapper adds [v1] first and passes the longer format inward, where wgengine: goes in
  // front of it. The prefixes therefore appear in the order in which they were applied to base.
  Logf logf = WithPrefix(WithPrefix(base, "wgengine: "), "[v1] ");
  logf("derp-%d connected; latency %v", 3, std::chrono::milliseconds(25));
  Logf pct = WithPrefix(base, "100%: ");
  pct("done %d", 1);
  EXPECT_EQ(formats, (std::vector<std::string>{"wgengine: [v1] derp-%d connected; latency %v",
                                               "100%%: done %d"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"wgengine: [v1] derp-3 connected; latency 25ms",
                                             "100%: done 1"}));

  // A wrapper may drop or add arguments; here it appends a counter to every line.
  int count = 0;
  Logf counting([&](std::string_view format, std::span<const FmtArg> args) {
    // The span is read-only and fixed in size, so adding an argument takes a copy.
    std::vector<FmtArg> more(args.begin(), args.end());
    count++;
    more.push_back(FmtArg::Of(count));
    // The added verb goes at the end of the format, as its argument does in the list; otherwise
    // the two would not line up. Log takes arguments that are already packed, so the counter is
    // forwarded as one more entry.
    base.Log(std::string(format) + " #%d", more);
  });
  counting("x=%s", "a");
  EXPECT_EQ(lines.back(), "x=a #1");

  // A prefix around an empty Logf must still be callable; there is no output to compare.
  WithPrefix(Logf(), "p: ")("into nothing %d", 1);
}

TEST(LogfTest, StderrWritesOneLine) {
  // Capture has to begin before the first write, or the line would go to the real stderr.
  testing::internal::CaptureStderr();
  Logf logf = StderrLogf();
  logf("hello %d", 1);
  // This line already ends in a newline and gets no second one, while the line before it has its
  // newline added.
  logf("bye\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello 1\nbye\n");
}

}  // namespace
}  // namespace hollin
