// The encrypted byte stream to the coordination server, and the client handshake that opens it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/crypto/chacha20poly1305.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "control/controlbase/handshake.h"
#include "control/controlbase/messages.h"
#include "types/key/machine.h"

namespace hollin::controlbase {

// A 4096-byte message buffer from the process-wide pool.
using maxMsgBuffer = std::array<uint8_t, maxMessageSize>;
std::unique_ptr<maxMsgBuffer> getMaxMsgBuffer();
void putMaxMsgBuffer(std::unique_ptr<maxMsgBuffer> b);

// The receive buffer holds up to 16 records, so one read of the underlying stream can bring in
// many and one Read can hand them all out (one wake-up of an HTTP/2 reader instead of sixteen).
// It is taken only while received bytes are pending.
inline constexpr size_t rxBufferSize = 16 * maxMessageSize;
using rxBuffer = std::array<uint8_t, rxBufferSize>;
std::unique_ptr<rxBuffer> getRxBuffer();
void putRxBuffer(std::unique_ptr<rxBuffer> b);

class errCipherExhausted final : public ErrorImpl {
 public:
  std::string Message() const override {
    return "cipher exhausted, no more nonces available for current key";
  }
};

class errPartialWrite final : public ErrorImpl {
 public:
  explicit errPartialWrite(Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

class errReadTooBig final : public ErrorImpl {
 public:
  explicit errReadTooBig(size_t requested) : requested(requested) {}
  std::string Message() const override;
  const size_t requested;
};

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr conn, uint16_t version, key::MachinePublic peer, transportKeys keys);
  ~Conn() override;

  Result<size_t> Read(std::span<uint8_t> p) override;
  // Records leave one per write of the underlying stream. After a failure the connection's send
  // direction is dead: the first failure returns its cause (with the bytes already sent, as a
  // partial write), every later one the stored error.
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }

  uint16_t ProtocolVersion() const { return version_; }
  const key::MachinePublic& Peer() const { return peer_; }
  const std::array<uint8_t, 32>& HandshakeHash() const { return handshakeHash_; }

 private:
  struct rxState {
    Mutex mu;
    std::optional<crypto::ChaCha20Poly1305> cipher HOLLIN_GUARDED_BY(mu);
    nonce n HOLLIN_GUARDED_BY(mu);
    std::unique_ptr<rxBuffer> buf HOLLIN_GUARDED_BY(mu);
    size_t nbuf HOLLIN_GUARDED_BY(mu) = 0;   // bytes held in buf
    size_t next HOLLIN_GUARDED_BY(mu) = 0;   // first byte of buf not yet consumed
    std::span<uint8_t> plaintext HOLLIN_GUARDED_BY(mu);
    std::array<uint8_t, headerLen> hdrBuf HOLLIN_GUARDED_BY(mu){};
    // A failure met while filling a read from records already buffered; the next Read reports it.
    Error stashed HOLLIN_GUARDED_BY(mu);
  };
  struct txState {
    Mutex mu;
    std::optional<crypto::ChaCha20Poly1305> cipher HOLLIN_GUARDED_BY(mu);
    nonce n HOLLIN_GUARDED_BY(mu);
    Error err HOLLIN_GUARDED_BY(mu);
  };

  Error decryptOneLocked() HOLLIN_REQUIRES(rx_.mu);
  bool wholeRecordBufferedLocked() HOLLIN_REQUIRES(rx_.mu);
  Result<std::span<uint8_t>> readNLocked(size_t total) HOLLIN_REQUIRES(rx_.mu);
  Error decryptLocked(std::span<uint8_t> msg) HOLLIN_REQUIRES(rx_.mu);
  Result<std::span<const uint8_t>> encryptLocked(std::span<const uint8_t> plaintext,
                                                 maxMsgBuffer& buf) HOLLIN_REQUIRES(tx_.mu);
  Result<size_t> writeLocked(std::span<const uint8_t> p) HOLLIN_REQUIRES(tx_.mu);

  const net::ConnPtr conn_;
  const uint16_t version_;
  const key::MachinePublic peer_;
  const std::array<uint8_t, 32> handshakeHash_;
  rxState rx_;
  txState tx_;
};
using ConnPtr = std::shared_ptr<Conn>;

using HandshakeContinuation =
    std::function<Result<ConnPtr>(const Context& ctx, const net::ConnPtr& conn)>;

struct Deferred {
  initiationMessage Initiation;
  HandshakeContinuation Continue;  // call once, on the conn the initiation went out on
};

// Builds the initiation without touching a connection; the continuation reads the server's
// answer and yields the Conn.
Result<Deferred> ClientDeferred(const key::MachinePrivate& machineKey,
                                const key::MachinePublic& controlKey, uint16_t protocolVersion);

}  // namespace hollin::controlbase
