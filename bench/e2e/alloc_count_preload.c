// Preloaded into the mesh's node processes by bench_e2e: counts every allocation call into a
// shared counter file, so the bench can read a child's count without stopping it. Inert unless
// HOLLIN_E2E_ALLOC_DIR names a directory (the counter is then that directory's file "<pid>").
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static _Atomic unsigned long long* hollinAllocCounter;

__attribute__((constructor)) static void hollinAllocCountOpen(void) {
  const char* dir = getenv("HOLLIN_E2E_ALLOC_DIR");
  if (dir == NULL || *dir == '\0') return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 64) == 0) {
    void* p = mmap(NULL, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) hollinAllocCounter = p;
  }
  close(fd);
}

static inline void hollinAllocCounted(void) {
  if (hollinAllocCounter) atomic_fetch_add_explicit(hollinAllocCounter, 1, memory_order_relaxed);
}

void* malloc(size_t n) {
  hollinAllocCounted();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  hollinAllocCounted();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  hollinAllocCounted();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  hollinAllocCounted();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  hollinAllocCounted();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  hollinAllocCounted();
  void* p = __libc_memalign(a, n);
  if (p == NULL) return 12;  // ENOMEM
  *out = p;
  return 0;
}
