/*
 * Turns Go-style format strings and type-erased arguments into text. The V functions build a
 * Printer, whose DoPrintf copies literal text, parses each directive's flags, width and precision
 * into one FmtState, and has the argument print itself through it. The Fmt methods read those
 * flags and append to the same string, so output order is call order; helpers that change a flag
 * for a moment put it back. A faulty format is not reported to the caller: a "%!" note in the
 * output marks it. The Logf makers at the end build on VSprintf.
 */
#include "base/fmt.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hollin {
namespace {

// Index 16, the x or X, is the letter of the 0x prefix, so prefix and digits take their case from
// the same table.
constexpr char kLDigits[] = "0123456789abcdefx";
constexpr char kUDigits[] = "0123456789ABCDEFX";

constexpr std::string_view kNil = "<nil>";

bool TooLarge(int64_t x) {
  constexpr int64_t kMax = 1e6;
  return x > kMax || x < -kMax;
}

// Reads a decimal number at format[i..end); isnum is false when there is none.
int ParseNum(std::string_view format, size_t& i, bool& isnum) {
  isnum = false;
  int num = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before multiplying: num is at most 1000000 below, so the result is at most 10000009
    // and cannot overflow an int. One more digit after a value above the limit gives up, and
    // moving i to the end drops the rest of the format.
    if (TooLarge(num)) {
      isnum = false;
      i = format.size();
      return 0;
    }
    num = num * 10 + (format[i] - '0');
    isnum = true;
    i++;
  }
  return num;
}

}  // namespace

// ---- padding ----

void FmtState::WritePadding(int n) {
  // Callers pass width minus length, which is negative for a text wider than its field; such a
  // text is written whole, never cut.
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

void FmtState::Pad(std::string_view s) {
  if (!widPresent || wid == 0) {
    out_.append(s);
    return;
  }
  // Width counts runes, not bytes: a two-byte "é" in a field of 3 gets two spaces.
  int width = wid - static_cast<int>(RuneCount(s));
  if (!minus) {
    WritePadding(width);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(width);
  }
}

// ---- booleans and integers ----

bool FmtState::FmtBool(bool v, char verb) {
  // The Fmt methods that return bool write nothing when they return false, which leaves the caller
  // free to report the verb with BadVerb.
  if (verb != 't' && verb != 'v') return false;
  Pad(v ? "true" : "false");
  return true;
}

namespace {

// Go's fmt.fmtInteger: digits with precision or zero padding, prefixes, sign, then padding.
void FormatInteger(FmtState& f, uint64_t u, int base, bool isSigned, char verb, const char* digits) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Unsigned negation gives the right magnitude even for the smallest int64_t, whose magnitude
  // 2^63 does not fit the signed type.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.precPresent) {
    prec = f.prec;
    // Precision 0 and value 0 print nothing but padding.
    if (prec == 0 && u == 0) {
      // The field is blank here, so it is filled with spaces even when the 0 flag is set.
      bool oldZero = f.zero;
      f.zero = false;
      f.WritePadding(f.wid);
      f.zero = oldZero;
      return;
    }
  } else if (f.zero && f.widPresent) {
    // Zero padding is turned into precision so that the zeros land between sign and digits: -5
    // with %04d gets prec 4 - 1 = 3, digits "005" and then "-005".
    prec = f.wid;
    if (negative || f.plus || f.space) prec--;  // room for the sign
  }
  // Right to left into a buffer big enough for the widest request.
  size_t cap = 68 + static_cast<size_t>(std::max(prec, 0));
  // The 68 bytes on top of prec cover 64 binary digits, a sign and a two-character prefix. Up to
  // prec 28 the request fits these 96 bytes; beyond that the heap string is used.
  char stackBuf[96];
  std::string heap;
  char* buf = stackBuf;
  if (cap > sizeof stackBuf) {
    heap.resize(cap);
    buf = heap.data();
  }
  size_t i = cap;
  // Each loop stops with the leading digit still in u, and the line after the switch writes it.
  // That is also how the value 0 gets its single digit.
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(cap - i)) buf[--i] = '0';
  if (f.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Precision may already have put a zero in front; a second one would be superfluous.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f.plus) {
    buf[--i] = '+';
  } else if (f.space) {
    buf[--i] = ' ';
  }
  // Zero padding was done above as precision, or is overridden by an explicit precision.
  bool oldZero = f.zero;
  f.zero = false;
  f.Pad(std::string_view(buf + i, cap - i));
  f.zero = oldZero;
}

