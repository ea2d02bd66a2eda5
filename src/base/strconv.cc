/*
 * Converts between text and values: numbers in Go's syntax, quoted literals, hex, base64, base32
 * and UTF-8, with case folding on top. Parsers return a Result or an Error, while formatters such
 * as AppendFloat and AppendHex add to a caller's string and have thin wrappers that return a new
 * one. DecodeRune underlies the text half: it reports a malformed byte as RuneError with size 1,
 * and quoting, validation and repair use that pair to tell bad input from a properly encoded
 * RuneError. Shared data is limited to constant tables and objects built once on first use.
 */
#include "base/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__GLIBC__)
#include <locale.h>
#endif

#include "base/unicode_tables.h"

namespace hollin {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// num is copied, so the error may outlive the text being parsed.
Error NumErr(const char* func, std::string_view num, Error err) {
  return Error(std::make_shared<NumError>(func, std::string(num), std::move(err)));
}

Error BaseError(int base) { return NewError("invalid base " + std::to_string(base)); }
Error BitSizeError(int bitSize) { return NewError("invalid bit size " + std::to_string(bitSize)); }

// Setting this bit folds ASCII letters but alters other characters too ('[' becomes '{'), so the
// result has meaning only when compared with a letter.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's rule for digit separators: an underscore must sit between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. So 0x_ff passes, while _1, 1__0 and 1_ fail, and 1_.5 fails
  // at the point.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ---- UTF-8 ----

constexpr uint8_t kLocb = 0x80, kHicb = 0xBF;

// The valid range of the second byte after a given leading byte, and the sequence length.
struct Accept {
  // size counts the leading byte as well; 0 marks a byte that cannot start a sequence.
  uint8_t lo, hi, size;
};

// The narrowed second-byte ranges refuse bad encodings before any bits are combined: E0 and F0
// have a raised lower limit against overlong forms, ED stops at 9F to keep out surrogates, and F4
// stops at 8F to stay within U+10FFFF. C0 and C1 could start nothing but overlong forms, so they
// end up with size 0.
inline Accept AcceptFor(uint8_t b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {kLocb, kHicb, 2};
  if (b0 == 0xE0) return {0xA0, kHicb, 3};
  if (b0 >= 0xE1 && b0 <= 0xEC) return {kLocb, kHicb, 3};
  if (b0 == 0xED) return {kLocb, 0x9F, 3};
  if (b0 >= 0xEE && b0 <= 0xEF) return {kLocb, kHicb, 3};
  if (b0 == 0xF0) return {0x90, kHicb, 4};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {kLocb, kHicb, 4};
  if (b0 == 0xF4) return {kLocb, 0x8F, 4};
  return {0, 0, 0};
}

inline bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// ---- quoting ----

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly, bool graphicOnly) {
  // Handled first because both characters are printable and would otherwise be copied unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r) || (graphicOnly && IsGraphic(r))) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = RuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out.reserve(out.size() + s.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII go in one append.
    size_t j = i;
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F || c == static_cast<unsigned char>(quote) || c == '\\') break;
      j++;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      // Without this break, text that ends in a plain run would be read past its end below.
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedRune(out, c, quote, asciiOnly, false);
      i++;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // Size 1 means a malformed byte, which is kept as \xNN so that Unquote can restore it. A
    // properly encoded RuneError has a larger size and is treated as an ordinary character.
    if (r.size == 1 && r.r == RuneError) {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
      i++;
      continue;
    }
    AppendEscapedRune(out, r.r, quote, asciiOnly, false);
    i += static_cast<size_t>(r.size);
  }
  out += quote;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape of a quoted literal; false on a syntax error.
bool UnquoteChar(std::string_view& s, char quote, char32_t& value, bool& multibyte) {
  multibyte = false;
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    Rune r = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.size));
    value = r.r;
    multibyte = true;
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': value = '\a'; break;
    case 'b': value = '\b'; break;
    case 'f': value = '\f'; break;
    case 'n': value = '\n'; break;
    case 'r': value = '\r'; break;
    case 't': value = '\t'; break;
    case 'v': value = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed per escape, and the length test keeps the reads below in bounds.
      // Eight hex digits just fill the 32 bits of v.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; j++) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (!ValidRune(v)) return false;
        multibyte = true;
      }
      value = v;
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // Octal escapes have exactly three digits, the first of which is already in e. \101 gives 1
      // * 64 + 0 * 8 + 1 = 65, while \400 gives 256 and is refused as too large for a byte.
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; j++) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<char32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      value = v;
      break;
    }
    case '\\': value = '\\'; break;
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped, so \' inside double quotes is an
      // error.
      if (e != quote) return false;
      value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  return true;
}

// ---- floats ----

