// Reads a stream of JSON values one top-level value at a time, as a stream encoder writes them
// (values separated by white space, typically one per line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/io/io.h"
#include "base/json/json.h"

namespace hollin::json {

class Decoder {
 public:
  // r must outlive the decoder.
  explicit Decoder(io::Reader& r) : r_(&r) {}

  // A value longer than this fails with "json: value exceeds %d bytes"; 64 MiB by default.
  void SetMaxValueSize(size_t n) { max_ = n; }

  // The bytes of the next value, valid until the next call. ErrEOF() when the stream ends between
  // values, ErrUnexpectedEOF() when it ends inside one; read errors as they come. After a failure
  // every later call fails the same way.
  Result<std::string_view> NextValue();

  // Decodes the next value into out.
  template <class T>
  Error Decode(T& out) {
    auto raw = NextValue();
    if (!raw) return raw.err();
    return Unmarshal(*raw, out);
  }

 private:
  // Reads more bytes into buf_; false with err_ set on failure.
  bool fill();

  io::Reader* r_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t max_ = size_t(64) << 20;
  Error err_;
};

}  // namespace hollin::json
