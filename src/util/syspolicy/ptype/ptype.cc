/*
 * Converts the policy value types to and from text and settles a preference against the user's
 * choice. Unknown text falls back to a default, so both parsers return an empty Error.
 */
#include "util/syspolicy/ptype/ptype.h"

namespace hollin::ptype {

std::string PreferenceOption::String() const {
  switch (v_) {
    case 1:
      return "never";
    case 2:
      return "always";
    default:
      return "user-decides";
  }
}

Error PreferenceOption::UnmarshalText(std::string_view s) {
  // The match is case-sensitive: "Never" ends up as UserDecides.
  if (s == "never") {
    *this = NeverByPolicy;
  } else if (s == "always") {
    *this = AlwaysByPolicy;
  } else {
    *this = UserDecides;
  }
  return {};
}

bool PreferenceOption::ShouldEnable(bool userChoice) const {
  // A raw value such as 7 equals neither constant, so the user's choice stands.
  if (*this == AlwaysByPolicy) return true;
  if (*this == NeverByPolicy) return false;
  return userChoice;
}

// A default Visibility holds 0 and prints "show", yet is not equal to VisibleByPolicy, which holds
// 'v'.
std::string Visibility::String() const { return v_ == 'h' ? "hide" : "show"; }

Error Visibility::UnmarshalText(std::string_view s) {
  *this = s == "hide" ? HiddenByPolicy : VisibleByPolicy;
  return {};
}

}  // namespace hollin::ptype
