/*
 * Turns a raw address and mask into a prefix, refusing masks whose ones are not contiguous.
 */
#include "net/netaddr/netaddr.h"

namespace hollin::netaddr {

namespace {

// The number of leading one bits, or -1 when a one follows a zero.
int MaskOnes(std::span<const uint8_t> mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i == mask.size()) return ones;
  uint8_t b = mask[i];
  while (b & 0x80) {
    ++ones;
    b = static_cast<uint8_t>(b << 1);
  }
  if (b != 0) return -1;
  for (++i; i < mask.size(); ++i) {
    if (mask[i] != 0) return -1;
  }
  return ones;
}

}  // namespace

std::pair<netip::Prefix, bool> FromStdIPNet(std::span<const uint8_t> ip,
                                            std::span<const uint8_t> mask) {
  auto [addr, ok] = netip::AddrFromSlice(ip);
  if (!ok) return {netip::Prefix(), false};
  addr = addr.Unmap();
  // The mask's size need not match the address's; the validity check below catches a length too
  // long for the family.
  if (mask.size() != 4 && mask.size() != 16) return {netip::Prefix(), false};
  int ones = MaskOnes(mask);
  if (ones < 0) return {netip::Prefix(), false};
  netip::Prefix p = netip::PrefixFrom(addr, ones);
  if (!p.IsValid()) return {netip::Prefix(), false};
  return {p, true};
}

}  // namespace hollin::netaddr
