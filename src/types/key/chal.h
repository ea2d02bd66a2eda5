// The public key the coordination server sends as a node-key challenge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strconv.h"

namespace hollin::key {

// A 32-byte value compared with a plain operator==. A default-constructed key is all zeroes, which
// IsZero reports.
class ChallengePublic {
 public:
  static constexpr size_t Size = 32;

  constexpr ChallengePublic() = default;

  bool IsZero() const;
  friend bool operator==(const ChallengePublic&, const ChallengePublic&) = default;

  // "chalpub:" + 64 hex digits.
  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  // A reference into this key, valid only as long as the key itself lives.
  const std::array<uint8_t, Size>& Raw32() const { return k_; }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_);
  }

 private:
  // A friend because it writes k_ directly, which has no public setter for raw bytes.
  friend ChallengePublic ChallengePublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, Size> k_{};
};

// Anything but 32 bytes is a programming error.
ChallengePublic ChallengePublicFromRaw32(std::span<const uint8_t> raw);

}  // namespace hollin::key

template <>
struct std::hash<hollin::key::ChallengePublic> {
  // Works on the raw bytes alone, so equal keys hash alike, as unordered containers require.
  size_t operator()(const hollin::key::ChallengePublic& k) const noexcept;
};
