// Whole byte strings to one zstd frame and back, with coders pooled by their options so hot
// paths (every map message, every log upload) never build a coder in steady state.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <utility>

#include "base/result.h"
#include "base/strconv.h"
#include "base/zstd/zstd.h"

namespace hollin::zstdframe {

// One option. Later options of a kind override earlier ones; a coder ignores kinds that do not
// apply to it.
struct Option {
  enum class Kind : uint8_t {
    encoderLevel,
    withChecksum,
    lowMemory,
    maxWindowSizeLog2,
    maxDecodedSize,
    maxDecodedSizeLog2,
  };
  Kind kind;
  uint64_t value;
};

// Speed classes of encoderLevel.
inline constexpr Option FastestCompression{Option::Kind::encoderLevel, 1};
inline constexpr Option DefaultCompression{Option::Kind::encoderLevel, 2};
inline constexpr Option BetterCompression{Option::Kind::encoderLevel, 3};
inline constexpr Option BestCompression{Option::Kind::encoderLevel, 4};

// Encoders write a content checksum; decoders verify it. Default true.
constexpr Option WithChecksum(bool v) { return {Option::Kind::withChecksum, v ? 1u : 0u}; }
// Favour low memory. Default false.
constexpr Option LowMemory(bool v) { return {Option::Kind::lowMemory, v ? 1u : 0u}; }
// The largest decoded size in bytes; default 2^63.
constexpr Option MaxDecodedSize(uint64_t n) { return {Option::Kind::maxDecodedSize, n}; }
// The same limit as a power of two: 2^k.
constexpr Option MaxDecodedSizeLog2(uint8_t k) { return {Option::Kind::maxDecodedSizeLog2, k}; }
// The window an encoder uses and the largest a decoder accepts: a power of two from 1024 to
// 2^29. Anything else is a programming error of the caller.
Option MaxWindowSize(uint64_t n);

using Options = std::span<const Option>;

// dst with one frame holding all of src appended.
Bytes AppendEncode(Bytes dst, std::span<const uint8_t> src, Options opts);
inline Bytes AppendEncode(Bytes dst, std::span<const uint8_t> src,
                          std::initializer_list<Option> opts = {}) {
  return AppendEncode(std::move(dst), src, Options(opts.begin(), opts.size()));
}
// dst with the content of every frame in src appended; on failure, dst as far as it got.
struct DecodeResult {
  Bytes dst;
  Error err;
};
DecodeResult AppendDecode(Bytes dst, std::span<const uint8_t> src, Options opts);
inline DecodeResult AppendDecode(Bytes dst, std::span<const uint8_t> src,
                                 std::initializer_list<Option> opts = {}) {
  return AppendDecode(std::move(dst), src, Options(opts.begin(), opts.size()));
}

// A pooled streaming encoder: Reset it onto the output, write, Close, then call putBack once.
struct StreamingEncoder {
  zstd::Writer* encoder;
  std::function<void()> putBack;
};
StreamingEncoder GetStreamingEncoder(std::initializer_list<Option> opts = {});

// A pooled streaming decoder: Reset it onto the input, read, then call putBack once.
struct StreamingDecoder {
  zstd::Reader* decoder;
  std::function<void()> putBack;
};
StreamingDecoder GetDecoder(std::initializer_list<Option> opts = {});

// How many coders the pools have built, for tests and benchmarks.
uint64_t CodersBuilt();

}  // namespace hollin::zstdframe
