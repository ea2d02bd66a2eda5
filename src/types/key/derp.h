// The shared secret of a relay-server mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/error.h"

namespace hollin::key {

// The mesh key error's cause: "invalid mesh key". One value, recognised by identity.
const Error& ErrInvalidMeshKey();

// 32 secret bytes. No operator==, compared only with Equal. Its JSON is a string of 64 hex
// digits without prefix.
class DERPMesh {
 public:
  static constexpr size_t Size = 32;

  DERPMesh() = default;

  bool IsZero() const { return k_.IsZero(); }
  bool Equal(const DERPMesh& other) const { return k_.Equal(other.k_); }
  friend bool operator==(const DERPMesh&, const DERPMesh&) = delete;

  // The 64 hex digits.
  std::string String() const;

  void MarshalJSON(std::string& out) const;
  // A value that is not a JSON string counts as the empty text. The key changes only when the
  // whole value is valid.
  Error UnmarshalJSON(std::string_view raw);

  std::span<const uint8_t, Size> Raw32() const { return k_.span(); }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_.span());
  }

 private:
  friend DERPMesh DERPMeshFromRaw32(std::span<const uint8_t> raw);
  crypto::Secret<Size, struct DERPMeshTag> k_;
};

// Anything but 32 bytes is a programming error.
DERPMesh DERPMeshFromRaw32(std::span<const uint8_t> raw);

}  // namespace hollin::key
