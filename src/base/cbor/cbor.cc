#include "base/cbor/cbor.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "base/fmt.h"

namespace hollin::cbor {


std::string_view MajorName(Major m) {
  switch (m) {
    case Major::Uint: return "unsigned integer";
    case Major::NegInt: return "negative integer";
    case Major::Bytes: return "byte string";
    case Major::Text: return "text string";
    case Major::Array: return "array";
    case Major::Map: return "map";
    case Major::Tag: return "tag";
    case Major::Simple: return "simple value";
  }
  return "?";
}

void Writer::Head(Major m, uint64_t v) {
  const uint8_t mt = static_cast<uint8_t>(static_cast<uint8_t>(m) << 5);
  if (v < 24) {
    out_.push_back(static_cast<uint8_t>(mt | v));
  } else if (v <= 0xFF) {
    out_.push_back(mt | 24);
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out_.push_back(mt | 25);
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    out_.push_back(mt | 26);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
  } else {
    out_.push_back(mt | 27);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) {
    Head(Major::Uint, static_cast<uint64_t>(v));
  } else {
    Head(Major::NegInt, static_cast<uint64_t>(-(v + 1)));
  }
}

void Writer::ByteString(std::span<const uint8_t> b) {
  Head(Major::Bytes, b.size());
  Raw(b);
}

void Writer::Text(std::string_view s) {
  Head(Major::Text, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

Error Reader::Errorf(std::string_view what, size_t offset) const {
  return hollin::Errorf("cbor: %s at offset %d", what, offset);
}

Result<Reader::Head> Reader::PeekHead() const {
  if (pos_ >= data_.size()) return Errorf("unexpected end of data", pos_);
  Head h;
  h.start = pos_;
  const uint8_t b = data_[pos_];
  h.major = static_cast<Major>(b >> 5);
  h.info = b & 0x1F;
  size_t n = 0;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    n = size_t{1} << (h.info - 24);
    if (data_.size() - pos_ - 1 < n) return Errorf("unexpected end of data", pos_);
    h.arg = 0;
    for (size_t i = 0; i < n; i++) h.arg = (h.arg << 8) | data_[pos_ + 1 + i];
  } else if (h.info == 31) {
    if (h.major == Major::Simple) return Errorf("unexpected break", pos_);
    if (h.major == Major::Bytes || h.major == Major::Text || h.major == Major::Array ||
        h.major == Major::Map) {
      return Errorf("indefinite-length item not allowed", pos_);
    }
    return Errorf("malformed head", pos_);
  } else {
    return Errorf("reserved additional information", pos_);
  }
  if (h.major == Major::Tag) return Errorf("tags not allowed", pos_);
  if (h.major == Major::Simple && h.info == 24 && h.arg < 32) {
    return Errorf("malformed simple value", pos_);
  }
  return h;
}

Result<Reader::Head> Reader::ReadHead() {
  CBOR_ASSIGN(Head h, PeekHead());
  pos_ += 1 + (h.info >= 24 ? (size_t{1} << (h.info - 24)) : 0);
  if (h.major == Major::Bytes || h.major == Major::Text) {
    if (h.arg > data_.size() - pos_) return Errorf("unexpected end of data", h.start);
  }
  return h;
}

Result<Major> Reader::Peek() const {
  CBOR_ASSIGN(Head h, PeekHead());
  return h.major;
}

bool Reader::TryNull() {
  if (pos_ < data_.size() && data_[pos_] == NullByte) {
    pos_++;
    return true;
  }
  return false;
}

Error Reader::TypeError(const Head& h, std::string_view want) const {
  std::string_view got = MajorName(h.major);
  if (h.major == Major::Simple) {
    switch (h.info) {
      case 20:
      case 21: got = "boolean"; break;
      case 22: got = "null"; break;
      case 23: got = "undefined"; break;
      case 25:
      case 26:
      case 27: got = "float"; break;
      default: break;
    }
  }
  return Errorf(Sprintf("cannot read %s as %s", got, want), h.start);
}

Result<uint64_t> Reader::Uint() { return UintMax(UINT64_MAX); }

Result<uint64_t> Reader::UintMax(uint64_t max) {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Uint) return TypeError(h, "unsigned integer");
  if (h.arg > max) return Errorf(Sprintf("integer %d out of range (max %d)", h.arg, max), h.start);
  CBOR_TRY(ReadHead().err());
  return h.arg;
}

Result<int64_t> Reader::Int() {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Uint && h.major != Major::NegInt) return TypeError(h, "integer");
  if (h.arg > static_cast<uint64_t>(INT64_MAX)) {
    return Errorf("integer out of range for int64", h.start);
  }
  CBOR_TRY(ReadHead().err());
  const auto v = static_cast<int64_t>(h.arg);
  return h.major == Major::Uint ? v : -1 - v;
}

Result<std::span<const uint8_t>> Reader::ByteString() {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Bytes) return TypeError(h, "byte string");
  CBOR_TRY(ReadHead().err());
  auto s = data_.subspan(pos_, h.arg);
  pos_ += h.arg;
  return s;
}

