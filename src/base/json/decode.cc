// Reading: a single-pass pull parser over the caller's bytes. The binder of bind.h asks for the
// value under the cursor as the type it wants; the parser checks that value, consumes it and stops
// on the first error. Nothing is held beside the result: no copy of the input, no structural
// index, and a string is a view into the input unless it had escapes or invalid UTF-8 (then a
// decoded copy lives until the decode ends). Values nothing binds are checked as they are skipped.
//
// Errors about where a value may start or end carry the reference reader's bare texts ("invalid
// character 'x' after top-level value", "unexpected end of JSON input"); faults inside a token
// (literal, number, string) are "json: syntax error at offset N: ...".
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <forward_list>

#include "base/json/internal.h"
#include "base/json/json.h"

namespace hollin::json {
namespace detail {

struct Src {
  const char* at;  // the value's first byte; the cursor stays there until the value is consumed
};

struct Decoder {
  enum class Err : uint8_t { None, Syntax, Type, Hook, Unknown, Quoted };

  const DecodeOptions* opts = nullptr;
  const char* begin = nullptr;
  const char* end = nullptr;
  const char* p = nullptr;  // the cursor
  bool fixUTF8 = true;      // invalid UTF-8 inside strings reads as U+FFFD, else it is an error
  std::forward_list<std::string> strings;  // decoded strings, alive until the decode ends

  Err err = Err::None;
  std::string msg;   // syntax text, JSON kind of a mismatched value, unknown key, quoted text
  std::string type;  // the target's type name
  size_t offset = 0;
  Error cause;
  // Where the failure happened, innermost segment first (".Name", "[3]"); the segments below mark
  // lie inside the outermost record, whose name is recordName.
  std::vector<std::string> path;
  size_t mark = 0;
  std::string_view recordName;
  int depth = 0;
};

namespace {

enum class Kind : uint8_t { Bad, End, Null, Bool, Number, String, Array, Object };

inline bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsNumChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

inline void SkipWS(Decoder& d) {
  while (d.p < d.end && IsWS(*d.p)) ++d.p;
}

inline Kind KindAt(const Decoder& d, const char* at) {
  if (at >= d.end) return Kind::End;
  switch (*at) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::Number;
    default:
      return Kind::Bad;
  }
}

// The JSON number grammar.
bool ValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    size_t st = ++i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == st) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t st = i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == st) return false;
  }
  return i == n;
}

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t u = static_cast<uint8_t>(c);
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xF] + "'";
}

// Records a syntax error at `at` (nullptr or past the data: the input ended too early).
St SyntaxAt(Decoder& d, const char* at, std::string_view what) {
  if (d.err != Decoder::Err::None) return St::Fail;
  d.err = Decoder::Err::Syntax;
  if (at == nullptr || at >= d.end) {
    d.msg = "unexpected end of JSON input";
    d.offset = static_cast<size_t>(d.end - d.begin);
    return St::Fail;
  }
  d.offset = static_cast<size_t>(at - d.begin);
  d.msg = "json: syntax error at offset " + std::to_string(d.offset) + ": ";
  d.msg.append(what.data(), what.size());
  return St::Fail;
}

// A byte that does not belong where it stands; context says where ("after array element").
St InvalidChar(Decoder& d, const char* at, std::string_view context) {
  if (d.err != Decoder::Err::None) return St::Fail;
  if (at >= d.end) return SyntaxAt(d, nullptr, "");
  d.err = Decoder::Err::Syntax;
  d.offset = static_cast<size_t>(at - d.begin);
  d.msg = "invalid character " + QuoteChar(*at) + " ";
  d.msg.append(context.data(), context.size());
  return St::Fail;
}

St BadStart(Decoder& d, const char* at) {
  return InvalidChar(d, at, "looking for beginning of value");
}

// Nesting is limited so that a hostile document cannot exhaust the stack of the reading thread.
constexpr int kMaxDepth = 500;

