// The platform log call the module's log hook uses. With HOLLIN_OHOS_SDK the platform's own
// declaration is used; otherwise this stand-in.
#pragma once

#if defined(HOLLIN_OHOS_SDK)
#include <hilog/log.h>
#else

#define HOLLIN_OHOS_LOG_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  LOG_APP = 0,
} LogType;

typedef enum {
  LOG_DEBUG = 3,
  LOG_INFO = 4,
  LOG_WARN = 5,
  LOG_ERROR = 6,
  LOG_FATAL = 7,
} LogLevel;

// A printf-like format in which a conversion may carry a privacy mark: "%{public}s".
HOLLIN_OHOS_LOG_API int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain,
                                     const char* tag, const char* fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
