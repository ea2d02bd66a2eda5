// The names of system-policy settings. Keys are plain ASCII; a dot groups related settings
// ("AlwaysOn.Enabled").
#pragma once

#include <string>
#include <string_view>

namespace hollin::pkey {

// Holds the name of a policy setting as an owned string and lists the known names as compile-time
// string views. Where a Key is wanted, a caller passes one of the constants or a literal, and the
// implicit constructors copy its text into s_. Equality, ordering and the hash specialisation all
// work on that one string, byte for byte, so they agree with one another and a Key can index
// ordered and unordered containers.
class Key {
 public:
  Key() = default;
  Key(std::string_view s) : s_(s) {}  // NOLINT: keys are written as literals
  // Lets a literal be passed straight to a Key parameter: going through string_view would take two
  // user-defined conversions, which C++ does not chain. The pointer must be non-null and
  // NUL-terminated.
  Key(const char* s) : s_(s) {}       // NOLINT
  const std::string& String() const { return s_; }
  std::string MarshalText() const { return s_; }
  friend bool operator==(const Key&, const Key&) = default;
  friend bool operator<(const Key& a, const Key& b) { return a.s_ < b.s_; }

 private:
  std::string s_;
};

// Preference options.
inline constexpr std::string_view AdvertiseExitNode = "AdvertiseExitNode";
inline constexpr std::string_view AllowIncomingConnections = "AllowIncomingConnections";
inline constexpr std::string_view CheckUpdates = "CheckUpdates";
inline constexpr std::string_view ExitNodeAllowLANAccess = "ExitNodeAllowLANAccess";
inline constexpr std::string_view InstallUpdates = "InstallUpdates";
inline constexpr std::string_view UnattendedMode = "UnattendedMode";
inline constexpr std::string_view UseCorvaneDNSSettings = "UseCorvaneDNSSettings";
inline constexpr std::string_view UseCorvaneSubnets = "UseCorvaneSubnets";
// Strings.
inline constexpr std::string_view LoginURL = "LoginURL";
inline constexpr std::string_view Hostname = "Hostname";
inline constexpr std::string_view ExitNodeID = "ExitNodeID";
inline constexpr std::string_view ExitNodeIP = "ExitNodeIP";
inline constexpr std::string_view AuthKey = "AuthKey";
inline constexpr std::string_view Vellnet = "Vellnet";
// Booleans.
inline constexpr std::string_view ExitNodeAllowOverride = "ExitNode.AllowOverride";
// The text, not the constant's name, is what identifies the setting, and here the two differ.
inline constexpr std::string_view AlwaysOn = "AlwaysOn.Enabled";
inline constexpr std::string_view AlwaysOnOverrideWithReason = "AlwaysOn.OverrideWithReason";
inline constexpr std::string_view AllowCorvanedRestart = "AllowCorvanedRestart";
// String lists.
inline constexpr std::string_view AllowedSuggestedExitNodes = "AllowedSuggestedExitNodes";
// Durations.
inline constexpr std::string_view ReconnectAfter = "ReconnectAfter";

}  // namespace hollin::pkey

template <>
struct std::hash<hollin::pkey::Key> {
  // Hashes the same string that operator== compares, so equal keys hash alike.
  size_t operator()(const hollin::pkey::Key& k) const { return std::hash<std::string>()(k.String()); }
};
