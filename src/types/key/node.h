// Node keys: the node's WireGuard identity, its name on relay servers, in the network map and in
// node-key signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::key {

class NodePublic;

// A node's Curve25519 private key. A secret: no operator==, compared only with Equal, wiped when
// destroyed. The zero value means no key.
class NodePrivate {
 public:
  static constexpr size_t Size = 32;

  NodePrivate() = default;

  bool IsZero() const { return k_.IsZero(); }  // constant-time
  bool Equal(const NodePrivate& other) const { return k_.Equal(other.k_); }  // constant-time
  friend bool operator==(const NodePrivate&, const NodePrivate&) = delete;

  // X25519 of the base point. A zero key has no public key: callers test IsZero first, and a call
  // with one stops the process.
  NodePublic Public() const;

  // "privkey:" + 64 hex digits.
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  // Nonce (24 random bytes) followed by the NaCl box of cleartext from this key to peer. Refuses
  // a zero key on either side.
  Result<Bytes> SealTo(const NodePublic& peer, std::span<const uint8_t> cleartext) const;
  // Opens what the holder of peer sealed to this key. No value when the message is shorter than
  // a nonce or not authentic; also none for a zero key on either side, with the reason in
  // *refused when given.
  std::optional<Bytes> OpenFrom(const NodePublic& peer, std::span<const uint8_t> sealed,
                                Error* refused = nullptr) const;

  // The raw scalar, for the WireGuard handshake.
  std::span<const uint8_t, Size> Raw32() const { return k_.span(); }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_.span());
  }

 private:
  friend NodePrivate NodePrivateFromRaw32(std::span<const uint8_t> raw);
  friend NodePrivate NewNode();
  crypto::Secret<Size, struct NodePrivateTag> k_;
};

// A node's Curve25519 public key: an ordinary value, hashable, ordered byte-wise.
class NodePublic {
 public:
  static constexpr size_t Size = 32;

  constexpr NodePublic() = default;

  bool IsZero() const;
  // Byte-wise order, each byte unsigned.
  bool Less(const NodePublic& other) const;
  int Compare(const NodePublic& other) const;
  friend bool operator==(const NodePublic&, const NodePublic&) = default;
  friend bool operator<(const NodePublic& a, const NodePublic& b) { return a.Less(b); }

  // "nodekey:" + 64 hex digits.
  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  // "np" followed by the 32 key bytes: the form inside network-lock node-key signatures.
  Bytes MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> b);

  // The 64 hex digits without prefix (a WireGuard peer endpoint's destination text).
  std::string UntypedHexString() const;
  // Appends the 32 raw bytes.
  void AppendTo(Bytes& out) const;
  void AppendTo(std::string& out) const;
  const std::array<uint8_t, Size>& Raw32() const { return k_; }

  // "[" + five base64 characters + "]"; empty for the zero key.
  std::string ShortString() const;
  // "peer(" + 4 base64 characters + "…" + 4 more + ")", as the WireGuard device names peers.
  std::string WireGuardGoString() const;

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_);
  }

 private:
  friend NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
  friend class NodePrivate;
  std::array<uint8_t, Size> k_{};
};

// A new private key from the secure random source, clamped.
NodePrivate NewNode();

// Keys from raw wire bytes; anything but 32 bytes is a programming error.
NodePrivate NodePrivateFromRaw32(std::span<const uint8_t> raw);
NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);

// Exactly 64 hex digits, no prefix.
Result<NodePublic> ParseNodePublicUntyped(std::string_view text);

// k with its first six bytes replaced so that its short form reads [bad01]: the key the backend
// gives expired peers, so that they no longer match their real keys.
NodePublic NodePublicWithBadOldPrefix(const NodePublic& k);

}  // namespace hollin::key

template <>
struct std::hash<hollin::key::NodePublic> {
  size_t operator()(const hollin::key::NodePublic& k) const noexcept;
};
