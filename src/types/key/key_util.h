// Helpers shared by the key types: the prefixed hex text form, the short log forms, clamping and
// hashing. Not for use outside the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strconv.h"

namespace hollin::key::detail {

// Appends prefix, then every byte as two lower-case hex digits.
void AppendHexKey(std::string& out, std::string_view prefix, std::span<const uint8_t> key);
void AppendHexKey(Bytes& out, std::string_view prefix, std::span<const uint8_t> key);
std::string HexKey(std::string_view prefix, std::span<const uint8_t> key);

// Parses prefix followed by exactly 2*dst.size() hex digits of either case into dst. dst is only
// written when the whole text is valid, so a failed parse never leaves a half-replaced key.
Error ParseHex(std::span<uint8_t> dst, std::string_view text, std::string_view prefix);

// "[" + the first five standard base64 characters of the key + "]"; empty for the zero key.
std::string Debug32(std::span<const uint8_t, 32> key);

// RFC 7748 clamping of a Curve25519 private scalar.
void Clamp25519Private(std::span<uint8_t, 32> b);

// Fills b from the secure random source.
void Rand(std::span<uint8_t> b);

// A per-process seeded hash of key bytes, for hash tables keyed by keys that peers choose.
size_t HashKeyBytes(std::span<const uint8_t> b);

// Whether all bytes are zero, looking at every byte.
inline bool AllZero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t c : b) acc |= c;
  return acc == 0;
}

// -1, 0 or +1 by unsigned byte-wise order.
int CompareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace hollin::key::detail
