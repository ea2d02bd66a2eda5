// NAT-PMP and PCP replies: the three parsers on one input of exactly its size; what parses keeps
// the parsers' own invariants.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/portmapper/portmapper.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  auto [pmp, okPMP] = portmapper::parsePMPResponse(b);
  if (okPMP && (size < 12 || b[0] != 0)) std::abort();
  if (okPMP && pmp.OpCode == 0x81 && size != 16) std::abort();
  (void)pmp.String();
  auto [pcp, okPCP] = portmapper::parsePCPResponse(b);
  if (okPCP && (size < 24 || b[0] != 2)) std::abort();
  (void)pcp.String();
  Result<portmapper::pcpMapReply> m = portmapper::parsePCPMapResponse(b);
  if (m.ok() && (size < 60 || !m->external.Addr().IsValid())) std::abort();
  return 0;
}
