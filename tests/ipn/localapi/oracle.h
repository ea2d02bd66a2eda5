// Outside tools as judges of what a route writes.
#pragma once

#include <cstdlib>
#include <string>

#include "support/tools.h"

namespace hollin::localapi {

using testsupport::HaveTool;
using testsupport::RunWithInput;

// A script of the source tree, run by the system's python3.
inline std::string SourceScript(const std::string& rel) {
  const char* dir = std::getenv("HOLLIN_SOURCE_DIR");
  return "/usr/bin/python3 " + std::string(dir ? dir : ".") + "/" + rel;
}

}  // namespace hollin::localapi
