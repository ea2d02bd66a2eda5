/*
 * Wraps Ed25519 key pairs held as 64 bytes, seed then public key, for signing and for text
 * exchange. The public key and the key ID are copied out of the upper half and not computed, so
 * NLPrivateFromRaw64 and UnmarshalText must be given matching halves. Both signing methods hand
 * the whole 64 bytes to the Ed25519 code; one wraps the signature with the key ID, the other
 * returns it bare.
 */
#include "types/key/nl.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/ed25519.h"
#include "types/key/key_util.h"

namespace hollin::key {

namespace {
constexpr std::string_view NLPrivateHexPrefix = "nlpriv:";
constexpr std::string_view NLPublicHexPrefix = "nlpub:";
constexpr std::string_view NLPublicCLIPrefix = "vlpub:";

crypto::Ed25519PrivateKey AsEd25519(const NLPrivate& k) { return crypto::Ed25519PrivateKey(k.Raw64()); }
}  // namespace

NLPrivate NewNLPrivate() {
  crypto::Ed25519PrivateKey ed = crypto::NewEd25519PrivateKey();
  NLPrivate k;
  std::memcpy(k.k_.data(), ed.data(), NLPrivate::Size);
  return k;
}

NLPrivate NLPrivateFromRaw64(std::span<const uint8_t> raw) {
  if (raw.size() != NLPrivate::Size) Fatal("key: NLPrivateFromRaw64 needs 64 bytes");
  NLPrivate k;
  std::memcpy(k.k_.data(), raw.data(), NLPrivate::Size);
  return k;
}

NLPublic NLPrivate::Public() const {
  NLPublic pub;
  // A zero private key gives a zero public key here; nothing stops the process as in
  // MachinePrivate::Public.
  std::memcpy(pub.k_.data(), k_.data() + 32, NLPublic::Size);
  return pub;
}

Bytes NLPrivate::KeyID() const { return Bytes(k_.data() + 32, k_.data() + Size); }

void NLPrivate::AppendText(std::string& out) const {
  detail::AppendHexKey(out, NLPrivateHexPrefix, k_.span());
}

void NLPrivate::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, NLPrivateHexPrefix, k_.span());
}

std::string NLPrivate::MarshalText() const { return detail::HexKey(NLPrivateHexPrefix, k_.span()); }

Error NLPrivate::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_.mutableSpan(), text, NLPrivateHexPrefix);
}

Result<std::vector<AUMSignature>> NLPrivate::SignAUM(std::span<const uint8_t, 32> sigHash) const {
  if (IsZero()) return NewError("can't sign with zero key");
  crypto::Ed25519Signature sig = crypto::Ed25519Sign(AsEd25519(*this), sigHash);
  std::vector<AUMSignature> out(1);
  out[0].KeyID = KeyID();
  out[0].Signature.assign(sig.begin(), sig.end());
  return out;
}

Result<Bytes> NLPrivate::SignNKS(std::span<const uint8_t, 32> sigHash) const {
  if (IsZero()) return NewError("can't sign with zero key");
  crypto::Ed25519Signature sig = crypto::Ed25519Sign(AsEd25519(*this), sigHash);
  return Bytes(sig.begin(), sig.end());
}

NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub) {
  NLPublic k;
  // Longer input is cut at 32 bytes; 20 bytes fill k_[0] to k_[19] and leave the rest zero. The
  // empty test keeps a null pointer from memcpy.
  if (!pub.empty()) std::memcpy(k.k_.data(), pub.data(), std::min(pub.size(), NLPublic::Size));
  return k;
}

bool NLPublic::IsZero() const { return crypto::ConstantTimeIsZero(k_); }

bool NLPublic::Equal(const NLPublic& other) const {
  return crypto::ConstantTimeEqual(k_, other.k_);
}

void NLPublic::AppendText(std::string& out) const {
  detail::AppendHexKey(out, NLPublicHexPrefix, k_);
}

void NLPublic::AppendText(Bytes& out) const { detail::AppendHexKey(out, NLPublicHexPrefix, k_); }

std::string NLPublic::MarshalText() const { return detail::HexKey(NLPublicHexPrefix, k_); }

Error NLPublic::UnmarshalText(std::string_view text) {
  // The prefix is chosen before parsing, so "nlpub:" with too few digits reports the size. Any
  // other text goes to the "vlpub:" parse, whose error names that prefix even if neither was
  // present.
  if (text.substr(0, NLPublicHexPrefix.size()) == NLPublicHexPrefix) {
    return detail::ParseHex(k_, text, NLPublicHexPrefix);
  }
  return detail::ParseHex(k_, text, NLPublicCLIPrefix);
}

std::string NLPublic::CLIString() const { return detail::HexKey(NLPublicCLIPrefix, k_); }

}  // namespace hollin::key

size_t std::hash<hollin::key::NLPublic>::operator()(const hollin::key::NLPublic& k) const noexcept {
  // Covers the same 32 bytes that operator== compares, so equal keys get equal hashes.
  return hollin::key::detail::HashKeyBytes(k.Raw32());
}
