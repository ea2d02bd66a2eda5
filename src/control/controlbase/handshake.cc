/*
 * Runs the client's side of a Noise handshake, yielding two transport ciphers and a transcript
 * hash. Start builds the initiation and keeps the private keys; Finish then takes the server's
 * response on the same object. Both drive one symmetricState: Diffie-Hellman results go into its
 * chaining key, and exchanged keys and ciphertexts into its hash, in an order the server has to
 * match exactly. Split turns the last chaining key into the two ciphers and closes the state.
 */
#include "control/controlbase/handshake.h"

#include <cstring>

#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"

namespace hollin::controlbase {

// The text goes into the transcript hash, so two ends that disagree on the version compute
// different hashes and the first tag check fails.
std::string protocolVersionPrologue(uint16_t version) {
  return "Corvane Control Protocol v" + std::to_string(version);
}

// Callers check Valid before using a nonce; stepping past the end aborts instead of wrapping round
// to a used value.
void nonce::Increment() {
  if (!Valid()) Fatal("increment of invalid nonce");
  counter_++;
}

std::array<uint8_t, crypto::ChaCha20Poly1305NonceSize> nonce::Bytes() const {
  std::array<uint8_t, crypto::ChaCha20Poly1305NonceSize> b{};
  // Four zero bytes, then the counter in big-endian order: 258 gives b[10] = 1 and b[11] = 2.
  for (int i = 0; i < 8; i++) b[4 + i] = uint8_t(counter_ >> (56 - 8 * i));
  return b;
}

// Each key works for one operation, which is what permits the fixed all-zero nonce in Seal and
// Open. A second use aborts.
crypto::ChaCha20Poly1305& singleUseCHP::take() {
  if (used_ || !c_) Fatal("Attempted reuse of singleUseAEAD");
  used_ = true;
  return *c_;
}

void singleUseCHP::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> ad) {
  static constexpr std::array<uint8_t, 12> zero{};
  auto& c = take();
  auto r = c.Seal(out, zero, plaintext, ad);
  c_.reset();
  if (!r.ok()) Fatal("sealing handshake payload: " + r.err().Message());
}

Error singleUseCHP::Open(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
                         std::span<const uint8_t> ad) {
  static constexpr std::array<uint8_t, 12> zero{};
  auto& c = take();
  auto r = c.Open(out, zero, ciphertext, ad);
  c_.reset();
  // A failed Open is an ordinary error because the ciphertext comes from the peer; a failed Seal
  // is fatal.
  return r.ok() ? Error() : r.err();
}

void symmetricState::checkFinished() const {
  if (finished_) Fatal("attempted to use symmetricState after Split was called");
}

void symmetricState::Initialize() {
  checkFinished();
  // The protocol name is longer than a hash, so it is hashed.
  h_ = crypto::Blake2s256(std::span(reinterpret_cast<const uint8_t*>(protocolName.data()),
                                    protocolName.size()));
  std::memcpy(ck_.mutableSpan().data(), h_.data(), 32);
}

// The new hash covers the old one followed by data, so the order of calls matters as much as their
// content.
void symmetricState::MixHash(std::span<const uint8_t> data) {
  checkFinished();
  crypto::Blake2s b;
  b.Update(h_).Update(data);
  b.Final(h_);
}

// Derives the next chaining key and a one-time cipher from the current chaining key and the shared
// secret. The transcript hash is untouched.
Result<singleUseCHP> symmetricState::MixDH(std::span<const uint8_t, 32> priv,
                                           std::span<const uint8_t, 32> pub) {
  checkFinished();
  crypto::X25519SharedSecret dh;
  if (Error e = crypto::X25519(dh.mutableSpan(), priv, pub)) return Errorf("computing X25519: %w", e);
  crypto::Secret<32, NoiseChainingKeyTag> ck;
  crypto::Secret<32, NoiseKeyTag> k;
  crypto::NoiseHkdf(ck.mutableSpan(), k.mutableSpan(), ck_.span(), dh.span());
  ck_ = ck;
  auto c = crypto::ChaCha20Poly1305::New(k.span());
  if (!c.ok()) return Errorf("extracting k: %w", c.err());
  return singleUseCHP(std::move(*c));
}

void symmetricState::EncryptAndHash(singleUseCHP& cipher, std::span<uint8_t> out,
                                    std::span<const uint8_t> plaintext) {
  checkFinished();
  if (out.size() != plaintext.size() + chpTagSize) {
    Fatal("ciphertext is wrong size for given plaintext");
  }
  // The hash so far is the associated data, tying this ciphertext to everything before it; only
  // then is the ciphertext mixed in. Decryption keeps the same order.
  cipher.Seal(out, plaintext, h_);
  MixHash(out);
}

Error symmetricState::DecryptAndHash(singleUseCHP& cipher, std::span<uint8_t> out,
                                     std::span<const uint8_t> ciphertext) {
  checkFinished();
  if (ciphertext.size() != out.size() + chpTagSize) {
    return NewError("plaintext is wrong size for given ciphertext");
  }
  if (Error e = cipher.Open(out, ciphertext, h_)) return e;
  MixHash(ciphertext);
  return {};
}

