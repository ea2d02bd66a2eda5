#include "internal/core/conn.h"

#include <gtest/gtest.h>

#include "types/nettype/nettype.h"

namespace hollin::core {
namespace {

// A connection that can half-close only through the separate interface.
class HalfOnlyConn final : public net::Conn, public nettype::HalfCloser {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Error CloseRead() override { return {}; }
  Error CloseWrite() override {
    closedWrite = true;
    return NewError("boom");
  }
  bool closedWrite = false;
};

class PlainConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
};

TEST(CloseWrite, Transports) {
  auto h = std::make_shared<HalfOnlyConn>();
  CloseWrite(h);  // its error is dropped
  EXPECT_TRUE(h->closedWrite);
  CloseWrite(std::make_shared<PlainConn>());  // nothing to do, nothing fails
  CloseWrite(nullptr);
}

}  // namespace
}  // namespace hollin::core
