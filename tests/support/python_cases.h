// Runs a Python script of the source tree with the system's /usr/bin/python3 and returns its
// output lines: how tests get tables built by Python's own libraries (scapy, ipaddress).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace hollin::testsupport {

// script is relative to the source tree. ok is false when the script could not run or failed.
inline std::vector<std::string> PythonLines(const std::string& script, bool* ok) {
  const char* dir = std::getenv("HOLLIN_SOURCE_DIR");
  const std::string cmd = "/usr/bin/python3 " + std::string(dir ? dir : ".") + "/" + script;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *ok = false;
    return out;
  }
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(char(c));
    }
  }
  *ok = pclose(p) == 0;
  return out;
}

}  // namespace hollin::testsupport
