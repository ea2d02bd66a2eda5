// Value types of system-policy settings. Their text forms are also their JSON forms, and a policy
// store that holds them as text is read by the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hollin::ptype {

// Whether policy overrides a boolean user preference.
class PreferenceOption {
 public:
  constexpr PreferenceOption() = default;
  constexpr explicit PreferenceOption(uint8_t v) : v_(v) {}

  // "never", "always", else "user-decides".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "never" or "always"; anything else is user-decides. Never fails.
  Error UnmarshalText(std::string_view s);
  // The policy's verdict, or the user's own choice when policy leaves it to them.
  bool ShouldEnable(bool userChoice) const;

  constexpr uint8_t value() const { return v_; }
  friend constexpr bool operator==(PreferenceOption, PreferenceOption) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr PreferenceOption UserDecides{0};
inline constexpr PreferenceOption NeverByPolicy{1};
inline constexpr PreferenceOption AlwaysByPolicy{2};

// Whether a user-interface item is shown. Any byte but 'h' reads as shown.
class Visibility {
 public:
  constexpr Visibility() = default;
  constexpr explicit Visibility(uint8_t v) : v_(v) {}

  // "hide" for 'h', else "show".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "hide" hides; anything else shows. Never fails.
  Error UnmarshalText(std::string_view s);

  constexpr uint8_t value() const { return v_; }
  friend constexpr bool operator==(Visibility, Visibility) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr Visibility VisibleByPolicy{'v'};
inline constexpr Visibility HiddenByPolicy{'h'};

}  // namespace hollin::ptype
