/*
 * Wraps libb2's BLAKE2s behind a hasher object and one-shot functions. The library state lives in
 * a raw byte array inside the object, and State casts it back for each library call. A hasher
 * takes Update calls in message order and then one Final; size errors and library failures end the
 * process, while New reports bad sizes as an Error.
 */
#include "base/crypto/blake2s.h"

#include <blake2.h>

#include "base/crypto/secret.h"

namespace hollin::crypto {

namespace {

// The header reserves 184 bytes without naming the library type; a larger state would be written
// past the end of state_.
static_assert(sizeof(blake2s_state) <= 184);

blake2s_state* State(unsigned char* s) { return reinterpret_cast<blake2s_state*>(s); }

bool ValidSizes(size_t size, size_t keySize) {
  return size >= 1 && size <= Blake2s::MaxSize && keySize <= Blake2s::MaxKeySize;
}

}  // namespace

Blake2s::Blake2s() : size_(32) {
  if (blake2s_init(State(state_), 32) != 0) Fatal("blake2s: init failed");
}

Blake2s::Blake2s(size_t size, std::span<const uint8_t> key) : size_(size) {
  if (!ValidSizes(size, key.size())) Fatal("blake2s: invalid digest or key size");
  // blake2s_init_key refuses an empty key, so the unkeyed case needs the plain init.
  int rc = key.empty() ? blake2s_init(State(state_), size)
                       : blake2s_init_key(State(state_), size, key.data(), key.size());
  if (rc != 0) Fatal("blake2s: init failed");
}

Result<Blake2s> Blake2s::New(size_t size, std::span<const uint8_t> key) {
  // Tests the same bounds as ValidSizes, so the constructor's size check cannot fail after it.
  if (size < 1 || size > MaxSize) return NewError("blake2s: invalid digest size");
  if (key.size() > MaxKeySize) return NewError("blake2s: invalid key size");
  return Blake2s(size, key);
}

Blake2s::~Blake2s() { Wipe(std::span<uint8_t>(state_, sizeof state_)); }

Blake2s& Blake2s::Update(std::span<const uint8_t> data) {
  if (!data.empty() && blake2s_update(State(state_), data.data(), data.size()) != 0) {
    Fatal("blake2s: update failed");
  }
  return *this;
}

void Blake2s::Final(std::span<uint8_t> out) {
  if (out.size() != size_) Fatal("blake2s: output size differs from the digest size");
  if (blake2s_final(State(state_), out.data(), out.size()) != 0) {
    Fatal("blake2s: final failed (used after Final?)");
  }
}

std::array<uint8_t, 32> Blake2s256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  Blake2sSum(out, data);
  return out;
}

void Blake2sSum(std::span<uint8_t> out, std::span<const uint8_t> data,
                std::span<const uint8_t> key) {
  if (!ValidSizes(out.size(), key.size())) Fatal("blake2s: invalid digest or key size");
  // libb2 takes the three pointers first, then the lengths in the same order: output, input, key.
  if (blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size()) != 0) {
    Fatal("blake2s: hashing failed");
  }
}

}  // namespace hollin::crypto
