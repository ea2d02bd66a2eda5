// Running the Debian tools the backend tests check against (jq, promtool, dnspython).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "util/cibuild/cibuild.h"

namespace hollin::ipnlocal::testing {

inline bool HaveTool(const std::string& probe) {
  return system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs cmd (through the shell) with text on its standard input: (exit status, standard output).
inline std::pair<int, std::string> RunWithInput(const std::string& cmd, const std::string& text) {
  char in[] = "/tmp/hollin-ipnlocal-XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0) return {-1, ""};
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {-1, ""};
  close(fd);
  std::string full = cmd + " < " + in + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  unlink(in);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

#define HOLLIN_REQUIRE_TOOL(probe)                                                         \
  do {                                                                                     \
    if (!::hollin::ipnlocal::testing::HaveTool(probe)) {                                   \
      if (::hollin::cibuild::On()) FAIL() << "missing in CI: " << (probe);                 \
      GTEST_SKIP() << "not installed: " << (probe) << " (scripts/bootstrap installs it)"; \
    }                                                                                      \
  } while (0)

}  // namespace hollin::ipnlocal::testing