class Nest {
 public:
  explicit Nest(Decoder& d) : d_(d) { ++d_.depth; }
  ~Nest() { --d_.depth; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  bool TooDeep() const { return d_.depth > kMaxDepth; }

 private:
  Decoder& d_;
};

St TooDeep(Decoder& d) {
  return SyntaxAt(d, d.p, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// ---- tokens ----

std::string_view NumberToken(const Decoder& d, const char* at) {
  const char* q = at;
  while (q < d.end && IsNumChar(*q)) ++q;
  return {at, static_cast<size_t>(q - at)};
}

bool ConsumeNumber(Decoder& d, std::string_view& tok) {
  tok = NumberToken(d, d.p);
  if (!ValidNumber(tok)) return SyntaxAt(d, d.p, "invalid number " + Quote(tok)) != St::Fail;
  d.p += tok.size();
  return true;
}

bool ConsumeLiteral(Decoder& d, std::string_view lit) {
  if (static_cast<size_t>(d.end - d.p) >= lit.size() &&
      std::memcmp(d.p, lit.data(), lit.size()) == 0) {
    d.p += lit.size();
    return true;
  }
  const char* q = d.p;
  while (q < d.end && ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z'))) ++q;
  std::string_view tok(d.p, static_cast<size_t>(q - d.p));
  return SyntaxAt(d, d.p, "invalid literal " + Quote(tok)) != St::Fail;
}

bool ConsumeBool(Decoder& d, bool& out) {
  out = *d.p == 't';
  return ConsumeLiteral(d, out ? "true" : "false");
}

// The first byte from q on that a string cannot simply contain: a quote, a backslash, a control
// character or a byte of a multi-byte sequence. Eight bytes at a time where the order allows.
inline const char* SkipPlain(const char* q, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t k01 = 0x0101010101010101ULL;
    constexpr uint64_t k80 = 0x8080808080808080ULL;
    while (end - q >= 8) {
      uint64_t x;
      std::memcpy(&x, q, 8);
      uint64_t quote = x ^ (k01 * '"');
      uint64_t bslash = x ^ (k01 * '\\');
      // The lowest flagged byte is a true hit: borrows only spill upward from one.
      uint64_t m = (((quote - k01) & ~quote) | ((bslash - k01) & ~bslash) | (x - k01 * 0x20) | x) &
                   k80;
      if (m != 0) return q + (std::countr_zero(m) >> 3);
      q += 8;
    }
  }
  while (q < end) {
    auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
    ++q;
  }
  return q;
}

inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at q, or -1 after recording the error.
int32_t ReadHex4(Decoder& d, const char* q) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (q + i >= d.end) {
      SyntaxAt(d, nullptr, "");
      return -1;
    }
    int h = HexVal(q[i]);
    if (h < 0) {
      SyntaxAt(d, q + i,
               "invalid character " + QuoteChar(q[i]) + " in \\u hexadecimal character escape");
      return -1;
    }
    v = v * 16 + h;
  }
  return v;
}

inline bool BadRune(const Rune& r) { return r.r == RuneError && r.size <= 1; }

// The rest of a string from q, which holds an escape, a control character or invalid UTF-8.
bool ParseStringSlow(Decoder& d, const char* start, const char* q, std::string_view& out) {
  std::string s(start, q);
  for (;;) {
    const char* plain = SkipPlain(q, d.end);
    s.append(q, plain);
    q = plain;
    if (q >= d.end) return SyntaxAt(d, nullptr, "") != St::Fail;
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c == '\\') {
      if (++q >= d.end) return SyntaxAt(d, nullptr, "") != St::Fail;
      switch (*q) {
        case '"':
        case '\\':
        case '/':
          s.push_back(*q);
          ++q;
          continue;
        case 'b':
          s.push_back('\b');
          ++q;
          continue;
        case 'f':
          s.push_back('\f');
          ++q;
          continue;
        case 'n':
          s.push_back('\n');
          ++q;
          continue;
        case 'r':
          s.push_back('\r');
          ++q;
          continue;
        case 't':
          s.push_back('\t');
          ++q;
          continue;
        case 'u': {
          int32_t r = ReadHex4(d, q + 1);
          if (r < 0) return false;
          q += 5;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate pairs with a following low one; anything else is U+FFFD, and
            // what follows a lone surrogate is read on its own.
            int32_t lo = -1;
            if (r < 0xDC00 && d.end - q >= 6 && q[0] == '\\' && q[1] == 'u') {
              lo = ReadHex4(d, q + 2);
              if (lo < 0) return false;
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              q += 6;
            } else {
              r = static_cast<int32_t>(RuneError);
            }
          }
          AppendRune(s, static_cast<char32_t>(r));
          continue;
        }
        default:
          return SyntaxAt(d, q, "invalid character " + QuoteChar(*q) + " in string escape code") !=
                 St::Fail;
      }
    }
    if (c < 0x20) {
      return SyntaxAt(d, q, "invalid character " + QuoteChar(*q) + " in string literal") !=
             St::Fail;
    }
    Rune r = DecodeRune(std::string_view(q, static_cast<size_t>(d.end - q)));
    if (BadRune(r)) {
      if (!d.fixUTF8) return SyntaxAt(d, q, "invalid UTF-8 in string") != St::Fail;
      s.append("\xEF\xBF\xBD");  // one per bad byte, as the reference reader does
      ++q;
    } else {
      s.append(q, static_cast<size_t>(r.size));
      q += r.size;
    }
  }
  d.p = q + 1;
  d.strings.push_front(std::move(s));
  out = d.strings.front();
  return true;
}

