/*
 * Checks both addresses, then writes them as a text line for version 1 or as signature, flags,
 * length, addresses and ports for version 2.
 */
#include "net/proxyproto/proxyproto.h"

#include <cstdint>

#include "base/fmt.h"

namespace hollin::proxyproto {
namespace {

constexpr char kSig[] = "\r\n\r\n\0\r\nQUIT\n";  // 12 bytes

// High byte first: 443 (0x01BB) goes out as 01 BB.
void put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

}  // namespace

Result<std::string> Format(const Header& h) {
  const netip::Addr src = h.Src.Addr().Unmap(), dst = h.Dst.Addr().Unmap();
  if (!src.IsValid() || !dst.IsValid()) return NewError("proxyproto: invalid address");
  if (src.Is4() != dst.Is4()) return NewError("proxyproto: source and destination families differ");
  const bool v4 = src.Is4();
  if (h.Version == 1) {
    return Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6", src.String(), dst.String(),
                   h.Src.Port(), h.Dst.Port());
  }
  if (h.Version != 2) return Errorf("proxyproto: unknown version %d", h.Version);
  // The length is explicit because the signature holds a NUL byte, where a plain C-string copy
  // would stop.
  std::string out(kSig, sizeof(kSig) - 1);
  out.push_back(char(0x21));             // version 2, PROXY
  out.push_back(char(v4 ? 0x11 : 0x21));  // TCP over IPv4 / IPv6
  // Counts the bytes that follow: 4 + 4 + 2 + 2 = 12, or 16 + 16 + 2 + 2 = 36.
  put16(out, v4 ? 12 : 36);
  if (v4) {
    for (uint8_t b : src.As4()) out.push_back(char(b));
    for (uint8_t b : dst.As4()) out.push_back(char(b));
  } else {
    for (uint8_t b : src.As16()) out.push_back(char(b));
    for (uint8_t b : dst.As16()) out.push_back(char(b));
  }
  put16(out, h.Src.Port());
  put16(out, h.Dst.Port());
  return out;
}

}  // namespace hollin::proxyproto
