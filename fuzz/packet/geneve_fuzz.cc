// Geneve headers: whatever decodes encodes back to the same fixed fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/packet/geneve.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  packet::GeneveHeader h;
  if (h.Decode(in)) return 0;
  std::vector<uint8_t> out(8);
  if (h.Encode(out)) std::abort();  // a decoded header always has a VNI and a 2-bit version
  packet::GeneveHeader again;
  if (again.Decode(out) || !(again == h)) std::abort();
  if (out[2] != in[2] || out[3] != in[3] || out[4] != in[4] || out[5] != in[5] ||
      out[6] != in[6] || (out[0] >> 6) != (in[0] >> 6) || (out[1] & 0x80) != (in[1] & 0x80)) {
    std::abort();
  }
  return 0;
}