// The string at the cursor (a quote). The view stays valid until the decode ends.
bool ParseString(Decoder& d, std::string_view& out) {
  const char* start = d.p + 1;
  const char* q = start;
  for (;;) {
    q = SkipPlain(q, d.end);
    if (q >= d.end) return SyntaxAt(d, nullptr, "") != St::Fail;
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      d.p = q + 1;
      return true;
    }
    if (c < 0x80) break;
    Rune r = DecodeRune(std::string_view(q, static_cast<size_t>(d.end - q)));
    if (BadRune(r)) break;
    q += r.size;
  }
  return ParseStringSlow(d, start, q, out);
}

// An integer token's sign and magnitude; false if it has a fraction or exponent or exceeds 64 bits.
bool IntegerParts(std::string_view t, bool& neg, uint64_t& mag) {
  size_t i = 0;
  neg = !t.empty() && t[0] == '-';
  if (neg) ++i;
  if (i == t.size()) return false;
  mag = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return false;
    auto digit = static_cast<uint64_t>(t[i] - '0');
    if (mag > (UINT64_MAX - digit) / 10) return false;
    mag = mag * 10 + digit;
  }
  return true;
}

std::string KindText(Kind k, std::string_view numberToken) {
  switch (k) {
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number " + std::string(numberToken);
    case Kind::Null:
      return "null";
    default:
      return "value";
  }
}

St TypeFailNamed(Decoder& d, const char* at, Kind k, std::string type) {
  if (d.err != Decoder::Err::None) return St::Fail;
  d.err = Decoder::Err::Type;
  d.msg = KindText(k, k == Kind::Number ? NumberToken(d, at) : std::string_view());
  d.type = std::move(type);
  d.offset = static_cast<size_t>(at - d.begin);
  return St::Fail;
}

St TypeFail(Decoder& d, Src& s, Kind k, TypeNameFn type) {
  return TypeFailNamed(d, s.at, k, type());
}

// The value's kind; a null is consumed and reported as St::Null, a byte that starts no value
// fails.
St Peek(Decoder& d, Src& s, Kind& k) {
  k = KindAt(d, s.at);
  if (k == Kind::Null) return ConsumeLiteral(d, "null") ? St::Null : St::Fail;
  if (k == Kind::Bad || k == Kind::End) return BadStart(d, s.at);
  return St::Ok;
}

// After an element or member: white space, then the separator or the closing bracket. closed is
// set when the closer was consumed.
bool NextOrClose(Decoder& d, char closer, std::string_view context, bool& closed) {
  SkipWS(d);
  if (d.p >= d.end) return SyntaxAt(d, nullptr, "") != St::Fail;
  if (*d.p == ',') {
    ++d.p;
    SkipWS(d);
    closed = false;
    return true;
  }
  if (*d.p == closer) {
    ++d.p;
    closed = true;
    return true;
  }
  return InvalidChar(d, d.p, context) != St::Fail;
}

// Steps into the array or object at the cursor, to its first element or key. True (with the
// closer consumed) when it is empty.
bool Open(Decoder& d, char closer) {
  ++d.p;
  SkipWS(d);
  if (d.p < d.end && *d.p == closer) {
    ++d.p;
    return true;
  }
  return false;
}

bool ExpectKey(Decoder& d) {
  if (d.p < d.end && *d.p == '"') return true;
  return InvalidChar(d, d.p, "looking for beginning of object key string") != St::Fail;
}

