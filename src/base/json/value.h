// A generic JSON value, for code that must look into arbitrary JSON. Numbers keep their text, so
// nothing is lost to rounding; objects keep their members in the order they arrived (duplicates too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hollin::json {

// JSON text held as it is: reading stores the exact bytes of the value (including "null"); writing
// copies them without insignificant white space, or writes null when empty.
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string_view raw) : raw_(raw) {}

  const std::string& str() const { return raw_; }
  std::string_view view() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  size_t size() const { return raw_.size(); }
  void assign(std::string_view raw) { raw_.assign(raw.data(), raw.size()); }
  void clear() { raw_.clear(); }

  friend bool operator==(const RawMessage& a, const RawMessage& b) = default;

 private:
  std::string raw_;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null

  static Value Boolean(bool b);
  // text must be a JSON number; it is written as given.
  static Value Number(std::string_view text);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float(double v);
  static Value String(std::string s);
  static Value MakeArray();
  static Value MakeArray(Array elems);
  static Value MakeObject();
  static Value MakeObject(Object members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // Accessors of the wrong kind return false, "" or an empty list.
  bool AsBool() const { return kind_ == Kind::Bool && b_; }
  std::string_view NumberText() const { return kind_ == Kind::Number ? std::string_view(s_) : ""; }
  Result<int64_t> AsInt() const;
  Result<uint64_t> AsUint() const;
  Result<double> AsFloat() const;
  const std::string& AsString() const;
  const Array& Elements() const;
  Array& Elements();  // turns a non-array into an empty array
  const Object& Members() const;
  Object& Members();  // turns a non-object into an empty object

  // The last member named key (the one a map decode would keep), or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the last member named key or appends one.
  Value& Set(std::string_view key, Value v);
  void Append(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::string s_;  // number text or string
  Array arr_;
  Object obj_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

}  // namespace hollin::json
