// The resolver file parser over arbitrary bytes: no crash, and every result holds only valid names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/dns/resolvconffile/resolvconffile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = hollin::resolvconffile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c.ok()) {
    for (const auto& d : c->SearchDomains) {
      if (d.String().empty() || d.String().back() != '.') __builtin_trap();
    }
  }
  return 0;
}