#if defined(__GLIBC__)
locale_t CLocale() {
  // Created once and kept for the life of the process. It makes the point the decimal separator
  // whatever locale the program has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}
#endif

// Checks s against Go's float syntax: sign, then inf/infinity/nan, or decimal/hex digits with an
// optional point, exponent (mandatory p-exponent for hex) and digit separators.
bool FloatSyntax(std::string_view s, bool& special, bool& underscores) {
  // This check comes before strtod because strtod is more lenient: it skips leading spaces and
  // accepts a hex number without an exponent. The two flags tell ParseFloat whether the text
  // itself names an infinity or NaN and whether there are underscores to check.
  special = false;
  underscores = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  std::string_view rest = s.substr(i);
  auto eqFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); k++) {
      if (Lower(a[k]) != b[k]) return false;
    }
    return true;
  };
  // i is still 0 when no sign was read, so nan is accepted but +nan is not.
  if (eqFold(rest, "inf") || eqFold(rest, "infinity") || (i == 0 && eqFold(rest, "nan"))) {
    special = true;
    return true;
  }
  bool hex = false;
  if (rest.size() >= 2 && rest[0] == '0' && Lower(rest[1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false, sawDigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Unhex(c) >= 0)) {
      sawDigits = true;
      continue;
    }
    break;
  }
  // At least one digit is needed on either side of the point: 5. and .5 pass, a lone point does
  // not.
  if (!sawDigits) return false;
  // Hex uses p because e is itself a hex digit. 0x1p-2 passes, while 0x1 fails for lack of an
  // exponent and 1e for lack of exponent digits.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool expDigits = false;
    for (; i < s.size(); i++) {
      if (s[i] >= '0' && s[i] <= '9') {
        expDigits = true;
      } else if (s[i] == '_') {
        underscores = true;
      } else {
        break;
      }
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;
  }
  // The loops stop at the first character they cannot use, so leftovers such as the second point
  // in 1.2.3 are caught here.
  return i == s.size();
}

