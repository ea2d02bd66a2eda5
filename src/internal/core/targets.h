// Lists of destinations as build settings write them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hollin::core {

// Splits a ","-separated list of destinations, trimming blanks. Empty items are kept, so a
// position may be left unset; the empty text is the empty list.
std::vector<std::string> SplitTargets(std::string_view list);

}  // namespace hollin::core
