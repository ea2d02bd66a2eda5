// Small helpers for the key tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"

namespace hollin::key::testing {

// Converts between hex, text and byte buffers for the key tests. Unhex does not report malformed
// input but returns an empty buffer, so a mistyped constant shows up later as a wrong size or
// value.
inline Bytes Unhex(std::string_view s) {
  Result<Bytes> b = HexDecode(s);
  return b.ok() ? *b : Bytes{};
}

inline std::string Hex(std::span<const uint8_t> b) { return HexEncode(b); }

// Returns a view and copies nothing, so the text must outlive the span.
inline std::span<const uint8_t> Text(std::string_view s) { return AsBytes(s); }

// n bytes counting up from first.
inline Bytes Seq(size_t n, uint8_t first = 0) {
  Bytes v(n);
  // The cast wraps past 0xff: Seq(3, 0xfe) gives fe ff 00.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace hollin::key::testing
