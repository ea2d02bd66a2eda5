// Datagrams from the kernel's route socket through the route listener's message walker: nothing
// may crash or read past the datagram.
#include <cstdint>
#include <vector>

#include "wireguard/device/routelistener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so reading past it is caught.
  std::vector<uint8_t> b(data, data + size);
  size_t n = 0;
  hollin::device::WalkRouteMessages(b, [&n](uint32_t, std::optional<int32_t>) { n++; });
  return n > size ? 1 : 0;
}
