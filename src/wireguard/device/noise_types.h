// The key types and wire messages of the WireGuard protocol.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/crypto/secret.h"
#include "base/error.h"
#include "base/result.h"

namespace hollin::device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;

// A Curve25519 public key: the key of the device's peer map, holding the same 32 bytes as a node
// public key.
struct NoisePublicKey {
  std::array<uint8_t, NoisePublicKeySize> b{};

  NoisePublicKey() = default;
  explicit NoisePublicKey(std::span<const uint8_t, NoisePublicKeySize> raw) {
    for (size_t i = 0; i < NoisePublicKeySize; i++) b[i] = raw[i];
  }
  bool IsZero() const { return crypto::ConstantTimeIsZero(b); }
  // Constant-time.
  bool Equals(const NoisePublicKey& o) const { return crypto::ConstantTimeEqual(b, o.b); }
  std::span<const uint8_t, NoisePublicKeySize> span() const { return b; }
  // 64 lowercase hexadecimal digits.
  std::string HexString() const;
  friend bool operator==(const NoisePublicKey&, const NoisePublicKey&) = default;
};

using NoisePrivateKey = crypto::Secret<NoisePrivateKeySize, struct NoisePrivateKeyTag>;
using NoisePresharedKey = crypto::Secret<NoisePresharedKeySize, struct NoisePresharedKeyTag>;

// Where the protocol gets its randomness: ephemeral keys, indexes, cookie secrets and nonces.
// Tests inject fixed bytes; a failure is returned to the caller of the operation.
using RandomFunc = std::function<Error(std::span<uint8_t>)>;
// crypto::RandomBytes.
const RandomFunc& SystemRandom();

// A Curve25519 agreement gave all zeros (a low-order point), or a peer's precomputed static-static
// secret is zero.
const Error& ErrInvalidPublicKey();

NoisePublicKey PublicKeyOf(const NoisePrivateKey& priv);
// Random bytes, clamped.
Result<NoisePrivateKey> NewPrivateKey(const RandomFunc& random);
// out = the Curve25519 product; ErrInvalidPublicKey (and zeros) when it is all zero.
Error SharedSecret(std::span<uint8_t, 32> out, const NoisePrivateKey& priv,
                   const NoisePublicKey& pub);

// Message types: the first byte of the little-endian 32-bit type field.
inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportSize = 32;  // header and tag: a keepalive
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;
inline constexpr size_t MessageTransportOffsetReceiver = 4;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;

struct MessageInitiation {
  static constexpr size_t Size = MessageInitiationSize;
  uint32_t Type = 0;
  uint32_t Sender = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 32 + 16> Static{};
  std::array<uint8_t, 12 + 16> Timestamp{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, Size> out) const;
  std::array<uint8_t, Size> Bytes() const;
  // Exactly Size bytes; the type is not checked here.
  static std::optional<MessageInitiation> Unmarshal(std::span<const uint8_t> in);
};

struct MessageResponse {
  static constexpr size_t Size = MessageResponseSize;
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, Size> out) const;
  std::array<uint8_t, Size> Bytes() const;
  static std::optional<MessageResponse> Unmarshal(std::span<const uint8_t> in);
};

struct MessageCookieReply {
  static constexpr size_t Size = MessageCookieReplySize;
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, 16 + 16> Cookie{};

  void Marshal(std::span<uint8_t, Size> out) const;
  std::array<uint8_t, Size> Bytes() const;
  static std::optional<MessageCookieReply> Unmarshal(std::span<const uint8_t> in);
};

// The type of a datagram as the receive path classifies it: one of the four message types when
// the length fits that type, else 0 (not a WireGuard message).
uint32_t ClassifyMessage(std::span<const uint8_t> datagram);

inline uint32_t GetUint32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutUint32LE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t GetUint64LE(const uint8_t* p) {
  return uint64_t(GetUint32LE(p)) | uint64_t(GetUint32LE(p + 4)) << 32;
}
inline void PutUint64LE(uint8_t* p, uint64_t v) {
  PutUint32LE(p, uint32_t(v));
  PutUint32LE(p + 4, uint32_t(v >> 32));
}

}  // namespace hollin::device
