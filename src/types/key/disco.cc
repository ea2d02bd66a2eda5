/*
 * Implements discovery keys from creation to use: a private key yields its public half, and
 * together with a peer's public key it yields a shared key that seals and opens messages. The
 * curve step for a peer happens once, in Shared; later messages need only the stored result. A
 * zero key stops the process in Public, but gives an error or an empty result in the shared-key
 * operations. Public keys also have text, raw and ordered forms, and the sorted pair builds on
 * that ordering.
 */
#include "types/key/disco.h"

#include <cstring>

#include "base/crypto/x25519.h"
#include "types/key/key_util.h"
#include "types/key/seal.h"

namespace hollin::key {

namespace {
constexpr std::string_view DiscoPublicHexPrefix = "discokey:";
}  // namespace

DiscoPrivate NewDisco() {
  DiscoPrivate k;
  detail::Rand(k.k_.mutableSpan());
  // Clamping sets the scalar bits that X25519 fixes. DiscoPrivateFromRaw32 skips this step and
  // keeps its bytes as given.
  detail::Clamp25519Private(k.k_.mutableSpan());
  return k;
}

DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != DiscoPrivate::Size) Fatal("key: DiscoPrivateFromRaw32 needs 32 bytes");
  DiscoPrivate k;
  std::memcpy(k.k_.data(), raw.data(), DiscoPrivate::Size);
  return k;
}

DiscoPublic DiscoPrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero DiscoPrivate");
  DiscoPublic pub;
  crypto::X25519Base(pub.k_, k_.span());
  return pub;
}

Result<DiscoShared> DiscoPrivate::Shared(const DiscoPublic& peer) const {
  if (IsZero() || peer.IsZero()) return NewError("can't compute shared secret with zero keys");
  DiscoShared s;
  s.k_ = crypto::BoxBeforeNM(peer.k_, k_.span());
  return s;
}

Result<Bytes> DiscoShared::Seal(std::span<const uint8_t> cleartext) const {
  if (IsZero()) return NewError("can't seal with zero key");
  return detail::SealWith(k_, cleartext);
}

Error DiscoShared::SealInPlace(std::span<uint8_t> buf) const {
  if (IsZero()) return NewError("can't seal with zero key");
  constexpr size_t head = crypto::BoxNonceSize, tail = crypto::BoxOverhead;
  // Without this check body.size() - tail could wrap around and first<head>() could run past the
  // buffer. Exactly 40 bytes is accepted and seals an empty message.
  if (buf.size() < head + tail) return NewError("disco seal: buffer too short");
  // The box overwrites the cleartext from the same start and grows into the spare tail: in a
  // 100-byte buf, 60 cleartext bytes become a 76-byte box behind the 24-byte nonce.
  auto body = buf.subspan(head);
  (void)crypto::SealAfterPrecomputation(body, body.first(body.size() - tail),
                                        buf.first<head>(), k_);
  return {};
}

std::optional<Bytes> DiscoShared::Open(std::span<const uint8_t> sealed, Error* refused) const {
  if (IsZero()) {
    if (refused != nullptr) *refused = NewError("can't open with zero key");
    return std::nullopt;
  }
  // A message that does not open leaves *refused untouched, which lets a caller tell it from a
  // zero key.
  return detail::OpenWith(k_, sealed);
}

DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != DiscoPublic::Size) Fatal("key: DiscoPublicFromRaw32 needs 32 bytes");
  DiscoPublic k;
  std::memcpy(k.k_.data(), raw.data(), DiscoPublic::Size);
  return k;
}

bool DiscoPublic::IsZero() const { return detail::AllZero(k_); }

int DiscoPublic::Compare(const DiscoPublic& other) const {
  return detail::CompareBytes(k_, other.k_);
}

std::string DiscoPublic::String() const { return detail::HexKey(DiscoPublicHexPrefix, k_); }

void DiscoPublic::AppendText(std::string& out) const {
  detail::AppendHexKey(out, DiscoPublicHexPrefix, k_);
}

void DiscoPublic::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, DiscoPublicHexPrefix, k_);
}

Error DiscoPublic::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_, text, DiscoPublicHexPrefix);
}

void DiscoPublic::AppendTo(Bytes& out) const { out.insert(out.end(), k_.begin(), k_.end()); }

void DiscoPublic::AppendTo(std::string& out) const { out.append(AsText(k_)); }

std::string DiscoPublic::ShortString() const {
  if (IsZero()) return {};
  return detail::HexKey("d:", std::span<const uint8_t>(k_).first(8));
}

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b) {
  SortedPairOfDiscoPublic p;
  // Equal keys take this branch, though either order would give the same pair.
  if (a.Compare(b) <= 0) {
    p.a_ = a;
    p.b_ = b;
  } else {
    p.a_ = b;
    p.b_ = a;
  }
  return p;
}

std::string SortedPairOfDiscoPublic::String() const {
  return a_.ShortString() + " <=> " + b_.ShortString();
}

}  // namespace hollin::key

size_t std::hash<hollin::key::DiscoPublic>::operator()(
    const hollin::key::DiscoPublic& k) const noexcept {
  return hollin::key::detail::HashKeyBytes(k.Raw32());
}

size_t std::hash<hollin::key::SortedPairOfDiscoPublic>::operator()(
    const hollin::key::SortedPairOfDiscoPublic& p) const noexcept {
  // Both keys are hashed as one 64-byte block. The pair is already sorted, so (a, b) and (b, a)
  // get the same hash.
  uint8_t both[64];
  std::memcpy(both, p.First().Raw32().data(), 32);
  std::memcpy(both + 32, p.Second().Raw32().data(), 32);
  return hollin::key::detail::HashKeyBytes(both);
}
