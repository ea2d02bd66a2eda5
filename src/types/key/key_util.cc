/*
 * Turns key bytes into prefixed hex and back, and gives the key types their short log form,
 * clamping, ordering and hashing. The functions work on spans whose sizes the callers fix, so one
 * routine serves 32-, 64- and 65-byte keys. The only state kept between calls is the hash seed,
 * drawn once per process.
 */
#include "types/key/key_util.h"

#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/fmt.h"

namespace hollin::key::detail {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

template <class Buf>
void AppendHexKeyTo(Buf& out, std::string_view prefix, std::span<const uint8_t> key) {
  // Grows the buffer once and fills it in place: "mkey:" with 32 key bytes adds 5 + 64 = 69
  // characters. The pointer is taken after the resize because that may move the buffer, so key
  // must not point into out.
  size_t at = out.size();
  out.resize(at + prefix.size() + 2 * key.size());
  auto* p = out.data() + at;
  for (char c : prefix) *p++ = static_cast<typename Buf::value_type>(c);
  for (uint8_t b : key) {
    *p++ = static_cast<typename Buf::value_type>(HexDigits[b >> 4]);
    *p++ = static_cast<typename Buf::value_type>(HexDigits[b & 15]);
  }
}

// -1 for a byte that is not a hex digit.
int FromHexChar(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

void AppendHexKey(std::string& out, std::string_view prefix, std::span<const uint8_t> key) {
  AppendHexKeyTo(out, prefix, key);
}

void AppendHexKey(Bytes& out, std::string_view prefix, std::span<const uint8_t> key) {
  AppendHexKeyTo(out, prefix, key);
}

std::string HexKey(std::string_view prefix, std::span<const uint8_t> key) {
  std::string s;
  AppendHexKeyTo(s, prefix, key);
  return s;
}

Error ParseHex(std::span<uint8_t> dst, std::string_view text, std::string_view prefix) {
  // substr clamps, so a text shorter than the prefix fails here and the substr below can't throw.
  if (text.substr(0, prefix.size()) != prefix) {
    return Errorf("key hex string doesn't have expected type prefix %s", prefix);
  }
  std::string_view digits = text.substr(prefix.size());
  if (digits.size() != 2 * dst.size()) {
    return Errorf("key hex has the wrong size, got %d want %d", digits.size(), 2 * dst.size());
  }
  // Decoded aside first: the destination keeps its old value on any failure.
  uint8_t tmp[128];
  if (dst.size() > sizeof tmp) Fatal("key: ParseHex destination too large");
  for (size_t i = 0; i < dst.size(); i++) {
    int hi = FromHexChar(digits[2 * i]), lo = FromHexChar(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // tmp may hold part of a private key, as the private types parse through here too.
      crypto::Wipe(std::span<uint8_t>(tmp, dst.size()));
      return NewError("invalid hex character in key");
    }
    tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(dst.data(), tmp, dst.size());
  crypto::Wipe(std::span<uint8_t>(tmp, dst.size()));
  return {};
}

std::string Debug32(std::span<const uint8_t, 32> key) {
  if (AllZero(key)) return {};
  std::string b64 = Base64Encode(key.first<4>());
  std::string s;
  s.reserve(7);
  s.push_back('[');
  s.append(b64, 0, 5);
  s.push_back(']');
  return s;
}

void Clamp25519Private(std::span<uint8_t, 32> b) {
  // Clears the low three bits. The next line clears bit 255 and sets bit 254, so a last byte of
  // 0xFF becomes 0x7F and 0x00 becomes 0x40; a clamped key is therefore never all zero.
  b[0] &= 0xF8;
  b[31] = static_cast<uint8_t>((b[31] & 0x7F) | 0x40);
}

void Rand(std::span<uint8_t> b) { crypto::RandomBytes(b); }

size_t HashKeyBytes(std::span<const uint8_t> b) {
  // The seed differs between processes, so a hash must not be stored or sent.
  static const uint64_t seed = crypto::RandomUint64() | 1;
  constexpr uint64_t K0 = 0xa0761d6478bd642full, K1 = 0xe7037ed1a0b428dbull;
  uint64_t h = seed ^ b.size();
  size_t i = 0;
  for (; i + 16 <= b.size(); i += 16) {
    h = Mix(Load64(&b[i]) ^ K0 ^ h, Load64(&b[i + 8]) ^ K1);
  }
  uint64_t tail[2] = {0, 0};
  if (i < b.size()) {
    // The 1 to 15 bytes left over are zero-padded to 16. A 65-byte key takes four rounds and a
    // one-byte tail; a 32-byte key takes two rounds and no tail.
    std::memcpy(tail, b.data() + i, b.size() - i);
    h = Mix(tail[0] ^ K0 ^ h, tail[1] ^ K1);
  }
  return static_cast<size_t>(Mix(h ^ K0, seed ^ K1));
}

int CompareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp must not be given null pointers, which empty spans may carry.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c == 0) {
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }
  return c < 0 ? -1 : 1;
}

}  // namespace hollin::key::detail
