// Whether this build runs under AddressSanitizer or ThreadSanitizer. Caches of freed blocks are off
// there: the sanitizers must see every allocation and free.
#pragma once

// GCC names the sanitizers in macros, Clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HOLLIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLLIN_ASAN 1
#endif
#endif
#ifndef HOLLIN_ASAN
#define HOLLIN_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define HOLLIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOLLIN_TSAN 1
#endif
#endif
#ifndef HOLLIN_TSAN
#define HOLLIN_TSAN 0
#endif

#define HOLLIN_SANITIZED (HOLLIN_ASAN || HOLLIN_TSAN)

namespace hollin {

inline constexpr bool kSanitized = HOLLIN_SANITIZED;

}  // namespace hollin
