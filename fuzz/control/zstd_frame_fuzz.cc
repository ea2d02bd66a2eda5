// zstd frames from the network (compressed map responses): decode under a limit, and what
// decodes must survive a round trip.
#include <cstdint>
#include <cstdlib>

#include "util/zstdframe/zstdframe.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zstdframe::AppendDecode({}, std::span(data, size), {zstdframe::MaxDecodedSize(1 << 20)});
  if (!r.err.ok()) return 0;
  if (r.dst.size() > (1u << 20)) abort();
  Bytes again = zstdframe::AppendEncode({}, r.dst, {zstdframe::FastestCompression});
  auto back = zstdframe::AppendDecode({}, again);
  if (!back.err.ok() || back.dst != r.dst) abort();
  return 0;
}