Error Reader::ByteStringOrNull(Bytes& out) {
  if (TryNull()) {
    out.clear();
    return {};
  }
  CBOR_ASSIGN(auto s, ByteString());
  out.assign(s.begin(), s.end());
  return {};
}

Result<std::string_view> Reader::Text() {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Text) return TypeError(h, "text string");
  CBOR_TRY(ReadHead().err());
  std::string_view s(reinterpret_cast<const char*>(data_.data()) + pos_, h.arg);
  if (!ValidUTF8(s)) return Errorf("invalid UTF-8 text string", h.start);
  pos_ += h.arg;
  return s;
}

Result<bool> Reader::Bool() {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Simple || (h.info != 20 && h.info != 21)) return TypeError(h, "boolean");
  pos_++;
  return h.info == 21;
}

Error Reader::Enter(size_t offset) {
  if (depth_ >= limits_.maxDepth) {
    return Errorf(Sprintf("exceeded max nested level %d", limits_.maxDepth), offset);
  }
  depth_++;
  return {};
}

Error Reader::ReadArray(const std::function<Error(uint64_t)>& elem) {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Array) return TypeError(h, "array");
  if (h.arg > limits_.maxArray) {
    return Errorf(Sprintf("array of %d elements exceeds max %d", h.arg, limits_.maxArray), h.start);
  }
  CBOR_TRY(Enter(h.start));
  CBOR_TRY(ReadHead().err());
  for (uint64_t i = 0; i < h.arg; i++) CBOR_TRY(elem(i));
  depth_--;
  return {};
}

namespace {
// Raw key bytes of the keys seen so far in one map.
struct KeySet {
  std::set<std::string_view> seen;
  bool Insert(std::span<const uint8_t> raw) {
    return seen.emplace(reinterpret_cast<const char*>(raw.data()), raw.size()).second;
  }
};
}  // namespace

Error Reader::ReadUintMap(const std::function<Error(uint64_t)>& field) {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Map) return TypeError(h, "map");
  if (h.arg > limits_.maxPairs) {
    return Errorf(Sprintf("map of %d pairs exceeds max %d", h.arg, limits_.maxPairs), h.start);
  }
  CBOR_TRY(Enter(h.start));
  CBOR_TRY(ReadHead().err());
  std::vector<uint64_t> keys;
  KeySet others;
  for (uint64_t i = 0; i < h.arg; i++) {
    const size_t keyAt = pos_;
    CBOR_ASSIGN(Head kh, PeekHead());
    if (kh.major == Major::Uint) {
      CBOR_TRY(ReadHead().err());
      if (std::find(keys.begin(), keys.end(), kh.arg) != keys.end()) {
        return Errorf(Sprintf("duplicate map key %d", kh.arg), keyAt);
      }
      keys.push_back(kh.arg);
      CBOR_TRY(field(kh.arg));
    } else {
      CBOR_TRY(Skip());
      if (!others.Insert(data_.subspan(keyAt, pos_ - keyAt))) {
        return Errorf("duplicate map key", keyAt);
      }
      CBOR_TRY(Skip());
    }
  }
  depth_--;
  return {};
}

Error Reader::ReadTextMap(const std::function<Error(std::string_view)>& entry) {
  CBOR_ASSIGN(Head h, PeekHead());
  if (h.major != Major::Map) return TypeError(h, "map");
  if (h.arg > limits_.maxPairs) {
    return Errorf(Sprintf("map of %d pairs exceeds max %d", h.arg, limits_.maxPairs), h.start);
  }
  CBOR_TRY(Enter(h.start));
  CBOR_TRY(ReadHead().err());
  std::set<std::string_view> seen;
  for (uint64_t i = 0; i < h.arg; i++) {
    const size_t keyAt = pos_;
    CBOR_ASSIGN(std::string_view k, Text());
    if (!seen.insert(k).second) return Errorf(Sprintf("duplicate map key %q", k), keyAt);
    CBOR_TRY(entry(k));
  }
  depth_--;
  return {};
}

Error Reader::Skip() {
  CBOR_ASSIGN(Head h, PeekHead());
  switch (h.major) {
    case Major::Text:
      return Text().err();
    case Major::Array:
      return ReadArray([this](uint64_t) { return Skip(); });
    case Major::Map: {
      if (h.arg > limits_.maxPairs) {
        return Errorf(Sprintf("map of %d pairs exceeds max %d", h.arg, limits_.maxPairs), h.start);
      }
      CBOR_TRY(Enter(h.start));
      CBOR_TRY(ReadHead().err());
      KeySet keys;
      for (uint64_t i = 0; i < h.arg; i++) {
        const size_t keyAt = pos_;
        CBOR_TRY(Skip());
        if (!keys.Insert(data_.subspan(keyAt, pos_ - keyAt))) {
          return Errorf("duplicate map key", keyAt);
        }
        CBOR_TRY(Skip());
      }
      depth_--;
      return {};
    }
    case Major::Bytes: {
      CBOR_TRY(ReadHead().err());
      pos_ += h.arg;
      return {};
    }
    default:
      return ReadHead().err();
  }
}

}  // namespace hollin::cbor
