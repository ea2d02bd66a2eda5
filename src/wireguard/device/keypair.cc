/*
 * Moves a peer's keypairs through the next, current and previous slots, and seals and opens
 * transport messages under a given keypair. A keypair that leaves the set has its index deleted,
 * so messages carrying that index stop finding it. The slot changes rely on the caller's lock;
 * sealing and opening touch no slot.
 */
#include "wireguard/device/keypair.h"

#include "wireguard/device/noise_types.h"

namespace hollin::device {

void Keypairs::Install(std::shared_ptr<Keypair> kp, IndexDeleter& indexes) {
  if (kp->isInitiator) {
    // With A previous, B current and C next, installing D leaves C previous and D current, and
    // deletes the indexes of A and B. Without C, B becomes previous and only A's index goes.
    std::shared_ptr<Keypair> oldPrevious = std::move(previous);
    if (next_ != nullptr) {
      previous = next_;
      SetNext(nullptr);
      if (current != nullptr) indexes.Delete(current->localIndex);
    } else {
      previous = std::move(current);
    }
    if (oldPrevious != nullptr) indexes.Delete(oldPrevious->localIndex);
    current = std::move(kp);
    return;
  }
  // current is left alone here: it stays in place until ReceivedWithKeypair promotes the new
  // keypair.
  if (next_ != nullptr) indexes.Delete(next_->localIndex);
  SetNext(std::move(kp));
  if (previous != nullptr) indexes.Delete(previous->localIndex);
  previous = nullptr;
}

bool Keypairs::ReceivedWithKeypair(const Keypair* kp, IndexDeleter& indexes) {
  if (!IsNext(kp) || next_.get() != kp) return false;
  if (previous != nullptr) indexes.Delete(previous->localIndex);
  previous = std::move(current);
  current = next_;
  SetNext(nullptr);
  return true;
}

void Keypairs::Clear(IndexDeleter& indexes) {
  for (std::shared_ptr<Keypair>* k : {&previous, &current}) {
    if (*k != nullptr) indexes.Delete((*k)->localIndex);
    k->reset();
  }
  if (next_ != nullptr) indexes.Delete(next_->localIndex);
  SetNext(nullptr);
}

Result<std::span<uint8_t>> SealTransport(std::span<uint8_t> out, const Keypair& kp,
                                         uint64_t counter, std::span<const uint8_t> plaintext) {
  uint8_t* h = out.data();
  PutUint32LE(h, MessageTransportType);
  PutUint32LE(h + MessageTransportOffsetReceiver, kp.remoteIndex);
  PutUint64LE(h + MessageTransportOffsetCounter, counter);
  const crypto::ChaCha20Poly1305Nonce nonce = crypto::NonceFromCounter(counter);
  Result<std::span<uint8_t>> sealed =
      kp.send.Seal(out.subspan(MessageTransportHeaderSize), nonce, plaintext);
  if (!sealed.ok()) return sealed.err();
  // The sealed size includes the 16-byte tag: 32 bytes of plaintext give 16 + 48 = 64.
  return out.first(MessageTransportHeaderSize + sealed->size());
}

Result<std::span<uint8_t>> OpenTransport(std::span<uint8_t> dst, const Keypair& kp,
                                         std::span<const uint8_t> message) {
  // The counter is read with no length check, so message must hold at least the header.
  const uint64_t counter = GetUint64LE(message.data() + MessageTransportOffsetCounter);
  const crypto::ChaCha20Poly1305Nonce nonce = crypto::NonceFromCounter(counter);
  return kp.receive.Open(dst, nonce, message.subspan(MessageTransportOffsetContent));
}

}  // namespace hollin::device
