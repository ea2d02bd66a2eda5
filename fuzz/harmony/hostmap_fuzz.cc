// The proxy's host map setting, then lookups of names from the input against it: the setting is
// split at the first NUL byte, the names after it at newlines.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "internal/core/hostmap.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  size_t nul = in.find('\0');
  std::string_view setting = in.substr(0, nul);
  std::string_view names = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  core::HostMap m = core::parseHostMap(setting);
  for (const auto& [name, addr] : m) {
    if (name.empty() || addr.empty()) fuzz::Fail("an entry with an empty side");
    auto got = core::LookupHostMap(m, name);
    if (!got || *got != addr) fuzz::Fail("an exact entry is not found");
  }
  while (!names.empty()) {
    size_t nl = names.find('\n');
    (void)core::LookupHostMap(m, names.substr(0, nl));
    if (nl == std::string_view::npos) break;
    names.remove_prefix(nl + 1);
  }
  return 0;
}