// From after a key to the start of its value.
bool AfterKey(Decoder& d) {
  SkipWS(d);
  if (d.p >= d.end) return SyntaxAt(d, nullptr, "") != St::Fail;
  if (*d.p != ':') return InvalidChar(d, d.p, "after object key") != St::Fail;
  ++d.p;
  SkipWS(d);
  if (d.p >= d.end) return SyntaxAt(d, nullptr, "") != St::Fail;
  return true;
}

// Walks one value, checking all of it. With uniqueKeys, an object with two members of the same
// (unescaped) name is an error.
bool Walk(Decoder& d, bool uniqueKeys) {
  switch (KindAt(d, d.p)) {
    case Kind::Array: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      bool done = Open(d, ']');
      while (!done) {
        if (!Walk(d, uniqueKeys)) return false;
        if (!NextOrClose(d, ']', "after array element", done)) return false;
      }
      return true;
    }
    case Kind::Object: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      bool done = Open(d, '}');
      std::vector<std::string_view> keys;
      while (!done) {
        std::string_view key;
        if (!ExpectKey(d) || !ParseString(d, key) || !AfterKey(d)) return false;
        if (uniqueKeys) keys.push_back(key);
        if (!Walk(d, uniqueKeys)) return false;
        if (!NextOrClose(d, '}', "after object key:value pair", done)) return false;
      }
      if (uniqueKeys) {
        std::sort(keys.begin(), keys.end());
        auto dup = std::adjacent_find(keys.begin(), keys.end());
        if (dup != keys.end()) {
          SyntaxAt(d, d.p - 1, "duplicate object key " + Quote(*dup));
          return false;
        }
      }
      return true;
    }
    case Kind::String: {
      std::string_view ignored;
      return ParseString(d, ignored);
    }
    case Kind::Number: {
      std::string_view tok;
      return ConsumeNumber(d, tok);
    }
    case Kind::Bool: {
      bool b;
      return ConsumeBool(d, b);
    }
    case Kind::Null:
      return ConsumeLiteral(d, "null");
    default:
      return BadStart(d, d.p) != St::Fail;
  }
}

bool BuildValue(Decoder& d, Value& out) {
  switch (KindAt(d, d.p)) {
    case Kind::Null:
      if (!ConsumeLiteral(d, "null")) return false;
      out = Value();
      return true;
    case Kind::Bool: {
      bool b;
      if (!ConsumeBool(d, b)) return false;
      out = Value::Boolean(b);
      return true;
    }
    case Kind::Number: {
      std::string_view tok;
      if (!ConsumeNumber(d, tok)) return false;
      out = Value::Number(tok);
      return true;
    }
    case Kind::String: {
      std::string_view sv;
      if (!ParseString(d, sv)) return false;
      out = Value::String(std::string(sv));
      return true;
    }
    case Kind::Array: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      out = Value::MakeArray();
      Value::Array& elems = out.Elements();
      bool done = Open(d, ']');
      while (!done) {
        elems.emplace_back();
        if (!BuildValue(d, elems.back())) return false;
        if (!NextOrClose(d, ']', "after array element", done)) return false;
      }
      return true;
    }
    case Kind::Object: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      out = Value::MakeObject();
      Value::Object& members = out.Members();
      bool done = Open(d, '}');
      while (!done) {
        std::string_view key;
        if (!ExpectKey(d) || !ParseString(d, key) || !AfterKey(d)) return false;
        members.push_back(Value::Member{std::string(key), Value()});
        if (!BuildValue(d, members.back().value)) return false;
        if (!NextOrClose(d, '}', "after object key:value pair", done)) return false;
      }
      return true;
    }
    default:
      return BadStart(d, d.p) != St::Fail;
  }
}

// A value the bound function left alone is still checked and stepped over.
inline bool Settle(Decoder& d, const Src& s) { return d.p != s.at || Walk(d, false); }

std::string ByteTypeName() { return "uint8"; }

bool WalkRoot(Decoder& d, Src&, void*) { return Walk(d, false); }
bool WalkRootUnique(Decoder& d, Src&, void*) { return Walk(d, true); }

std::string PathText(const Decoder& d) {
  if (d.mark == 0) return {};
  std::string s(d.recordName);
  for (size_t i = d.mark; i-- > 0;) s += d.path[i];
  return s;
}