// Prints v in hex with the 0x prefix decided by leading0x instead of the '#' flag, which is
// borrowed for the call and then restored.
void Fmt0x64(FmtState& f, uint64_t v, bool leading0x) {
  bool sharp = f.sharp;
  f.sharp = leading0x;
  FormatInteger(f, v, 16, false, 'v', kLDigits);
  f.sharp = sharp;
}

// Writes the U+0041 form: at least four digits, more if the precision asks for them, never fewer.
// With '#', a printable code point is also shown, as in "U+0041 'A'". Sixteen nibbles are the most
// a uint64_t can yield, so hex is large enough.
void FmtUnicode(FmtState& f, uint64_t u) {
  std::string s;
  int prec = 4;
  if (f.precPresent && f.prec > 4) prec = f.prec;
  char hex[20];
  int n = 0;
  uint64_t x = u;
  do {
    hex[n++] = kUDigits[x & 0xF];
    x >>= 4;
  } while (x != 0);
  s = "U+";
  for (int k = n; k < prec; k++) s += '0';
  while (n > 0) s += hex[--n];
  if (f.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool oldZero = f.zero;
  f.zero = false;
  f.Pad(s);
  f.zero = oldZero;
}

}  // namespace

// v carries the raw 64 bits; with isSigned they are read as two's complement, so callers must
// sign-extend narrower signed values first.
bool FmtState::FmtInteger(uint64_t v, bool isSigned, char verb) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned values print as 0x hex, while signed ones stay decimal.
      if (sharpV && !isSigned) {
        Fmt0x64(*this, v, true);
      } else {
        FormatInteger(*this, v, 10, isSigned, verb, kLDigits);
      }
      return true;
    case 'd':
      FormatInteger(*this, v, 10, isSigned, verb, kLDigits);
      return true;
    case 'b':
      FormatInteger(*this, v, 2, isSigned, verb, kLDigits);
      return true;
    case 'o':
    case 'O':
      FormatInteger(*this, v, 8, isSigned, verb, kLDigits);
      return true;
    case 'x':
      FormatInteger(*this, v, 16, isSigned, verb, kLDigits);
      return true;
    case 'X':
      FormatInteger(*this, v, 16, isSigned, verb, kUDigits);
      return true;
    case 'c': {
      // A negative value arrives as a huge unsigned one, so this test catches it along with code
      // points past the Unicode range.
      char32_t r = v > 0x10FFFF ? RuneError : static_cast<char32_t>(v);
      std::string s;
      AppendRune(s, r);
      Pad(s);
      return true;
    }
    case 'q': {
      char32_t r = v > 0x10FFFF ? RuneError : static_cast<char32_t>(v);
      std::string s;
      AppendQuoteRune(s, r, plus);
      Pad(s);
      return true;
    }
    case 'U':
      FmtUnicode(*this, v);
      return true;
    default:
      return false;
  }
}

// ---- floats ----

