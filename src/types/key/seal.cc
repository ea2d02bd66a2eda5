#include "types/key/seal.h"

#include "base/crypto/random.h"

namespace hollin::key::detail {

Bytes SealWith(const crypto::BoxSharedKey& shared, std::span<const uint8_t> cleartext) {
  Bytes out(crypto::BoxNonceSize + crypto::BoxOverhead + cleartext.size());
  std::span<uint8_t> all(out);
  auto nonce = all.first<crypto::BoxNonceSize>();
  crypto::RandomBytes(nonce);
  crypto::SealAfterPrecomputation(all.subspan(crypto::BoxNonceSize), cleartext, nonce, shared);
  return out;
}

std::optional<Bytes> OpenWith(const crypto::BoxSharedKey& shared, std::span<const uint8_t> sealed) {
  if (sealed.size() < crypto::BoxNonceSize + crypto::BoxOverhead) return std::nullopt;
  auto nonce = sealed.first<crypto::BoxNonceSize>();
  auto box = sealed.subspan(crypto::BoxNonceSize);
  const size_t n = box.size() - crypto::BoxOverhead;
  // Never a null buffer, even for an empty cleartext.
  Bytes out(n == 0 ? 1 : n);
  auto opened =
      crypto::OpenAfterPrecomputation(std::span<uint8_t>(out).first(n), box, nonce, shared);
  if (!opened.ok()) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace hollin::key::detail
