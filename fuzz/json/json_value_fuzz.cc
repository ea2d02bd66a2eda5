// Any bytes into a generic JSON value. What decodes must write, and what it writes must decode to
// the same text again.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz_input.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  bool valid = json::Valid(in);
  (void)json::ValidStrict(in);
  auto v = json::Unmarshal<json::Value>(in);
  if (v.ok() != valid) fuzz::Fail("Unmarshal and Valid disagree");
  if (!v.ok()) return 0;
  auto out = json::Marshal(*v);
  if (!out.ok()) fuzz::Fail("a decoded value does not encode");
  auto again = json::Unmarshal<json::Value>(*out);
  if (!again.ok()) fuzz::Fail("an encoded value does not decode");
  auto out2 = json::Marshal(*again);
  if (!out2.ok() || *out2 != *out) fuzz::Fail("encoding is not stable");
  std::string compact;
  if (json::Compact(compact, in)) fuzz::Fail("Compact refuses valid JSON");
  std::string indented;
  if (json::Indent(indented, in, "", "  ")) fuzz::Fail("Indent refuses valid JSON");
  return 0;
}
