// Session keypairs and a peer's set of them (current, previous, pending next).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/crypto/chacha20poly1305.h"
#include "base/result.h"
#include "wireguard/replay/replay.h"

namespace hollin::device {

// One direction pair of transport keys, made by a finished handshake.
struct Keypair {
  Keypair(crypto::ChaCha20Poly1305 s, crypto::ChaCha20Poly1305 r)
      : send(std::move(s)), receive(std::move(r)) {}

  std::atomic<uint64_t> sendNonce{0};  // the next counter to send
  crypto::ChaCha20Poly1305 send;
  crypto::ChaCha20Poly1305 receive;
  replay::Filter replayFilter;  // used by the peer's one receive task only
  bool isInitiator = false;
  int64_t created = 0;  // the owner clock's Mono() at derivation
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// What key rotation needs of the index table: dropping the index of a keypair that leaves the set.
class IndexDeleter {
 public:
  virtual ~IndexDeleter() = default;
  // Index 0 names nothing and is ignored.
  virtual void Delete(uint32_t index) = 0;
};

// A peer's keypairs. The caller holds the peer's keypairs lock around every method except
// IsNext, which the receive path calls per packet without it.
class Keypairs {
 public:
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;

  const std::shared_ptr<Keypair>& next() const { return next_; }
  bool IsNext(const Keypair* kp) const { return kp != nullptr && nextRaw_.load() == kp; }

  // Installs a keypair just derived. As initiator it is used at once; as responder it waits in
  // next until a transport message under it arrives.
  void Install(std::shared_ptr<Keypair> kp, IndexDeleter& indexes);

  // Confirms the pending keypair on its first authenticated packet; whether kp was the pending one.
  bool ReceivedWithKeypair(const Keypair* kp, IndexDeleter& indexes);

  // Drops all three, deleting their indexes.
  void Clear(IndexDeleter& indexes);

 private:
  void SetNext(std::shared_ptr<Keypair> kp) {
    nextRaw_.store(kp.get());
    next_ = std::move(kp);
  }

  std::shared_ptr<Keypair> next_;
  std::atomic<const Keypair*> nextRaw_{nullptr};
};

// Seals a transport message: the 16-byte header, then plaintext (already padded) encrypted under
// the keypair's send key at counter. out must hold 16 + plaintext.size() + 16 bytes and may start
// 16 bytes before plaintext (sealing in place). Returns the message.
Result<std::span<uint8_t>> SealTransport(std::span<uint8_t> out, const Keypair& kp,
                                         uint64_t counter, std::span<const uint8_t> plaintext);
// Opens a transport message's content under the receive key into dst (which may be the content
// itself); the replay check is the caller's. Returns the plaintext.
Result<std::span<uint8_t>> OpenTransport(std::span<uint8_t> dst, const Keypair& kp,
                                         std::span<const uint8_t> message);

}  // namespace hollin::device
