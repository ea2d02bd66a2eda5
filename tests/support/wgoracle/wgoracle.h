// Runs the WireGuard handshake oracle (wgoracle.py, under Debian's Python) on named values and
// returns the values it computed. Shared by the device and magic-socket tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace hollin::wgoracle {

inline constexpr const char* Python = "/usr/bin/python3";

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using Values = std::map<std::string, std::string>;  // name -> hex (or text for "mode")

// Runs the oracle; on failure returns an empty map and sets *error.
inline Values Run(const Values& in, std::string* error) {
  namespace fs = std::filesystem;
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = t != nullptr ? fs::path(t) : fs::temp_directory_path();
  static int seq = 0;
  dir /= "wgoracle-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
  fs::create_directories(dir);
  const fs::path inPath = dir / "in.txt", outPath = dir / "out.txt";
  {
    std::ofstream f(inPath);
    for (const auto& [k, v] : in) f << k << " " << v << "\n";
  }
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  fs::path root = src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
  const std::string cmd = std::string(Python) + " " +
                          (root / "tests/support/wgoracle/wgoracle.py").string() + " " +
                          inPath.string() + " " + outPath.string();
  if (std::system(cmd.c_str()) != 0) {
    *error = "oracle failed: " + cmd;
    return {};
  }
  Values out;
  std::ifstream f(outPath);
  std::string line;
  while (std::getline(f, line)) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  fs::remove_all(dir);
  return out;
}

}  // namespace hollin::wgoracle
