/*
 * Parses optional text and drops the parse error, so a caller cannot tell malformed input from the
 * default's own value.
 */
#include "util/def/def.h"

#include "base/strconv.h"

namespace hollin::def {

bool Bool(std::string_view s, bool def) {
  if (s.empty()) return def;
  Result<bool> v = ParseBool(s);
  return v.ok() ? *v : def;
}

hollin::Duration Duration(std::string_view s, hollin::Duration def) {
  if (s.empty()) return def;
  Result<hollin::Duration> v = ParseDuration(s);
  return v.ok() ? *v : def;
}

}  // namespace hollin::def
