// STUN parsing: both parsers on one input copied to a buffer of exactly its size; a request we
// build parses back to its own ID, and a response that parses has a valid address.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/stun/stun.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  stun::Response r = stun::ParseResponse(b);
  if (!r.err && !r.addr.IsValid()) std::abort();
  stun::BindingRequest br = stun::ParseBindingRequest(b);
  if (!br.err) {
    // Only our own software passes; its request must round-trip.
    auto again = stun::ParseBindingRequest(stun::Request(br.tx));
    if (again.err || again.tx != br.tx) std::abort();
  }
  if (stun::Is(b) != (b.size() >= 20 && (b[0] & 0xc0) == 0 && b[4] == 0x21 && b[5] == 0x12 &&
                      b[6] == 0xa4 && b[7] == 0x42)) {
    std::abort();
  }
  return 0;
}
