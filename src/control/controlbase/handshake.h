// The client side of the Noise IK handshake as a plain object: it builds the initiation, is fed
// the server's response and yields the transport keys. It performs no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/secret.h"
#include "base/result.h"
#include "control/controlbase/messages.h"
#include "types/key/machine.h"

namespace hollin::controlbase {

struct NoiseChainingKeyTag;
struct NoiseKeyTag;
struct NoiseMachineKeyTag;
struct NoiseEphemeralKeyTag;

// A per-direction record nonce: 4 zero bytes, then a 64-bit big-endian counter. The counter
// value 2^64-1 is never used.
class nonce {
 public:
  bool Valid() const { return counter_ != UINT64_MAX; }
  void Increment();
  uint64_t counter() const { return counter_; }
  std::array<uint8_t, crypto::ChaCha20Poly1305NonceSize> Bytes() const;

 private:
  uint64_t counter_ = 0;
};

// One AEAD for exactly one Seal or Open under the all-zero nonce.
class singleUseCHP {
 public:
  singleUseCHP() = default;
  explicit singleUseCHP(crypto::ChaCha20Poly1305 c) : c_(std::move(c)) {}
  void Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);
  Error Open(std::span<uint8_t> out, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad);

 private:
  crypto::ChaCha20Poly1305& take();
  std::optional<crypto::ChaCha20Poly1305> c_;
  bool used_ = false;
};

class symmetricState {
 public:
  void Initialize();
  void MixHash(std::span<const uint8_t> data);
  Result<singleUseCHP> MixDH(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> pub);
  void EncryptAndHash(singleUseCHP& cipher, std::span<uint8_t> out, std::span<const uint8_t> plaintext);
  Error DecryptAndHash(singleUseCHP& cipher, std::span<uint8_t> out, std::span<const uint8_t> ciphertext);
  struct splitResult {
    crypto::ChaCha20Poly1305 c1, c2;
  };
  Result<splitResult> Split();

  void MarkFinished() { finished_ = true; }
  bool finished() const { return finished_; }
  const std::array<uint8_t, 32>& h() const { return h_; }

 private:
  void checkFinished() const;
  bool finished_ = false;
  std::array<uint8_t, 32> h_{};
  crypto::Secret<32, NoiseChainingKeyTag> ck_;
};

// What a completed handshake hands to the record layer.
struct transportKeys {
  crypto::ChaCha20Poly1305 tx, rx;
  std::array<uint8_t, 32> handshakeHash;
};

class clientHandshake {
 public:
  // Builds the initiation message. ephemeral is for tests; callers leave it empty.
  static Result<clientHandshake> Start(const key::MachinePrivate& machineKey,
                                       const key::MachinePublic& controlKey, uint16_t version,
                                       const key::MachinePrivate* ephemeral = nullptr);

  const initiationMessage& Initiation() const { return init_; }
  uint16_t version() const { return version_; }
  const key::MachinePublic& controlKey() const { return controlKey_; }

  // Consumes the 51-byte response (header included; its type and length are the caller's to
  // check). A second call is a programming error.
  Result<transportKeys> Finish(std::span<const uint8_t, responseMessageLen> resp);
  // Ends the handshake without a response (every way out of the continuation).
  void Abandon() { s_.MarkFinished(); }
  bool finished() const { return s_.finished(); }

 private:
  clientHandshake() = default;
  symmetricState s_;
  crypto::Secret<32, NoiseMachineKeyTag> machine_;
  crypto::Secret<32, NoiseEphemeralKeyTag> ephemeral_;
  key::MachinePublic controlKey_;
  uint16_t version_ = 0;
  initiationMessage init_{};
};

}  // namespace hollin::controlbase
