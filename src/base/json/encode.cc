/*
 * Turns values into JSON text appended to a string. The Write functions share a Writer; for a
 * float JSON cannot hold or an empty hook result they store the first error in w.err, write null
 * and go on, and FinishMarshal finally cuts the output back or indents it. Text that is already
 * JSON goes through AppendCompact or AppendIndent, which do not validate, so Compact and Indent
 * call Validate first. Records are written from a table that RecordBuilder gathers and Finish
 * completes, with keys escaped ahead of time; Find looks up keys in such a table.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/json.h"
#include "base/json/internal.h"

namespace hollin::json {

std::string UnmarshalTypeError::Message() const {
  if (field_.empty()) return "json: cannot unmarshal " + value_ + " into value of type " + type_;
  return "json: cannot unmarshal " + value_ + " into field " + field_ + " of type " + type_;
}

namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What WriteString does with each byte: 0 copy, 1 escape, 2 escape when HTML-safe, 3 start of a
// multi-byte sequence (or an invalid byte).
constexpr std::array<uint8_t, 256> MakeByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClass();

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether src (valid JSON) would change under compaction with the given escaping.
bool NeedsCompact(std::string_view src, bool escape) {
  // The tests here must stay in step with those in AppendCompact: FixHookOutput leaves the text as
  // it is when this returns false.
  bool inString = false;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      if (c == '\\') {
        // Stepping over the escaped character keeps \" from ending the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      } else if (escape && (c == '<' || c == '>' || c == '&')) {
        return true;
      } else if (escape && static_cast<uint8_t>(c) == 0xE2 && i + 2 < src.size() &&
                 static_cast<uint8_t>(src[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>(src[i + 2]) & ~1u) == 0xA8) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; clearing the low bit of the third
        // byte matches both.
        return true;
      }
    } else if (c == '"') {
      inString = true;
    } else if (IsSpace(c)) {
      return true;
    }
  }
  return false;
}

void AppendNewline(std::string& dst, std::string_view prefix, std::string_view indent, int depth) {
  // The prefix follows the line break, so the first line of the output gets none.
  dst.push_back('\n');
  dst.append(prefix);
  for (int i = 0; i < depth; ++i) dst.append(indent);
}

}  // namespace

// Removes white space outside strings; with escape, also writes "<" ">" "&" U+2028 U+2029 inside
// strings as \u escapes (what the writer does for its own strings).
void AppendCompact(std::string& dst, std::string_view src, bool escape) {
  // src must not point into dst, since this reserve may reallocate it. The size is exact or more
  // without escaping; an escaped "<" grows from one byte to six.
  dst.reserve(dst.size() + src.size());
  bool inString = false;
  // Bytes from start up to i are kept but not yet copied. They go out in one append when something
  // has to be dropped or replaced, and the rest after the loop.
  size_t start = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      } else if (escape && (c == '<' || c == '>' || c == '&')) {
        dst.append(src.data() + start, i - start);
        dst.append("\\u00");
        dst.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
        dst.push_back(kHex[c & 0xF]);
        start = i + 1;
      } else if (escape && static_cast<uint8_t>(c) == 0xE2 && i + 2 < src.size() &&
                 static_cast<uint8_t>(src[i + 1]) == 0x80 &&
                 (static_cast<uint8_t>(src[i + 2]) & ~1u) == 0xA8) {
        dst.append(src.data() + start, i - start);
        dst.append("\\u202");
        dst.push_back(kHex[src[i + 2] & 0xF]);
        i += 2;
        start = i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (IsSpace(c)) {
      dst.append(src.data() + start, i - start);
      start = i + 1;
    }
  }
  dst.append(src.data() + start, src.size() - start);
}

// Indents src, which must be valid JSON (white space outside strings is dropped first).
void AppendIndent(std::string& dst, std::string_view src, std::string_view prefix,
                  std::string_view indent) {
  dst.reserve(dst.size() + src.size() * 2);
  // With a two-space indent, {"a":[]} runs like this: "{" sets needIndent, the quote raises depth
  // to 1 and starts a line, "[" sets needIndent again, "]" clears it without a line break, and "}"
  // lowers depth to 0 and starts the last line.
  bool inString = false;
  bool needIndent = false;
  int depth = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      dst.push_back(c);
      if (c == '\\') {
        // The character after a backslash is copied at once, so an escaped quote does not end the
        // string.
        if (i + 1 < src.size()) dst.push_back(src[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    // The first element after an opening bracket pays for the deferred newline; a closing bracket
    // must not, or the empty case below would be lost.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      AppendNewline(dst, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        inString = true;
        dst.push_back(c);
        break;
      case '{':
      case '[':
        // The newline waits for the first element, so that empty ones stay {} and [].
        needIndent = true;
        dst.push_back(c);
        break;
      case ',':
        dst.push_back(c);
        AppendNewline(dst, prefix, indent, depth);
        break;
      case ':':
        dst.push_back(c);
        dst.push_back(' ');
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          AppendNewline(dst, prefix, indent, depth);
        }
        dst.push_back(c);
        break;
      default:
        dst.push_back(c);
    }
  }
}

// The number form of the writer: shortest round-trip digits, exponent form below 1e-6 and from
// 1e21 on, and a two-digit negative exponent shortened (1e-07 -> 1e-7). The digits always come
// from the exponent form, which is shortest; the plain form is laid out from them here (a plain
// shortest form pads with zeros where exact digits would not: 123456789012345680000).
bool AppendJSONFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return false;
  double a = std::fabs(v);
  bool expForm = false;
  // Zero is below 1e-6 too, but has to take the plain form.
  if (a != 0) {
    // For 32 bits the limits are compared as floats, because 1e-6 rounds differently in the two
    // types.
    expForm = bits == 64 ? (a < 1e-6 || a >= 1e21)
                         : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f);
  }
  char buf[40];
  size_t start = out.size();
  AppendFloat(out, v, 'e', -1, bits);
  if (expForm) {
    size_t n = out.size();
    // Only a padded exponent fits this test: 1e-07 ends in "e-07", while 1e-10 has a 1 where the 0
    // would be, and 1e-100 has no 'e' four from the end.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return true;
  }
  // "-d.ddde+XX" -> plain.
  std::string_view e(out.data() + start, out.size() - start);
  bool neg = !e.empty() && e[0] == '-';
  if (neg) e.remove_prefix(1);
  size_t epos = e.find('e');
  if (epos == std::string_view::npos) return true;  // not expected from 'e'
  std::string_view mant = e.substr(0, epos);
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so "+" is skipped and "-" is left in.
  std::from_chars(e.data() + epos + (e[epos + 1] == '+' ? 2 : 1), e.data() + e.size(), exp);
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.' && nd < sizeof buf) buf[nd++] = c;
  }
  std::string plain;
  if (neg) plain.push_back('-');
  if (a == 0) {
    plain.push_back('0');
  } else if (exp >= 0) {
    // 1.2345e+02 gives the digits 12345 and exp 2, so three go before the point: 123.45. With
    // 1e+03 the single digit is padded to 1000.
    size_t intDigits = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < intDigits; ++i) plain.push_back(i < nd ? buf[i] : '0');
    if (nd > intDigits) {
      plain.push_back('.');
      plain.append(buf + intDigits, nd - intDigits);
    }
  } else {
    plain.append("0.");
    // 2.5e-05 has exp -5, so four zeros precede the digits 25: 0.000025.
    plain.append(static_cast<size_t>(-exp - 1), '0');
    plain.append(buf, nd);
  }
  // The exponent form was only scratch text in out. e points into it and must not be used from
  // here on.
  out.resize(start);
  out.append(plain);
  return true;
}

// size is in bytes: 4 gives "int32" or "uint32".
std::string IntTypeName(bool isSigned, size_t size) {
  return std::string(isSigned ? "int" : "uint") + std::to_string(size * 8);
}

namespace {

// Whether any of the 8 bytes in x needs more than a copy: below 0x20, '"', '\\', non-ASCII, and
// (for HTML-safe output) '<', '>', '&'.
inline bool WordNeedsWork(uint64_t x, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Sets a high bit if some byte of v is zero. XOR with a repeated character turns each match into
  // zero, so a 0x22 byte becomes 0x00, and subtracting one sets its top bit. A borrow can mark a
  // neighbouring byte too, but only when there is a real hit, so the yes-or-no answer holds.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t bad = (x - 0x2020202020202020ull) & ~x;  // bytes below 0x20 (and those >= 0x80)
  bad |= x;                                          // non-ASCII
  bad |= hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'));
  if (html) {
    bad |= hasZero(x ^ (kOnes * '<')) | hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&'));
  }
  return (bad & kHigh) != 0;
}

}  // namespace

void WriteString(Writer& w, std::string_view s) {
  std::string& out = w.out;
  const bool html = w.escapeHTML;
  const char* p = s.data();
  const size_t n = s.size();
  out.append(1, '"');
  // The bytes from start up to i need no change and wait to be copied as one run. Each escape must
  // flush that run first and then move start past the replaced input.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    // Plain runs are skipped a word at a time.
    while (i + 8 <= n) {
      uint64_t x;
      // p + i may be unaligned, which memcpy allows and a direct load would not.
      std::memcpy(&x, p + i, 8);
      // The word test does not say which byte was hit, so the code below goes on byte by byte and
      // tries whole words again after each one.
      if (WordNeedsWork(x, html)) break;
      i += 8;
    }
    if (i >= n) break;
    uint8_t c = static_cast<uint8_t>(p[i]);
    uint8_t cls = kByteClass[c];
    if (cls == 0 || (cls == 2 && !html)) {
      ++i;
      continue;
    }
    if (cls == 3) {
      Rune r = DecodeRune(s.substr(i));
      // Size 1 marks an invalid byte. A U+FFFD really present in the text takes three bytes and is
      // copied unchanged.
      if (r.r == RuneError && r.size == 1) {
        out.append(p + start, i - start);
        out.append("\\ufffd");
        i += 1;
        // These two are escaped whatever html says, unlike in AppendCompact, where it depends on
        // escape.
        start = i;
      } else if (r.r == 0x2028 || r.r == 0x2029) {
        out.append(p + start, i - start);
        out.append(r.r == 0x2028 ? "\\u2028" : "\\u2029");
        i += r.size;
        start = i;
      } else {
        i += r.size;
      }
      continue;
    }
    out.append(p + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(p + start, n - start);
  out.append(1, '"');
}

void WriteInt(Writer& w, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

void WriteUint(Writer& w, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

void WriteFloat(Writer& w, double v, int bits) {
  if (!AppendJSONFloat(w.out, v, bits)) {
    // An earlier error is kept. The null leaves the text well formed until FinishMarshal discards
    // it.
    if (!w.err) w.err = Error(std::make_shared<UnsupportedValueError>(FormatFloat(v, 'g', -1, bits)));
    w.out.append("null");
  }
}

void WriteBytes(Writer& w, std::span<const uint8_t> b) {
  w.out.push_back('"');
  // The standard Base64 alphabet has no character that needs escaping, so the text bypasses
  // WriteString.
  AppendBase64(w.out, b, Base64::Std);
  w.out.push_back('"');
}

void WriteRaw(Writer& w, std::string_view raw) {
  if (raw.empty()) {
    w.out.append("null");
    return;
  }
  AppendCompact(w.out, raw, w.escapeHTML);
}

void FixHookOutput(Writer& w, size_t start, TypeNameFn type) {
  // Everything from start on is what the hook appended; whatever stands before it is left alone.
  std::string_view got(w.out.data() + start, w.out.size() - start);
  if (got.empty()) {
    if (!w.err) {
      w.err = NewError("json: error calling MarshalJSON for type " + type() +
                       ": unexpected end of JSON input");
    }
    w.out.append("null");
    return;
  }
  if (!NeedsCompact(got, w.escapeHTML)) return;
  // The copy is needed because AppendCompact writes into the very string that got points into.
  std::string tmp(got);
  w.out.resize(start);
  AppendCompact(w.out, tmp, w.escapeHTML);
}

void WriteRecord(Writer& w, const void* rec, const RecordInfo& info) {
  w.out.push_back('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    // An embedded field is reached by following its path from the outermost record; the const_cast
    // is there because Resolve takes a mutable pointer.
    const void* p = f.path.empty() ? rec : Resolve(f, const_cast<void*>(rec));
    // The key is passed in ready-made with its quotes and colon. Nothing here writes the key or a
    // comma, so both are up to encode, which is also why first is handed on.
    f.encode(w, p, w.escapeHTML ? f.keyHTML : f.keyPlain, first);
  }
  w.out.push_back('}');
}

void WriteValue(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      w.out.append("null");
      break;
    case Value::Kind::Bool:
      w.out.append(v.AsBool() ? "true" : "false");
      break;
    case Value::Kind::Number:
      // A number without text is written as 0, since an empty value would break the JSON around
      // it.
      if (v.NumberText().empty()) {
        w.out.push_back('0');
      } else {
        w.out.append(v.NumberText());
      }
      break;
    case Value::Kind::String:
      WriteString(w, v.AsString());
      break;
    case Value::Kind::Array: {
      w.out.push_back('[');
      bool first = true;
      for (const Value& e : v.Elements()) {
        if (!first) w.out.push_back(',');
        first = false;
        WriteValue(w, e);
      }
      w.out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      w.out.push_back('{');
      bool first = true;
      for (const Value::Member& m : v.Members()) {
        if (!first) w.out.push_back(',');
        first = false;
        WriteString(w, m.key);
        w.out.push_back(':');
        WriteValue(w, m.value);
      }
      w.out.push_back('}');
      break;
    }
  }
}

void SortKeyRefs(KeyRef* first, KeyRef* last) {
  // std::sort is not stable, so refs with equal keys may end up in either order.
  std::sort(first, last, [](const KeyRef& a, const KeyRef& b) { return a.key < b.key; });
}

Error FinishMarshal(Writer& w, size_t start, const EncodeOptions& opts) {
  if (w.err) {
    // Only what this call added is removed; text the caller already had before start survives.
    w.out.resize(start);
    return w.err;
  }
  if (!opts.prefix.empty() || !opts.indent.empty()) {
    // AppendIndent cannot work in place, so the compact text is copied out before the tail is
    // rebuilt.
    std::string compact(w.out, start);
    w.out.resize(start);
    AppendIndent(w.out, compact, opts.prefix, opts.indent);
  }
  if (opts.trailingNewline) w.out.push_back('\n');
  return {};
}

void MarshalHint(std::atomic<size_t>& hint, size_t used) {
  // Adds an eighth and 16 bytes of slack, so 800 used bytes store 916. The cap of 16 MiB keeps one
  // huge result from inflating the hint without limit.
  size_t want = used + used / 8 + 16;
  if (want > (size_t{16} << 20)) want = size_t{16} << 20;
  hint.store(want, std::memory_order_relaxed);
}

// ---- record tables ----

RecordBuilder::RecordBuilder(std::string_view typeName) : info_(new RecordInfo) {
  info_->typeName.assign(typeName.data(), typeName.size());
  size_t dot = typeName.rfind('.');
  info_->shortName = std::string(dot == std::string_view::npos ? typeName : typeName.substr(dot + 1));
}

// Frees a table that was never finished. After Finish info_ is null and the delete does nothing.
RecordBuilder::~RecordBuilder() { delete info_; }

void RecordBuilder::Field(std::string_view key, EncodeFieldFn enc, DecodeFieldFn dec) {
  FieldInfo f;
  f.key.assign(key.data(), key.size());
  f.encode = enc;
  f.decode = dec;
  info_->fields.push_back(std::move(f));
}

void RecordBuilder::Embed(const RecordInfo& sub, AccessFn access) {
  for (const FieldInfo& sf : sub.fields) {
    FieldInfo f = sf;
    // Resolve walks the path from the outermost record inwards, so the new step goes in front: a
    // field with path {b} embedded through a gets {a, b} and one more level of depth.
    f.path.insert(f.path.begin(), access);
    f.depth = sf.depth + 1;
    info_->fields.push_back(std::move(f));
  }
}

const RecordInfo* RecordBuilder::Finish() {
  // The reference implementation's rule for fields of embedded records: of the fields sharing a
  // key, the least deeply embedded one wins; when several share that depth, none is kept.
  std::vector<FieldInfo>& fs = info_->fields;
  std::vector<bool> keep(fs.size(), true);
  for (size_t i = 0; i < fs.size(); ++i) {
    // For a key at depths 1, 1 and 0, the count reaches 2 at depth 1, then the shallower field
    // resets it and is counted alone, so only that one stays. With just the two at depth 1, atMin
    // is 2 and both go.
    int minDepth = fs[i].depth;
    int atMin = 0;
    for (const FieldInfo& g : fs) {
      if (g.key != fs[i].key) continue;
      if (g.depth < minDepth) {
        minDepth = g.depth;
        atMin = 0;
      }
      if (g.depth == minDepth) ++atMin;
    }
    keep[i] = fs[i].depth == minDepth && atMin == 1;
  }
  std::vector<FieldInfo> kept;
  kept.reserve(fs.size());
  for (size_t i = 0; i < fs.size(); ++i) {
    // Moving fields out is fine only now that keep is settled, because the loop above compares all
    // keys.
    if (keep[i]) kept.push_back(std::move(fs[i]));
  }
  fs = std::move(kept);
  for (FieldInfo& f : fs) {
    // Fields copied by Embed may bring keys already written by the Finish of their own record;
    // without the clear they would be appended to.
    f.keyHTML.clear();
    f.keyPlain.clear();
    Writer html{f.keyHTML, true, {}};
    WriteString(html, f.key);
    f.keyHTML.push_back(':');
    Writer plain{f.keyPlain, false, {}};
    WriteString(plain, f.key);
    f.keyPlain.push_back(':');
  }
  RecordInfo* done = info_;
  // Ownership passes to the caller. Field and Embed must not be called after this, as they write
  // through info_.
  info_ = nullptr;
  return done;
}

const FieldInfo* RecordInfo::Find(std::string_view key, size_t& hint) const {
  size_t n = fields.size();
  if (n == 0) return nullptr;
  // hint may equal the field count after a match on the last field; the search then starts over at
  // 0.
  size_t i = hint < n ? hint : 0;
  for (size_t k = 0; k < n; ++k) {
    const FieldInfo& f = fields[i];
    if (f.key.size() == key.size() && f.key == key) {
      hint = i + 1;
      return &f;
    }
    if (++i == n) i = 0;
  }
  // Case folding is tried only after the exact search has covered every field, so an exact match
  // wins over an earlier folded one. hint stays as it was here and on a miss.
  for (const FieldInfo& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace detail

Error Compact(std::string& dst, std::string_view src) {
  // Validation comes first, so on a syntax error dst is left untouched.
  if (Error err = detail::Validate(src)) return err;
  detail::AppendCompact(dst, src, false);
  return {};
}

Error Indent(std::string& dst, std::string_view src, std::string_view prefix,
             std::string_view indent) {
  // AppendIndent relies on balanced brackets for its depth, hence the check before it.
  if (Error err = detail::Validate(src)) return err;
  detail::AppendIndent(dst, src, prefix, indent);
  return {};
}

}  // namespace hollin::json
