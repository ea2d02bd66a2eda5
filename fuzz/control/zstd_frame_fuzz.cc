// zstd frames from the network (compressed map responses): decode under a limit without sizing
// anything by the header's claim, and what decodes must survive a round trip.
#include <cstdint>
#include <cstdlib>

#include "util/zstdframe/zstdframe.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zstdframe::AppendDecode({}, std::span(data, size), {zstdframe::MaxDecodedSize(1 << 24)});
  // A header's content size is a claim: the output may cost a small multiple of the input or of
  // what actually decoded, never what the header says.
  if (r.dst.capacity() > 8 * size + 2 * r.dst.size() + 8192) abort();
  if (!r.err.ok()) return 0;
  if (r.dst.size() > (1u << 24)) abort();
  Bytes again = zstdframe::AppendEncode({}, r.dst, {zstdframe::FastestCompression});
  auto back = zstdframe::AppendDecode({}, again);
  if (!back.err.ok() || back.dst != r.dst) abort();
  return 0;
}
