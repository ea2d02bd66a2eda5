// The gzip reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/gzip/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hollin::io::StringReader src(std::string(reinterpret_cast<const char*>(data), size));
  auto r = hollin::gzip::NewReader(&src);
  if (!r.ok()) return 0;
  uint8_t buf[4096];
  size_t total = 0;
  while (total < (16u << 20)) {
    auto n = (*r)->Read(buf);
    if (!n.ok()) break;
    total += *n;
  }
  return 0;
}
