/*
 * Runs both sides of the handshake and turns its result into a transport keypair. The initiator
 * calls CreateMessageInitiation, ConsumeMessageResponse, then BeginSymmetricSession; the responder
 * calls ConsumeInitiationStatic, ConsumeInitiationWithPeer, CreateMessageResponse, then
 * BeginSymmetricSession. Each step folds message fields and shared secrets into a running hash and
 * chain key, which Handshake carries from one step to the next. Both sides must fold in the same
 * values in the same order, or the next sealed field fails to open. The state field keeps the
 * later steps from running out of turn.
 */
#include "wireguard/device/noise.h"

#include "base/crypto/blake2s.h"
#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/hkdf.h"
#include "base/fmt.h"

namespace hollin::device {
namespace {

using Bytes32 = std::span<const uint8_t, 32>;
using Shared = crypto::Secret<32, struct NoiseSharedTag>;

// A fixed nonce works only because each handshake key is derived from the chain key right before
// its single use. Sealing two fields under one key would repeat the nonce.
const crypto::ChaCha20Poly1305Nonce ZeroNonce{};

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Replaces h by the hash of h followed by data. h is absorbed before Final overwrites it, so it
// can be both input and output.
void MixHash(NoiseHash& h, std::span<const uint8_t> data) {
  crypto::Blake2s b;
  b.Update(h).Update(data).Final(h);
}

// Advances the chain key without producing a cipher key; steps that need one call NoiseHkdf with a
// further output.
void MixKey(NoiseChainKey& c, std::span<const uint8_t> data) {
  crypto::NoiseHkdf(c.mutableSpan(), c.span(), data);
}

void Trace(const NoiseEnv& env, std::string_view step, const NoiseHash& h, const NoiseChainKey& c) {
  if (env.trace != nullptr) env.trace->Mixed(step, h, c.span());
}

// The AEAD of the handshake: one use of a key, always with the zero nonce.
bool Seal(std::span<uint8_t> out, const NoiseSymmetricKey& key, std::span<const uint8_t> plain,
          const NoiseHash& ad) {
  Result<crypto::ChaCha20Poly1305> aead = crypto::ChaCha20Poly1305::New(key.span());
  return aead.ok() && aead->Seal(out, ZeroNonce, plain, ad).ok();
}
bool Open(std::span<uint8_t> out, const NoiseSymmetricKey& key, std::span<const uint8_t> sealed,
          const NoiseHash& ad) {
  Result<crypto::ChaCha20Poly1305> aead = crypto::ChaCha20Poly1305::New(key.span());
  return aead.ok() && aead->Open(out, ZeroNonce, sealed, ad).ok();
}

}  // namespace

// Computed on first use and then shared; C++ makes the initialisation of a local static
// thread-safe. InitialHash calls this function, so the two need no set order.
const NoiseChainKey& InitialChainKey() {
  static const NoiseChainKey c = [] {
    NoiseChainKey k;
    crypto::Blake2sSum(k.mutableSpan(), Text(NoiseConstruction));
    return k;
  }();
  return c;
}

const NoiseHash& InitialHash() {
  static const NoiseHash h = [] {
    NoiseHash x;
    crypto::Blake2s b;
    b.Update(InitialChainKey().span()).Update(Text(WGIdentifier)).Final(x);
    return x;
  }();
  return h;
}

std::string HandshakeStateString(HandshakeState s) {
  switch (s) {
    case HandshakeState::Zeroed:
      return "handshakeZeroed";
    case HandshakeState::InitiationCreated:
      return "handshakeInitiationCreated";
    case HandshakeState::InitiationConsumed:
      return "handshakeInitiationConsumed";
    case HandshakeState::ResponseCreated:
      return "handshakeResponseCreated";
    case HandshakeState::ResponseConsumed:
      return "handshakeResponseConsumed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return Sprintf("Handshake(UNKNOWN:%d)", int(s));
}

// The result depends on the device's private key and on remoteStatic, so remoteStatic must be set
// first, and a change of either key calls for another run.
void Handshake::Precompute(const NoisePrivateKey& devicePrivate) {
  // A zero result is kept as zeros: both directions then refuse the peer.
  (void)SharedSecret(precomputedStaticStatic.mutableSpan(), devicePrivate, remoteStatic);
}

// Wipes what belongs to one handshake run. The static and preshared keys and lastTimestamp stay,
// so an old initiation is still recognised as a replay afterwards. localIndex is forgotten without
// a call to the index table, so an entry that should go must be deleted beforehand.
void Handshake::Clear() {
  crypto::Wipe(localEphemeral.mutableSpan());
  crypto::Wipe(remoteEphemeral.b);
  crypto::Wipe(chainKey.mutableSpan());
  crypto::Wipe(hash);
  localIndex = 0;
  state = HandshakeState::Zeroed;
}

Result<MessageInitiation> CreateMessageInitiation(const NoiseEnv& env, const StaticIdentity& id,
                                                  Handshake& hs, HandshakeIndexes& indexes) {
  // Each attempt restarts from the initial values, overwriting whatever an earlier one left in hs.
  hs.hash = InitialHash();
  hs.chainKey = InitialChainKey();
  Result<NoisePrivateKey> eph = NewPrivateKey(env.Random());
  if (!eph.ok()) return eph.err();
  hs.localEphemeral = *eph;
  // Ties the initiation to its recipient: the responder mixes its own public key at this point, so
  // a message made for another key fails to open there.
  MixHash(hs.hash, hs.remoteStatic.span());
  Trace(env, "initiation.hash_s", hs.hash, hs.chainKey);

  MessageInitiation msg;
  msg.Type = MessageInitiationType;
  msg.Ephemeral = PublicKeyOf(hs.localEphemeral).b;
  MixKey(hs.chainKey, msg.Ephemeral);
  Trace(env, "initiation.key_e", hs.hash, hs.chainKey);
  MixHash(hs.hash, msg.Ephemeral);
  Trace(env, "initiation.hash_e", hs.hash, hs.chainKey);

  Shared ss;
  if (Error err = SharedSecret(ss.mutableSpan(), hs.localEphemeral, hs.remoteStatic)) return err;
  NoiseSymmetricKey key;
  crypto::NoiseHkdf(hs.chainKey.mutableSpan(), key.mutableSpan(), hs.chainKey.span(), ss.span());
  Trace(env, "initiation.key_es", hs.hash, hs.chainKey);
  // The hash so far is the associated data, so this field opens only after the same transcript.
  // The ciphertext is mixed in afterwards, as the responder has it at hand in the same form.
  if (!Seal(msg.Static, key, id.publicKey.span(), hs.hash)) return NewError("seal static");
  MixHash(hs.hash, msg.Static);
  Trace(env, "initiation.hash_static", hs.hash, hs.chainKey);

  // Zeros here mean that Precompute got no usable secret from the two static keys.
  if (hs.precomputedStaticStatic.IsZero()) return ErrInvalidPublicKey();
  crypto::NoiseHkdf(hs.chainKey.mutableSpan(), key.mutableSpan(), hs.chainKey.span(),
                    hs.precomputedStaticStatic.span());
  Trace(env, "initiation.key_ss", hs.hash, hs.chainKey);
  const tai64n::Timestamp ts = tai64n::Now(env.Clk());
  if (!Seal(msg.Timestamp, key, ts.bytes(), hs.hash)) return NewError("seal timestamp");

  // The old entry goes before a new one is drawn, and localIndex is zeroed so that a failed draw
  // doesn't leave it naming a deleted entry. On a first run localIndex is 0, which Delete ignores.
  indexes.Delete(hs.localIndex);
  hs.localIndex = 0;
  Result<uint32_t> index = indexes.NewIndexForHandshake();
  if (!index.ok()) return index.err();
  hs.localIndex = *index;
  msg.Sender = *index;

  // This final hash is where both sides start when they process the response.
  MixHash(hs.hash, msg.Timestamp);
  Trace(env, "initiation.hash_timestamp", hs.hash, hs.chainKey);
  hs.state = HandshakeState::InitiationCreated;
  return msg;
}

// Needs no peer, because the message itself reveals who sent it: the decrypted static key in the
// result lets the caller find the peer. The hash and chain key reached so far are returned for
// ConsumeInitiationWithPeer to continue from, and no Handshake is touched.
std::optional<InitiationStatic> ConsumeInitiationStatic(const NoiseEnv& env,
                                                        const StaticIdentity& id,
                                                        const MessageInitiation& msg) {
  if (msg.Type != MessageInitiationType) return std::nullopt;
  InitiationStatic p;
  p.hash = InitialHash();
  p.chainKey = InitialChainKey();
  MixHash(p.hash, id.publicKey.span());
  Trace(env, "initiation.hash_s", p.hash, p.chainKey);
  MixKey(p.chainKey, msg.Ephemeral);
  Trace(env, "initiation.key_e", p.hash, p.chainKey);
  MixHash(p.hash, msg.Ephemeral);
  Trace(env, "initiation.hash_e", p.hash, p.chainKey);

  p.ephemeral = NoisePublicKey(msg.Ephemeral);
  Shared ss;
  // An error converts to true, so a failed key agreement ends here.
  if (SharedSecret(ss.mutableSpan(), id.privateKey, p.ephemeral)) return std::nullopt;
  NoiseSymmetricKey key;
  crypto::NoiseHkdf(p.chainKey.mutableSpan(), key.mutableSpan(), p.chainKey.span(), ss.span());
  Trace(env, "initiation.key_es", p.hash, p.chainKey);
  if (!Open(p.initiator.b, key, msg.Static, p.hash)) return std::nullopt;
  MixHash(p.hash, msg.Static);
  Trace(env, "initiation.hash_static", p.hash, p.chainKey);
  p.sender = msg.Sender;
  return p;
}

InitiationVerdict ConsumeInitiationWithPeer(const NoiseEnv& env, Handshake& hs,
                                            const MessageInitiation& msg,
                                            const InitiationStatic& pending,
                                            tai64n::Timestamp* tsOut) {
  if (hs.precomputedStaticStatic.IsZero()) return InitiationVerdict::Invalid;
  // Works on copies, so a refused initiation leaves hs as it was, including a handshake already
  // under way.
  NoiseHash h = pending.hash;
  NoiseChainKey c = pending.chainKey;
  NoiseSymmetricKey key;
  crypto::NoiseHkdf(c.mutableSpan(), key.mutableSpan(), c.span(),
                    hs.precomputedStaticStatic.span());
  std::array<uint8_t, tai64n::TimestampSize> raw;
  if (!Open(raw, key, msg.Timestamp, h)) {
    crypto::Wipe(h);
    return InitiationVerdict::Invalid;
  }
  MixHash(h, msg.Timestamp);
  const tai64n::Timestamp ts(raw);
  // Set for Replay and Flood too, since the timestamp has been authenticated by now; Invalid
  // leaves it untouched.
  if (tsOut != nullptr) *tsOut = ts;

  const int64_t now = env.Clk().Mono();
  InitiationVerdict v = InitiationVerdict::Accepted;
  // The timestamp must be strictly newer: if the last accepted one was T, the same message sent
  // again carries T and is a Replay. This test comes first, so a message that is both old and too
  // soon counts as Replay, not Flood.
  if (!ts.After(hs.lastTimestamp)) {
    v = InitiationVerdict::Replay;
  } else if (hs.lastInitiationConsumption.has_value() &&
             now - *hs.lastInitiationConsumption <= HandshakeInitiationRateNanos) {
    v = InitiationVerdict::Flood;
  }
  if (v != InitiationVerdict::Accepted) {
    crypto::Wipe(h);
    return v;
  }

  // Reported only for an accepted initiation: a refused one leaves no trace, as it leaves no state.
  if (env.trace != nullptr) {
    env.trace->Mixed("initiation.key_ss", pending.hash, c.span());
    env.trace->Mixed("initiation.hash_timestamp", h, c.span());
  }
  hs.hash = h;
  hs.chainKey = c;
  // The sender's index becomes the Receiver of the response, by which the initiator finds its
  // handshake again.
  hs.remoteIndex = pending.sender;
  hs.remoteEphemeral = pending.ephemeral;
  if (ts.After(hs.lastTimestamp)) hs.lastTimestamp = ts;
  if (!hs.lastInitiationConsumption.has_value() || now > *hs.lastInitiationConsumption) {
    hs.lastInitiationConsumption = now;
  }
  hs.state = HandshakeState::InitiationConsumed;
  crypto::Wipe(h);
  return InitiationVerdict::Accepted;
}

Result<MessageResponse> CreateMessageResponse(const NoiseEnv& env, Handshake& hs,
                                              HandshakeIndexes& indexes) {
  if (hs.state != HandshakeState::InitiationConsumed) {
    return NewError("handshake initiation must be consumed first");
  }
  indexes.Delete(hs.localIndex);
  hs.localIndex = 0;
  Result<uint32_t> index = indexes.NewIndexForHandshake();
  if (!index.ok()) return index.err();
  hs.localIndex = *index;

  MessageResponse msg;
  msg.Type = MessageResponseType;
  msg.Sender = hs.localIndex;
  msg.Receiver = hs.remoteIndex;

  Result<NoisePrivateKey> eph = NewPrivateKey(env.Random());
  if (!eph.ok()) return eph.err();
  hs.localEphemeral = *eph;
  msg.Ephemeral = PublicKeyOf(hs.localEphemeral).b;
  // Hash and chain key are mixed in the opposite order to the initiation. The two updates don't
  // depend on each other, so only the trace shows the difference.
  MixHash(hs.hash, msg.Ephemeral);
  Trace(env, "response.hash_e", hs.hash, hs.chainKey);
  MixKey(hs.chainKey, msg.Ephemeral);
  Trace(env, "response.key_e", hs.hash, hs.chainKey);

  Shared ss;
  // Two agreements use the new ephemeral key, first with the initiator's ephemeral key and then
  // with its static key. ConsumeMessageResponse reaches the same secrets from its own private
  // keys, in the same order.
  if (Error err = SharedSecret(ss.mutableSpan(), hs.localEphemeral, hs.remoteEphemeral)) {
    return err;
  }
  MixKey(hs.chainKey, ss.span());
  Trace(env, "response.key_ee", hs.hash, hs.chainKey);
  if (Error err = SharedSecret(ss.mutableSpan(), hs.localEphemeral, hs.remoteStatic)) return err;
  MixKey(hs.chainKey, ss.span());
  Trace(env, "response.key_se", hs.hash, hs.chainKey);

  NoiseHash tau;
  NoiseSymmetricKey key;
  // One call yields the next chain key, tau for the hash, and the key that seals Empty. Differing
  // preshared keys therefore show up when the initiator fails to open Empty.
  crypto::NoiseHkdf(hs.chainKey.mutableSpan(), tau, key.mutableSpan(), hs.chainKey.span(),
                    hs.presharedKey.span());
  Trace(env, "response.key_psk", hs.hash, hs.chainKey);
  MixHash(hs.hash, tau);
  crypto::Wipe(tau);
  Trace(env, "response.hash_tau", hs.hash, hs.chainKey);

  // With no plaintext the output is just the 16-byte tag, which proves that the responder derived
  // the same key and hash.
  if (!Seal(msg.Empty, key, {}, hs.hash)) return NewError("seal empty");
  MixHash(hs.hash, msg.Empty);
  Trace(env, "response.hash_empty", hs.hash, hs.chainKey);
  hs.state = HandshakeState::ResponseCreated;
  return msg;
}

bool ConsumeMessageResponse(const NoiseEnv& env, const StaticIdentity& id, Handshake& hs,
                            const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return false;
  if (hs.state != HandshakeState::InitiationCreated) return false;
  // h and c are copies, so a response that fails leaves hs in InitiationCreated, still able to
  // accept a valid one. msg.Receiver isn't compared here; choosing the right hs is up to the
  // caller.
  NoiseHash h = hs.hash;
  NoiseChainKey c;
  MixHash(h, msg.Ephemeral);
  Trace(env, "response.hash_e", h, hs.chainKey);
  crypto::NoiseHkdf(c.mutableSpan(), hs.chainKey.span(), msg.Ephemeral);
  Trace(env, "response.key_e", h, c);

  const NoisePublicKey eph(msg.Ephemeral);
  Shared ss;
  // Once ok is false the remaining steps are skipped, and every later failure leaves through the
  // single exit that wipes h.
  bool ok = !SharedSecret(ss.mutableSpan(), hs.localEphemeral, eph);
  if (ok) {
    MixKey(c, ss.span());
    Trace(env, "response.key_ee", h, c);
    ok = !SharedSecret(ss.mutableSpan(), id.privateKey, eph);
  }
  NoiseHash tau{};
  NoiseSymmetricKey key;
  if (ok) {
    MixKey(c, ss.span());
    Trace(env, "response.key_se", h, c);
    crypto::NoiseHkdf(c.mutableSpan(), tau, key.mutableSpan(), c.span(), hs.presharedKey.span());
    Trace(env, "response.key_psk", h, c);
    MixHash(h, tau);
    crypto::Wipe(tau);
    Trace(env, "response.hash_tau", h, c);
    std::array<uint8_t, 0> nothing;
    ok = Open(nothing, key, msg.Empty, h);
  }
  if (!ok) {
    crypto::Wipe(h);
    return false;
  }
  MixHash(h, msg.Empty);
  Trace(env, "response.hash_empty", h, c);
  hs.hash = h;
  hs.chainKey = c;
  hs.remoteIndex = msg.Sender;
  hs.state = HandshakeState::ResponseConsumed;
  crypto::Wipe(h);
  return true;
}

// Ends the handshake for either role: derives the two transport keys, moves the index over to the
// new keypair and installs it.
Result<std::shared_ptr<Keypair>> BeginSymmetricSession(const NoiseEnv& env, Handshake& hs,
                                                       Keypairs& keypairs,
                                                       HandshakeIndexes& indexes) {
  NoiseSymmetricKey sendKey, recvKey;
  bool initiator;
  switch (hs.state) {
    case HandshakeState::ResponseConsumed:
      crypto::NoiseHkdf(sendKey.mutableSpan(), recvKey.mutableSpan(), hs.chainKey.span(), {});
      initiator = true;
      break;
    case HandshakeState::ResponseCreated:
      // The outputs are taken in swapped order, so the first is the initiator's send key and the
      // responder's receive key, and the second the reverse.
      crypto::NoiseHkdf(recvKey.mutableSpan(), sendKey.mutableSpan(), hs.chainKey.span(), {});
      initiator = false;
      break;
    default:
      return Errorf("invalid state for keypair derivation: %v", HandshakeStateString(hs.state));
  }
  if (env.trace != nullptr) env.trace->TransportKeys(sendKey.span(), recvKey.span());
  // The secrets are wiped and the state zeroed before the ciphers are built, so one handshake
  // yields at most one keypair: a second call lands in the default case.
  crypto::Wipe(hs.chainKey.mutableSpan());
  crypto::Wipe(hs.hash);
  crypto::Wipe(hs.localEphemeral.mutableSpan());
  hs.state = HandshakeState::Zeroed;

  Result<crypto::ChaCha20Poly1305> send = crypto::ChaCha20Poly1305::New(sendKey.span());
  if (!send.ok()) return send.err();
  Result<crypto::ChaCha20Poly1305> recv = crypto::ChaCha20Poly1305::New(recvKey.span());
  if (!recv.ok()) return recv.err();
  auto kp = std::make_shared<Keypair>(std::move(*send), std::move(*recv));
  kp->created = env.Clk().Mono();
  kp->replayFilter.Reset();
  kp->isInitiator = initiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;

  // The index keeps its number, which the other side already uses as Receiver; only what it names
  // changes. This happens before Install, so the keypair can be found by its index once it is in
  // the set.
  indexes.SwapIndexForKeypair(hs.localIndex, kp);
  // The index now belongs to the keypair. Were it kept here, the next Create call would delete it
  // while the keypair is still in use.
  hs.localIndex = 0;
  keypairs.Install(kp, indexes);
  return kp;
}

}  // namespace hollin::device
