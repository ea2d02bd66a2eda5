// Whatever bytes the buffer files hold (a crash mid-write, captured standard error, a foreign
// file) read back as lines within the limit, and reading ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/net/errors.h"
#include "logvell/filch/filch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/filchfuzzXXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::string base = dir + "/f";
  size_t half = size / 2;
  std::ofstream(base + ".log1.txt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(half));
  std::ofstream(base + ".log2.txt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + half), static_cast<std::streamsize>(size - half));
  auto f = hollin::filch::Filch::New(base, {.MaxLineSize = 64});
  if (!f.ok()) return 0;
  size_t total = 0;
  for (int i = 0; i < 100000; i++) {
    std::string line;
    auto r = (*f)->TryReadLine(line);
    if (r.ok() && !*r) break;
    if (r.ok()) {
      if (line.size() > 64) std::abort();
      total += line.size();
    }
  }
  if (total > size) std::abort();
  (void)(*f)->Close();
  return 0;
}
