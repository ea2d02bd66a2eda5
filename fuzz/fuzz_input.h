// Helpers shared by the fuzz targets: splitting one input into parts, and a reader that hands its
// bytes out in pieces, so that parsers see every way a stream can be cut.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/net/io.h"

namespace hollin::fuzz {

// A reader of s that returns at most piece bytes per call (all that fits when piece is 0).
class PieceReader final : public net::Reader {
 public:
  PieceReader(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return size_t{0};
    if (s_.empty()) return net::ErrEOF();
    size_t n = std::min(p.size(), s_.size());
    if (piece_ != 0) n = std::min(n, piece_);
    std::copy_n(s_.data(), n, p.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
  size_t piece_;
};

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte off in (0 when in is empty).
inline uint8_t TakeByte(std::string_view& in) {
  if (in.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

// Stops the run with a message libFuzzer shows beside the input.
[[noreturn]] inline void Fail(std::string_view what) {
  fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  __builtin_trap();
}

}  // namespace hollin::fuzz
