// The Noise IKpsk2 handshake of WireGuard as plain objects: they take bytes, a clock and a random
// source and return results. The device runtime holds the locks (static identity, then a peer's
// handshake, then its keypairs, then the index table) around these calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/crypto/secret.h"
#include "base/result.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/tai64n/tai64n.h"

namespace hollin::device {

// The Noise construction and WireGuard's identifier, from the protocol's paper.
inline constexpr std::string_view NoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view WGIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

using NoiseHash = std::array<uint8_t, 32>;
using NoiseChainKey = crypto::Secret<32, struct NoiseChainKeyTag>;
using NoiseSymmetricKey = crypto::Secret<32, struct NoiseSymmetricKeyTag>;

// The initial chaining key and hash, computed once.
const NoiseChainKey& InitialChainKey();
const NoiseHash& InitialHash();

// Sees the handshake's running values: h and c after every mix, and the transport keys before
// they are wiped. Null in production; the protocol tests compare it with an independent oracle.
class NoiseTrace {
 public:
  virtual ~NoiseTrace() = default;
  virtual void Mixed(std::string_view step, std::span<const uint8_t, 32> hash,
                     std::span<const uint8_t, 32> chainKey) = 0;
  virtual void TransportKeys(std::span<const uint8_t, 32> send,
                             std::span<const uint8_t, 32> receive) = 0;
};

// What the operations need from outside: the clock (monotonic readings for ages, wall time for
// timestamps), the random source and the trace.
struct NoiseEnv {
  Clock* clock = nullptr;  // null: DefaultClock()
  RandomFunc random;       // empty: SystemRandom()
  NoiseTrace* trace = nullptr;

  Clock& Clk() const { return clock != nullptr ? *clock : DefaultClock(); }
  const RandomFunc& Random() const { return random ? random : SystemRandom(); }
};

// The device's own key pair.
struct StaticIdentity {
  NoisePrivateKey privateKey;
  NoisePublicKey publicKey;

  static StaticIdentity From(const NoisePrivateKey& priv) { return {priv, PublicKeyOf(priv)}; }
};

enum class HandshakeState : int {
  Zeroed = 0,
  InitiationCreated = 1,
  InitiationConsumed = 2,
  ResponseCreated = 3,
  ResponseConsumed = 4,
};
std::string HandshakeStateString(HandshakeState s);

// The handshake that the index table and the handshake operations see of the table.
class HandshakeIndexes : public IndexDeleter {
 public:
  // Draws a fresh non-zero index naming this handshake.
  virtual Result<uint32_t> NewIndexForHandshake() = 0;
  // Makes the handshake's index name the keypair instead.
  virtual void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) = 0;
};

// One peer's handshake state.
struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  NoiseHash hash{};
  NoiseChainKey chainKey;
  NoisePresharedKey presharedKey;
  NoisePrivateKey localEphemeral;
  uint32_t localIndex = 0;  // 0: none
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic;
  NoisePublicKey remoteEphemeral;
  // The agreement of the device's static key with remoteStatic; all zero when it gave zero.
  crypto::Secret<32, struct StaticStaticTag> precomputedStaticStatic;
  tai64n::Timestamp lastTimestamp;
  std::optional<int64_t> lastInitiationConsumption;  // Mono() of the owner's clock
  std::optional<int64_t> lastSentHandshake;          // set by the send path

  // Recomputes precomputedStaticStatic for a (new) device private key.
  void Precompute(const NoisePrivateKey& devicePrivate);
  // Wipes the in-progress values. The caller deletes localIndex from the index table first.
  void Clear();
};

// The message without its MACs.
Result<MessageInitiation> CreateMessageInitiation(const NoiseEnv& env, const StaticIdentity& id,
                                                  Handshake& hs, HandshakeIndexes& indexes);

// The first half of consuming an initiation, before the peer is known: who sent it and the
// running values. Wiped when destroyed.
struct InitiationStatic {
  NoisePublicKey initiator;
  NoiseHash hash{};
  NoiseChainKey chainKey;
  uint32_t sender = 0;
  NoisePublicKey ephemeral;
  ~InitiationStatic() { crypto::Wipe(hash); }
};
std::optional<InitiationStatic> ConsumeInitiationStatic(const NoiseEnv& env,
                                                        const StaticIdentity& id,
                                                        const MessageInitiation& msg);

enum class InitiationVerdict {
  Accepted,
  Invalid,  // the timestamp does not authenticate, or no static-static secret
  Replay,   // the timestamp is not newer than the last accepted one
  Flood,    // less than 20 ms since the last accepted initiation
};
// The second half, on the handshake of the peer the first half named. Anything but Accepted
// writes nothing. ts receives the decrypted timestamp (for the replay log line).
InitiationVerdict ConsumeInitiationWithPeer(const NoiseEnv& env, Handshake& hs,
                                            const MessageInitiation& msg,
                                            const InitiationStatic& pending,
                                            tai64n::Timestamp* ts = nullptr);

inline constexpr int64_t HandshakeInitiationRateNanos = 20'000'000;

// The message without its MACs.
Result<MessageResponse> CreateMessageResponse(const NoiseEnv& env, Handshake& hs,
                                              HandshakeIndexes& indexes);

// hs is the handshake the response's Receiver names in the index table. Failure writes nothing.
bool ConsumeMessageResponse(const NoiseEnv& env, const StaticIdentity& id, Handshake& hs,
                            const MessageResponse& msg);

// Derives the keypair of a finished handshake, swaps the handshake's index over to it and
// installs it in keypairs (the caller holds the keypairs lock too).
Result<std::shared_ptr<Keypair>> BeginSymmetricSession(const NoiseEnv& env, Handshake& hs,
                                                       Keypairs& keypairs,
                                                       HandshakeIndexes& indexes);

}  // namespace hollin::device
