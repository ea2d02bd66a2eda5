// Peak resident memory of one piece of work run alone in a forked child, so a figure does not
// carry the high-water mark of whatever the benchmark program did before.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace hollin::benchsupport {

// The child's peak RSS in KiB after fn ran in it (-1 if the child could not be made or failed).
// fn runs on the child's only thread and must start no task: the child inherits the task pool's
// books but none of its threads.
template <class F>
int64_t ChildPeakRSSKB(F&& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    fn();
    _exit(0);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace hollin::benchsupport
