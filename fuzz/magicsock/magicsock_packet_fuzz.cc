// Classifies arbitrary datagrams as a receive path does: what is called STUN, disco or
// Geneve-wrapped must hold the bytes those kinds need, and a Geneve header must then decode.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "wgengine/magicsock/magicsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin;
  const std::span<const uint8_t> in(data, size);
  const magicsock::packetLooks l = magicsock::packetLooksLike(in);
  if (l.kind == magicsock::packetKind::stun && (size < 20 || l.geneve)) std::abort();
  std::span<const uint8_t> rest = in;
  if (l.geneve) {
    packet::GeneveHeader h;
    if (size < packet::GeneveFixedHeaderLength || h.Decode(in)) std::abort();
    rest = in.subspan(packet::GeneveFixedHeaderLength);
  }
  if (l.kind == magicsock::packetKind::disco &&
      (rest.size() < disco::MagicAndKeyLen || std::memcmp(rest.data(), disco::Magic.data(), disco::Magic.size()) != 0)) {
    std::abort();
  }
  return 0;
}
