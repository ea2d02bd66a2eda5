// The state file is read back at every start; whatever a crash or an editor left there must be
// refused or read, never crash the node, and what is read must write back to a file that reads
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipn/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = hollin::store::DecodeStateFile(in);
  if (!m.ok()) return 0;
  auto text = hollin::store::EncodeStateFile(*m);
  if (!text.ok()) std::abort();
  auto again = hollin::store::DecodeStateFile(*text);
  if (!again.ok() || *again != *m) std::abort();
  return 0;
}
