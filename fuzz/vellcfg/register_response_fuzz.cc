// A coordination server's RegisterResponse as it arrives. Whatever decodes must encode, and the encoding
// must decode again to the same encoding.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz_input.h"
#include "vellcfg/register.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vellcfg::RegisterResponse r;
  if (json::Unmarshal(fuzz::AsText(data, size), r)) return 0;
  auto out = json::Marshal(r);
  if (!out.ok()) fuzz::Fail("a decoded RegisterResponse does not encode");
  vellcfg::RegisterResponse again;
  if (json::Unmarshal(*out, again)) fuzz::Fail("an encoded RegisterResponse does not decode");
  auto out2 = json::Marshal(again);
  if (!out2.ok() || *out2 != *out) fuzz::Fail("encoding is not stable");
  return 0;
}