Error ToError(const Decoder& d) {
  switch (d.err) {
    case Decoder::Err::None:
      return {};
    case Decoder::Err::Syntax:
      return Error(std::make_shared<SyntaxError>(d.msg, d.offset));
    case Decoder::Err::Type:
      return Error(std::make_shared<UnmarshalTypeError>(d.msg, d.type, PathText(d)));
    case Decoder::Err::Unknown:
      return NewError("json: unknown field " + Quote(d.msg));
    case Decoder::Err::Hook: {
      std::string path = PathText(d);
      if (path.empty()) return d.cause;
      return WrapError("json: field " + path + ": " + d.cause.Message(), d.cause);
    }
    case Decoder::Err::Quoted: {
      std::string path = PathText(d);
      return NewError("json: cannot unmarshal quoted value " + Quote(d.msg) +
                      (path.empty() ? " into value" : " into field " + path) + " of type " +
                      d.type);
    }
  }
  return {};
}

Error Run(std::string_view data, void* out, RootFn fn, const DecodeOptions& opts, bool fixUTF8) {
  Decoder d;
  d.opts = &opts;
  d.begin = data.data();
  d.end = d.begin + data.size();
  d.p = d.begin;
  d.fixUTF8 = fixUTF8;
  SkipWS(d);
  Src s{d.p};
  if (d.p == d.end) {
    SyntaxAt(d, nullptr, "");
  } else if (fn(d, s, out) && Settle(d, s)) {
    SkipWS(d);
    if (d.p != d.end) InvalidChar(d, d.p, "after top-level value");
  }
  // A document that is not JSON at all reports that first, whatever went wrong on the way, as
  // the reference (which checks the syntax before it binds) does. Only failures pay for it.
  if (d.err != Decoder::Err::None && d.err != Decoder::Err::Syntax && fn != &WalkRoot &&
      fn != &WalkRootUnique) {
    DecodeOptions plain;
    if (Error syntax = Run(data, nullptr, &WalkRoot, plain, fixUTF8)) return syntax;
  }
  return ToError(d);
}

}  // namespace

// ---- reading primitives ----

St TakeNull(Decoder& d, Src& s) {
  Kind k = KindAt(d, s.at);
  if (k == Kind::Null) return ConsumeLiteral(d, "null") ? St::Null : St::Fail;
  if (k == Kind::Bad || k == Kind::End) return BadStart(d, s.at);
  return St::Ok;
}

St ReadBool(Decoder& d, Src& s, bool& out, TypeNameFn type) {
  Kind k;
  if (St st = Peek(d, s, k); st != St::Ok) return st;
  if (k != Kind::Bool) return TypeFail(d, s, k, type);
  bool b;
  if (!ConsumeBool(d, b)) return St::Fail;
  out = b;
  return St::Ok;
}

namespace {

// The text of the number at s; null and other kinds as Peek and TypeFail report them.
St NumberAt(Decoder& d, Src& s, std::string_view& tok, TypeNameFn type) {
  Kind k;
  if (St st = Peek(d, s, k); st != St::Ok) return st;
  if (k != Kind::Number) return TypeFail(d, s, k, type);
  return ConsumeNumber(d, tok) ? St::Ok : St::Fail;
}

}  // namespace

St ReadInt(Decoder& d, Src& s, int64_t& out, int64_t lo, int64_t hi, TypeNameFn type) {
  std::string_view tok;
  if (St st = NumberAt(d, s, tok, type); st != St::Ok) return st;
  bool neg;
  uint64_t mag;
  if (!IntegerParts(tok, neg, mag) || mag > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) {
    return TypeFail(d, s, Kind::Number, type);
  }
  int64_t v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  if (v < lo || v > hi) return TypeFail(d, s, Kind::Number, type);
  out = v;
  return St::Ok;
}

St ReadUint(Decoder& d, Src& s, uint64_t& out, uint64_t hi, TypeNameFn type) {
  std::string_view tok;
  if (St st = NumberAt(d, s, tok, type); st != St::Ok) return st;
  bool neg;
  uint64_t v;
  if (!IntegerParts(tok, neg, v) || neg || v > hi) return TypeFail(d, s, Kind::Number, type);
  out = v;
  return St::Ok;
}

St ReadFloat(Decoder& d, Src& s, double& out, bool f32, TypeNameFn type) {
  std::string_view tok;
  if (St st = NumberAt(d, s, tok, type); st != St::Ok) return st;
  // Rounded once, straight from the decimal text, also for float32.
  auto r = ParseFloat(tok, f32 ? 32 : 64);
  if (!r.ok()) return TypeFail(d, s, Kind::Number, type);
  out = *r;
  return St::Ok;
}

