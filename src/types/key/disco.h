// Discovery keys: seal the discovery messages that peers exchange to find paths to each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/box.h"
#include "base/crypto/secret.h"
#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::key {

class DiscoPublic;
class DiscoShared;

// A Curve25519 private key for discovery. A secret with no text form.
class DiscoPrivate {
 public:
  static constexpr size_t Size = 32;

  DiscoPrivate() = default;

  bool IsZero() const { return k_.IsZero(); }
  bool Equal(const DiscoPrivate& other) const { return k_.Equal(other.k_); }
  friend bool operator==(const DiscoPrivate&, const DiscoPrivate&) = delete;

  // Stops the process for the zero key: callers test IsZero first.
  DiscoPublic Public() const;

  // The NaCl box precomputation of this key with the peer's: both sides of a pair get the same
  // value. Refuses a zero key on either side.
  Result<DiscoShared> Shared(const DiscoPublic& peer) const;

  std::span<const uint8_t, Size> Raw32() const { return k_.span(); }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_.span());
  }

 private:
  friend DiscoPrivate NewDisco();
  friend DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw);
  crypto::Secret<Size, struct DiscoPrivateTag> k_;
};

class DiscoPublic {
 public:
  static constexpr size_t Size = 32;

  constexpr DiscoPublic() = default;

  bool IsZero() const;
  int Compare(const DiscoPublic& other) const;
  friend bool operator==(const DiscoPublic&, const DiscoPublic&) = default;
  friend bool operator<(const DiscoPublic& a, const DiscoPublic& b) { return a.Compare(b) < 0; }

  // "discokey:" + 64 hex digits.
  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  // Appends the 32 raw bytes (discovery messages, relay frames, disco-key advertisements).
  void AppendTo(Bytes& out) const;
  void AppendTo(std::string& out) const;
  const std::array<uint8_t, Size>& Raw32() const { return k_; }

  // "d:" + the first 8 bytes as 16 hex digits; empty for the zero key.
  std::string ShortString() const;

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_);
  }

 private:
  friend DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);
  friend class DiscoPrivate;
  std::array<uint8_t, Size> k_{};
};

// The precomputed box key of one local and one peer discovery key: every discovery message then
// costs one secretbox and no X25519. A secret.
class DiscoShared {
 public:
  static constexpr size_t Size = 32;

  DiscoShared() = default;

  bool IsZero() const { return k_.IsZero(); }
  bool Equal(const DiscoShared& other) const { return k_.Equal(other.k_); }
  friend bool operator==(const DiscoShared&, const DiscoShared&) = delete;

  // Nonce (24 random bytes) followed by the secretbox of cleartext. Refuses the zero key.
  Result<Bytes> Seal(std::span<const uint8_t> cleartext) const;
  // The cleartext, or none when the message is shorter than a nonce or not authentic; also none
  // for the zero key, with the reason in *refused when given.
  std::optional<Bytes> Open(std::span<const uint8_t> sealed, Error* refused = nullptr) const;
  // Seal for callers that build the packet around the box: buf is a 24-byte nonce, the
  // cleartext and 16 spare bytes, and becomes the nonce and the box. The nonce must be fresh.
  Error SealInPlace(std::span<uint8_t> buf) const;

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_.span());
  }

 private:
  friend class DiscoPrivate;
  crypto::BoxSharedKey k_;
};

// Two disco keys, the byte-wise smaller first, so that (a, b) and (b, a) name the same pair: the
// map key of one peer-relay allocation whichever side asked.
class SortedPairOfDiscoPublic {
 public:
  SortedPairOfDiscoPublic() = default;

  const DiscoPublic& Get(size_t i) const { return i == 0 ? a_ : b_; }
  const DiscoPublic& First() const { return a_; }
  const DiscoPublic& Second() const { return b_; }

  bool Equal(const SortedPairOfDiscoPublic& other) const { return *this == other; }
  friend bool operator==(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;

  // "%s <=> %s" of the two short forms.
  std::string String() const;

  template <class H>
  void Hash(H& h) const {
    a_.Hash(h);
    b_.Hash(h);
  }

 private:
  friend SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a,
                                                            const DiscoPublic& b);
  DiscoPublic a_, b_;
};

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);

// A new private key from the secure random source, clamped.
DiscoPrivate NewDisco();

// Keys from raw wire bytes; anything but 32 bytes is a programming error.
DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw);
DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);

}  // namespace hollin::key

template <>
struct std::hash<hollin::key::DiscoPublic> {
  size_t operator()(const hollin::key::DiscoPublic& k) const noexcept;
};

template <>
struct std::hash<hollin::key::SortedPairOfDiscoPublic> {
  size_t operator()(const hollin::key::SortedPairOfDiscoPublic& p) const noexcept;
};
