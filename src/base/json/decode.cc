// Reading: simdjson's On Demand parser walks the input once, in order, while the binder of bind.h
// stores what it finds. On Demand (rather than the DOM) keeps the text of every value at hand,
// which raw values, hooks and number texts need. On Demand does not check what it skips, so values
// that nothing binds are walked and checked here instead of skipped.
//
// The input is copied into a buffer as "[" data "]" plus padding: the root is then always an array
// element, scalars included, and the closing bracket marks where trailing data would start.
#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "base/json/internal.h"
#include "base/json/json.h"

namespace hollin::json {
namespace detail {

namespace od = simdjson::ondemand;
using simdjson::error_code;

struct Src {
  od::value v;
};

struct Decoder {
  enum class Err : uint8_t { None, Syntax, Type, Hook, Unknown, Quoted };

  const DecodeOptions* opts = nullptr;
  od::document* doc = nullptr;
  const char* begin = nullptr;  // the caller's first byte inside the buffer
  const char* end = nullptr;    // the closing bracket after the caller's data
  const char* limit = nullptr;  // the end of the buffer, padding included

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

inline bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsWS(s.back())) s.remove_suffix(1);
  return s;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar; simdjson does not check numbers nobody asks for.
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

std::string_view Token(od::value& v) { return v.raw_json_token(); }
std::string_view Token(Src& s) { return s.v.raw_json_token(); }

const char* Here(Decoder& d) {
  auto loc = d.doc->current_location();
  if (loc.error() != simdjson::SUCCESS) return nullptr;
  return loc.value_unsafe();
}

// Records a syntax error at `at` (nullptr or past the data: the input ended too early).
St SyntaxAt(Decoder& d, const char* at, std::string_view what) {
  if (d.err != Decoder::Err::None) return St::Fail;
  d.err = Decoder::Err::Syntax;
  if (at == nullptr || at >= d.end || at < d.begin) {
    d.msg = "unexpected end of JSON input";
    d.offset = static_cast<size_t>(d.end - d.begin);
    return St::Fail;
  }
  d.offset = static_cast<size_t>(at - d.begin);
  d.msg = "json: syntax error at offset " + std::to_string(d.offset) + ": ";
  d.msg.append(what.data(), what.size());
  return St::Fail;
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

St SyntaxCode(Decoder& d, error_code e, const char* at) {
  if (at == nullptr) at = Here(d);
  if (at != nullptr && at >= d.begin && at < d.end) {
    char c = *at;
    // What a value cannot start with, or what cannot follow one, gets the familiar text.
    if (!(c == '{' || c == '[' || c == '"' || c == '-' || IsDigit(c) || c == 't' || c == 'f' ||
          c == 'n' || c == ',' || c == ':' || c == '}' || c == ']')) {
      if (d.err != Decoder::Err::None) return St::Fail;
      d.err = Decoder::Err::Syntax;
      d.offset = static_cast<size_t>(at - d.begin);
      d.msg = "invalid character " + QuoteChar(c) + " looking for beginning of value";
      return St::Fail;
    }
  }
  return SyntaxAt(d, at, simdjson::error_message(e));
}

St TooDeep(Decoder& d) {
  return SyntaxAt(d, Here(d), "nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// A value whose first byte starts nothing.
St BadStart(Decoder& d, std::string_view tok) {
  if (tok.empty()) return SyntaxAt(d, Here(d), "unexpected token");
  if (d.err != Decoder::Err::None) return St::Fail;
  const char* at = tok.data();
  if (at >= d.end) return SyntaxAt(d, nullptr, "");
  d.err = Decoder::Err::Syntax;
  d.offset = static_cast<size_t>(at - d.begin);
  d.msg = "invalid character " + QuoteChar(*at) + " looking for beginning of value";
  return St::Fail;
}

St BadLiteral(Decoder& d, std::string_view tok) {
  return SyntaxAt(d, tok.data(), "invalid literal " + Quote(TrimRight(tok)));
}

std::string KindText(od::json_type t, std::string_view tok) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::number:
      return "number " + std::string(TrimRight(tok));
    case od::json_type::null:
      return "null";
  }
  return "value";
}

St TypeFailNamed(Decoder& d, std::string_view tok, od::json_type t, std::string type) {
  if (d.err != Decoder::Err::None) return St::Fail;
  d.err = Decoder::Err::Type;
  d.msg = KindText(t, tok);
  d.type = std::move(type);
  if (!tok.empty()) d.offset = static_cast<size_t>(tok.data() - d.begin);
  return St::Fail;
}

St TypeFail(Decoder& d, Src& s, od::json_type t, TypeNameFn type) {
  return TypeFailNamed(d, Token(s), t, type());
}

// After a number did not fit: a type error for a well-formed number, else a syntax error.
St NumberFail(Decoder& d, std::string_view tok, TypeNameFn type) {
  std::string_view num = TrimRight(tok);
  if (!ValidNumber(num)) return SyntaxAt(d, tok.data(), "invalid number " + Quote(num));
  return TypeFailNamed(d, tok, od::json_type::number, type());
}

St ConsumeNull(Decoder& d, od::value& v) {
  bool isNull = false;
  if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return BadLiteral(d, Token(v));
  return St::Null;
}

// The value's kind; a null is consumed and reported as St::Null.
St Peek(Decoder& d, od::value& v, od::json_type& t) {
  if (v.type().get(t) != simdjson::SUCCESS) return BadStart(d, Token(v));
  if (t == od::json_type::null) return ConsumeNull(d, v);
  return St::Ok;
}

// Consumes a number when it fits a double; one that does not (1e400) is stepped over by the
// enclosing array or object.
void TryConsumeNumber(od::value& v) {
  double ignored;
  error_code e = v.get_double().get(ignored);
  (void)e;
}

// Walks one value, checking everything On Demand would skip. With uniqueKeys, an object with two
// members of the same (unescaped) name is an error.
bool Walk(Decoder& d, od::value& v, bool uniqueKeys) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return BadStart(d, Token(v)) != St::Fail;
  switch (t) {
    case od::json_type::array: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return SyntaxCode(d, e, nullptr) != St::Fail;
      for (auto er : arr) {
        od::value ev;
        if (auto e = er.get(ev)) return SyntaxCode(d, e, nullptr) != St::Fail;
        if (!Walk(d, ev, uniqueKeys)) return false;
      }
      return true;
    }
    case od::json_type::object: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return SyntaxCode(d, e, nullptr) != St::Fail;
      std::vector<std::string_view> keys;
      for (auto fr : obj) {
        std::string_view key;
        if (auto e = fr.unescaped_key().get(key)) return SyntaxCode(d, e, nullptr) != St::Fail;
        od::value fv;
        if (auto e = fr.value().get(fv)) return SyntaxCode(d, e, nullptr) != St::Fail;
        if (uniqueKeys) keys.push_back(key);
        if (!Walk(d, fv, uniqueKeys)) return false;
      }
      if (uniqueKeys) {
        std::sort(keys.begin(), keys.end());
        auto dup = std::adjacent_find(keys.begin(), keys.end());
        if (dup != keys.end()) {
          SyntaxAt(d, Here(d), "duplicate object key " + Quote(*dup));
          return false;
        }
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view tok = Token(v);
      std::string_view sv;
      if (auto e = v.get_string().get(sv)) return SyntaxCode(d, e, tok.data()) != St::Fail;
      return true;
    }
    case od::json_type::number: {
      std::string_view tok = Token(v);
      std::string_view num = TrimRight(tok);
      if (!ValidNumber(num)) {
        SyntaxAt(d, tok.data(), "invalid number " + Quote(num));
        return false;
      }
      TryConsumeNumber(v);
      return true;
    }
    case od::json_type::boolean: {
      std::string_view tok = Token(v);
      bool b;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return BadLiteral(d, tok) != St::Fail;
      return true;
    }
    case od::json_type::null:
      return ConsumeNull(d, v) != St::Fail;
  }
  return false;
}

bool BuildValue(Decoder& d, od::value& v, Value& out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return BadStart(d, Token(v)) != St::Fail;
  switch (t) {
    case od::json_type::null:
      if (ConsumeNull(d, v) == St::Fail) return false;
      out = Value();
      return true;
    case od::json_type::boolean: {
      std::string_view tok = Token(v);
      bool b;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return BadLiteral(d, tok) != St::Fail;
      out = Value::Boolean(b);
      return true;
    }
    case od::json_type::number: {
      std::string_view tok = Token(v);
      std::string_view num = TrimRight(tok);
      if (!ValidNumber(num)) {
        SyntaxAt(d, tok.data(), "invalid number " + Quote(num));
        return false;
      }
      out = Value::Number(num);
      TryConsumeNumber(v);
      return true;
    }
    case od::json_type::string: {
      std::string_view tok = Token(v);
      std::string_view sv;
      if (auto e = v.get_string().get(sv)) return SyntaxCode(d, e, tok.data()) != St::Fail;
      out = Value::String(std::string(sv));
      return true;
    }
    case od::json_type::array: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return SyntaxCode(d, e, nullptr) != St::Fail;
      out = Value::MakeArray();
      Value::Array& elems = out.Elements();
      for (auto er : arr) {
        od::value ev;
        if (auto e = er.get(ev)) return SyntaxCode(d, e, nullptr) != St::Fail;
        elems.emplace_back();
        if (!BuildValue(d, ev, elems.back())) return false;
      }
      return true;
    }
    case od::json_type::object: {
      Nest nest(d);
      if (nest.TooDeep()) return TooDeep(d) != St::Fail;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return SyntaxCode(d, e, nullptr) != St::Fail;
      out = Value::MakeObject();
      Value::Object& members = out.Members();
      for (auto fr : obj) {
        std::string_view key;
        if (auto e = fr.unescaped_key().get(key)) return SyntaxCode(d, e, nullptr) != St::Fail;
        od::value fv;
        if (auto e = fr.value().get(fv)) return SyntaxCode(d, e, nullptr) != St::Fail;
        members.push_back(Value::Member{std::string(key), Value()});
        if (!BuildValue(d, fv, members.back().value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string ByteTypeName() { return "uint8"; }

bool WalkRoot(Decoder& d, Src& s, void*) { return Walk(d, s.v, false); }
bool WalkRootUnique(Decoder& d, Src& s, void*) { return Walk(d, s.v, true); }

// Invalid UTF-8 becomes U+FFFD, one per bad byte, as the reference reader does inside strings.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.r == RuneError && r.size <= 1) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
      i += static_cast<size_t>(r.size);
    }
  }
  return out;
}

// Parsers and their buffers are kept per thread and reused. A hook may decode again while its
// caller's document is still open, so each nesting level has its own.
struct Slot {
  od::parser parser;
  std::string buf;
};

struct SlotPool {
  std::vector<std::unique_ptr<Slot>> slots;
  size_t depth = 0;
};

thread_local SlotPool tPool;

// Memory kept between decodes, per slot; a larger document gets its buffers released after use.
constexpr size_t kKeepBytes = size_t{1} << 20;

class SlotLease {
 public:
  SlotLease() {
    if (tPool.depth == tPool.slots.size()) tPool.slots.push_back(std::make_unique<Slot>());
    slot_ = tPool.slots[tPool.depth++].get();
  }
  ~SlotLease() {
    --tPool.depth;
    if (slot_->buf.capacity() > kKeepBytes) {
      slot_->buf = std::string();
      slot_->parser = od::parser();
    }
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  Slot& slot() { return *slot_; }

 private:
  Slot* slot_;
};

void Fill(std::string& buf, std::string_view data) {
  buf.clear();
  buf.reserve(data.size() + 2 + simdjson::SIMDJSON_PADDING);
  buf.push_back('[');
  buf.append(data.data(), data.size());
  buf.push_back(']');
  buf.append(simdjson::SIMDJSON_PADDING, '\0');
}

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
  SlotLease lease;
  Slot& slot = lease.slot();
  std::string fixed;
  Fill(slot.buf, data);
  od::document doc;
  error_code e = slot.parser
                     .iterate(simdjson::padded_string_view(slot.buf.data(), data.size() + 2,
                                                           slot.buf.size()))
                     .get(doc);
  if (e == simdjson::UTF8_ERROR && fixUTF8) {
    fixed = ReplaceInvalidUTF8(data);
    data = fixed;
    Fill(slot.buf, data);
    e = slot.parser
            .iterate(simdjson::padded_string_view(slot.buf.data(), data.size() + 2,
                                                  slot.buf.size()))
            .get(doc);
  }

  Decoder d;
  d.opts = &opts;
  d.doc = &doc;
  d.begin = slot.buf.data() + 1;
  d.end = d.begin + data.size();
  d.limit = slot.buf.data() + slot.buf.size();
  if (e != simdjson::SUCCESS) {
    if (e == simdjson::UNCLOSED_STRING) {
      SyntaxAt(d, nullptr, "");
    } else if (e == simdjson::UTF8_ERROR) {
      SyntaxAt(d, d.begin, "invalid UTF-8");
    } else {
      SyntaxAt(d, d.begin, simdjson::error_message(e));
    }
    return ToError(d);
  }

  od::array root;
  if ((e = doc.get_array().get(root)) != simdjson::SUCCESS) {
    SyntaxCode(d, e, nullptr);
    return ToError(d);
  }
  bool any = false;
  for (auto er : root) {
    any = true;
    Src s;
    if ((e = er.get(s.v)) != simdjson::SUCCESS) {
      SyntaxCode(d, e, nullptr);
      break;
    }
    std::string_view tok = Token(s);
    if (!fn(d, s, out)) break;
    // Nothing but white space may follow the value.
    const char* next = Here(d);
    if (next != nullptr && next == tok.data()) next = tok.data() + tok.size();  // an unread scalar
    if (next == nullptr || next > d.end) {
      SyntaxAt(d, nullptr, "");
    } else if (next != d.end) {
      if (d.err == Decoder::Err::None) {
        d.err = Decoder::Err::Syntax;
        d.offset = static_cast<size_t>(next - d.begin);
        d.msg = "invalid character " + QuoteChar(*next) + " after top-level value";
      }
    }
    break;
  }
  if (!any && d.err == Decoder::Err::None) {
    const char* p = d.begin;
    while (p < d.end && IsWS(*p)) ++p;
    if (p == d.end) {
      SyntaxAt(d, nullptr, "");
    } else {
      d.err = Decoder::Err::Syntax;
      d.offset = static_cast<size_t>(p - d.begin);
      d.msg = "invalid character " + QuoteChar(*p) + " looking for beginning of value";
    }
  }
  // A document that is not JSON at all reports that first, whatever went wrong on the way, as
  // the reference (which checks the syntax before it binds) does. Only failures pay for it.
  if (d.err != Decoder::Err::None && d.err != Decoder::Err::Syntax && fn != &WalkRoot &&
      fn != &WalkRootUnique) {
    DecodeOptions plain;
    if (Error syntax = Run(data, nullptr, &WalkRoot, plain, false)) return syntax;
  }
  return ToError(d);
}

}  // namespace

// ---- reading primitives ----

St TakeNull(Decoder& d, Src& s) {
  od::json_type t;
  if (s.v.type().get(t) != simdjson::SUCCESS) return BadStart(d, Token(s));
  if (t != od::json_type::null) return St::Ok;
  return ConsumeNull(d, s.v);
}

St ReadBool(Decoder& d, Src& s, bool& out, TypeNameFn type) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::boolean) return TypeFail(d, s, t, type);
  std::string_view tok = Token(s);
  bool b;
  if (s.v.get_bool().get(b) != simdjson::SUCCESS) return BadLiteral(d, tok);
  out = b;
  return St::Ok;
}

