/*
 * Makes a connection appear to begin with the given bytes: Read serves the stored prefix first and
 * then the wrapped connection, and the other calls pass straight through.
 */
#include <cstring>

#include "base/net/conn.h"
#include "base/sync.h"

namespace hollin::net {

namespace {

class PrefixConn final : public Conn {
 public:
  PrefixConn(ConnPtr c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}

  Result<size_t> Read(std::span<uint8_t> p) override {
    {
      MutexLock lock(mu_);
      if (off_ < prefix_.size()) {
        if (p.empty()) return size_t(0);
        // One Read never mixes prefix and connection bytes. With a 5-byte prefix and a 3-byte
        // buffer, reads return 3, then 2, and only the next one reaches the connection.
        size_t n = std::min(p.size(), prefix_.size() - off_);
        memcpy(p.data(), prefix_.data() + off_, n);
        off_ += n;
        if (off_ == prefix_.size()) {
          prefix_.clear();
          prefix_.shrink_to_fit();
          off_ = 0;
        }
        return n;
      }
    }
    // mu_ is released by now, so a read that blocks here does not hold the lock.
    return c_->Read(p);
  }
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  ConnPtr c_;
  Mutex mu_;
  std::string prefix_ HOLLIN_GUARDED_BY(mu_);
  size_t off_ HOLLIN_GUARDED_BY(mu_) = 0;
};

}  // namespace

ConnPtr WithPrefix(ConnPtr c, std::string prefix) {
  if (prefix.empty()) return c;
  return std::make_shared<PrefixConn>(std::move(c), std::move(prefix));
}

}  // namespace hollin::net
