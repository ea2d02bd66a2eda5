// JSON for the system's records and the standard types they are made of.
//
// Writing follows encoding/json of the system's original language: record fields in declaration
// order under their keys, map keys sorted by their text, "<" ">" "&" U+2028 U+2029 escaped, byte
// strings as standard base64, durations as integer nanoseconds, floats in shortest round-trip form.
// A field is always written, omitted when empty (json::OmitEmpty) or omitted when zero
// (json::OmitZero), as declared in HOLLIN_RECORD:
//   empty  false, 0, "", an empty list or map (optional or not), a missing optional or pointer;
//          a record, a fixed-size array or a text type is never empty (unless it has empty())
//   zero   equal to a value-initialised T, or IsZero() where the type has it; an optional is zero
//          when missing or when what it holds has IsZero() and is zero; a held empty list is not
// JSON hooks take precedence over text hooks, and both over a record's own fields.
//
// How C++ types map to JSON:
//   bool, integers, floats, enums   JSON booleans and numbers (an enum as its number, unless it has
//                                   text hooks: free functions MarshalText(e) / UnmarshalText(e, s))
//   std::string (std::string_view   JSON strings
//     and const char* write only)
//   Bytes (std::vector<uint8_t>)    base64 text; empty is written as null, like an unset slice
//   std::vector<T>                  JSON array; empty is written as null, like an unset slice
//   std::optional<std::vector<T>>   null when missing, [] when present and empty: the type to use
//                                   when a list must tell null from empty (same for maps, Bytes)
//   std::array<T, N>                JSON array of N elements (bytes as numbers, not base64)
//   std::map, std::unordered_map    JSON object with sorted keys; empty is written as null. Keys are
//                                   strings, integers (as decimal text) or types with text hooks
//   std::optional<T>, shared_ptr,   null when missing. Decoding into a present shared_ptr copies the
//     unique_ptr                    pointee first: a shared record is never changed in place
//   std::chrono::duration           integer nanoseconds
//   records (HOLLIN_RECORD)         JSON object; json::Embed fields are written flat
//   text hooks                      `std::string MarshalText() const` and
//                                   `Error UnmarshalText(std::string_view)`: a JSON string
//   JSON hooks                      `void MarshalJSON(std::string& out) const` appends valid JSON;
//                                   `Error UnmarshalJSON(std::string_view raw)` also sees "null"
//   RawMessage                      kept verbatim when read; written compacted (null when empty)
//   Value                           any JSON
//
// Reading matches a key to a field exactly, else under simple case folding; unknown keys are ignored
// unless DecodeOptions::strict. Only the fields present are changed; a map is merged into; null
// leaves scalars, strings and records as they are, clears lists, maps and Bytes, resets optionals
// and pointers, and is handed to JSON hooks. Decoding stops at the first error; what was decoded up
// to that point stays in the target. A document that is not JSON reports its syntax error rather
// than whatever else went wrong first. Nesting deeper than 500 levels is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/result.h"

namespace hollin::json {

struct EncodeOptions {
  bool escapeHTML = true;  // "<" ">" "&" as \u003c \u003e \u0026
  // With either set, the output is indented: each nested element on its own line starting with
  // prefix and one indent per level (the first line has no prefix).
  std::string_view prefix;
  std::string_view indent;
  bool trailingNewline = false;  // what a stream encoder writes after each value
};

struct DecodeOptions {
  bool strict = false;  // a key that matches no field is an error: json: unknown field "x"
};

// A JSON syntax error; offset counts bytes from the start of the input.
class SyntaxError final : public ErrorImpl {
 public:
  SyntaxError(std::string msg, size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Message() const override { return msg_; }
  size_t offset() const { return offset_; }

 private:
  std::string msg_;
  size_t offset_;
};

// A JSON value that does not fit its target: "json: cannot unmarshal string into field Node.ID of
// type int64". value is the JSON kind ("number 1.5" for numbers); field is the path from the
// outermost record ("MapResponse.Peers[2].ID"), empty outside records.
class UnmarshalTypeError final : public ErrorImpl {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string field)
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}
  std::string Message() const override;
  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }

 private:
  std::string value_, type_, field_;
};

// A value that cannot be written, such as NaN: "json: unsupported value: NaN".
class UnsupportedValueError final : public ErrorImpl {
 public:
  explicit UnsupportedValueError(std::string what) : what_(std::move(what)) {}
  std::string Message() const override { return "json: unsupported value: " + what_; }

 private:
  std::string what_;
};

// Appends the JSON of v to out. On error out is left as it was.
template <class T>
Error AppendMarshal(std::string& out, const T& v, const EncodeOptions& opts = {});

template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
template <class T>
Result<std::string> MarshalWith(const T& v, const EncodeOptions& opts);

// Decodes one JSON value (surrounding white space allowed, nothing else) into out.
template <class T>
Error Unmarshal(std::string_view data, T& out, const DecodeOptions& opts = {});
template <class T>
Result<T> Unmarshal(std::string_view data, const DecodeOptions& opts = {});

// One syntactically valid JSON value. Like the reference implementation, invalid UTF-8 inside
// strings is accepted (reading replaces it with U+FFFD).
bool Valid(std::string_view data);
// Valid, and also valid UTF-8 throughout and no object with two members of the same name.
bool ValidStrict(std::string_view data);

// Appends src without insignificant white space. src must be valid JSON.
Error Compact(std::string& dst, std::string_view src);
// Appends src indented (as MarshalIndent does). src must be valid JSON.
Error Indent(std::string& dst, std::string_view src, std::string_view prefix,
             std::string_view indent);

// ---- implementation ----

namespace detail {
// Indents or terminates what Encode appended to out after start, and reports w.err.
Error FinishMarshal(Writer& w, size_t start, const EncodeOptions& opts);
Error UnmarshalRoot(std::string_view data, void* out, RootFn fn, const DecodeOptions& opts);
void MarshalHint(std::atomic<size_t>& hint, size_t used);
}  // namespace detail

template <class T>
Error AppendMarshal(std::string& out, const T& v, const EncodeOptions& opts) {
  size_t start = out.size();
  detail::Writer w{out, opts.escapeHTML, {}};
  detail::Encode(w, v);
  return detail::FinishMarshal(w, start, opts);
}

template <class T>
Result<std::string> MarshalWith(const T& v, const EncodeOptions& opts) {
  // Each type remembers how large its output tends to be, so one reservation is usually enough.
  static std::atomic<size_t> hint{64};
  std::string out;
  out.reserve(hint.load(std::memory_order_relaxed));
  if (Error err = AppendMarshal(out, v, opts)) return err;
  detail::MarshalHint(hint, out.size());
  return out;
}

template <class T>
Result<std::string> Marshal(const T& v) {
  return MarshalWith(v, EncodeOptions{});
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  EncodeOptions opts;
  opts.prefix = prefix;
  opts.indent = indent;
  return MarshalWith(v, opts);
}

template <class T>
Error Unmarshal(std::string_view data, T& out, const DecodeOptions& opts) {
  return detail::UnmarshalRoot(data, &out, &detail::RootThunk<T>, opts);
}

template <class T>
Result<T> Unmarshal(std::string_view data, const DecodeOptions& opts) {
  T v{};
  if (Error err = Unmarshal(data, v, opts)) return err;
  return v;
}

}  // namespace hollin::json
