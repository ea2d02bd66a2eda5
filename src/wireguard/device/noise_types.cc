/*
 * Turns WireGuard handshake messages into wire bytes and back, and supplies the key and randomness
 * helpers the handshake is built on. Each message's marshalling and unmarshalling walk the same
 * field sequence with a moving cursor, so the two must change together. Unmarshalling checks only
 * the length; matching the type to the length is left to the classifier that reads raw datagrams.
 */
#include "wireguard/device/noise_types.h"

#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/x25519.h"

namespace hollin::device {

std::string NoisePublicKey::HexString() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * NoisePublicKeySize, '0');
  for (size_t i = 0; i < NoisePublicKeySize; i++) {
    // The high nibble comes first, so byte 0xaf becomes "af".
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}

const RandomFunc& SystemRandom() {
  static const RandomFunc f = [](std::span<uint8_t> b) -> Error {
    // RandomBytes reports no error here, so this source always returns success; only an injected
    // one can make NewPrivateKey fail.
    crypto::RandomBytes(b);
    return {};
  };
  return f;
}

const Error& ErrInvalidPublicKey() {
  // Allocated once and never destroyed, so the reference stays valid even while static objects are
  // torn down at exit.
  static const Error& err = *new Error(NewError("invalid public key"));
  return err;
}

NoisePublicKey PublicKeyOf(const NoisePrivateKey& priv) {
  NoisePublicKey pub;
  crypto::X25519Base(pub.b, priv.span());
  return pub;
}

Result<NoisePrivateKey> NewPrivateKey(const RandomFunc& random) {
  NoisePrivateKey k;
  if (Error err = random(k.mutableSpan())) return err;
  // Clamped before it is returned, so the stored private key is already in the form the curve
  // operations use.
  crypto::ClampX25519(k.mutableSpan());
  return k;
}

Error SharedSecret(std::span<uint8_t, 32> out, const NoisePrivateKey& priv,
                   const NoisePublicKey& pub) {
  // A true result from X25519 means the product was all zero, so the caller must check the error
  // before using out.
  if (crypto::X25519(out, priv.span(), pub.span())) return ErrInvalidPublicKey();
  return {};
}

namespace {

// These helpers advance the caller's cursor and check no bounds. The order of calls is therefore
// the wire layout, and the field sizes must add up to Size: for an initiation 4+4+32+48+28+16+16 =
// 148.
template <size_t N>
void Put(uint8_t*& p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
  p += N;
}
template <size_t N>
void Get(const uint8_t*& p, std::array<uint8_t, N>& a) {
  std::memcpy(a.data(), p, N);
  p += N;
}
void Put32(uint8_t*& p, uint32_t v) {
  PutUint32LE(p, v);
  p += 4;
}
uint32_t Get32(const uint8_t*& p) {
  uint32_t v = GetUint32LE(p);
  p += 4;
  return v;
}

}  // namespace

void MessageInitiation::Marshal(std::span<uint8_t, Size> out) const {
  uint8_t* p = out.data();
  Put32(p, Type);
  Put32(p, Sender);
  Put(p, Ephemeral);
  Put(p, Static);
  Put(p, Timestamp);
  Put(p, MAC1);
  Put(p, MAC2);
}

std::array<uint8_t, MessageInitiation::Size> MessageInitiation::Bytes() const {
  std::array<uint8_t, Size> b;
  Marshal(b);
  return b;
}

std::optional<MessageInitiation> MessageInitiation::Unmarshal(std::span<const uint8_t> in) {
  // This exact match keeps the unchecked reads below inside the buffer; a longer input is refused
  // as well as a shorter one.
  if (in.size() != Size) return std::nullopt;
  MessageInitiation m;
  const uint8_t* p = in.data();
  m.Type = Get32(p);
  m.Sender = Get32(p);
  Get(p, m.Ephemeral);
  Get(p, m.Static);
  Get(p, m.Timestamp);
  Get(p, m.MAC1);
  Get(p, m.MAC2);
  return m;
}

void MessageResponse::Marshal(std::span<uint8_t, Size> out) const {
  uint8_t* p = out.data();
  Put32(p, Type);
  Put32(p, Sender);
  Put32(p, Receiver);
  Put(p, Ephemeral);
  Put(p, Empty);
  Put(p, MAC1);
  Put(p, MAC2);
}

std::array<uint8_t, MessageResponse::Size> MessageResponse::Bytes() const {
  std::array<uint8_t, Size> b;
  Marshal(b);
  return b;
}

std::optional<MessageResponse> MessageResponse::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != Size) return std::nullopt;
  MessageResponse m;
  const uint8_t* p = in.data();
  m.Type = Get32(p);
  m.Sender = Get32(p);
  m.Receiver = Get32(p);
  Get(p, m.Ephemeral);
  Get(p, m.Empty);
  Get(p, m.MAC1);
  Get(p, m.MAC2);
  return m;
}

void MessageCookieReply::Marshal(std::span<uint8_t, Size> out) const {
  uint8_t* p = out.data();
  Put32(p, Type);
  Put32(p, Receiver);
  Put(p, Nonce);
  Put(p, Cookie);
}

std::array<uint8_t, MessageCookieReply::Size> MessageCookieReply::Bytes() const {
  std::array<uint8_t, Size> b;
  Marshal(b);
  return b;
}

std::optional<MessageCookieReply> MessageCookieReply::Unmarshal(std::span<const uint8_t> in) {
  if (in.size() != Size) return std::nullopt;
  MessageCookieReply m;
  const uint8_t* p = in.data();
  m.Type = Get32(p);
  m.Receiver = Get32(p);
  Get(p, m.Nonce);
  Get(p, m.Cookie);
  return m;
}

uint32_t ClassifyMessage(std::span<const uint8_t> d) {
  // The shortest accepted datagram is 32 bytes, which also makes the four-byte read below valid
  // for empty input.
  if (d.size() < MessageTransportSize) return 0;
  // All four bytes count: 01 00 00 00 reads as 1, while 01 00 00 01 reads as 0x01000001 and falls
  // to the default.
  const uint32_t t = GetUint32LE(d.data());
  switch (t) {
    case MessageInitiationType:
      return d.size() == MessageInitiationSize ? t : 0;
    case MessageResponseType:
      return d.size() == MessageResponseSize ? t : 0;
    case MessageCookieReplyType:
      return d.size() == MessageCookieReplySize ? t : 0;
    case MessageTransportType:
      // Transport messages vary in length, so the minimum above is their only size check.
      return t;
    default:
      return 0;
  }
}

}  // namespace hollin::device
