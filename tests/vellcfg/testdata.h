// Reading the goldens of testdata/.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace hollin::vellcfgtest {

inline std::string TestdataDir() {
  if (const char* src = std::getenv("HOLLIN_SOURCE_DIR")) {
    return std::string(src) + "/tests/vellcfg/testdata/";
  }
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/";
}

// The file's contents, or nothing when it does not exist.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.good()) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A golden without its final newline.
inline std::string Golden(const std::string& name) {
  auto s = ReadFile(TestdataDir() + name + ".json");
  if (!s) return {};
  if (!s->empty() && s->back() == '\n') s->pop_back();
  return *s;
}

}  // namespace hollin::vellcfgtest