bool FmtState::FmtFloat(double v, int bitSize, char verb) {
  char fmt;
  int defPrec;
  switch (verb) {
    case 'v':
      fmt = 'g';
      defPrec = -1;
      break;
    case 'g':
    case 'G':
      fmt = verb;
      defPrec = -1;
      break;
    case 'e':
    case 'E':
    case 'f':
      fmt = verb;
      defPrec = 6;
      break;
    case 'F':
      fmt = 'f';
      defPrec = 6;
      break;
    default:
      return false;
  }
  int p = precPresent ? prec : defPrec;
  // Room for a sign in front: num[0] is the sign, the number follows.
  std::string num = "+";
  AppendFloat(num, v, fmt, p, bitSize);
  // When AppendFloat wrote its own sign, the placeholder goes: "+-1.5" becomes "-1.5". From here
  // on num[0] is the sign and num[1] the first character of the number.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (space && num[0] == '+' && !plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = zero;
    zero = false;
    // NaN loses the placeholder sign unless a sign or space was asked for; an infinity keeps its
    // sign, so positive infinity prints as "+Inf".
    if (num[1] == 'N' && !space && !plus) num.erase(0, 1);
    Pad(num);
    zero = oldZero;
    return true;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros.
  if (sharp) {
    // Counts the significant digits still owed. For 1 with %#g it starts at 6, the digit 1 leaves
    // 5, and the result is "1.00000". For the e and f forms it starts at 0, so only a missing
    // point is added.
    int digits = 0;
    if (fmt == 'g' || fmt == 'G') {
      digits = p;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool hasDecimalPoint = false, sawNonzeroDigit = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that the point and zeros go before it, then put back.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') sawNonzeroDigit = true;
        if (sawNonzeroDigit) digits--;
      }
    }
    if (!hasDecimalPoint) {
      // A lone 0 was not counted in the loop because leading zeros are not significant, but it
      // does use up one digit: %#g of 0 gives "0.00000".
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      digits--;
    }
    num += tail;
  }
  if (plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (zero && widPresent && wid > static_cast<int>(num.size())) {
      // For 1.5 with %+06.1f, num is "+1.5": the sign goes out first, then 6 - 4 = 2 zeros, then
      // "1.5", giving "+001.5". Plain Pad would put the zeros before the sign.
      out_ += num[0];
      WritePadding(wid - static_cast<int>(num.size()));
      out_.append(num, 1, std::string::npos);
      return true;
    }
    Pad(num);
    return true;
  }
  // No sign was asked for and the number is not negative, so the placeholder is left out of both
  // the text and its width.
  Pad(std::string_view(num).substr(1));
  return true;
}

// ---- texts and bytes ----

namespace {

// Precision counts runes, and the cut falls between them: %.2s of "héllo" keeps "hé", which is
// three bytes. The result is a view into s.
std::string_view Truncate(const FmtState& f, std::string_view s) {
  if (!f.precPresent) return s;
  int n = f.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (n <= 0) return s.substr(0, i);
    n--;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      i++;
    } else {
      i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
    }
  }
  return s;
}

void FmtQ(FmtState& f, std::string_view s) {
  // Cut before quoting, so the precision counts runes of the source and not quotes or escapes.
  s = Truncate(f, s);
  // Backquotes cannot hold every text; one they cannot hold falls through to the escaped form. %#v
  // does not come this way, since Verb has already moved '#' into sharpV.
  if (f.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q += '`';
    f.Pad(q);
    return;
  }
  std::string q;
  if (f.plus) {
    AppendQuoteToASCII(q, s);
  } else {
    AppendQuote(q, s);
  }
  f.Pad(q);
}

// Go's fmtSbx: hex of a text or bytes, with precision limiting the bytes, ' ' separating them and
// '#' adding 0x.
void FmtSbx(FmtState& f, std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f.precPresent && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    // The width is worked out first so that left padding can precede the digits. For three bytes:
    // 6 plain, 6 + 2 = 8 with '#', 6 + 2 = 8 with a space, and 12 + 2 = 14 with both, where each
    // byte has its own 0x.
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // With nothing to print, the whole field becomes padding and no 0x is written.
    if (f.widPresent) f.WritePadding(f.wid);
    return;
  }
  if (f.widPresent && f.wid > width && !f.minus) f.WritePadding(f.wid - width);
  std::string& out = f.out();
  out.reserve(out.size() + static_cast<size_t>(width));
  if (f.sharp) {
    out += '0';
    out += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (f.space && i > 0) {
      out += ' ';
      if (f.sharp) {
        out += '0';
        out += digits[16];
      }
    }
    auto c = static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  if (f.widPresent && f.wid > width && f.minus) f.WritePadding(f.wid - width);
}

}  // namespace

bool FmtState::FmtString(std::string_view v, char verb) {
  switch (verb) {
    case 'v':
      if (sharpV) {
        FmtQ(*this, v);
      } else {
        Pad(Truncate(*this, v));
      }
      return true;
    case 's':
      Pad(Truncate(*this, v));
      return true;
    case 'x':
      FmtSbx(*this, v, kLDigits);
      return true;
    case 'X':
      FmtSbx(*this, v, kUDigits);
      return true;
    case 'q':
      FmtQ(*this, v);
      return true;
    default:
      return false;
  }
}

