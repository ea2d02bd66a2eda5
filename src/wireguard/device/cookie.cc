/*
 * Authenticates handshake messages in two steps: MAC1 shows that the sender knows the receiver's
 * public key, and MAC2 that it got a cookie sent to its source. Checker and generator derive the
 * same two keys from one public key. CreateReply seals a cookie, a keyed hash of the source, which
 * ConsumeReply opens and AddMacs then uses as the MAC2 key. CheckMAC2 recomputes the cookie, so
 * the checker stores nothing for each sender.
 */
#include "wireguard/device/cookie.h"

#include <string_view>

#include "base/crypto/blake2s.h"
#include "base/crypto/xchacha20poly1305.h"

namespace hollin::device {
namespace {

constexpr std::string_view LabelMAC1 = "mac1----";
constexpr std::string_view LabelCookie = "cookie--";
constexpr size_t MacSize = 16;

// Hashes the label followed by the key, so the two labels turn one public key into two different
// 32-byte keys.
void DeriveKey(std::span<uint8_t, 32> out, std::string_view label, const NoisePublicKey& pk) {
  crypto::Blake2s b;
  b.Update({reinterpret_cast<const uint8_t*>(label.data()), label.size()}).Update(pk.span());
  b.Final(out);
}

// The bytes MAC1 covers, and those MAC2 covers.
std::span<const uint8_t> BeforeMAC1(std::span<const uint8_t> msg) {
  // Needs at least 32 bytes, as the unsigned subtraction would wrap. For 148 bytes, MAC1 covers
  // the first 116 and MAC2 the first 132, MAC1 included.
  return msg.first(msg.size() - 2 * MacSize);
}
std::span<const uint8_t> BeforeMAC2(std::span<const uint8_t> msg) {
  return msg.first(msg.size() - MacSize);
}
std::span<const uint8_t, MacSize> MAC1Of(std::span<const uint8_t> msg) {
  return msg.subspan(msg.size() - 2 * MacSize).first<MacSize>();
}
std::span<const uint8_t, MacSize> MAC2Of(std::span<const uint8_t> msg) {
  return msg.subspan(msg.size() - MacSize).first<MacSize>();
}

}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk) {
  WriterLock l(mu_);
  DeriveKey(mac1Key_, LabelMAC1, pk);
  DeriveKey(encryptionKey_.mutableSpan(), LabelCookie, pk);
  secretSet_.reset();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  if (msg.size() < 2 * MacSize) return false;
  uint8_t mac[MacSize];
  {
    ReaderLock l(mu_);
    crypto::Blake2sSum(mac, BeforeMAC1(msg), mac1Key_);
  }
  return crypto::ConstantTimeEqual(mac, MAC1Of(msg));
}

bool CookieChecker::SecretFreshLocked() const {
  // An age of exactly 120 seconds still counts as fresh; a secret that was never drawn does not.
  return secretSet_.has_value() && clock_.Mono() - *secretSet_ <= CookieRefreshTimeNanos;
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 2 * MacSize) return false;
  crypto::Secret<MacSize> cookie;
  {
    ReaderLock l(mu_);
    if (!SecretFreshLocked()) return false;
    crypto::Blake2sSum(cookie.mutableSpan(), src, secret_.span());
  }
  uint8_t mac[MacSize];
  crypto::Blake2sSum(mac, BeforeMAC2(msg), cookie.span());
  return crypto::ConstantTimeEqual(mac, MAC2Of(msg));
}

Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg,
                                                      uint32_t receiver,
                                                      std::span<const uint8_t> src) {
  if (msg.size() < 2 * MacSize) return NewError("message too short for a cookie reply");
  const RandomFunc& random = random_ ? random_ : SystemRandom();
  {
    WriterLock l(mu_);
    // Tested under the write lock, so concurrent replies draw one secret between them. If the draw
    // fails, secretSet_ is unchanged and the secret still counts as expired.
    if (!SecretFreshLocked()) {
      if (Error err = random(secret_.mutableSpan())) return err;
      secretSet_ = clock_.Mono();
    }
  }
  crypto::Secret<MacSize> cookie;
  crypto::Secret<32> encryptionKey;
  {
    ReaderLock l(mu_);
    crypto::Blake2sSum(cookie.mutableSpan(), src, secret_.span());
    encryptionKey = encryptionKey_;
  }
  MessageCookieReply reply;
  reply.Type = MessageCookieReplyType;
  reply.Receiver = receiver;
  if (Error err = random(reply.Nonce)) return err;
  crypto::XChaCha20Poly1305 aead(encryptionKey.span());
  // MAC1 is the additional data, which ties the reply to that message: ConsumeReply opens it only
  // with the MAC1 it last sent.
  Result<std::span<uint8_t>> sealed = aead.Seal(reply.Cookie, reply.Nonce, cookie.span(), MAC1Of(msg));
  if (!sealed.ok()) return sealed.err();
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  MutexLock l(mu_);
  DeriveKey(mac1Key_, LabelMAC1, pk);
  DeriveKey(encryptionKey_.mutableSpan(), LabelCookie, pk);
  cookieSet_.reset();
  lastMAC1_.reset();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  MutexLock l(mu_);
  std::span<uint8_t> mac1 = msg.subspan(msg.size() - 2 * MacSize, MacSize);
  crypto::Blake2sSum(mac1, BeforeMAC1(msg), mac1Key_);
  std::array<uint8_t, MacSize> last;
  std::copy(mac1.begin(), mac1.end(), last.begin());
  lastMAC1_ = last;
  // Without a fresh cookie the MAC2 bytes stay as the caller left them.
  if (!cookieSet_.has_value() || clock_.Mono() - *cookieSet_ > CookieRefreshTimeNanos) return;
  // Runs last because MAC2 also covers the MAC1 written above.
  crypto::Blake2sSum(msg.subspan(msg.size() - MacSize), BeforeMAC2(msg), cookie_.span());
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  MutexLock l(mu_);
  if (!lastMAC1_.has_value()) return false;
  crypto::Secret<MacSize> cookie;
  crypto::XChaCha20Poly1305 aead(encryptionKey_.span());
  // A reply that fails to open leaves the current cookie and its age alone.
  if (!aead.Open(cookie.mutableSpan(), reply.Nonce, reply.Cookie, *lastMAC1_).ok()) return false;
  cookie_ = cookie;
  cookieSet_ = clock_.Mono();
  return true;
}

}  // namespace hollin::device
