// A connection that serves the fuzzer's bytes in chunks and swallows writes.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "base/net/conn.h"
#include "base/net/errors.h"

namespace hollin::fuzz {

// Plays a fixed byte span back as a network connection, a bounded piece per Read and then EOF,
// while writes report full success and are dropped.
class bytesConn final : public net::Conn {
 public:
  // The span is not copied, so the bytes must outlive the connection. A chunk of 0 becomes 1, or
  // Read would return 0 bytes forever without reaching EOF.
  bytesConn(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk ? chunk : 1) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (data_.empty()) return net::ErrEOF();
    size_t n = std::min({p.size(), data_.size(), chunk_});
    std::memcpy(p.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
};

}  // namespace hollin::fuzz