void FmtState::FmtBytes(std::span<const uint8_t> v, char verb, std::string_view typeName) {
  std::string_view text = AsText(v);
  switch (verb) {
    case 's':
      Pad(Truncate(*this, text));
      return;
    case 'x':
      FmtSbx(*this, text, kLDigits);
      return;
    case 'X':
      FmtSbx(*this, text, kUDigits);
      return;
    case 'q':
      FmtQ(*this, text);
      return;
    default:
      break;
  }
  // The Go-syntax form: the type name, then the bytes in hex, as in "{0x1, 0x2}".
  if (sharpV && (verb == 'v' || verb == 'd')) {
    out_.append(typeName);
    out_ += '{';
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out_ += ", ";
      Fmt0x64(*this, v[i], true);
    }
    out_ += '}';
    return;
  }
  // %v, %d and the other integer verbs apply to each byte.
  out_ += '[';
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out_ += ' ';
    // Width and flags apply to each element, not to the list, and an unsupported verb is reported
    // once per byte inside the brackets.
    if (!FmtInteger(v[i], false, verb == 'v' ? 'd' : verb)) BadVerb(verb, FmtArg::Of(v[i]));
  }
  out_ += ']';
}

// %v and %p write 0x by default and '#' removes it, the reverse of integers. The integer verbs
// below keep the integer meaning of '#'. A null pointer is special only under %v; %p prints it as
// 0x0.
void FmtState::FmtPointer(const void* p, char verb, const FmtArg& arg) {
  auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (sharpV) {
        out_ += '(';
        arg.AppendTypeName(out_);
        out_ += ")(";
        if (u == 0) {
          out_ += "nil";
        } else {
          Fmt0x64(*this, u, true);
        }
        out_ += ')';
      } else if (u == 0) {
        Pad(kNil);
      } else {
        Fmt0x64(*this, u, !sharp);
      }
      return;
    case 'p':
      Fmt0x64(*this, u, !sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtInteger(u, false, verb);
      return;
    default:
      BadVerb(verb, arg);
  }
}

void FmtState::FmtNil(char verb) {
  if (verb == 'v') {
    Pad(kNil);
    return;
  }
  out_ += "%!";
  out_ += verb;
  out_ += "(<nil>)";
}

// Reports a verb the argument does not support as "%!verb(type=value)". The earlier value of
// erroring is restored so that a nested report does not end the outer one's state.
void FmtState::BadVerb(char verb, const FmtArg& arg) {
  bool wasErroring = erroring;
  erroring = true;
  out_ += "%!";
  out_ += verb;
  out_ += '(';
  arg.AppendTypeName(out_);
  out_ += '=';
  // The formatters here all accept 'v', so printing the value this way does not lead back into
  // BadVerb.
  arg.Print(*this, 'v');
  out_ += ')';
  erroring = wasErroring;
}

// ---- type names and helpers for fmt.h ----

namespace detail {

// Stands in for a value that is not there: "(type)(nil)" under %#v, otherwise a padded "<nil>",
// whatever the verb.
void PrintAbsent(FmtState& s, char verb, const FmtArg& arg) {
  if (s.sharpV && verb == 'v') {
    s.WriteByte('(');
    arg.AppendTypeName(s.out());
    s.Write(")(nil)");
    return;
  }
  s.Pad(kNil);
}

// v must point to NUL-terminated text, which is read up to the first NUL. An unsupported verb such
// as %d on "hi" gives "%!d(string=hi)".
void PrintCharArray(FmtState& s, const void* v, char verb) {
  const char* p = static_cast<const char*>(v);
  if (!s.FmtString(p, verb)) s.BadVerb(verb, FmtArg(v, &kCharArrayType));
}

void CharArrayTypeName(std::string& out, const void*) { out += "string"; }

void AppendDemangledTypeName(std::string& out, const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  // Falls back to the raw name when demangling fails. The demangled buffer comes from malloc and
  // is freed once copied; free accepts null.
  std::string name = status == 0 && d ? d : ti.name();
  std::free(d);
  // "hollin::magicsock::Conn" reads as "magicsock.Conn", the way the system names its types.
  auto erase = [&](std::string_view what) {
    for (size_t at; (at = name.find(what)) != std::string::npos;) name.erase(at, what.size());
  };
  // The order matters: both erased patterns contain "::", so they must go before it is replaced by
  // dots. "hollin::(anonymous namespace)::TextError" ends up as "TextError".
  erase("(anonymous namespace)::");
  erase("hollin::");
  for (size_t at; (at = name.find("::")) != std::string::npos;) name.replace(at, 2, ".");
  out += name;
}

void AppendErrorTypeName(std::string& out, const Error& err) {
  if (!err) {
    out += kNil;
    return;
  }
  // typeid on a reference to a polymorphic object gives its dynamic type, so an error from
  // NewError is named "*TextError" and not after the base class.
  const ErrorImpl& impl = *err.get();
  out += '*';
  AppendDemangledTypeName(out, typeid(impl));
}

}  // namespace detail