St ReadInt(Decoder& d, Src& s, int64_t& out, int64_t lo, int64_t hi, TypeNameFn type) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::number) return TypeFail(d, s, t, type);
  std::string_view tok = Token(s);
  int64_t v;
  if (s.v.get_int64().get(v) != simdjson::SUCCESS || v < lo || v > hi) {
    return NumberFail(d, tok, type);
  }
  out = v;
  return St::Ok;
}

St ReadUint(Decoder& d, Src& s, uint64_t& out, uint64_t hi, TypeNameFn type) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::number) return TypeFail(d, s, t, type);
  std::string_view tok = Token(s);
  uint64_t v;
  if (s.v.get_uint64().get(v) != simdjson::SUCCESS || v > hi) return NumberFail(d, tok, type);
  out = v;
  return St::Ok;
}

St ReadFloat(Decoder& d, Src& s, double& out, bool f32, TypeNameFn type) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::number) return TypeFail(d, s, t, type);
  std::string_view tok = Token(s);
  double v;
  if (s.v.get_double().get(v) != simdjson::SUCCESS) return NumberFail(d, tok, type);
  if (f32) {
    // Rounded once, straight from the decimal text, as the reference does.
    auto r = ParseFloat(TrimRight(tok), 32);
    if (!r.ok()) return NumberFail(d, tok, type);
    v = *r;
  }
  out = v;
  return St::Ok;
}

