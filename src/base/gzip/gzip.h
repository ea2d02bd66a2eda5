// Reading gzip streams (RFC 1952), members one after another, over zlib.
#pragma once

#include <memory>
#include <string>

#include "base/io/io.h"
#include "base/result.h"

namespace hollin::gzip {

// "gzip: invalid header".
const Error& ErrHeader();
// "gzip: invalid checksum" and other corrupt data.
const Error& ErrChecksum();

class Reader final : public io::ReadCloser {
 public:
  ~Reader() override;
  Result<size_t> Read(std::span<uint8_t> p) override;
  // Ends decoding; does not close the source.
  Error Close() override;

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(io::Reader* src);
  Reader();
  Error fill();
  io::Reader* src_ = nullptr;
  void* z_;
  std::string in_;
  bool srcDone_ = false, streamEnd_ = false;
  Error err_;
};

// Reads the first member's header at once: a source that does not begin with one fails with
// ErrHeader (or the source's own error).
Result<std::unique_ptr<Reader>> NewReader(io::Reader* src);

}  // namespace hollin::gzip