// ---- the format interpreter ----

namespace {

constexpr std::string_view kPercentBang = "%!";
constexpr std::string_view kMissing = "(MISSING)";
constexpr std::string_view kBadIndex = "(BADINDEX)";
constexpr std::string_view kNoVerb = "%!(NOVERB)";
constexpr std::string_view kBadWidth = "%!(BADWIDTH)";
constexpr std::string_view kBadPrec = "%!(BADPREC)";
constexpr std::string_view kExtra = "%!(EXTRA ";

// State for one pass over one format. out and st are built on the same string, so literal text and
// formatted arguments interleave correctly. reordered is not reset between directives, hence one
// Printer per DoPrintf call.
struct Printer {
  std::string& out;
  FmtState st;
  std::span<const FmtArg> args;
  bool errorf = false;
  std::vector<size_t> wrapped;  // argument indexes of %w, for Errorf
  bool reordered = false;
  bool goodArgNum = true;

  Printer(std::string& o, std::span<const FmtArg> a) : out(o), st(o), args(a) {}

  // Parses "[n]" at format[i]; updates argNum when valid.
  bool ArgNumber(size_t& argNum, std::string_view format, size_t& i) {
    if (i >= format.size() || format[i] != '[') return false;
    reordered = true;
    // There must be at least 3 bytes: [n].
    std::string_view f = format.substr(i);
    // The number of bytes to step over: just the '[' when no ']' follows, otherwise everything
    // through the first ']', even if what stands between is not a number.
    size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (f.size() >= 3) {
      for (size_t k = 1; k < f.size(); k++) {
        if (f[k] == ']') {
          size_t j = 1;
          bool isnum;
          // The brackets must hold digits and nothing else, so parsing has to stop exactly at ']'.
          // For "[2]", k is 2, w is 2 and the zero-based index is 1.
          int w = ParseNum(f.substr(0, k), j, isnum);
          if (!isnum || j != k) {
            wid = k + 1;
          } else {
            index = w - 1;
            wid = k + 1;
            ok = true;
          }
          break;
        }
      }
    }
    i += wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < args.size()) {
      argNum = static_cast<size_t>(index);
      return true;
    }
    // argNum stays as it was, and the directive ends in BADINDEX. A well-formed but out-of-range
    // index such as [0] still returns true, because an index was present.
    goodArgNum = false;
    return ok;
  }

  // A '*' width or precision: the argument must be an integer.
  int IntFromArg(size_t& argNum, bool& isInt) {
    isInt = false;
    int num = 0;
    if (argNum < args.size()) {
      int64_t v;
      if (args[argNum].AsInt(v) && !TooLarge(v)) {
        num = static_cast<int>(v);
        isInt = true;
      }
      // The argument is used up even if it is not an integer or is out of range, so the verb still
      // gets the one after it.
      argNum++;
    }
    return num;
  }

  void PrintArg(const FmtArg& arg, char verb) {
    // %T is answered here for every argument, so the type name obeys width and flags like a string
    // and the value itself is not printed.
    if (verb == 'T') {
      std::string tn;
      arg.AppendTypeName(tn);
      st.FmtString(tn, 's');
      return;
    }
    arg.Print(st, verb);
  }

