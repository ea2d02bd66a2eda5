#include "base/json/value.h"

#include "base/json/internal.h"
#include "base/strconv.h"

namespace hollin::json {

namespace {
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
}  // namespace

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Number(std::string_view text) {
  Value v;
  v.kind_ = Kind::Number;
  v.s_.assign(text.data(), text.size());
  return v;
}

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

Value Value::Float(double f) {
  std::string text;
  if (!detail::AppendJSONFloat(text, f, 64)) return Value();  // NaN and infinities have no JSON
  return Number(text);
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::MakeArray() { return MakeArray(Array()); }
Value Value::MakeObject() { return MakeObject(Object()); }

Value Value::MakeArray(Array elems) {
  Value v;
  v.kind_ = Kind::Array;
  v.arr_ = std::move(elems);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.kind_ = Kind::Object;
  v.obj_ = std::move(members);
  return v;
}

Result<int64_t> Value::AsInt() const {
  if (kind_ != Kind::Number) return NewError("json: value is not a number");
  return ParseInt(s_, 10, 64);
}

Result<uint64_t> Value::AsUint() const {
  if (kind_ != Kind::Number) return NewError("json: value is not a number");
  return ParseUint(s_, 10, 64);
}

Result<double> Value::AsFloat() const {
  if (kind_ != Kind::Number) return NewError("json: value is not a number");
  return ParseFloat(s_, 64);
}

const std::string& Value::AsString() const { return kind_ == Kind::String ? s_ : kEmptyString; }

const Value::Array& Value::Elements() const { return kind_ == Kind::Array ? arr_ : kEmptyArray; }

Value::Array& Value::Elements() {
  if (kind_ != Kind::Array) *this = MakeArray();
  return arr_;
}

const Value::Object& Value::Members() const {
  return kind_ == Kind::Object ? obj_ : kEmptyObject;
}

Value::Object& Value::Members() {
  if (kind_ != Kind::Object) *this = MakeObject();
  return obj_;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (size_t i = obj_.size(); i-- > 0;) {
    if (obj_[i].key == key) return &obj_[i].value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

Value& Value::Set(std::string_view key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return *old;
  }
  Members().push_back(Member{std::string(key), std::move(v)});
  return obj_.back().value;
}

void Value::Append(Value v) { Elements().push_back(std::move(v)); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.b_ == b.b_;
    case Value::Kind::Number:
    case Value::Kind::String:
      return a.s_ == b.s_;
    case Value::Kind::Array:
      return a.arr_ == b.arr_;
    case Value::Kind::Object:
      return a.obj_ == b.obj_;
  }
  return false;
}

}  // namespace hollin::json
