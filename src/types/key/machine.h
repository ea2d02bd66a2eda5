// Machine keys: authenticate the node's machine to the coordination server over the control
// channel; the server's own key is a MachinePublic too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::key {

class MachinePublic;

// A machine's Curve25519 private key. A secret: no operator==, compared only with Equal. Its text
// form has the same "privkey:" prefix as a NodePrivate, so either text parses as the other.
class MachinePrivate {
 public:
  static constexpr size_t Size = 32;

  MachinePrivate() = default;

  bool IsZero() const { return k_.IsZero(); }
  bool Equal(const MachinePrivate& other) const { return k_.Equal(other.k_); }
  friend bool operator==(const MachinePrivate&, const MachinePrivate&) = delete;

  // Stops the process for the zero key: callers test IsZero first.
  MachinePublic Public() const;

  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  // The 32 raw bytes, for the Noise handshake of the control channel.
  Bytes UntypedBytes() const { return Bytes(k_.span().begin(), k_.span().end()); }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_.span());
  }

 private:
  friend MachinePrivate NewMachine();
  friend MachinePrivate MachinePrivateFromRaw32(std::span<const uint8_t> raw);
  crypto::Secret<Size, struct MachinePrivateTag> k_;
};

class MachinePublic {
 public:
  static constexpr size_t Size = 32;

  constexpr MachinePublic() = default;

  bool IsZero() const;
  friend bool operator==(const MachinePublic&, const MachinePublic&) = default;
  friend bool operator<(const MachinePublic& a, const MachinePublic& b);

  // "mkey:" + 64 hex digits.
  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  Bytes UntypedBytes() const { return Bytes(k_.begin(), k_.end()); }
  const std::array<uint8_t, Size>& Raw32() const { return k_; }

  // "[" + five base64 characters + "]"; empty for the zero key.
  std::string ShortString() const;

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_);
  }

 private:
  friend MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
  friend class MachinePrivate;
  std::array<uint8_t, Size> k_{};
};

// A new private key from the secure random source, clamped.
MachinePrivate NewMachine();

// Keys from raw wire bytes; anything but 32 bytes is a programming error.
MachinePrivate MachinePrivateFromRaw32(std::span<const uint8_t> raw);
MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);

// Exactly 64 hex digits, no prefix.
Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text);

}  // namespace hollin::key

template <>
struct std::hash<hollin::key::MachinePublic> {
  size_t operator()(const hollin::key::MachinePublic& k) const noexcept;
};
