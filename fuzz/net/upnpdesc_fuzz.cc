// The root-device description walk: any document either fails or yields services whose control
// URLs are absolute or empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/portmapper/portmapper.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  Result<portmapper::upnpRootDevice> d = portmapper::parseRootDesc(xml, "http://192.168.1.1:5000/rootDesc.xml");
  if (!d.ok()) return 0;
  for (const auto& s : d->services) {
    if (!s.controlURL.empty() && s.controlURL.find("://") == std::string::npos) std::abort();
  }
  return 0;
}
