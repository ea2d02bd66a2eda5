// Whether this build runs under AddressSanitizer or ThreadSanitizer. Caches of freed blocks are off
// there: the sanitizers must see every allocation and free.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOLLIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOLLIN_SANITIZED 1
#endif
#endif
#ifndef HOLLIN_SANITIZED
#define HOLLIN_SANITIZED 0
#endif

namespace hollin {

inline constexpr bool kSanitized = HOLLIN_SANITIZED;

}  // namespace hollin
