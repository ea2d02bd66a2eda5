// SSDP replies as the probe reads them, and the recorded list built from them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/portmapper/portmapper.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  Result<portmapper::uPnPDiscoResponse> r = portmapper::parseUPnPDiscoResponse(b);
  if (!r.ok()) return 0;
  std::vector<portmapper::uPnPDiscoResponse> v = {*r, *r, portmapper::uPnPDiscoResponse{}};
  v = portmapper::processUPnPResponses(v);
  if (v.empty() || v.size() > 2) std::abort();
  return 0;
}
