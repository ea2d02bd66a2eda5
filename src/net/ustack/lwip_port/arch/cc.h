/* Compiler and platform port of lwIP for the user-space stack: standard C headers, the host's
 * byte order, and the stack's own assertion, diagnostics, random source and checksum. */
#ifndef HOLLIN_USTACK_ARCH_CC_H
#define HOLLIN_USTACK_ARCH_CC_H

#include <endian.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
void hollin_ustack_lwip_assert(const char* msg, const char* file, int line);
uint32_t hollin_ustack_rand(void);
void* hollin_ustack_mem_malloc(size_t size);
void* hollin_ustack_mem_calloc(size_t n, size_t size);
void hollin_ustack_mem_free(void* p);
/* lwIP's LWIP_CHKSUM: the ones' complement sum of len bytes from dataptr (any alignment) read
 * as host-order 16-bit words, folded, not complemented. */
uint16_t hollin_ustack_chksum(const void* dataptr, int len);
#ifdef __cplusplus
}
#endif

/* <endian.h> gives BYTE_ORDER, LITTLE_ENDIAN and BIG_ENDIAN with the values lwIP expects. */

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) hollin_ustack_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() hollin_ustack_rand()
/* lwIP's portable sum goes two bytes at a time: 6.7% of a receiving node's time in a stream. */
#define LWIP_CHKSUM hollin_ustack_chksum

/* Byte order by the compiler's builtins: lwIP's own are calls out of line, dozens a packet. */
#if BYTE_ORDER == LITTLE_ENDIAN
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#endif

#endif /* HOLLIN_USTACK_ARCH_CC_H */
