// Whether the process runs under continuous integration, for extra diagnostics there.
#pragma once

namespace hollin::cibuild {

// True when GITHUB_ACTIONS is non-empty or CI is "true"; looks the variables up (base/environ.h) on
// every call.
bool On();

}  // namespace hollin::cibuild
