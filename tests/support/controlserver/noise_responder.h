// The responder half of Noise_IK_25519_ChaChaPoly_BLAKE2s as the coordination server speaks it,
// built from the Noise Protocol Framework's rules and the control protocol's message layouts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/crypto/chacha20poly1305.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "types/key/machine.h"

namespace hollin::testsupport {

struct ResponderResult {
  std::array<uint8_t, 51> response;
  key::MachinePublic clientMachineKey;
  uint16_t version = 0;
  std::array<uint8_t, 32> handshakeHash;
  std::array<uint8_t, 32> rxKey, txKey;  // responder's view: rx = initiator's send key
};

// Checks a 101-byte initiation (header included) against the server's static key and builds the
// 51-byte response.
Result<ResponderResult> RespondIK(std::span<const uint8_t> initiation,
                                  const key::MachinePrivate& serverKey, uint16_t wantVersion);

// The server side of the record layer over a Conn: big-endian counters from 0, one AEAD per
// direction, records of type 4.
class RecordPeer {
 public:
  RecordPeer(net::ConnPtr conn, std::span<const uint8_t, 32> rxKey,
             std::span<const uint8_t, 32> txKey);
  // Seals one record of p (at most 4077 bytes).
  Error WriteRecord(std::span<const uint8_t> p);
  // A raw record: header and ciphertext exactly as given, for fault tests.
  static std::string Seal(std::span<const uint8_t, 32> key, uint64_t counter,
                          std::span<const uint8_t> p);
  // Reads one record and opens it.
  Result<std::string> ReadRecord();
  uint64_t txCounter() const { return txCounter_; }

 private:
  net::ConnPtr conn_;
  std::array<uint8_t, 32> rxKey_, txKey_;
  std::optional<crypto::ChaCha20Poly1305> rx_, tx_;
  uint64_t rxCounter_ = 0, txCounter_ = 0;
};

std::array<uint8_t, 12> BigEndianNonce(uint64_t counter);

}  // namespace hollin::testsupport
