// RFC 2047 encoded words for header values that carry text outside printable ASCII.
#pragma once

#include <string>
#include <string_view>

namespace hollin::http {

// s as "Q" encoded words of charset ("=?utf-8?q?...?="), each at most 75 bytes, separated by a
// space; a multi-byte UTF-8 sequence is never split between two words.
std::string QEncodeWords(std::string_view charset, std::string_view s);

}  // namespace hollin::http