St ReadString(Decoder& d, Src& s, std::string_view& out, TypeNameFn type) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::string) return TypeFail(d, s, t, type);
  std::string_view tok = Token(s);
  if (auto e = s.v.get_string().get(out)) return SyntaxCode(d, e, tok.data());
  return St::Ok;
}

St ReadBytes(Decoder& d, Src& s, Bytes& out, TypeNameFn type) {
  od::json_type t;
  St st = Peek(d, s.v, t);
  if (st == St::Null) out.clear();
  if (st != St::Ok) return st;
  if (t == od::json_type::string) {
    std::string_view tok = Token(s);
    std::string_view sv;
    if (auto e = s.v.get_string().get(sv)) return SyntaxCode(d, e, tok.data());
    auto r = Base64Decode(sv, Base64::Std);
    if (!r.ok()) {
      HookFailed(d, r.err());
      return St::Fail;
    }
    out = std::move(*r);
    return St::Ok;
  }
  if (t == od::json_type::array) {
    // Bytes also read from a list of numbers.
    out.clear();
    od::array arr;
    if (auto e = s.v.get_array().get(arr)) return SyntaxCode(d, e, nullptr);
    size_t i = 0;
    for (auto er : arr) {
      Src es;
      if (auto e = er.get(es.v)) return SyntaxCode(d, e, nullptr);
      uint64_t b = 0;
      St bs = ReadUint(d, es, b, 255, &ByteTypeName);
      if (bs == St::Fail) {
        d.path.push_back("[" + std::to_string(i) + "]");
        return St::Fail;
      }
      out.push_back(static_cast<uint8_t>(b));
      ++i;
    }
    return St::Ok;
  }
  return TypeFail(d, s, t, type);
}