  void DoPrintf(std::string_view format) {
    const size_t end = format.size();
    size_t argNum = 0;
    bool afterIndex = false;
    size_t i = 0;
    while (i < end) {
      goodArgNum = true;
      size_t lasti = i;
      while (i < end && format[i] != '%') i++;
      if (i > lasti) out.append(format.data() + lasti, i - lasti);
      if (i >= end) break;
      i++;  // the '%'

      st.ClearFlags();
      bool simple = false;
      for (; i < end; i++) {
        char c = format[i];
        switch (c) {
          case '#':
            st.sharp = true;
            continue;
          case '0':
            st.zero = !st.minus;  // zero padding only on the left
            continue;
          case '+':
            st.plus = true;
            continue;
          case '-':
            st.minus = true;
            st.zero = false;
            continue;
          case ' ':
            st.space = true;
            continue;
          default:
            break;
        }
        // Fast path: flags and a lower-case verb, nothing else.
        if (c >= 'a' && c <= 'z' && argNum < args.size()) {
          Verb(c, argNum);
          i++;
          simple = true;
        }
        break;
      }
      if (simple) continue;

      afterIndex = ArgNumber(argNum, format, i);

      if (i < end && format[i] == '*') {
        i++;
        st.wid = IntFromArg(argNum, st.widPresent);
        if (!st.widPresent) out.append(kBadWidth);
        // A negative width from an argument means left alignment, as the '-' flag does: -5 acts
        // like "%-5d". Zero padding is dropped with it.
        if (st.wid < 0) {
          st.wid = -st.wid;
          st.minus = true;
          st.zero = false;
        }
        afterIndex = false;
      } else {
        st.wid = ParseNum(format, i, st.widPresent);
        if (afterIndex && st.widPresent) goodArgNum = false;  // "%[3]2d"
      }

      if (i + 1 < end && format[i] == '.') {
        i++;
        if (afterIndex) goodArgNum = false;  // "%[3].2d"
        afterIndex = ArgNumber(argNum, format, i);
        if (i < end && format[i] == '*') {
          i++;
          st.prec = IntFromArg(argNum, st.precPresent);
          // A negative precision from an argument counts as none, and BADPREC is noted in the
          // output.
          if (st.prec < 0) {
            st.prec = 0;
            st.precPresent = false;
          }
          if (!st.precPresent) out.append(kBadPrec);
          afterIndex = false;
        } else {
          st.prec = ParseNum(format, i, st.precPresent);
          // A point without digits means precision 0, so "%.f" is the same as "%.0f".
          if (!st.precPresent) {
            st.prec = 0;
            st.precPresent = true;
          }
        }
      }

      // An index may also stand right before the verb. "%[3]*.[2]*[1]f" with 12.0, 2, 6 takes
      // width 6 and precision 2 and then goes back to the first argument, printing " 12.00".
      if (!afterIndex) afterIndex = ArgNumber(argNum, format, i);

      if (i >= end) {
        out.append(kNoVerb);
        break;
      }

      auto c0 = static_cast<uint8_t>(format[i]);
      if (c0 >= 0x80) {
        // A verb outside ASCII is never valid; show it like Go does.
        Rune r = DecodeRune(format.substr(i));
        std::string_view verbText = format.substr(i, static_cast<size_t>(r.size));
        i += static_cast<size_t>(r.size);
        if (!goodArgNum) {
          out.append(kPercentBang).append(verbText).append(kBadIndex);
        } else if (argNum >= args.size()) {
          out.append(kPercentBang).append(verbText).append(kMissing);
        } else {
          bool wasErroring = st.erroring;
          st.erroring = true;
          out.append(kPercentBang).append(verbText);
          out += '(';
          args[argNum].AppendTypeName(out);
          out += '=';
          args[argNum].Print(st, 'v');
          out += ')';
          st.erroring = wasErroring;
          argNum++;
        }
        continue;
      }
      char verb = format[i++];
      if (verb == '%') {
        out += '%';  // takes no argument and ignores width and precision
      } else if (!goodArgNum) {
        out.append(kPercentBang);
        out += verb;
        out.append(kBadIndex);
      } else if (argNum >= args.size()) {
        out.append(kPercentBang);
        out += verb;
        out.append(kMissing);
      } else {
        Verb(verb, argNum);
      }
    }

    // Arguments left over, unless they were referenced out of order.
    if (!reordered && argNum < args.size()) {
      // The last directive's flags must not shape the report of the arguments left over.
      st.ClearFlags();
      out.append(kExtra);
      for (size_t k = argNum; k < args.size(); k++) {
        if (k > argNum) out += ", ";
        // A success Error has no body to name or print, so it is shown as bare "<nil>".
        if (const Error* e = args[k].AsError(); e != nullptr && !*e) {
          out.append(kNil);
          continue;
        }
        args[k].AppendTypeName(out);
        out += '=';
        args[k].Print(st, 'v');
      }
      out += ')';
    }
  }

