/* The library's C interface. Texts are NUL-terminated UTF-8. Every text a function returns was
 * allocated with the C allocator and belongs to the caller, who releases it once with HollinFree;
 * an empty result is a one-byte allocation, never a null pointer. */
#pragma once

#define HOLLIN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Receives every bridge log line (its line feed included) on the thread that wrote it. The text is
 * released when the call returns: a hook that keeps it must copy it. */
typedef void (*HollinLogHook)(int level, const char* line);

/* Starts the bridge with a configuration JSON; "" on success, "ERR: " and the error otherwise. */
HOLLIN_EXPORT char* HollinStart(const char* configJSON);
/* The bridge's status as compact JSON. */
HOLLIN_EXPORT char* HollinStatus(void);
HOLLIN_EXPORT void HollinStop(void);
/* Every log line written since the previous drain, in order; "" when there is none. */
HOLLIN_EXPORT char* HollinLogsDrain(void);
/* Installs the log hook; null removes it. */
HOLLIN_EXPORT void HollinSetLogHook(HollinLogHook hook);
/* Releases a text returned above; null does nothing. */
HOLLIN_EXPORT void HollinFree(char* text);

#ifdef __cplusplus
}
#endif
