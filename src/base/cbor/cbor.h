// Canonical CBOR (RFC 8949): a writer that emits shortest heads and definite lengths, and a pull
// reader with fixed limits for bytes from outside. Neither knows any schema: record codecs are
// written by hand over them, in field order, so map keys come out sorted by construction.
//
// What the reader refuses anywhere in an item, skipped parts included: indefinite lengths, tags,
// more than Limits::maxDepth nested arrays and maps, arrays longer than maxArray, maps with more
// than maxPairs pairs, duplicate map keys, text that is not UTF-8, reserved additional info and
// stray breaks. Well-formed but non-canonical heads are accepted. Every error names the byte
// offset of the item it is about.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

// Early returns for codecs written over the reader: CBOR_TRY(error expression) and
// CBOR_ASSIGN(declaration, Result expression).
#define CBOR_CAT2(a, b) a##b
#define CBOR_CAT(a, b) CBOR_CAT2(a, b)
#define CBOR_TRY(expr)               \
  do {                               \
    if (Error e_ = (expr)) return e_; \
  } while (0)
#define CBOR_ASSIGN(decl, expr)                         \
  auto CBOR_CAT(r_, __LINE__) = (expr);                 \
  if (!CBOR_CAT(r_, __LINE__)) return CBOR_CAT(r_, __LINE__).err(); \
  decl = std::move(*CBOR_CAT(r_, __LINE__))

namespace hollin::cbor {

enum class Major : uint8_t {
  Uint = 0,
  NegInt = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,  // false, true, null, undefined, floats
};

inline constexpr uint8_t NullByte = 0xF6;

// Appends to a caller's buffer. Lengths are the caller's promise: a map head of n is followed by
// exactly n key/value pairs.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void Head(Major m, uint64_t v);
  void Uint(uint64_t v) { Head(Major::Uint, v); }
  void Int(int64_t v);
  void ByteString(std::span<const uint8_t> b);
  void Text(std::string_view s);
  void Null() { out_.push_back(NullByte); }
  void Bool(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void Array(uint64_t n) { Head(Major::Array, n); }
  void Map(uint64_t n) { Head(Major::Map, n); }
  // An always-written byte string: empty is null, the runtime's unset value.
  void ByteStringOrNull(std::span<const uint8_t> b) {
    if (b.empty()) {
      Null();
    } else {
      ByteString(b);
    }
  }
  // Appends an already encoded item.
  void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  Bytes& out() { return out_; }

 private:
  Bytes& out_;
};

struct Limits {
  int maxDepth = 16;
  uint64_t maxArray = 4096;
  uint64_t maxPairs = 1024;
};

// Reads one item at a time from the front of data. Containers are read with ReadArray and ReadMap,
// which keep the depth count and the duplicate check; Skip passes over any well-formed item with
// the same rules.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, Limits limits = {})
      : data_(data), limits_(limits) {}

  size_t Offset() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }

  // The major type of the next item; an error at the end of the input or on a head that is not
  // well formed.
  Result<Major> Peek() const;
  // True, and the null consumed, when the next item is null.
  bool TryNull();

  Result<uint64_t> Uint();
  // Unsigned values up to max; larger ones fail as out of range.
  Result<uint64_t> UintMax(uint64_t max);
  Result<int64_t> Int();
  Result<std::span<const uint8_t>> ByteString();
  // Copies a byte string; null gives an empty result.
  Error ByteStringOrNull(Bytes& out);
  Result<std::string_view> Text();
  Result<bool> Bool();

  // Calls elem(i) for each element; elem consumes exactly one item.
  Error ReadArray(const std::function<Error(uint64_t index)>& elem);
  // A map with unsigned integer keys: field(key) consumes the value. Keys of other types are
  // skipped with their values, as unknown keys are.
  Error ReadUintMap(const std::function<Error(uint64_t key)>& field);
  // A map with text keys: entry(key) consumes the value.
  Error ReadTextMap(const std::function<Error(std::string_view key)>& entry);

  Error Skip();

  // "cbor: <what> at offset N".
  Error Errorf(std::string_view what, size_t offset) const;

 private:
  struct Head {
    Major major;
    uint8_t info;
    uint64_t arg;
    size_t start;
  };
  Result<Head> ReadHead();
  Result<Head> PeekHead() const;
  Error TypeError(const Head& h, std::string_view want) const;
  Error Enter(size_t offset);
  Error SkipDepth();

  std::span<const uint8_t> data_;
  Limits limits_;
  size_t pos_ = 0;
  int depth_ = 0;
};

std::string_view MajorName(Major m);

}  // namespace hollin::cbor
