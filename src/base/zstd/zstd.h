// zstd compression: whole buffers and streams, with a limit on the decoded size. Encoders and
// decoders keep their library context between calls; one object serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io/io.h"
#include "base/result.h"

namespace hollin::zstd {

// "zstd: decompressed size exceeds configured limit".
const Error& ErrDecodedSizeExceeded();

struct EncoderOptions {
  // The library's compression level (1 fastest .. 19; 0 means the library default, 3).
  int level = 0;
  // Writes a content checksum that decoders verify.
  bool checksum = true;
  // log2 of the window; 0 lets the level choose.
  int windowLog = 0;
  // Records the content size in the frame header when it is known (whole-buffer encodes).
  bool contentSize = true;
};

// The decoded-size limit of decoders that do not set one. Input is outside bytes more often than
// not, so there is no unlimited default: a caller that expects more says so.
inline constexpr uint64_t kDefaultMaxDecodedSize = 64 << 20;

struct DecoderOptions {
  // The largest decoded size accepted, across all frames of one input.
  uint64_t maxDecodedSize = kDefaultMaxDecodedSize;
  // log2 of the largest window accepted; 0 is the library's default limit (2^27).
  int maxWindowLog = 0;
};

class Encoder {
 public:
  explicit Encoder(EncoderOptions opts = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses src into one frame, appended to dst.
  Error EncodeAll(std::span<const uint8_t> src, std::string& dst);
  Result<std::string> EncodeAll(std::string_view src);
  const EncoderOptions& options() const { return opts_; }

 private:
  friend class Writer;
  EncoderOptions opts_;
  void* cctx_;
};

class Decoder {
 public:
  explicit Decoder(DecoderOptions opts = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decompresses every frame of src, appended to dst. A truncated or corrupt input fails, as does
  // output beyond maxDecodedSize; dst then holds only the frames that decoded whole before it.
  Error DecodeAll(std::span<const uint8_t> src, std::string& dst);
  Result<std::string> DecodeAll(std::string_view src);
  const DecoderOptions& options() const { return opts_; }

 private:
  friend class Reader;
  DecoderOptions opts_;
  void* dctx_;
};

// One-shot helpers with fresh contexts.
Result<std::string> Compress(std::string_view src, int level = 0);
Result<std::string> Decompress(std::string_view src, uint64_t maxDecodedSize);

// Compresses what is written into one frame on dst. Flush ends a block so that the reader can
// decode everything written so far; Close ends the frame (it does not close dst).
class Writer final : public io::WriteCloser {
 public:
  Writer(io::Writer* dst, EncoderOptions opts = {});
  ~Writer() override;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error Flush();
  Error Close() override;
  // Starts a new frame on dst (the previous one must be closed or abandoned).
  void Reset(io::Writer* dst);

 private:
  Error Drive(std::span<const uint8_t> in, int mode);
  io::Writer* dst_;
  Encoder enc_;
  std::string out_;
  bool closed_ = false;
  Error err_;
};

// Decompresses a stream of frames read from src.
class Reader final : public io::Reader {
 public:
  Reader(io::Reader* src, DecoderOptions opts = {});
  ~Reader() override;
  Result<size_t> Read(std::span<uint8_t> p) override;
  void Reset(io::Reader* src);

 private:
  io::Reader* src_;
  Decoder dec_;
  std::string in_;
  size_t avail_ = 0;
  size_t inPos_ = 0;
  uint64_t total_ = 0;
  bool midFrame_ = false;
  bool srcDone_ = false;
  Error err_;
};

}  // namespace hollin::zstd
