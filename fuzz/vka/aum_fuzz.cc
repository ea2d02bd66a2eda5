// Update records from outside: what decodes re-encodes to bytes that decode to the same record
// and encode again identically; validation and weighing never fail hard.
#include <cstddef>
#include <cstdint>

#include "vka/aum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hollin::vka::AUM a;
  if (a.Unserialize(std::span<const uint8_t>(data, size))) return 0;
  const hollin::Bytes enc = a.Serialize();
  hollin::vka::AUM b;
  if (b.Unserialize(enc) || !(b == a) || b.Serialize() != enc) __builtin_trap();
  (void)a.StaticValidate();
  (void)a.Hash();
  if (a.State) (void)a.Weight(*a.State);
  return 0;
}
