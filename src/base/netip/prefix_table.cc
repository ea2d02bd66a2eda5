#include "base/netip/prefix_table.h"

namespace hollin::netip::detail {

Prefix TriePrefix(U128 key, int bits, bool v6) {
  if (!v6) {
    const uint32_t a = uint32_t(key >> 96);
    return PrefixFrom(AddrFrom4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}),
                      bits);
  }
  return PrefixFrom(AddrAccess::Make(uint64_t(key >> 64), uint64_t(key), AddrAccess::kZ6), bits);
}

}  // namespace hollin::netip::detail
