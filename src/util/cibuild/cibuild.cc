#include "util/cibuild/cibuild.h"

#include <stdlib.h>

#include <string_view>

namespace hollin::cibuild {

bool On() {
  const char* gh = getenv("GITHUB_ACTIONS");
  if (gh != nullptr && *gh != '\0') return true;
  const char* ci = getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace hollin::cibuild
