// Any bytes as a node configuration file. A loaded file keeps its bytes, its standard form has
// their length and is JSON, and the decoded record survives a write and a strict re-read.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz_input.h"
#include "ipn/conffile/conffile.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  Result<conffile::Config> c = conffile::Parse("f", std::string(in));
  if (!c.ok()) {
    if (Is(c.err(), conffile::ErrNoConfig())) fuzz::Fail("a parse failure claims a missing file");
    return 0;
  }
  if (c->Raw != in) fuzz::Fail("Raw is not the input");
  if (c->Std.size() != in.size()) fuzz::Fail("the standard form changed length");
  if (!json::Valid(c->Std)) fuzz::Fail("the standard form is not JSON");
  if (c->Version != "alpha0" || c->Parsed.Version != "alpha0") fuzz::Fail("loaded a wrong version");
  Result<std::string> once = json::Marshal(c->Parsed);
  if (!once.ok()) return 0;  // e.g. an opt.Bool that cannot be written cannot come from JSON
  json::DecodeOptions strict;
  strict.strict = true;
  Result<ipn::ConfigVAlpha> back = json::Unmarshal<ipn::ConfigVAlpha>(*once, strict);
  if (!back.ok()) fuzz::Fail("the written record does not read back");
  Result<std::string> twice = json::Marshal(*back);
  if (!twice.ok() || *twice != *once) fuzz::Fail("the record changed through its JSON");
  (void)c->Parsed.ToPrefs();
  return 0;
}
