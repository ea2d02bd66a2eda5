// Log stream identifiers. A PrivateID entitles its holder to write to a log stream; the PublicID
// derived from it names the stream where it may be shown and cannot be turned back into it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::logid {

class PublicID;

// 32 bytes, written as 64 lower-case hex digits. Comparable and hashable.
class PrivateID {
 public:
  static constexpr size_t Size = 32;

  constexpr PrivateID() = default;

  bool IsZero() const;
  bool Less(const PrivateID& other) const { return Compare(other) < 0; }
  int Compare(const PrivateID& other) const;
  friend bool operator==(const PrivateID&, const PrivateID&) = default;
  friend bool operator<(const PrivateID& a, const PrivateID& b) { return a.Less(b); }

  // The SHA-256 digest of the 32 bytes.
  PublicID Public() const;

  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, Size>& Raw() const { return id_; }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(id_);
  }

 private:
  friend Result<PrivateID> NewPrivateID();
  friend Result<PrivateID> ParsePrivateID(std::string_view text);
  std::array<uint8_t, Size> id_{};
};

class PublicID {
 public:
  static constexpr size_t Size = 32;

  constexpr PublicID() = default;

  bool IsZero() const;
  bool Less(const PublicID& other) const { return Compare(other) < 0; }
  int Compare(const PublicID& other) const;
  friend bool operator==(const PublicID&, const PublicID&) = default;
  friend bool operator<(const PublicID& a, const PublicID& b) { return a.Less(b); }

  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, Size>& Raw() const { return id_; }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(id_);
  }

 private:
  friend class PrivateID;
  friend Result<PublicID> ParsePublicID(std::string_view text);
  std::array<uint8_t, Size> id_{};
};

// 32 bytes from the secure random source, clamped like a Curve25519 private key.
Result<PrivateID> NewPrivateID();

// The 64-hex-digit text forms, either letter case.
Result<PrivateID> ParsePrivateID(std::string_view text);
Result<PublicID> ParsePublicID(std::string_view text);

}  // namespace hollin::logid

template <>
struct std::hash<hollin::logid::PrivateID> {
  size_t operator()(const hollin::logid::PrivateID& id) const noexcept;
};

template <>
struct std::hash<hollin::logid::PublicID> {
  size_t operator()(const hollin::logid::PublicID& id) const noexcept;
};
