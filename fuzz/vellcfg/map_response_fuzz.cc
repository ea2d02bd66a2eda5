// A coordination server's MapResponse as it arrives. Whatever decodes must encode, and the encoding
// must decode again to the same encoding.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz_input.h"
#include "vellcfg/map.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vellcfg::MapResponse r;
  if (json::Unmarshal(fuzz::AsText(data, size), r)) return 0;
  auto out = json::Marshal(r);
  if (!out.ok()) fuzz::Fail("a decoded MapResponse does not encode");
  vellcfg::MapResponse again;
  if (json::Unmarshal(*out, again)) fuzz::Fail("an encoded MapResponse does not decode");
  auto out2 = json::Marshal(again);
  if (!out2.ok() || *out2 != *out) fuzz::Fail("encoding is not stable");
  return 0;
}
