// Parsing with defaults, for optional query parameters and settings: an empty or unparsable text
// gives the default.
#pragma once

#include <string_view>

#include "base/time.h"

namespace hollin::def {

// 1 t T TRUE true True / 0 f F FALSE false False; anything else gives def.
bool Bool(std::string_view s, bool def);

// A duration text such as "1h30m", "1.5s" or "0"; anything else (a bare "90" too) gives def.
Duration Duration(std::string_view s, hollin::Duration def);

}  // namespace hollin::def
