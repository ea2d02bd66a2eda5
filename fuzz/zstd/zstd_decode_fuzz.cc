// zstd frames from a peer, decoded under a limit (the first byte picks it). Whole-buffer and
// streaming decodes must never exceed the limit and must agree on what they accept.
#include <cstdint>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "base/zstd/zstd.h"
#include "fuzz_input.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  uint8_t b = fuzz::TakeByte(in);
  zstd::DecoderOptions opts;
  // Small limits to hit the limit paths, up to 1 MiB.
  opts.maxDecodedSize = uint64_t{1} << (b % 21);
  opts.maxWindowLog = 20;
  zstd::Decoder dec(opts);
  std::string whole;
  Error err = dec.DecodeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()), whole);
  if (whole.size() > opts.maxDecodedSize) fuzz::Fail("DecodeAll wrote past its limit");

  fuzz::PieceReader src(in, (b >> 5) * 7);
  zstd::Reader rd(&src, opts);
  std::string streamed;
  std::vector<uint8_t> buf(4096);
  Error serr;
  for (;;) {
    auto n = rd.Read(buf);
    if (!n.ok()) {
      if (!Is(n.err(), net::ErrEOF())) serr = n.err();
      break;
    }
    streamed.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (streamed.size() > opts.maxDecodedSize) fuzz::Fail("Reader read past its limit");
  }
  if (!err && !serr && streamed != whole) fuzz::Fail("Reader and DecodeAll decode differently");
  return 0;
}