// Decimal digits of |v| (trailing zeros removed) with the decimal point position: v = 0.d * 10^dp.
struct DecimalDigits {
  // Holds the 768 digits that the largest precision in MakeDigits produces. It has no terminator;
  // nd gives the length.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// prec < 0: shortest round-trip digits; else exactly prec significant digits, rounded.
template <class F>
void MakeDigits(F v, int prec, DecimalDigits& out) {
  char buf[860];
  // prec is passed on as the number of digits after the first, so prec 2 yields three significant
  // digits. The limit of 767 keeps the text within buf and loses nothing, since a double has no
  // more significant digits than that; the formatters write zeros for the rest.
  std::to_chars_result r = prec < 0
      ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                      prec > 767 ? 767 : prec);
  const char* p = buf;
  if (*p == '-') p++;
  int nd = 0;
  for (; p < r.ptr && *p != 'e'; p++) {
    if (*p != '.') out.d[nd++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over. For 1250 the text is
  // 1.25e+03, leaving digits 125 and exp 3; dp becomes 4 because 0.125 * 10^4 = 1250.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  while (nd > 0 && out.d[nd - 1] == '0') nd--;
  out.nd = nd;
  // Zero loses all its digits to the trimming above, so it is represented as nd 0 with dp 0.
  out.dp = nd == 0 ? 0 : exp + 1;
}

// Expects digits already rounded to prec + 1 places, since it pads or cuts but does not round.
// Digits 125 with dp 4 and prec 3 print as 1.250e+03.
void FmtE(std::string& dst, bool neg, const DecimalDigits& d, int prec, char fmt) {
  if (neg) dst += '-';
  dst += d.nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    dst += '.';
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) dst += '0';
  }
  dst += fmt;
  // Digits are stored as 0.d, so putting the first one before the point lowers the exponent by
  // one.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  dst += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // At least two exponent digits are written, and three are enough because a double's exponents
  // lie between -324 and 308.
  if (exp < 10) {
    dst += '0';
    dst += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + exp / 10 % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

// A positive dp is the number of integer digits, padded with zeros when there are fewer stored:
// digits 125 with dp 4 print as 1250. Otherwise the integer part is a single 0.
void FmtF(std::string& dst, bool neg, const DecimalDigits& d, int prec) {
  if (neg) dst += '-';
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    dst.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; m++) dst += '0';
  } else {
    dst += '0';
  }
  if (prec > 0) {
    dst += '.';
    for (int i = 1; i <= prec; i++) {
      // Index of the digit for fraction place i, negative for zeros just after the point. For 0.05
      // the digits are 5 and dp is -1: place 1 has j = -1 and prints 0, place 2 has j = 0 and
      // prints 5.
      int j = d.dp + i - 1;
      dst += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

template <class F>
void AppendFloatT(std::string& out, F v, char fmt, int prec) {
  // Tested before the sign is read, so NaN is printed without one.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // signbit rather than a comparison with zero, so that negative zero keeps its minus.
  bool neg = std::signbit(v);
  if (std::isinf(v)) {
    out += neg ? "-Inf" : "+Inf";
    return;
  }
  if ((fmt == 'f' || fmt == 'F') && prec < 0) {
    // The shortest digits that read back, laid out without an exponent: 1.2345678901234568e20
    // prints as 123456789012345680000, not as its exact binary value.
    DecimalDigits d;
    MakeDigits(v, -1, d);
    // nd - dp is the number of fraction digits: 3 - 2 = 1 for 12.5. It is negative for numbers
    // like 1250, hence the lower limit of 0.
    FmtF(out, neg, d, std::max(d.nd - d.dp, 0));
    return;
  }
  if (fmt == 'f' || fmt == 'F') {
    // At most 309 integer digits, a sign and a point, then the fraction.
    char stackBuf[400];
    std::string heap;
    char* buf = stackBuf;
    // The 330 leaves spare room around the sign, integer digits and point. The stack buffer serves
    // up to prec 70; beyond that the heap is used.
    size_t cap = 330 + static_cast<size_t>(std::max(prec, 0));
    if (cap > sizeof stackBuf) {
      heap.resize(cap);
      buf = heap.data();
    }
    std::to_chars_result r = prec < 0
        ? std::to_chars(buf, buf + cap, v, std::chars_format::fixed)
        : std::to_chars(buf, buf + cap, v, std::chars_format::fixed, prec);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  bool shortest = prec < 0;
  DecimalDigits d;
  switch (fmt) {
    case 'e':
    case 'E':
      MakeDigits(v, shortest ? -1 : prec, d);
      FmtE(out, neg, d, shortest ? std::max(d.nd - 1, 0) : prec, fmt);
      return;
    case 'g':
    case 'G': {
      // Here prec counts significant digits, so 0 is raised to 1, and MakeDigits is given one less
      // because it counts the digits after the first.
      if (!shortest && prec == 0) prec = 1;
      MakeDigits(v, shortest ? -1 : prec - 1, d);
      if (shortest) prec = d.nd;
      int eprec = prec;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      // With the fewest digits, %e is used for exponents below -4 or from 6 up (as %g does).
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      // Rounding has already happened, so the exponent is that of the rounded value. 1234.5 with
      // prec 3 has digits 123 and dp 4; exp 3 is not below 3, giving 1.23e+03. With prec 6 the
      // same value stays in plain form as 1234.5.
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        FmtE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // Trailing zeros were trimmed, so the fraction length comes from nd. 100000 with prec 10 has
      // one digit and dp 6; 1 - 6 is raised to 0 and no point is printed.
      if (prec > d.dp) prec = d.nd;
      FmtF(out, neg, d, std::max(prec - d.dp, 0));
      return;
    }
    // An unknown format letter is echoed after a percent sign instead of failing.
    default:
      out += '%';
      out += fmt;
      return;
  }
}

// ---- base64 / base32 ----

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32Upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";

struct DecodeTable {
  uint8_t v[256];
};

constexpr DecodeTable MakeDecodeTable(const char* alphabet, int n, bool foldLower) {
  DecodeTable t{};
  // 0xFF marks a character outside the alphabet. Real values are below 64, so the top bit alone
  // separates the two, which lets Base64DecodeAppend test four characters at once.
  for (int i = 0; i < 256; i++) t.v[i] = 0xFF;
  for (int i = 0; i < n; i++) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t.v[c] = static_cast<uint8_t>(i);
    // Gives the lower-case letter the same value, so that Base32Decode takes either case.
    if (foldLower && c >= 'A' && c <= 'Z') t.v[c | 0x20] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr DecodeTable kB64StdDec = MakeDecodeTable(kB64Std, 64, false);
constexpr DecodeTable kB64URLDec = MakeDecodeTable(kB64URL, 64, false);
constexpr DecodeTable kB32Dec = MakeDecodeTable(kB32Upper, 32, true);

bool Padded(Base64 enc) { return enc == Base64::Std || enc == Base64::URL; }
const char* Alphabet(Base64 enc) {
  return enc == Base64::Std || enc == Base64::RawStd ? kB64Std : kB64URL;
}
const DecodeTable& DecTable(Base64 enc) {
  return enc == Base64::Std || enc == Base64::RawStd ? kB64StdDec : kB64URLDec;
}

Error CorruptInput(const char* what, size_t at) {
  return NewError(std::string("illegal ") + what + " data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// ---- errors ----

const Error& ErrSyntax() {
  // The object is never destroyed, so the reference stays usable even while other static objects
  // are being torn down at exit.
  static const Error& e = *new Error(NewError("invalid syntax"));
  return e;
}

const Error& ErrRange() {
  static const Error& e = *new Error(NewError("value out of range"));
  return e;
}

std::string NumError::Message() const {
  std::string s = "strconv." + func_ + ": parsing ";
  // Quoting keeps control characters and malformed bytes in the input from garbling the message.
  AppendQuote(s, num_);
  s += ": ";
  s += err_.Message();
  return s;
}

// ---- booleans and integers ----

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumErr("ParseBool", s, ErrSyntax());
}

std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

namespace {

// ParseUint's work, reporting errors under the given function name.
Result<uint64_t> ParseUintImpl(const char* func, std::string_view s, int base, int bitSize) {
  if (s.empty()) return NumErr(func, s, ErrSyntax());
  std::string_view s0 = s;
  // Remembered because base is overwritten below, and underscores are accepted only when the
  // caller passed 0.
  bool base0 = base == 0;
  if (base >= 2 && base <= 36) {
    // as given
  } else if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only if something follows it. A bare 0x goes to the octal branch and fails
      // there at the x, while a lone 0 leaves s empty and yields 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else {
    return NumErr(func, s0, BaseError(base));
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return NumErr(func, s0, BitSizeError(bitSize));
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For bitSize 8
  // the limit is 256 - 1 = 255.
  uint64_t maxVal = bitSize == 64 ? ~uint64_t{0} : (uint64_t{1} << bitSize) - 1;
  // The smallest n for which n * base no longer fits 64 bits. In base 10 it is
  // 1844674407370955162: ten times that is 18446744073709551620, just above the maximum of
  // 18446744073709551615.
  uint64_t cutoff = ~uint64_t{0} / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumErr(func, s0, ErrSyntax());
    }
    // Letters are accepted up to z, which is 35, so this test is what refuses an 8 in octal or a g
    // in hex.
    if (d >= base) return NumErr(func, s0, ErrSyntax());
    if (n >= cutoff) return NumErr(func, s0, ErrRange());
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches wrap-around in the addition, the second a value too large for
    // bitSize. Both run at each digit, so a range error is returned before later characters are
    // looked at.
    if (n1 < n || n1 > maxVal) return NumErr(func, s0, ErrRange());
    n = n1;
  }
  // Uses s0 because the rule lets an underscore follow the base prefix, and s has lost that
  // prefix.
  if (underscores && !UnderscoreOK(s0)) return NumErr(func, s0, ErrSyntax());
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  return ParseUintImpl("ParseUint", s, base, bitSize);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return NumErr("ParseInt", s, ErrSyntax());
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  Result<uint64_t> u = ParseUintImpl("ParseInt", s, base, bitSize);
  if (!u.ok()) {
    const NumError* ne = As<NumError>(u.err());
    // The inner error quotes the text without its sign, so its cause is taken out and wrapped
    // again with the full text.
    return NumErr("ParseInt", s0, ne ? ne->err() : u.err());
  }
  if (bitSize == 0) bitSize = 64;
  // Negative numbers may reach one further than positive ones. With bitSize 8 the cutoff is 128,
  // so -128 passes and 128 does not.
  uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && *u >= cutoff) return NumErr("ParseInt", s0, ErrRange());
  if (neg && *u > cutoff) return NumErr("ParseInt", s0, ErrRange());
  // Negated while unsigned, because the magnitude of the smallest value does not fit the signed
  // type.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) Fatal("strconv: illegal FormatInt base");
  // Base 2 needs up to 64 digits. They come out lowest first and are filled in from the end.
  char buf[65];
  char* p = buf + sizeof buf;
  // The test comes last so that 0 still produces one digit.
  do {
    *--p = kDigits36[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v != 0);
  return std::string(p, static_cast<size_t>(buf + sizeof buf - p));
}

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  // Negated as unsigned, since -v would overflow for the smallest int64_t.
  return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
}

// ---- floats ----

Result<double> ParseFloat(std::string_view s, int bitSize) {
  bool special, underscores;
  if (!FloatSyntax(s, special, underscores) || (underscores && !UnderscoreOK(s))) {
    return NumErr("ParseFloat", s, ErrSyntax());
  }
  // strtod does not know digit separators, so they are dropped from a copy. The copy also provides
  // the terminator that a string_view may lack.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  double v;
#if defined(__GLIBC__)
  // strtof rounds once, straight to float; going through double would round twice and could change
  // the last bit.
  if (bitSize == 32) {
    v = strtof_l(clean.c_str(), &end, CLocale());
  } else {
    v = strtod_l(clean.c_str(), &end, CLocale());
  }
#else
  if (bitSize == 32) {
    v = std::strtof(clean.c_str(), &end);
  } else {
    v = std::strtod(clean.c_str(), &end);
  }
#endif
  if (end != clean.c_str() + clean.size()) return NumErr("ParseFloat", s, ErrSyntax());
  // Underflow to zero or a subnormal is fine; only overflow to infinity is out of range.
  if (!special && std::isinf(v)) return NumErr("ParseFloat", s, ErrRange());
  return v;
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int bitSize) {
  // Narrowed first so that the shortest digits are those that identify a float: the float nearest
  // 0.1 prints as 0.1, not as 0.10000000149011612.
  if (bitSize == 32) {
    AppendFloatT(out, static_cast<float>(v), fmt, prec);
  } else {
    AppendFloatT(out, v, fmt, prec);
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  std::string s;
  AppendFloat(s, v, fmt, prec, bitSize);
  return s;
}

// ---- quoting ----

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', false);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', true);
  return out;
}

void AppendQuoteToASCII(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', true); }

void AppendQuoteRune(std::string& out, char32_t r, bool asciiOnly) {
  if (!ValidRune(r)) r = RuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', asciiOnly, false);
  out += '\'';
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(out, r);
  return out;
}

// A raw literal has no escapes, so the text must be able to stand as it is. Tab is the one
// character below a space that is allowed; a carriage return would be lost, as Unquote drops it
// from raw literals.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.size));
    if (r.size > 1) {
      if (r.r == 0xFEFF) return false;  // a byte order mark is invisible
      continue;
    }
    // Multibyte characters were dealt with above, so RuneError here means a malformed byte.
    if (r.r == RuneError) return false;
    if ((r.r < ' ' && r.r != '\t') || r.r == '`' || r.r == 0x7F) return false;
  }
  return true;
}

// When no backslash or newline comes before the first matching quote, the body is checked and
// copied in one piece. Other text is decoded character by character through UnquoteChar. Failures
// are plain ErrSyntax, without the NumError that number parsers add.
Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return ErrSyntax();
  char quote = in[0];
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return ErrSyntax();
  end++;  // just past the closing quote, if the text holds no escaped quote
  if (quote == '`') {
    if (end != in.size()) return ErrSyntax();
    std::string out;
    for (char c : in.substr(1, end - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return ErrSyntax();
  std::string_view head = in.substr(0, end);
  if (head.find('\\') == std::string_view::npos && head.find('\n') == std::string_view::npos) {
    std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = ValidUTF8(body);
    } else {
      // A character literal needs one character filling the space between the quotes, hence size +
      // 2 == end. A body that fails is not refused yet: the loop below turns malformed bytes into
      // RuneError and rejects surplus characters.
      Rune r = DecodeRune(body);
      valid = r.size > 0 && static_cast<size_t>(r.size) + 2 == end && (r.r != RuneError || r.size != 1);
    }
    if (valid) {
      if (end != in.size()) return ErrSyntax();
      return std::string(body);
    }
  }
  std::string out;
  std::string_view s = in.substr(1);
  // A character literal holds exactly one character.
  if (quote == '\'' && !s.empty() && s[0] == quote) return ErrSyntax();
  while (!s.empty() && s[0] != quote) {
    if (s[0] == '\n') return ErrSyntax();
    char32_t r;
    bool multibyte;
    if (!UnquoteChar(s, quote, r, multibyte)) return ErrSyntax();
    // A value of 0x80 or more without multibyte came from a \x or octal escape and is stored as
    // one raw byte.
    if (r < 0x80 || !multibyte) {
      out += static_cast<char>(r);
    } else {
      AppendRune(out, r);
    }
    // Stopping after one character makes 'ab' fail below, where the closing quote is expected.
    if (quote == '\'') break;
  }
  if (s.empty() || s[0] != quote) return ErrSyntax();
  s.remove_prefix(1);
  if (!s.empty()) return ErrSyntax();
  return out;
}

// ---- hex ----

namespace {
struct HexPairs {
  char v[512];
};
// Stores both digits of byte i at 2 * i, so AppendHex needs one lookup per byte: 0x2F has its 2f
// at indexes 94 and 95.
constexpr HexPairs MakeHexPairs() {
  HexPairs t{};
  for (int i = 0; i < 256; i++) {
    t.v[2 * i] = kLowerHex[i >> 4];
    t.v[2 * i + 1] = kLowerHex[i & 0xF];
  }
  return t;
}
constexpr HexPairs kHexPairs = MakeHexPairs();
}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> b) {
  size_t off = out.size();
  out.resize(off + 2 * b.size());
  // Taken after the resize, which may move the buffer.
  char* p = out.data() + off;
  for (uint8_t c : b) {
    std::memcpy(p, kHexPairs.v + 2 * c, 2);
    p += 2;
  }
}

std::string HexEncode(std::span<const uint8_t> b) {
  std::string out;
  AppendHex(out, b);
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  auto invalid = [](char c) {
    std::string m = "encoding/hex: invalid byte: U+00";
    m += "0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4];
    m += "0123456789ABCDEF"[static_cast<unsigned char>(c) & 0xF];
    if (IsPrint(static_cast<unsigned char>(c))) {
      m += " ";
      AppendQuoteRune(m, static_cast<unsigned char>(c));
    }
    return NewError(m);
  };
  Bytes out(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int a = Unhex(s[i]), b = Unhex(s[i + 1]);
    if (a < 0) return invalid(s[i]);
    if (b < 0) return invalid(s[i + 1]);
    out[i / 2] = static_cast<uint8_t>(a << 4 | b);
  }
  // The unpaired character is checked before the length is blamed: abg reports the invalid g, abc
  // the odd length.
  if (s.size() % 2 == 1) {
    if (Unhex(s[i]) < 0) return invalid(s[i]);
    return NewError("encoding/hex: odd length hex string");
  }
  return out;
}

// ---- base64 ----

size_t Base64EncodedLen(size_t n, Base64 enc) {
  // Padding rounds up to whole groups of four, raw output to whole characters. One byte takes (1 +
  // 2) / 3 * 4 = 4 characters padded and (8 + 5) / 6 = 2 raw.
  return Padded(enc) ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

void AppendBase64(std::string& out, std::span<const uint8_t> b, Base64 enc) {
  const char* a = Alphabet(enc);
  size_t off = out.size();
  out.resize(off + Base64EncodedLen(b.size(), enc));
  char* p = out.data() + off;
  size_t i = 0, n = b.size();
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: 4D 61 6E splits into 19,
    // 22, 5, 46, which is TWFu.
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    p[0] = a[v >> 18 & 0x3F];
    p[1] = a[v >> 12 & 0x3F];
    p[2] = a[v >> 6 & 0x3F];
    p[3] = a[v & 0x3F];
    p += 4;
  }
  size_t rem = n - i;
  if (rem == 0) return;
  // Leftover bytes sit at the top with zero bits below. One byte needs two characters and two
  // bytes need three, so 4D becomes TQ== when padded and TQ when raw.
  uint32_t v = uint32_t{b[i]} << 16;
  if (rem == 2) v |= uint32_t{b[i + 1]} << 8;
  *p++ = a[v >> 18 & 0x3F];
  *p++ = a[v >> 12 & 0x3F];
  if (rem == 2) {
    *p++ = a[v >> 6 & 0x3F];
    if (Padded(enc)) *p++ = '=';
  } else if (Padded(enc)) {
    *p++ = '=';
    *p++ = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> b, Base64 enc) {
  std::string out;
  AppendBase64(out, b, enc);
  return out;
}

// Adds to out on success and restores its old length on failure. The first loop takes groups of
// four plain characters at speed; at anything else the second part reads one group with line
// breaks or padding, then the first loop resumes.
Error Base64DecodeAppend(Bytes& out, std::string_view s, Base64 enc) {
  const uint8_t* dec = DecTable(enc).v;
  const bool pad = Padded(enc);
  const size_t start = out.size();
  // An upper limit, cut to the real length at the end. The vector must not be resized in between,
  // since dst points into it.
  out.resize(start + (s.size() + 3) / 4 * 3);
  uint8_t* dst = out.data() + start;
  auto fail = [&](size_t at) {
    out.resize(start);
    return CorruptInput("base64", at);
  };
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    // Whole quanta without line breaks or padding.
    while (i + 4 <= n) {
      uint8_t a = dec[static_cast<unsigned char>(s[i])], b = dec[static_cast<unsigned char>(s[i + 1])],
              c = dec[static_cast<unsigned char>(s[i + 2])], d = dec[static_cast<unsigned char>(s[i + 3])];
      // A line break, padding or foreign character has the top bit set. i is left at the start of
      // the group so that the slower part reads it again.
      if ((a | b | c | d) & 0x80) break;
      uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      dst[0] = static_cast<uint8_t>(v >> 16);
      dst[1] = static_cast<uint8_t>(v >> 8);
      dst[2] = static_cast<uint8_t>(v);
      dst += 3;
      i += 4;
    }
    // One quantum the slow way.
    uint8_t q[4];
    int j = 0;
    size_t qstart = i;
    bool padded = false;
    while (j < 4) {
      while (i < n && IsNewline(s[i])) i++;
      if (i == n) break;
      char ch = s[i];
      uint8_t v = dec[static_cast<unsigned char>(ch)];
      if (v != 0xFF) {
        if (j == 0) qstart = i;
        q[j++] = v;
        i++;
        continue;
      }
      // Padding needs an alphabet that uses it and at least two characters before it, the fewest
      // that hold a byte.
      if (ch != '=' || !pad || j < 2) return fail(i);
      // Padding: "xx==" or "xxx=", then nothing but line breaks.
      size_t padAt = i;
      i++;
      if (j == 2) {
        while (i < n && IsNewline(s[i])) i++;
        // Two data characters need a second '=', possibly after line breaks. If the input ends
        // first, the position of the first '=' is reported.
        if (i == n || s[i] != '=') return fail(i == n ? padAt : i);
        i++;
      }
      while (i < n && IsNewline(s[i])) i++;
      // Padding ends the data, so a further group after it is an error.
      if (i < n) return fail(i);
      padded = true;
      break;
    }
    if (j == 0) break;
    // The input ended inside a group. Padded alphabets insist on their '='; raw ones accept two or
    // three characters but not one, whose 6 bits cannot fill a byte.
    if (j < 4 && !padded && (pad || j == 1)) return fail(j == 1 ? qstart : i);
    uint32_t v = 0;
    // Absent characters count as zero bits, and j decides how many bytes are real: 2, 3 or 4
    // characters give 1, 2 or 3.
    for (int k = 0; k < 4; k++) v = v << 6 | (k < j ? q[k] : 0);
    *dst++ = static_cast<uint8_t>(v >> 16);
    if (j >= 3) *dst++ = static_cast<uint8_t>(v >> 8);
    if (j == 4) *dst++ = static_cast<uint8_t>(v);
    if (j < 4) break;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return {};
}

Result<Bytes> Base64Decode(std::string_view s, Base64 enc) {
  Bytes out;
  if (Error err = Base64DecodeAppend(out, s, enc)) return err;
  return out;
}

// ---- base32 ----

std::string Base32Encode(std::span<const uint8_t> b, bool pad, bool lower) {
  const char* a = lower ? kB32Lower : kB32Upper;
  std::string out;
  out.reserve((b.size() + 4) / 5 * 8);
  for (size_t i = 0; i < b.size(); i += 5) {
    size_t take = std::min<size_t>(5, b.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; k++) v = v << 8 | (k < take ? b[i + k] : 0);
    // Characters for 0 to 5 bytes, at 5 bits each and rounded up: 3 bytes are 24 bits and need 5
    // characters.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    size_t chars = kChars[take];
    // v holds 40 bits, so the first character sits at shift 35. The single byte 66 gives 12 and
    // 24, which is MY, followed by six '=' if padded.
    for (size_t k = 0; k < chars; k++) out += a[v >> (35 - 5 * k) & 0x1F];
    if (pad) out.append(8 - chars, '=');
  }
  return out;
}

Result<Bytes> Base32Decode(std::string_view s, bool pad) {
  const uint8_t* dec = kB32Dec.v;
  Bytes out;
  out.reserve((s.size() + 7) / 8 * 5);
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t q[8];
    int j = 0;
    bool padded = false;
    size_t qstart = i;
    while (j < 8) {
      while (i < n && IsNewline(s[i])) i++;
      if (i == n) break;
      uint8_t v = dec[static_cast<unsigned char>(s[i])];
      if (v != 0xFF) {
        q[j++] = v;
        i++;
        continue;
      }
      if (s[i] != '=' || !pad) return CorruptInput("base32", i);
      // The data length of a padded quantum decides how many '=' must follow.
      static constexpr int kPadFor[] = {-1, -1, 6, -1, 4, 3, -1, 1};
      // -1 marks lengths at which padding cannot start: with 1, 3 or 6 characters the last one
      // would add no complete byte.
      if (kPadFor[j] < 0) return CorruptInput("base32", i);
      for (int k = 0; k < kPadFor[j]; k++) {
        while (i < n && IsNewline(s[i])) i++;
        if (i == n || s[i] != '=') return CorruptInput("base32", i == n ? n - 1 : i);
        i++;
      }
      while (i < n && IsNewline(s[i])) i++;
      if (i < n) return CorruptInput("base32", i);
      padded = true;
      break;
    }
    if (j == 0) break;
    // The input ended inside a group without padding. That is an error if padding is expected;
    // otherwise 2, 4, 5 and 7 characters are accepted, the same lengths that kPadFor allows.
    if (j < 8 && !padded) {
      if (pad) return CorruptInput("base32", qstart);
      static constexpr bool kValidTail[] = {false, false, true, false, true, true, false, true};
      if (!kValidTail[j]) return CorruptInput("base32", qstart);
    }
    uint64_t v = 0;
    for (int k = 0; k < 8; k++) v = v << 5 | (k < j ? q[k] : 0);
    // For accepted lengths this is 5 * j / 8 rounded down: 7 characters are 35 bits and hold 4
    // bytes.
    static constexpr int kBytes[] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (int k = 0; k < kBytes[j]; k++) out.push_back(static_cast<uint8_t>(v >> (32 - 8 * k)));
    if (j < 8) break;
  }
  return out;
}

// ---- UTF-8 ----

Rune DecodeRune(std::string_view s) {
  // Size 0 is returned for empty input alone, so loops that advance by size make progress.
  // Malformed input has size 1, letting the caller resume at the next byte.
  if (s.empty()) return {RuneError, 0};
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  Accept a = AcceptFor(b0);
  // A sequence cut off by the end of the text is malformed too; testing the length here keeps the
  // reads of s[1] to s[3] in bounds.
  if (a.size == 0 || s.size() < a.size) return {RuneError, 1};
  auto b1 = static_cast<uint8_t>(s[1]);
  if (b1 < a.lo || b1 > a.hi) return {RuneError, 1};
  // The leading byte gives its low bits and each continuation byte six more: C3 A9 is 3 << 6 |
  // 0x29 = 0xE9.
  if (a.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  auto b2 = static_cast<uint8_t>(s[2]);
  if (b2 < kLocb || b2 > kHicb) return {RuneError, 1};
  if (a.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  auto b3 = static_cast<uint8_t>(s[3]);
  if (b3 < kLocb || b3 > kHicb) return {RuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
          4};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  size_t end = s.size();
  auto last = static_cast<uint8_t>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Back up over at most three continuation bytes to a possible start.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) start--;
  Rune r = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of the text. For an a followed by a stray 80,
  // backing up reaches the a, whose size 1 stops short, so the last byte is reported as malformed.
  if (start + static_cast<size_t>(r.size) != end) return {RuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Replaced before the length is chosen, so that the branches below see a valid character.
  if (!ValidRune(r)) r = RuneError;
  char b[4];
  size_t n;
  if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | r >> 6);
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    // The leading byte marks the length and each later byte carries six bits: U+20AC becomes E2 82
    // AC.
    b[0] = static_cast<char>(0xE0 | r >> 12);
    b[1] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | r >> 18);
    b[1] = static_cast<char>(0x80 | (r >> 12 & 0x3F));
    b[2] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy permits any alignment. The mask picks out the top bit of all eight bytes, so byte
      // order makes no difference.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.r == RuneError && r.size == 1) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte was part of an invalid run
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      invalid = false;
      out += static_cast<char>(c);
      i++;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.r == RuneError && r.size == 1) {
      // Only the first byte of a malformed run writes the replacement: with '?', the bytes 61 FF
      // FE 62 become a?b.
      if (!invalid) {
        invalid = true;
        out += replacement;
      }
      i++;
      continue;
    }
    invalid = false;
    out.append(s.data() + i, static_cast<size_t>(r.size));
    i += static_cast<size_t>(r.size);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    count++;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      i++;
      continue;
    }
    // A malformed byte has size 1 and so counts as one character.
    i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
  }
  return count;
}

