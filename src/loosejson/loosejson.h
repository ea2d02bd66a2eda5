// JSON written for people: standard JSON plus line and block comments and trailing commas. Parse
// keeps every input byte in the tree, so packing it gives the input back; Standardize turns the
// text into standard JSON of the same length and line structure, so offsets and line numbers in
// errors from a strict reader still point at the right place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace hollin::loosejson {

// White space and comments. Absent and present-but-empty differ: on the last element of a
// composite, a present AfterExtra marks a trailing comma.
using Extra = std::optional<std::string>;

enum class Kind : char {
  Invalid = 0,
  Null = 'n',
  False = 'f',
  True = 't',
  Number = '0',
  String = '"',
  Object = '{',
  Array = '[',
};

struct Literal {
  std::string bytes;  // exactly as written
  Kind kind() const;
  // One well-formed RFC 8259 value with no surrounding white space.
  bool IsValid() const;
  // A string literal's decoded content; otherwise (or when it does not decode) the bytes.
  std::string String() const;
};

struct Object;
struct Array;

// A value without surroundings: a literal, an object or an array.
class ValueTrimmed {
 public:
  ValueTrimmed() = default;
  ValueTrimmed(Literal l) : v_(std::move(l)) {}
  ValueTrimmed(std::unique_ptr<Object> o) : v_(std::move(o)) {}
  ValueTrimmed(std::unique_ptr<Array> a) : v_(std::move(a)) {}

  Kind kind() const;
  ValueTrimmed Clone() const;
  const Literal* literal() const { return std::get_if<Literal>(&v_); }
  Literal* literal() { return std::get_if<Literal>(&v_); }
  Object* object() const;
  Array* array() const;

 private:
  std::variant<Literal, std::unique_ptr<Object>, std::unique_ptr<Array>> v_;
};

struct Value {
  Extra BeforeExtra;
  int64_t StartOffset = 0;
  ValueTrimmed Trimmed;  // the value itself
  int64_t EndOffset = 0;
  Extra AfterExtra;

  // The packed bytes.
  std::string String() const;
  // A deep copy; extras keep their presence (a trailing comma survives).
  Value Clone() const;
  // Turns the tree into standard JSON in place and recomputes every offset.
  void Standardize();
};

struct ObjectMember {
  loosejson::Value Name;  // always a string literal
  loosejson::Value Value;
};

struct Object {
  std::vector<ObjectMember> Members;
  Extra AfterExtra;  // before the closing brace
  Kind kind() const { return Kind::Object; }
};

struct Array {
  std::vector<Value> Elements;
  Extra AfterExtra;  // before the closing bracket
  Kind kind() const { return Kind::Array; }
};

// Parses the whole input as one value. Errors read "loosejson: line L, column C: ...".
Result<Value> Parse(std::string_view in);

// Standard JSON of the input's length. On failure out holds the input unchanged.
Error Standardize(std::string_view in, std::string& out);

}  // namespace hollin::loosejson
