// Preference enumerations shared beyond the preferences record.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace hollin::preftype {

// How the node manages the host firewall; JSON is its number.
enum class NetfilterMode : int { Off = 0, NoDivert = 1, On = 2 };

// "off", "nodivert", "on"; "???" for any other value.
std::string_view String(NetfilterMode m);
// Exactly "off", "nodivert" or "on"; else "unknown netfilter mode %q".
Result<NetfilterMode> ParseNetfilterMode(std::string_view s);

}  // namespace hollin::preftype
