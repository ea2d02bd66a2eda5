#include "util/cibuild/cibuild.h"

#include "base/environ.h"

namespace hollin::cibuild {

bool On() { return !env::Get("GITHUB_ACTIONS").empty() || env::Get("CI") == "true"; }

}  // namespace hollin::cibuild
