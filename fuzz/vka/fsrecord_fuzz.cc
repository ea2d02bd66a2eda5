// The file store's record files: any bytes decode or fail, and what decodes re-encodes stably.
#include <cstddef>
#include <cstdint>

#include "vka/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hollin::vka::fsHashInfo r;
  if (r.Unserialize(std::span<const uint8_t>(data, size))) return 0;
  const hollin::Bytes enc = r.Serialize();
  hollin::vka::fsHashInfo again;
  if (again.Unserialize(enc) || again.Serialize() != enc) __builtin_trap();
  return 0;
}
