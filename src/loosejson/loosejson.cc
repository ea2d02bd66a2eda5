/*
 * Parses JSON with comments and trailing commas by recursive descent into a tree that owns its
 * bytes, then packs the tree back to text or blanks it into standard JSON. Parse drives one
 * Parser, whose methods move a byte position forward and leave the failing position in errpos,
 * from which Parse works out line and column. Standardize rewrites the extras first and recounts
 * the offsets after. Packing, folding and counting share one convention: a present AfterExtra on
 * the last element stands for a trailing comma.
 */
#include "loosejson/loosejson.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::loosejson {

namespace {

// A hostile file must not exhaust a task's stack.
constexpr int kMaxDepth = 500;

// The array and object loops end on these two, compared by identity.
const Error& ErrCloseBracket() {
  static const Error& e = *new Error(NewError("invalid character ']' at start of value"));
  return e;
}
const Error& ErrCloseBrace() {
  static const Error& e = *new Error(NewError("invalid character '}' at start of value"));
  return e;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsLiteralByte(char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// The character at the start of s, between single quotes.
std::string QuoteChar(std::string_view s) {
  Rune r = DecodeRune(s);
  // A size of at most 1 marks a byte that does not decode, so a lone 0xFF prints as '\xff'. A real
  // U+FFFD in the text is three bytes long and goes on to the checks below.
  if (r.r == RuneError && r.size <= 1) {
    return Sprintf("'\\x%02x'", static_cast<unsigned>(static_cast<unsigned char>(s.empty() ? 0 : s[0])));
  }
  if (r.r == '\'' || r.r == '\\') return std::string("'\\") + static_cast<char>(r.r) + "'";
  if (IsPrint(r.r)) {
    std::string out = "'";
    AppendRune(out, r.r);
    return out + "'";
  }
  if (r.r > 0xFFFF) return Sprintf("'\\U%08x'", static_cast<unsigned>(r.r));
  return Sprintf("'\\u%04x'", static_cast<unsigned>(r.r));
}

// The first U+2028 or U+2029 in s, or npos.
size_t FindSeparator(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\xe2' && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) return i;
  }
  return std::string_view::npos;
}

// Holds a view of the input, which must outlive the parse, and the state the recursion shares. An
// empty Error means success; after a failure the position to use is errpos, not p.
struct Parser {
  std::string_view in;
  size_t errpos = 0;
  int depth = 0;

  Error Fail(size_t at, Error e) {
    errpos = at;
    return e;
  }
  Error InvalidChar(size_t at, std::string_view context) {
    return Fail(at, NewError("invalid character " + QuoteChar(in.substr(at)) + " " + std::string(context)));
  }
  Error EarlyEnd(size_t at, const char* what) {
    return Fail(at, Errorf("%s: %w", what, io::ErrUnexpectedEOF()));
  }

  Error ConsumeExtra(size_t& p) {
    while (p < in.size()) {
      char c = in[p];
      if (IsSpace(c)) {
        ++p;
        continue;
      }
      if (c != '/' || p + 1 >= in.size() || (in[p + 1] != '/' && in[p + 1] != '*')) return {};
      bool line = in[p + 1] == '/';
      // The search starts past both opening bytes, so the star that opens a block comment cannot
      // also close it.
      size_t end = line ? in.find('\n', p + 2) : in.find("*/", p + 2);
      if (end == std::string_view::npos) {
        // A line comment needs its newline even at the end of the input. A separator is looked for
        // first, so its error wins over the early end.
        if (line) {
          size_t sep = FindSeparator(in.substr(p));
          if (sep != std::string_view::npos) return InvalidChar(p + sep, "in line comment");
        }
        return EarlyEnd(p, "parsing comment");
      }
      end += line ? 1 : 2;
      std::string_view comment = in.substr(p, end - p);
      if (!ValidUTF8(comment)) return Fail(p, NewError("invalid UTF-8 in comment"));
      if (line) {
        // JavaScript takes U+2028 and U+2029 as line ends, so such a reader would end the comment
        // before the newline found here.
        size_t sep = FindSeparator(comment);
        if (sep != std::string_view::npos) return InvalidChar(p + sep, "in line comment");
      }
      p = end;
    }
    return {};
  }

  // An empty run becomes absent, so in a parsed tree an extra that is present but empty comes from
  // SetTrailingComma alone.
  static Extra Slice(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
  }

  // Leaves p on the first byte after the value and its extras, which the caller must judge: a
  // comma, colon, closing bracket or the end. BeforeExtra and StartOffset are stored before the
  // value is tried, because the array and object loops read both when a closing bracket stands in
  // its place.
  Error ParseNext(size_t& p, Value& v) {
    size_t a = p;
    if (Error e = ConsumeExtra(p)) return e;
    v.BeforeExtra = Slice(in.substr(a, p - a));
    v.StartOffset = static_cast<int64_t>(p);
    if (Error e = ParseTrimmed(p, v.Trimmed)) return e;
    v.EndOffset = static_cast<int64_t>(p);
    size_t d = p;
    if (Error e = ConsumeExtra(p)) return e;
    v.AfterExtra = Slice(in.substr(d, p - d));
    return {};
  }

  // The scanners only find where a token ends. Escapes, number syntax and keywords are checked
  // here, so a word like nulll is reported whole.
  Error CheckLiteral(size_t s, size_t end, ValueTrimmed& out) {
    Literal lit{std::string(in.substr(s, end - s))};
    if (!lit.IsValid()) return Fail(s, NewError("invalid literal: " + lit.bytes));
    out = ValueTrimmed(std::move(lit));
    return {};
  }

  Error ParseTrimmed(size_t& p, ValueTrimmed& out) {
    size_t s = p;
    if (s >= in.size()) return EarlyEnd(s, "parsing value");
    char c = in[s];
    if (c == '"') {
      // A backslash skips the byte after it, so an escaped quote does not end the string. As the
      // last byte it pushes i one past the size, hence the >= test below.
      size_t i = s + 1;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      if (i >= in.size()) return EarlyEnd(in.size(), "parsing string");
      p = i + 1;
      return CheckLiteral(s, p, out);
    }
    if (c == '[' || c == '{') {
      // Tested before the increment, so 500 nested composites are accepted and the 501st is
      // refused.
      if (depth >= kMaxDepth) {
        return Fail(s, NewError("nested deeper than " + std::to_string(kMaxDepth) + " levels"));
      }
      ++depth;
      Error e = c == '[' ? ParseArray(p, out) : ParseObject(p, out);
      --depth;
      return e;
    }
    // Not yet a mistake: the array loop that asked for this value may take the bracket as its own
    // end, as in [1,].
    if (c == ']') return Fail(s, ErrCloseBracket());
    if (c == '}') return Fail(s, ErrCloseBrace());
    size_t end = s;
    while (end < in.size() && IsLiteralByte(in[end])) ++end;
    if (end == s) return InvalidChar(s, "at start of value");
    p = end;
    return CheckLiteral(s, end, out);
  }

  // A closing bracket ends this composite only where the next value would begin; one raised
  // deeper (the "]" of "[{]") is that value's own error.
  bool AtStart(const Value& v) const { return errpos == static_cast<size_t>(v.StartOffset); }

  // The trailing comma marker.
  static void SetTrailingComma(Value& last) {
    if (!last.AfterExtra) last.AfterExtra.emplace();
  }

  // Expects p on the opening bracket and moves it past the closing one. Only a comma moves pos on
  // to another round.
  Error ParseArray(size_t& p, ValueTrimmed& out) {
    auto arr = std::make_unique<Array>();
    size_t pos = p + 1;
    for (;;) {
      Value elem;
      size_t q = pos;
      Error e = ParseNext(q, elem);
      if (e == ErrCloseBracket() && AtStart(elem)) {
        // For [1,] the second round fails at offset 3 with one element stored, which gets the
        // marker; for [] there is none to mark.
        if (!arr->Elements.empty()) SetTrailingComma(arr->Elements.back());
        arr->AfterExtra = std::move(elem.BeforeExtra);
        p = errpos + 1;
        break;
      }
      if (e) return e;
      if (q >= in.size()) return EarlyEnd(q, "parsing array after value");
      if (in[q] == ',') {
        arr->Elements.push_back(std::move(elem));
        pos = q + 1;
        continue;
      }
      if (in[q] == ']') {
        // With no comma after it, the last element's extra belongs to the array. Left on the
        // element it would read as the marker, and [1 ] would pack as [1 ,].
        arr->AfterExtra = std::move(elem.AfterExtra);
        elem.AfterExtra.reset();
        arr->Elements.push_back(std::move(elem));
        p = q + 1;
        break;
      }
      return InvalidChar(q, "after array value (expecting ',' or ']')");
    }
    out = ValueTrimmed(std::move(arr));
    return {};
  }

  // Works as ParseArray does, with a name and colon before each value. Names are not compared, so
  // duplicates are all kept, in input order.
  Error ParseObject(size_t& p, ValueTrimmed& out) {
    auto obj = std::make_unique<Object>();
    size_t pos = p + 1;
    for (;;) {
      ObjectMember m;
      size_t q = pos;
      Error e = ParseNext(q, m.Name);
      // Only a brace in the name's place ends the object. The one in {"a":} comes from the value's
      // ParseNext below and is returned as an error.
      if (e == ErrCloseBrace() && AtStart(m.Name)) {
        if (!obj->Members.empty()) SetTrailingComma(obj->Members.back().Value);
        obj->AfterExtra = std::move(m.Name.BeforeExtra);
        p = errpos + 1;
        break;
      }
      if (e) return e;
      if (m.Name.Trimmed.kind() != Kind::String) {
        return InvalidChar(static_cast<size_t>(m.Name.StartOffset), "at start of object name");
      }
      if (q >= in.size()) return EarlyEnd(q, "parsing object after name");
      if (in[q] != ':') return InvalidChar(q, "after object name");
      ++q;
      if (Error e2 = ParseNext(q, m.Value)) return e2;
      if (q >= in.size()) return EarlyEnd(q, "parsing object after value");
      if (in[q] == ',') {
        obj->Members.push_back(std::move(m));
        pos = q + 1;
        continue;
      }
      if (in[q] == '}') {
        obj->AfterExtra = std::move(m.Value.AfterExtra);
        m.Value.AfterExtra.reset();
        obj->Members.push_back(std::move(m));
        p = q + 1;
        break;
      }
      return InvalidChar(q, "after object value (expecting ',' or '}')");
    }
    out = ValueTrimmed(std::move(obj));
    return {};
  }
};

void Pack(const Value& v, std::string& out);

void PackExtra(const Extra& e, std::string& out) {
  if (e) out += *e;
}

void PackTrimmed(const ValueTrimmed& t, std::string& out) {
  if (const Literal* l = t.literal()) {
    out += l->bytes;
  } else if (const Array* a = t.array()) {
    out += '[';
    for (const Value& e : a->Elements) {
      Pack(e, out);
      out += ',';
    }
    // The loop writes a comma after each element, so [1,2] stands as [1,2, at this point; the last
    // comma is taken back unless the marker is present. An empty array has no comma to take back.
    if (!a->Elements.empty() && !a->Elements.back().AfterExtra) out.pop_back();
    PackExtra(a->AfterExtra, out);
    out += ']';
  } else if (const Object* o = t.object()) {
    out += '{';
    for (const ObjectMember& m : o->Members) {
      Pack(m.Name, out);
      out += ':';
      Pack(m.Value, out);
      out += ',';
    }
    if (!o->Members.empty() && !o->Members.back().Value.AfterExtra) out.pop_back();
    PackExtra(o->AfterExtra, out);
    out += '}';
  }
}

void Pack(const Value& v, std::string& out) {
  PackExtra(v.BeforeExtra, out);
  PackTrimmed(v.Trimmed, out);
  PackExtra(v.AfterExtra, out);
}

void Blank(Extra& e) {
  if (!e) return;
  // Works byte by byte, so a three-byte character becomes three spaces and the length holds.
  // Newlines count as white space and stay, which keeps the line structure.
  for (char& c : *e) {
    if (!IsSpace(c)) c = ' ';
  }
}

// Moves a trailing comma's extra into the composite's own, a space standing for the comma.
void FoldTrailingComma(Value& last, Extra& own) {
  if (!last.AfterExtra) return;
  // In [1,] the empty extra becomes one space in front of the array's own extra, and the reset
  // below stops the comma from being packed: [1 ], still four bytes.
  std::string s = std::move(*last.AfterExtra);
  s += ' ';
  if (own) s += *own;
  own = std::move(s);
  last.AfterExtra.reset();
}

void StandardizeTree(Value& v) {
  Blank(v.BeforeExtra);
  if (Array* a = v.Trimmed.array()) {
    for (Value& e : a->Elements) StandardizeTree(e);
    if (!a->Elements.empty()) FoldTrailingComma(a->Elements.back(), a->AfterExtra);
    Blank(a->AfterExtra);
  } else if (Object* o = v.Trimmed.object()) {
    for (ObjectMember& m : o->Members) {
      StandardizeTree(m.Name);
      StandardizeTree(m.Value);
    }
    if (!o->Members.empty()) FoldTrailingComma(o->Members.back().Value, o->AfterExtra);
    Blank(o->AfterExtra);
  }
  Blank(v.AfterExtra);
}

int64_t Len(const Extra& e) { return e ? static_cast<int64_t>(e->size()) : 0; }

// Retraces Pack, counting instead of writing, so the two must change together. Takes the offset
// where BeforeExtra begins and returns the one just past AfterExtra.
int64_t UpdateOffsets(Value& v, int64_t n) {
  n += Len(v.BeforeExtra);
  v.StartOffset = n;
  if (const Literal* l = v.Trimmed.literal()) {
    n += static_cast<int64_t>(l->bytes.size());
  } else if (Array* a = v.Trimmed.array()) {
    ++n;
    // The added 1 is the comma. In [1,2] the elements return 2 and 4, so n reaches 5; with no
    // trailing comma it drops to 4, and the closing bracket makes EndOffset 5.
    for (Value& e : a->Elements) n = UpdateOffsets(e, n) + 1;
    if (!a->Elements.empty() && !a->Elements.back().AfterExtra) --n;
    n += Len(a->AfterExtra) + 1;
  } else if (Object* o = v.Trimmed.object()) {
    ++n;
    for (ObjectMember& m : o->Members) {
      n = UpdateOffsets(m.Name, n) + 1;
      n = UpdateOffsets(m.Value, n) + 1;
    }
    if (!o->Members.empty() && !o->Members.back().Value.AfterExtra) --n;
    n += Len(o->AfterExtra) + 1;
  }
  v.EndOffset = n;
  return n + Len(v.AfterExtra);
}

}  // namespace

// Goes by the first byte alone, so a malformed literal such as nul still reports Null; IsValid
// checks the rest.
Kind Literal::kind() const {
  if (bytes.empty()) return Kind::Invalid;
  char c = bytes[0];
  switch (c) {
    case 'n': return Kind::Null;
    case 'f': return Kind::False;
    case 't': return Kind::True;
    case '"': return Kind::String;
    default: return c == '-' || (c >= '0' && c <= '9') ? Kind::Number : Kind::Invalid;
  }
}

bool Literal::IsValid() const {
  // White space is refused here because a JSON text may have it around its value. The empty test
  // must come first, as front() and back() need a byte.
  if (bytes.empty() || IsSpace(bytes.front()) || IsSpace(bytes.back())) return false;
  return json::ValidStrict(bytes);
}

std::string Literal::String() const {
  if (kind() == Kind::String) {
    if (auto s = json::Unmarshal<std::string>(bytes); s.ok()) return *s;
  }
  return bytes;
}

Kind ValueTrimmed::kind() const {
  if (const Literal* l = literal()) return l->kind();
  // A default-constructed value holds an empty Literal and has already returned Invalid above.
  return object() != nullptr ? Kind::Object : Kind::Array;
}

Object* ValueTrimmed::object() const {
  auto* p = std::get_if<std::unique_ptr<Object>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

Array* ValueTrimmed::array() const {
  auto* p = std::get_if<std::unique_ptr<Array>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

ValueTrimmed ValueTrimmed::Clone() const {
  if (const Literal* l = literal()) return ValueTrimmed(*l);
  if (const Array* a = array()) {
    auto c = std::make_unique<Array>();
    c->AfterExtra = a->AfterExtra;
    c->Elements.reserve(a->Elements.size());
    for (const Value& e : a->Elements) c->Elements.push_back(e.Clone());
    return ValueTrimmed(std::move(c));
  }
  // Neither a literal nor an array, so this must be a non-null object; it is read without a test.
  const Object* o = object();
  auto c = std::make_unique<Object>();
  c->AfterExtra = o->AfterExtra;
  c->Members.reserve(o->Members.size());
  for (const ObjectMember& m : o->Members) c->Members.push_back({m.Name.Clone(), m.Value.Clone()});
  return ValueTrimmed(std::move(c));
}

std::string Value::String() const {
  std::string out;
  Pack(*this, out);
  return out;
}

Value Value::Clone() const {
  Value c;
  c.BeforeExtra = BeforeExtra;
  c.StartOffset = StartOffset;
  c.Trimmed = Trimmed.Clone();
  c.EndOffset = EndOffset;
  c.AfterExtra = AfterExtra;
  return c;
}

void Value::Standardize() {
  // Must run before the recount, since folding a comma moves bytes between extras. Offsets then
  // start from 0 at this value's own BeforeExtra, even if it sits inside a larger tree.
  StandardizeTree(*this);
  UpdateOffsets(*this, 0);
}

Result<Value> Parse(std::string_view in) {
  Parser ps{in};
  Value v;
  size_t p = 0;
  Error err = ps.ParseNext(p, v);
  if (!err && p < in.size()) err = ps.InvalidChar(p, "after top-level value");
  if (!err) return v;
  size_t pos = std::min(ps.errpos, in.size());
  std::string_view before = in.substr(0, pos);
  int64_t line = 1 + std::count(before.begin(), before.end(), '\n');
  size_t nl = before.rfind('\n');
  int64_t column = static_cast<int64_t>(nl == std::string_view::npos ? pos + 1 : pos - nl);
  return Errorf("loosejson: line %d, column %d: %w", line, column, err);
}

Error Standardize(std::string_view in, std::string& out) {
  auto v = Parse(in);
  if (!v.ok()) {
    out.assign(in);
    return v.err();
  }
  v->Standardize();
  out = v->String();
  return {};
}

}  // namespace hollin::loosejson
