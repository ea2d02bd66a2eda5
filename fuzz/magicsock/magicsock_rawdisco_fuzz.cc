// Parses arbitrary bytes as the raw disco listener's packets of both families: the payload must be
// the input's tail after the UDP header, present exactly when the headers fit, and the addresses
// and ports must be the header's bytes.
#include <cstdint>
#include <cstdlib>

#include "wgengine/magicsock/rawdisco.h"

namespace {

using namespace hollin;

void check(std::span<const uint8_t> in, bool v6) {
  const magicsock::parsedUDPPacket p = magicsock::parseUDPPacket(in, v6);
  size_t udp = 0;
  bool fits;
  if (v6) {
    udp = 40;
    fits = in.size() >= 48;
  } else {
    udp = in.empty() ? 0 : size_t(in[0] & 0x0f) * 4;
    fits = in.size() >= 20 && in.size() >= udp + 8;
  }
  if (p.payload.has_value() != fits) std::abort();
  if (!fits) {
    if (p.src.Addr().IsValid() || p.dst.Addr().IsValid()) std::abort();
    return;
  }
  if (p.payload->data() != in.data() + udp + 8 || p.payload->size() != in.size() - udp - 8) std::abort();
  if (p.src.Port() != (in[udp] << 8 | in[udp + 1]) || p.dst.Port() != (in[udp + 2] << 8 | in[udp + 3])) std::abort();
  if (v6) {
    if (!p.src.Addr().Is6() || !p.dst.Addr().Is6()) std::abort();
    const auto s = p.src.Addr().As16(), d = p.dst.Addr().As16();
    for (size_t i = 0; i < 16; i++) {
      if (s[i] != in[8 + i] || d[i] != in[24 + i]) std::abort();
    }
  } else {
    if (!p.src.Addr().Is4() || !p.dst.Addr().Is4()) std::abort();
    const auto s = p.src.Addr().As4(), d = p.dst.Addr().As4();
    for (size_t i = 0; i < 4; i++) {
      if (s[i] != in[12 + i] || d[i] != in[16 + i]) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  check(in, false);
  check(in, true);
  return 0;
}
