/*
 * Converts between GeneveHeader and its 8 wire bytes, multi-byte fields in big-endian order,
 * reporting errors before the buffer or the struct is touched.
 */
#include "net/packet/geneve.h"

namespace hollin::packet {

Error ErrShortBuffer() {
  static const Error& e = *new Error(NewError("short buffer"));
  return e;
}

Error GeneveHeader::Encode(std::span<uint8_t> b) const {
  if (b.size() < GeneveFixedHeaderLength) return ErrShortBuffer();
  if (!VNI.IsSet()) {
    static const Error& e = *new Error(NewError("VNI is unset"));
    return e;
  }
  if (Version > 3) {
    static const Error& e = *new Error(NewError("version must be <= 3"));
    return e;
  }
  const uint32_t vni = VNI.Get();
  // The version fills the top two bits, so 3 gives 0xC0; the zero bits below declare no options.
  b[0] = uint8_t(Version << 6);
  b[1] = Control ? 0x80 : 0;
  b[2] = uint8_t(Protocol >> 8);
  b[3] = uint8_t(Protocol);
  b[4] = uint8_t(vni >> 16);
  b[5] = uint8_t(vni >> 8);
  b[6] = uint8_t(vni);
  b[7] = 0;
  return {};
}

Error GeneveHeader::Decode(std::span<const uint8_t> b) {
  if (b.size() < GeneveFixedHeaderLength) return ErrShortBuffer();
  Version = b[0] >> 6;
  Control = (b[1] & 0x80) != 0;
  Protocol = uint16_t(b[2] << 8 | b[3]);
  // Set marks the identifier as present even when all three bytes are 0, so a decoded header
  // passes Encode's VNI check.
  VNI.Set(uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | b[6]);
  return {};
}

}  // namespace hollin::packet