Result<symmetricState::splitResult> symmetricState::Split() {
  checkFinished();
  // Set before the keys are derived, so a Split that fails also ends the state.
  finished_ = true;
  crypto::Secret<32, NoiseKeyTag> k1, k2;
  crypto::NoiseHkdf(k1.mutableSpan(), k2.mutableSpan(), ck_.span(), {});
  auto c1 = crypto::ChaCha20Poly1305::New(k1.span());
  if (!c1.ok()) return Errorf("constructing AEAD c1: %w", c1.err());
  auto c2 = crypto::ChaCha20Poly1305::New(k2.span());
  if (!c2.ok()) return Errorf("constructing AEAD c2: %w", c2.err());
  return splitResult{std::move(*c1), std::move(*c2)};
}

namespace {

template <class Tag>
void copyKey(crypto::Secret<32, Tag>& dst, const key::MachinePrivate& k) {
  Bytes raw = k.UntypedBytes();
  std::memcpy(dst.mutableSpan().data(), raw.data(), 32);
  // UntypedBytes hands back a plain copy of the private key, wiped once it is in dst.
  crypto::Wipe(std::span<uint8_t>(raw));
}

}  // namespace

Result<clientHandshake> clientHandshake::Start(const key::MachinePrivate& machineKey,
                                               const key::MachinePublic& controlKey,
                                               uint16_t version,
                                               const key::MachinePrivate* ephemeral) {
  clientHandshake hs;
  hs.version_ = version;
  hs.controlKey_ = controlKey;
  copyKey(hs.machine_, machineKey);
  const std::span<const uint8_t, 32> control(controlKey.Raw32());

  hs.s_.Initialize();
  std::string prologue = protocolVersionPrologue(version);
  hs.s_.MixHash(std::span(reinterpret_cast<const uint8_t*>(prologue.data()), prologue.size()));
  hs.s_.MixHash(control);

  auto& m = hs.init_;
  putU16(&m[0], version);
  m[2] = msgTypeInitiation;
  // The length leaves out the 5 header bytes: 32 for the ephemeral key, 48 for the sealed machine
  // key and 16 for the closing tag make 96.
  putU16(&m[3], initiationMessageLen - 5);

  // A caller that passes its own ephemeral key gets the same initiation for the same inputs;
  // otherwise a new one is generated per handshake.
  key::MachinePrivate eph = ephemeral ? key::MachinePrivateFromRaw32(ephemeral->UntypedBytes())
                                      : key::NewMachine();
  copyKey(hs.ephemeral_, eph);
  key::MachinePublic ephPub = eph.Public();
  std::memcpy(&m[5], ephPub.Raw32().data(), 32);
  hs.s_.MixHash(std::span<const uint8_t>(&m[5], 32));

  // es
  auto k = hs.s_.MixDH(hs.ephemeral_.span(), control);
  if (!k.ok()) return Errorf("computing es: %w", k.err());
  key::MachinePublic machinePub = machineKey.Public();
  hs.s_.EncryptAndHash(*k, std::span<uint8_t>(&m[37], 48), machinePub.Raw32());

  // ss
  k = hs.s_.MixDH(hs.machine_.span(), control);
  if (!k.ok()) return Errorf("computing ss: %w", k.err());
  // The payload is empty, so these 16 bytes are only a tag, made with a key that depends on the
  // machine's private key.
  hs.s_.EncryptAndHash(*k, std::span<uint8_t>(&m[85], 16), {});
  return hs;
}

Result<transportKeys> clientHandshake::Finish(std::span<const uint8_t, responseMessageLen> resp) {
  std::span<const uint8_t, 32> serverEph(resp.data() + 3, 32);
  s_.MixHash(serverEph);
  // ee: its key only advances the chaining key.
  auto ee = s_.MixDH(ephemeral_.span(), serverEph);
  if (!ee.ok()) {
    s_.MarkFinished();
    return Errorf("computing ee: %w", ee.err());
  }
  auto k = s_.MixDH(machine_.span(), serverEph);
  if (!k.ok()) {
    s_.MarkFinished();
    return Errorf("computing se: %w", k.err());
  }
  // Offset 35 is the 3-byte header plus the 32-byte key. The payload is empty; the tag matches
  // only if the server reached the same hash and chaining key.
  if (Error e = s_.DecryptAndHash(*k, {}, resp.subspan(35, 16))) {
    s_.MarkFinished();
    return Errorf("decrypting payload: %w", e);
  }
  // Copied after the last MixHash, so it covers the keys and ciphertexts of both messages.
  std::array<uint8_t, 32> h = s_.h();
  auto split = s_.Split();
  if (!split.ok()) return Errorf("finalizing handshake: %w", split.err());
  return transportKeys{std::move(split->c1), std::move(split->c2), h};
}

}  // namespace hollin::controlbase
