// The native module "pellimod": the five functions the application calls (start, status, logs,
// stop, version), each a thin call of the library's C interface, and the log hook that forwards
// every bridge line to the platform log.
#pragma once

#include <hollin/hollin.h>
#include "ohos/napi.h"

namespace hollin::napi {

// What "version" returns.
inline constexpr const char* ModuleVersion = "ohos-hollin/0.1.0";
// What "start" returns for a missing, non-string or empty argument.
inline constexpr const char* EmptyConfigReply = "ERR: config json 为空";

// The module descriptor passed to the platform, and its init function.
const napi_module& ModuleDescriptor();
napi_value initModule(napi_env env, napi_value exports);

// The hook "start" installs: every line to HiLog at info level, tag "HollinLog".
void onLogLine(int level, const char* line);

}  // namespace hollin::napi

// The module constructor: registers the module, then runs the library's initialisation.
extern "C" HOLLIN_EXPORT void RegisterPellimodModule(void);
