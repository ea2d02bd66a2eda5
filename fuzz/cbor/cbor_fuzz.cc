// Any bytes: the reader accepts one well-formed item or fails, within its limits, and never reads
// past the input.
#include <cstddef>
#include <cstdint>

#include "base/cbor/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hollin::cbor::Reader r(std::span<const uint8_t>(data, size));
  while (!r.AtEnd()) {
    const size_t before = r.Offset();
    if (r.Skip()) break;
    if (r.Offset() <= before || r.Offset() > size) __builtin_trap();
  }
  return 0;
}
