/*
 * Handles the 32-byte Curve25519 node keys: making them, deriving public from private, sealing
 * messages between two nodes, and converting to text, binary and log forms. SealTo and OpenFrom
 * derive one shared key from their own private key and the peer's public key, then pass it to the
 * helpers that seal and open. Text goes through the shared hex helpers; the binary form is "np"
 * and the raw bytes. Parsers leave the key unchanged on failure.
 */
#include "types/key/node.h"

#include <cstring>

#include "base/crypto/box.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "types/key/key_util.h"
#include "types/key/seal.h"

namespace hollin::key {

namespace {

constexpr std::string_view NodePrivateHexPrefix = "privkey:";
constexpr std::string_view NodePublicHexPrefix = "nodekey:";
constexpr std::string_view NodePublicBinaryPrefix = "np";

constexpr char Base64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- NodePrivate ----

NodePrivate NewNode() {
  NodePrivate k;
  detail::Rand(k.k_.mutableSpan());
  detail::Clamp25519Private(k.k_.mutableSpan());
  return k;
}

NodePrivate NodePrivateFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != NodePrivate::Size) Fatal("key: NodePrivateFromRaw32 needs 32 bytes");
  NodePrivate k;
  std::memcpy(k.k_.data(), raw.data(), NodePrivate::Size);
  return k;
}

NodePublic NodePrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero NodePrivate");
  NodePublic pub;
  crypto::X25519Base(pub.k_, k_.span());
  return pub;
}

void NodePrivate::AppendText(std::string& out) const {
  detail::AppendHexKey(out, NodePrivateHexPrefix, k_.span());
}

void NodePrivate::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, NodePrivateHexPrefix, k_.span());
}

std::string NodePrivate::MarshalText() const {
  return detail::HexKey(NodePrivateHexPrefix, k_.span());
}

Error NodePrivate::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_.mutableSpan(), text, NodePrivateHexPrefix);
}

Result<Bytes> NodePrivate::SealTo(const NodePublic& peer, std::span<const uint8_t> cleartext) const {
  if (IsZero() || peer.IsZero()) return NewError("can't seal with zero keys");
  // Both ends reach the same shared key: one side's private key with the other's public key gives
  // the same result as the reverse.
  return detail::SealWith(crypto::BoxBeforeNM(peer.k_, k_.span()), cleartext);
}

std::optional<Bytes> NodePrivate::OpenFrom(const NodePublic& peer, std::span<const uint8_t> sealed,
                                           Error* refused) const {
  if (IsZero() || peer.IsZero()) {
    // The one case that writes refused. Input that is too short or that OpenWith turns down leaves
    // it untouched, so a caller that wants to tell the cases apart must pass in a cleared Error.
    if (refused != nullptr) *refused = NewError("can't open with zero keys");
    return std::nullopt;
  }
  // Anything shorter than a nonce can't be a sealed message, so OpenWith is not called.
  if (sealed.size() < crypto::BoxNonceSize) return std::nullopt;
  return detail::OpenWith(crypto::BoxBeforeNM(peer.k_, k_.span()), sealed);
}

// ---- NodePublic ----

NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != NodePublic::Size) Fatal("key: NodePublicFromRaw32 needs 32 bytes");
  NodePublic k;
  std::memcpy(k.k_.data(), raw.data(), NodePublic::Size);
  return k;
}

Result<NodePublic> ParseNodePublicUntyped(std::string_view text) {
  std::array<uint8_t, NodePublic::Size> raw{};
  if (Error err = detail::ParseHex(raw, text, "")) return err;
  return NodePublicFromRaw32(raw);
}

NodePublic NodePublicWithBadOldPrefix(const NodePublic& k) {
  // Standard base64 of these six bytes is "bad01dd0".
  static constexpr uint8_t BadOldPrefix[6] = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};
  std::array<uint8_t, NodePublic::Size> raw = k.Raw32();
  // Overwrites 6 of the 32 bytes in a copy and keeps the other 26, so the results for two keys
  // differ unless those 26 agree. ShortString of the result is "[bad01]".
  std::memcpy(raw.data(), BadOldPrefix, sizeof BadOldPrefix);
  return NodePublicFromRaw32(raw);
}

bool NodePublic::IsZero() const { return detail::AllZero(k_); }

bool NodePublic::Less(const NodePublic& other) const { return Compare(other) < 0; }

int NodePublic::Compare(const NodePublic& other) const {
  return detail::CompareBytes(k_, other.k_);
}

std::string NodePublic::String() const { return detail::HexKey(NodePublicHexPrefix, k_); }

void NodePublic::AppendText(std::string& out) const {
  detail::AppendHexKey(out, NodePublicHexPrefix, k_);
}

void NodePublic::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, NodePublicHexPrefix, k_);
}

Error NodePublic::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_, text, NodePublicHexPrefix);
}

Bytes NodePublic::MarshalBinary() const {
  Bytes b;
  b.reserve(NodePublicBinaryPrefix.size() + Size);
  b.insert(b.end(), NodePublicBinaryPrefix.begin(), NodePublicBinaryPrefix.end());
  b.insert(b.end(), k_.begin(), k_.end());
  return b;
}

Error NodePublic::UnmarshalBinary(std::span<const uint8_t> b) {
  const size_t want = NodePublicBinaryPrefix.size() + Size;
  // The prefix is judged before the full length: "np" alone reports 2 != 34, while empty input
  // reports the prefix. The size test comes first to keep first(2) in range.
  if (b.size() >= 2 && AsText(b.first(2)) == NodePublicBinaryPrefix) {
    if (b.size() != want) {
      return Errorf("incorrect len for NodePublic (%d != %d)", b.size(), want);
    }
    std::memcpy(k_.data(), b.data() + 2, Size);
    return {};
  }
  return Errorf("missing/incorrect type prefix %s", NodePublicBinaryPrefix);
}

std::string NodePublic::UntypedHexString() const { return detail::HexKey("", k_); }

void NodePublic::AppendTo(Bytes& out) const { out.insert(out.end(), k_.begin(), k_.end()); }

void NodePublic::AppendTo(std::string& out) const { out.append(AsText(k_)); }

std::string NodePublic::ShortString() const { return detail::Debug32(k_); }

std::string NodePublic::WireGuardGoString() const {
  // The first four and the last four characters before the "=" of the key's 44-character
  // standard base64 form, computed straight from the bytes.
  auto b64 = [](unsigned v) { return Base64Std[v & 63]; };
  std::string s;
  // 5 for "peer(", 4 + 4 key characters, 3 UTF-8 bytes for the ellipsis and 1 for the bracket.
  s.reserve(17);
  s += "peer(";
  s += b64(k_[0] >> 2);
  s += b64((k_[0] << 4) | (k_[1] >> 4));
  s += b64((k_[1] << 2) | (k_[2] >> 6));
  s += b64(k_[2]);
  s += "\u2026";
  // The first 30 bytes fill characters 0 to 39, so the low six bits of byte 29 are character 39,
  // and the last two bytes give 40 to 42.
  s += b64(k_[29]);
  s += b64(k_[30] >> 2);
  s += b64((k_[30] << 4) | (k_[31] >> 4));
  // Only four bits remain, padded with two zero bits as base64 requires.
  s += b64(k_[31] << 2);
  s += ')';
  return s;
}

}  // namespace hollin::key

size_t std::hash<hollin::key::NodePublic>::operator()(
    const hollin::key::NodePublic& k) const noexcept {
  return hollin::key::detail::HashKeyBytes(k.Raw32());
}