// ---- Unicode classes ----

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFFFF) {
    const detail::Range16* lo = detail::kPrint16;
    const detail::Range16* hi = detail::kPrint16 + detail::kPrint16Len;
    // Finds the first range that starts after r, so only the one before it can contain r. This
    // needs the ranges sorted by lo and not overlapping; it == lo means r lies below all of them.
    auto it = std::upper_bound(lo, hi, r, [](char32_t v, const detail::Range16& g) { return v < g.lo; });
    return it != lo && r <= (it - 1)->hi;
  }
  const detail::Range32* lo = detail::kPrint32;
  const detail::Range32* hi = detail::kPrint32 + detail::kPrint32Len;
  auto it = std::upper_bound(lo, hi, r, [](char32_t v, const detail::Range32& g) { return v < g.lo; });
  return it != lo && r <= (it - 1)->hi;
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  // The space separators other than U+0020 (category Zs).
  return r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Returns the next character that differs only in case, or r itself if there is none. Repeated
// calls should lead back to the start, as A to a to A does, because EqualFold walks the cycle.
char32_t SimpleFold(char32_t r) {
  if (r > 0x10FFFF) return r;
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return r + 0x20;
    if (r >= 'a' && r <= 'z') {
      // k and s have a third member outside ASCII: U+212A KELVIN SIGN and U+017F LONG S.
      if (r == 'k') return 0x212A;
      if (r == 's') return 0x017F;
      return r - 0x20;
    }
    return r;
  }
  const detail::FoldPair* lo = detail::kFoldOrbit;
  const detail::FoldPair* hi = detail::kFoldOrbit + detail::kFoldOrbitLen;
  // The binary search needs the table sorted by from. A character without an entry folds to
  // itself.
  auto it = std::lower_bound(lo, hi, r, [](const detail::FoldPair& p, char32_t v) { return p.from < v; });
  if (it != hi && it->from == r) return it->to;
  return r;
}

// Characters are compared one at a time, so the texts may differ in byte length: the one-byte k
// matches the three-byte U+212A.
bool EqualFold(std::string_view s, std::string_view t) {
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    char32_t sr, tr;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      sr = static_cast<uint8_t>(s[i++]);
    } else {
      Rune r = DecodeRune(s.substr(i));
      sr = r.r;
      i += static_cast<size_t>(r.size);
    }
    if (static_cast<uint8_t>(t[j]) < 0x80) {
      tr = static_cast<uint8_t>(t[j++]);
    } else {
      Rune r = DecodeRune(t.substr(j));
      tr = r.r;
      j += static_cast<size_t>(r.size);
    }
    if (sr == tr) continue;
    // With the smaller character in sr, the ASCII case needs one test, capital against small
    // letter, and the walk below goes towards tr.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // Follows the cycle from sr until it reaches or passes tr, or returns to sr. For K and U+212A
    // it goes from K to k and then to U+212A, a match.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  // Both texts must be used up, so a mere prefix does not match.
  return i == s.size() && j == t.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multibyte UTF-8 characters lie outside A to Z and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return out;
}

}  // namespace hollin