St ReadString(Decoder& d, Src& s, std::string_view& out, TypeNameFn type) {
  Kind k;
  if (St st = Peek(d, s, k); st != St::Ok) return st;
  if (k != Kind::String) return TypeFail(d, s, k, type);
  return ParseString(d, out) ? St::Ok : St::Fail;
}

namespace {

bool ByteElem(Decoder& d, Src& s, void* ctx, size_t) {
  uint64_t b = 0;
  if (ReadUint(d, s, b, 255, &ByteTypeName) == St::Fail) return false;
  static_cast<Bytes*>(ctx)->push_back(static_cast<uint8_t>(b));
  return true;
}

}  // namespace

St ReadBytes(Decoder& d, Src& s, Bytes& out, TypeNameFn type) {
  Kind k;
  St st = Peek(d, s, k);
  if (st == St::Null) out.clear();
  if (st != St::Ok) return st;
  if (k == Kind::String) {
    std::string_view sv;
    if (!ParseString(d, sv)) return St::Fail;
    auto r = Base64Decode(sv, Base64::Std);
    if (!r.ok()) {
      HookFailed(d, r.err());
      return St::Fail;
    }
    out = std::move(*r);
    return St::Ok;
  }
  if (k != Kind::Array) return TypeFail(d, s, k, type);
  // Bytes also read from a list of numbers.
  out.clear();
  return ReadArray(d, s, &out, &ByteElem, type, nullptr);
}

St ReadArray(Decoder& d, Src& s, void* ctx, ElemFn fn, TypeNameFn type, size_t* count) {
  Kind k;
  if (St st = Peek(d, s, k); st != St::Ok) return st;
  if (k != Kind::Array) return TypeFail(d, s, k, type);
  Nest nest(d);
  if (nest.TooDeep()) return TooDeep(d);
  bool done = Open(d, ']');
  size_t i = 0;
  for (; !done; ++i) {
    Src es{d.p};
    if (!fn(d, es, ctx, i) || !Settle(d, es)) {
      d.path.push_back("[" + std::to_string(i) + "]");
      return St::Fail;
    }
    if (!NextOrClose(d, ']', "after array element", done)) return St::Fail;
  }
  if (count != nullptr) *count = i;
  return St::Ok;
}

// What the element count scan stops at: strings, brackets and commas.
constexpr std::array<uint8_t, 256> kHintClass = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {'"', '[', ']', ','}) t[static_cast<uint8_t>(c)] = static_cast<uint8_t>(c);
  t['{'] = '[';
  t['}'] = ']';
  return t;
}();

size_t ArrayLengthHint(Decoder& d, const Src& s) {
  const char* q = s.at;
  if (q >= d.end || *q != '[') return 0;
  ++q;
  while (q < d.end && IsWS(*q)) ++q;
  if (q >= d.end || *q == ']') return 0;
  int depth = 0;
  size_t commas = 0;
  for (; q < d.end; ++q) {
    switch (kHintClass[static_cast<uint8_t>(*q)]) {
      case 0:
        break;
      case '"':
        for (++q;;) {
          q = SkipPlain(q, d.end);
          if (q >= d.end) return 0;
          if (*q == '"') break;
          q += *q == '\\' ? 2 : 1;
        }
        break;
      case '[':
        ++depth;
        break;
      case ']':
        if (depth-- == 0) {
          // Never more elements than the smallest record, "{}" and a comma, could fill.
          size_t cap = static_cast<size_t>(q - s.at) / 3 + 1;
          return std::min(commas + 1, cap);
        }
        break;
      default:  // ','
        if (depth == 0) ++commas;
        break;
    }
  }
  return 0;
}

St ReadObject(Decoder& d, Src& s, void* ctx, MemberFn fn, TypeNameFn type) {
  Kind k;
  if (St st = Peek(d, s, k); st != St::Ok) return st;
  if (k != Kind::Object) return TypeFail(d, s, k, type);
  Nest nest(d);
  if (nest.TooDeep()) return TooDeep(d);
  bool done = Open(d, '}');
  while (!done) {
    std::string_view key;
    if (!ExpectKey(d) || !ParseString(d, key) || !AfterKey(d)) return St::Fail;
    Src vs{d.p};
    if (!fn(d, key, vs, ctx) || !Settle(d, vs)) {
      d.path.push_back("[" + std::string(key) + "]");
      return St::Fail;
    }
    if (!NextOrClose(d, '}', "after object key:value pair", done)) return St::Fail;
  }
  return St::Ok;
}

