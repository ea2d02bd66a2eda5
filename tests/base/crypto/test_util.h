// Hex helpers for the known-answer tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::crypto::testing {

// A bad digit or an odd length fails the running test but does not stop it: the digit counts as 0
// and an unpaired last digit is dropped.
inline std::vector<uint8_t> Hex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    // "a5" gives 10 << 4 | 5 = 165.
    out.push_back(uint8_t(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  if (s.size() % 2 != 0) ADD_FAILURE() << "odd hex length";
  return out;
}

// Demands exactly N bytes; otherwise the test is marked failed and the caller goes on with an
// all-zero array.
template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view s) {
  std::vector<uint8_t> v = Hex(s);
  std::array<uint8_t, N> a{};
  if (v.size() != N) {
    ADD_FAILURE() << "want " << N << " bytes, hex has " << v.size();
    return a;
  }
  for (size_t i = 0; i < N; i++) a[i] = v[i];
  return a;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// A view without a copy: the characters must outlive the span.
inline std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// n bytes counting up from first, as the RFC tables write them (000102...).
inline std::vector<uint8_t> Seq(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  // The cast wraps past 255: starting from 250, the seventh byte is 0.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
  return v;
}

}  // namespace hollin::crypto::testing
