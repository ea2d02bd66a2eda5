// Any bytes into the LooseJSON parser. An accepted text packs back to itself, and so does its clone;
// its standard form has the same length and line feeds, and is JSON (duplicate names allowed).
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz_input.h"
#include "loosejson/loosejson.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  auto v = loosejson::Parse(in);
  std::string out;
  Error err = loosejson::Standardize(in, out);
  if (v.ok() == static_cast<bool>(err)) fuzz::Fail("Parse and Standardize disagree");
  if (!v.ok()) {
    if (out != in) fuzz::Fail("a failed Standardize changed its input");
    return 0;
  }
  if (v->String() != in) fuzz::Fail("packing does not give the input");
  if (v->Clone().String() != in) fuzz::Fail("a clone packs differently");
  if (out.size() != in.size()) fuzz::Fail("the standard form changed length");
  for (size_t i = 0; i < in.size(); ++i) {
    if ((in[i] == '\n') != (out[i] == '\n')) fuzz::Fail("the standard form moved a line feed");
  }
  if (!json::Valid(out)) fuzz::Fail("the standard form is not JSON");
  return 0;
}