St ReadArray(Decoder& d, Src& s, void* ctx, ElemFn fn, TypeNameFn type, size_t* count) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::array) return TypeFail(d, s, t, type);
  Nest nest(d);
  if (nest.TooDeep()) return TooDeep(d);
  od::array arr;
  if (auto e = s.v.get_array().get(arr)) return SyntaxCode(d, e, nullptr);
  size_t i = 0;
  for (auto er : arr) {
    Src es;
    if (auto e = er.get(es.v)) return SyntaxCode(d, e, nullptr);
    if (!fn(d, es, ctx, i)) {
      d.path.push_back("[" + std::to_string(i) + "]");
      return St::Fail;
    }
    ++i;
  }
  if (count != nullptr) *count = i;
  return St::Ok;
}

St ReadObject(Decoder& d, Src& s, void* ctx, MemberFn fn, TypeNameFn type) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::object) return TypeFail(d, s, t, type);
  Nest nest(d);
  if (nest.TooDeep()) return TooDeep(d);
  od::object obj;
  if (auto e = s.v.get_object().get(obj)) return SyntaxCode(d, e, nullptr);
  for (auto fr : obj) {
    std::string_view key;
    if (auto e = fr.unescaped_key().get(key)) return SyntaxCode(d, e, nullptr);
    Src vs;
    if (auto e = fr.value().get(vs.v)) return SyntaxCode(d, e, nullptr);
    if (!fn(d, key, vs, ctx)) {
      d.path.push_back("[" + std::string(key) + "]");
      return St::Fail;
    }
  }
  return St::Ok;
}