  // Prints args[argNum] with verb and moves to the next argument.
  void Verb(char verb, size_t& argNum) {
    const FmtArg& arg = args[argNum];
    if (verb == 'w') {
      // %w takes only an Error. Any other argument is a bad verb, and an empty Error prints
      // "%!w(<nil>)"; neither is recorded as a cause. A real error then prints just as with %v.
      const Error* err = arg.AsError();
      if (err == nullptr) {
        st.BadVerb('w', arg);
        argNum++;
        return;
      }
      if (!*err) {
        st.FmtNil('w');
        argNum++;
        return;
      }
      if (errorf) wrapped.push_back(argNum);
      verb = 'v';
    }
    if (verb == 'v') {
      // For %v, '#' and '+' select another style for the whole value. Moving them to sharpV and
      // plusV keeps them from also acting as the plain flags, such as a 0x prefix or a forced
      // sign.
      st.sharpV = st.sharp;
      st.sharp = false;
      st.plusV = st.plus;
      st.plus = false;
    }
    PrintArg(arg, verb);
    argNum++;
  }
};

// What Errorf builds for more than one %w.
class WrapErrorsImpl final : public ErrorImpl {
 public:
  WrapErrorsImpl(std::string text, std::vector<Error> errs)
      : text_(std::move(text)), errs_(std::move(errs)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::string text_;
  std::vector<Error> errs_;
};

}  // namespace

// Appends without clearing out. Neither format nor a text argument may view out itself, since
// growing it can move its bytes.
void VAppendSprintf(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  Printer p(out, args);
  p.DoPrintf(format);
}

std::string VSprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  VAppendSprintf(out, format, args);
  return out;
}

Error VErrorf(std::string_view format, std::span<const FmtArg> args) {
  std::string text;
  Printer p(text, args);
  p.errorf = true;
  p.DoPrintf(format);
  std::vector<size_t>& w = p.wrapped;
  // Without a usable %w the error has no cause, so Is matches it only by its own identity.
  if (w.empty()) return NewError(text);
  if (w.size() == 1) return WrapError(std::move(text), *args[w[0]].AsError());
  // Causes are kept in argument order, not in the order the text names them, and one cited twice,
  // as in "%[1]w %[1]w", is kept once.
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  std::vector<Error> errs;
  errs.reserve(w.size());
  for (size_t k : w) errs.push_back(*args[k].AsError());
  return Error(std::make_shared<WrapErrorsImpl>(std::move(text), std::move(errs)));
}

// ---- Logf ----

Logf Discard() { return Logf(); }

namespace {

// Continues after partial writes and interrupted calls; on any other failure the rest is dropped
// silently, as a logger has nowhere to report it.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logf StderrLogf() {
  return Logf([](std::string_view format, std::span<const FmtArg> args) {
    std::string line = VSprintf(format, args);
    // The newline joins the line before writing, so text and line end go out in the same write
    // call when the system accepts it whole.
    if (line.empty() || line.back() != '\n') line += '\n';
    WriteAll(STDERR_FILENO, line);
  });
}

// Hands sink the formatted text with no newline added. sink must not be empty, since calling an
// empty std::function throws.
Logf LineLogf(std::function<void(std::string_view line)> sink) {
  return Logf([sink = std::move(sink)](std::string_view format, std::span<const FmtArg> args) {
    sink(VSprintf(format, args));
  });
}

Logf WithPrefix(Logf logf, std::string prefix) {
  std::string escaped;
  escaped.reserve(prefix.size());
  // The prefix becomes part of the format, so its percent signs are doubled: "50% " is stored as
  // "50%% " and prints as "50% ". Left single, they would be parsed as directives and take the
  // message's arguments.
  for (char c : prefix) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return Logf([logf = std::move(logf), prefix = std::move(escaped)](std::string_view format,
                                                                      std::span<const FmtArg> args) {
    // With an empty target, such as the one from Discard, the call returns before building the
    // joined format.
    if (!logf) return;
    std::string f;
    f.reserve(prefix.size() + format.size());
    f += prefix;
    f += format;
    logf.Log(f, args);
  });
}

}  // namespace hollin
