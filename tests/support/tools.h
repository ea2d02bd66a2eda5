// Outside tools as judges: probing for them and feeding them what the code under test wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "util/cibuild/cibuild.h"

namespace hollin::testsupport {

inline bool HaveTool(const std::string& probe) {
  return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

// Skips outside CI when the tool is missing; in CI a missing tool fails.
#define HOLLIN_REQUIRE_TOOL(probe)                                                       \
  do {                                                                                   \
    if (!::hollin::testsupport::HaveTool(probe)) {                                       \
      if (::hollin::cibuild::On()) FAIL() << "missing in CI: " << (probe);               \
      GTEST_SKIP() << "not installed: " << (probe) << " (scripts/bootstrap installs it)"; \
    }                                                                                    \
  } while (0)

// Runs cmd (through the shell) with text on its standard input: (exit status, standard output and
// error). The text goes through a file, so a tool that reads all of its input first cannot block
// the writer.
inline std::pair<int, std::string> RunWithInput(const std::string& cmd, const std::string& text) {
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  (void)std::system(("mkdir -p '" + dir + "'").c_str());
  std::string path = dir + "/hollin-tool-input-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return {-1, "mkstemp failed"};
  bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!wrote) {
    unlink(path.c_str());
    return {-1, "write failed"};
  }
  FILE* p = popen((cmd + " < '" + path + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  unlink(path.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace hollin::testsupport