St ReadRecord(Decoder& d, Src& s, void* rec, const RecordInfo& info) {
  od::json_type t;
  if (St st = Peek(d, s.v, t); st != St::Ok) return st;
  if (t != od::json_type::object) return TypeFailNamed(d, Token(s), t, info.typeName);
  Nest nest(d);
  if (nest.TooDeep()) return TooDeep(d);
  od::object obj;
  if (auto e = s.v.get_object().get(obj)) return SyntaxCode(d, e, nullptr);
  size_t hint = 0;
  const size_t n = info.fields.size();
  for (auto fr : obj) {
    od::field field;
    if (auto e = std::move(fr).get(field)) return SyntaxCode(d, e, nullptr);
    // Keys mostly arrive in field order and without escapes: the expected key is compared with
    // the raw text first, and only a miss is unescaped and looked up.
    const FieldInfo* f = nullptr;
    std::string_view key;
    if (hint < n) {
      const FieldInfo& want = info.fields[hint];
      const char* raw = reinterpret_cast<const char*>(field.key().raw());
      size_t len = want.key.size();
      if (static_cast<size_t>(d.limit - raw) > len &&
          std::memcmp(raw, want.key.data(), len) == 0 && raw[len] == '"') {
        f = &want;
        ++hint;
      }
    }
    if (f == nullptr) {
      if (auto e = field.unescaped_key().get(key)) return SyntaxCode(d, e, nullptr);
      f = info.Find(key, hint);
    }
    Src vs{field.value()};
    if (f == nullptr) {
      if (d.opts->strict) {
        if (d.err == Decoder::Err::None) {
          d.err = Decoder::Err::Unknown;
          d.msg.assign(key.data(), key.size());
        }
        return St::Fail;
      }
      if (!Walk(d, vs.v, false)) return St::Fail;
      continue;
    }
    if (!f->decode(d, vs, Resolve(*f, rec))) {
      d.path.push_back("." + f->key);
      d.mark = d.path.size();
      d.recordName = info.shortName;
      return St::Fail;
    }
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
  std::string_view tok = Token(s);
  od::json_type t;
  if (s.v.type().get(t) != simdjson::SUCCESS) return BadStart(d, tok) != St::Fail;
  if (!Walk(d, s.v, false)) return false;
  if (t == od::json_type::array || t == od::json_type::object) {
    // The walk stopped on the token after the closing bracket.
    const char* end = Here(d);
    if (end == nullptr || end < tok.data()) return SyntaxAt(d, nullptr, "") != St::Fail;
    while (end > tok.data() && IsWS(end[-1])) --end;
    raw = std::string_view(tok.data(), static_cast<size_t>(end - tok.data()));
  } else {
    raw = TrimRight(tok);
  }
  return true;
}

bool ReadValue(Decoder& d, Src& s, Value& out) { return BuildValue(d, s.v, out); }

bool SkipValue(Decoder& d, Src& s) { return Walk(d, s.v, false); }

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
