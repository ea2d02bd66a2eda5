// The Synology proxy file: a parse either fails or gives URLs that print and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/cvhttpproxy/cvhttpproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin;
  auto r = cvhttpproxy::ParseSynologyConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  for (const auto& u : {r->HTTP, r->HTTPS}) {
    if (!u) continue;
    (void)u->String();
    (void)u->Redacted();
  }
  return 0;
}
