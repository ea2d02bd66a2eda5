// Identity types of the control protocol, the capability version and relay region numbers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"

namespace hollin::vellcfg {

// The coordination server's number for a node; keys peer tables and delta patches.
enum class NodeID : int64_t {};
// The number of a user; keys the user-profile table.
enum class UserID : int64_t {};
// The number of a login.
enum class LoginID : int64_t {};

std::string String(NodeID id);   // "nodeid:%d"
std::string String(UserID id);   // "userid:%d"
std::string String(LoginID id);  // "loginid:%d"
constexpr bool IsZero(NodeID id) { return id == NodeID{}; }
constexpr bool IsZero(UserID id) { return id == UserID{}; }
constexpr bool IsZero(LoginID id) { return id == LoginID{}; }

namespace detail {

// A text with a type of its own: JSON writes it as the text, the empty text is its zero value.
template <class Tag>
class TextID {
 public:
  static constexpr std::string_view hollinTypeName = Tag::name;

  TextID() = default;
  explicit TextID(std::string s) : s_(std::move(s)) {}
  explicit TextID(std::string_view s) : s_(s) {}
  explicit TextID(const char* s) : s_(s) {}

  const std::string& String() const { return s_; }
  bool IsZero() const { return s_.empty(); }
  bool empty() const { return s_.empty(); }

  std::string MarshalText() const { return s_; }
  Error UnmarshalText(std::string_view t) {
    s_.assign(t.data(), t.size());
    return {};
  }

  friend bool operator==(const TextID& a, const TextID& b) { return a.s_ == b.s_; }
  friend bool operator==(const TextID& a, std::string_view b) { return a.s_ == b; }
  friend bool operator<(const TextID& a, const TextID& b) { return a.s_ < b.s_; }

  template <class H>
  void Hash(H& h) const {
    h.HashString(s_);
  }

 private:
  std::string s_;
};

struct StableNodeIDTag {
  static constexpr std::string_view name = "vellcfg.StableNodeID";
};
struct StableVellnetIDTag {
  static constexpr std::string_view name = "vellcfg.StableVellnetID";
};

}  // namespace detail

// A node's stable text identifier: names nodes in exit-node choices, status and preferences.
using StableNodeID = detail::TextID<detail::StableNodeIDTag>;
// The stable identifier of a private network.
using StableVellnetID = detail::TextID<detail::StableVellnetIDTag>;

// What a client understands of the protocol; sent in every request that carries a version.
using CapabilityVersion = int64_t;
inline constexpr CapabilityVersion CurrentCapabilityVersion = 148;

// A relay region number. Valid numbers lie between 1 and 2^53-1, so that they survive a JSON
// number in any reader; 0 means no region. In JSON it is a number, and any signed 64-bit number
// decodes (one peer's odd home region must not fail a whole map response): validity is IsValid's
// and the text parser's. As a map key it is its decimal text, read by the text parser.
class DERPRegionID {
 public:
  static constexpr std::string_view hollinTypeName = "vellcfg.DERPRegionID";
  static constexpr int64_t Max = (int64_t{1} << 53) - 1;

  constexpr DERPRegionID() = default;
  constexpr explicit DERPRegionID(int64_t v) : v_(v) {}

  constexpr int64_t Int() const { return v_; }
  constexpr bool IsValid() const { return v_ >= 1 && v_ <= Max; }
  constexpr bool IsZero() const { return v_ == 0; }
  constexpr bool empty() const { return v_ == 0; }
  std::string String() const { return std::to_string(v_); }
  // Every verb prints the number, so "%d" works as for a plain integer.
  void Format(FmtState& s, char verb) const { s.Print(v_, verb); }

  void MarshalJSON(std::string& out) const { out.append(std::to_string(v_)); }
  Error UnmarshalJSON(std::string_view raw);
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(DERPRegionID, DERPRegionID) = default;

  template <class H>
  void Hash(H& h) const {
    h.HashUint64(static_cast<uint64_t>(v_));
  }

 private:
  int64_t v_ = 0;
};

// A signed decimal 64-bit number between 1 and 2^53-1. The number parser's error is returned as
// it is; a number out of range fails with "invalid region ID: %s".
Result<DERPRegionID> ParseDERPRegionID(std::string_view text);

}  // namespace hollin::vellcfg

namespace hollin {
template <>
struct TypeNameTrait<vellcfg::NodeID> {
  static constexpr std::string_view value = "vellcfg.NodeID";
};
template <>
struct TypeNameTrait<vellcfg::UserID> {
  static constexpr std::string_view value = "vellcfg.UserID";
};
template <>
struct TypeNameTrait<vellcfg::LoginID> {
  static constexpr std::string_view value = "vellcfg.LoginID";
};
}  // namespace hollin

template <class Tag>
struct std::hash<hollin::vellcfg::detail::TextID<Tag>> {
  size_t operator()(const hollin::vellcfg::detail::TextID<Tag>& id) const noexcept {
    return std::hash<std::string>()(id.String());
  }
};
template <>
struct std::hash<hollin::vellcfg::DERPRegionID> {
  size_t operator()(hollin::vellcfg::DERPRegionID id) const noexcept {
    return std::hash<int64_t>()(id.Int());
  }
};
