// The start configuration the application hands the bridge, as far as the bridge reads it before
// it touches the system: the JSON record and the host map inside it.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz_input.h"
#include "internal/core/hostmap.h"
#include "internal/harmony/bridge.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harmony::bridgeConfig cfg;
  if (json::Unmarshal(fuzz::AsText(data, size), cfg)) return 0;
  core::HostMap m = core::parseHostMap(cfg.ProxyHosts);
  (void)core::LookupHostMap(m, cfg.Hostname);
  auto out = json::Marshal(cfg);
  if (!out.ok()) fuzz::Fail("a decoded configuration does not encode");
  harmony::bridgeConfig again;
  if (json::Unmarshal(*out, again) || again.StateDir != cfg.StateDir ||
      again.ProxyHosts != cfg.ProxyHosts || again.AuthKey != cfg.AuthKey) {
    fuzz::Fail("an encoded configuration decodes differently");
  }
  return 0;
}
