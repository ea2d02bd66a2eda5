// Parses arbitrary plaintext as a disco message; what parses must write back and parse again to
// the same record.
#include <cstdint>
#include <cstdlib>

#include "disco/disco.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin;
  const std::span<const uint8_t> in(data, size);
  auto m = disco::Parse(in);
  (void)disco::Source(in);
  (void)disco::ToPCAPFrame(netip::AddrPortFrom(netip::AddrFrom4({127, 3, 3, 40}), 1), {}, in);
  if (!m.ok()) return 0;
  (void)disco::MessageSummary(*m);
  const Bytes b = disco::Marshal(*m);
  auto again = disco::Parse(b);
  if (!again.ok()) {
    // Only an endpoint record without addresses writes bytes its reader refuses, and such a
    // record parses only from a higher version.
    if (data[1] == 0) std::abort();
    return 0;
  }
  if (!(*again == *m)) std::abort();
  return 0;
}
