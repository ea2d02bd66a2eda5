// Counts the opens of files and directories made anywhere in this program, so a benchmark can
// report how many files an operation opened. Each replacement forwards to the system call.
#undef _FORTIFY_SOURCE
#include "open_counter.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hollin::bench {

std::atomic<long> FileOpens{0};
std::atomic<long> DirOpens{0};
std::atomic<long> FailedOpens{0};

}  // namespace hollin::bench

namespace {

mode_t modeArg(int flags, va_list ap) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

void count(std::atomic<long>& opened, int fd) {
  (fd >= 0 ? opened : hollin::bench::FailedOpens).fetch_add(1, std::memory_order_relaxed);
}

int openAt(int dirfd, const char* path, int flags, mode_t mode) {
  const int fd = int(::syscall(SYS_openat, dirfd, path, flags, mode));
  count(hollin::bench::FileOpens, fd);
  return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(dirfd, path, flags, mode);
}

extern "C" DIR* opendir(const char* path) {
  const int fd = int(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  count(hollin::bench::DirOpens, fd);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}