St ReadRecord(Decoder& d, Src& s, void* rec, const RecordInfo& info) {
  Kind k;
  if (St st = Peek(d, s, k); st != St::Ok) return st;
  if (k != Kind::Object) return TypeFailNamed(d, s.at, k, info.typeName);
  Nest nest(d);
  if (nest.TooDeep()) return TooDeep(d);
  size_t hint = 0;
  const size_t n = info.fields.size();
  bool done = Open(d, '}');
  while (!done) {
    if (!ExpectKey(d)) return St::Fail;
    // Keys mostly arrive in field order and without escapes: the expected key is compared with
    // the raw text first, and only a miss is unescaped and looked up.
    const FieldInfo* f = nullptr;
    std::string_view key;
    if (hint < n) {
      const FieldInfo& want = info.fields[hint];
      const char* raw = d.p + 1;
      size_t len = want.key.size();
      if (static_cast<size_t>(d.end - raw) > len && std::memcmp(raw, want.key.data(), len) == 0 &&
          raw[len] == '"') {
        f = &want;
        ++hint;
        key = want.key;
        d.p = raw + len + 1;
      }
    }
    if (f == nullptr) {
      if (!ParseString(d, key)) return St::Fail;
      f = info.Find(key, hint);
    }
    if (!AfterKey(d)) return St::Fail;
    Src vs{d.p};
    if (f == nullptr) {
      if (d.opts->strict) {
        if (d.err == Decoder::Err::None) {
          d.err = Decoder::Err::Unknown;
          d.msg.assign(key.data(), key.size());
        }
        return St::Fail;
      }
      if (!Walk(d, false)) return St::Fail;
    } else if (!f->decode(d, vs, Resolve(*f, rec)) || !Settle(d, vs)) {
      d.path.push_back("." + f->key);
      d.mark = d.path.size();
      d.recordName = info.shortName;
      return St::Fail;
    }
    if (!NextOrClose(d, '}', "after object key:value pair", done)) return St::Fail;
  }
  return St::Ok;
}

St ReadQuoted(Decoder& d, Src& s, void* out, RootFn inner, TypeNameFn type) {
  std::string_view text;
  St st = ReadString(d, s, text, type);
  if (st != St::Ok) return st;
  DecodeOptions opts;
  if (Run(text, out, inner, opts, true)) {
    if (d.err == Decoder::Err::None) {
      d.err = Decoder::Err::Quoted;
      d.msg.assign(text.data(), text.size());
      d.type = type();
    }
    return St::Fail;
  }
  return St::Ok;
}

bool ReadRaw(Decoder& d, Src& s, std::string_view& raw) {
  if (!Walk(d, false)) return false;
  raw = std::string_view(s.at, static_cast<size_t>(d.p - s.at));
  return true;
}

bool ReadValue(Decoder& d, Src&, Value& out) { return BuildValue(d, out); }

bool SkipValue(Decoder& d, Src&) { return Walk(d, false); }

bool HookFailed(Decoder& d, Error err) {
  if (d.err == Decoder::Err::None) {
    d.err = Decoder::Err::Hook;
    d.cause = err ? std::move(err) : NewError("json: hook failed");
  }
  return false;
}

bool KeyFailed(Decoder& d, std::string_view key, TypeNameFn type) {
  if (d.err == Decoder::Err::None) {
    d.err = Decoder::Err::Type;
    d.msg = "number " + std::string(key);
    d.type = type();
  }
  return false;
}

Error UnmarshalRoot(std::string_view data, void* out, RootFn fn, const DecodeOptions& opts) {
  return Run(data, out, fn, opts, true);
}

Error Validate(std::string_view data) {
  DecodeOptions opts;
  return Run(data, nullptr, &WalkRoot, opts, true);
}

}  // namespace detail

bool Valid(std::string_view data) { return !detail::Validate(data); }

bool ValidStrict(std::string_view data) {
  DecodeOptions opts;
  return !detail::Run(data, nullptr, &detail::WalkRootUnique, opts, false);
}

}  // namespace hollin::json
