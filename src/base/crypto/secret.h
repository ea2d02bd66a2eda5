// Fixed-size secret bytes: compared in constant time, wiped when destroyed, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hollin::crypto {

// Overwrites b with zeros in a way the compiler may not drop.
void Wipe(std::span<uint8_t> b);

// Whether a and b hold the same bytes, taking time that depends only on their lengths. Different
// lengths compare unequal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Whether every byte of b is zero, in time that depends only on its length.
bool ConstantTimeIsZero(std::span<const uint8_t> b);

// N secret bytes. Tag makes distinct types of the same size (a shared key is not a private key).
// Copies are independent and each one is wiped when it goes away. There is deliberately no
// printing or hashing support: a secret must not reach a log by accident.
template <size_t N, class Tag = void>
class Secret {
 public:
  static constexpr size_t Size = N;

  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const uint8_t, N> b) {
    for (size_t i = 0; i < N; i++) bytes_[i] = b[i];
  }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { Wipe(bytes_); }

  // Constant-time comparison.
  bool Equal(const Secret& other) const { return ConstantTimeEqual(bytes_, other.bytes_); }
  friend bool operator==(const Secret& a, const Secret& b) { return a.Equal(b); }
  bool IsZero() const { return ConstantTimeIsZero(bytes_); }

  std::span<const uint8_t, N> span() const { return bytes_; }
  std::span<uint8_t, N> mutableSpan() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_;
};

}  // namespace hollin::crypto
