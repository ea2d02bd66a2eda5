/*
 * Converts the challenge public key between raw bytes and prefixed hex text, leaving the hex work
 * to the shared helpers in detail. The writers and the reader use the same prefix constant, so a
 * change to it alters both directions at once.
 */
#include "types/key/chal.h"

#include <cstring>

#include "types/key/key_util.h"

namespace hollin::key {

namespace {
constexpr std::string_view ChallengePublicHexPrefix = "chalpub:";
}  // namespace

ChallengePublic ChallengePublicFromRaw32(std::span<const uint8_t> raw) {
  // Checked before the copy: memcpy takes exactly 32 bytes and would read past a shorter span.
  if (raw.size() != ChallengePublic::Size) Fatal("key: ChallengePublicFromRaw32 needs 32 bytes");
  ChallengePublic k;
  std::memcpy(k.k_.data(), raw.data(), ChallengePublic::Size);
  return k;
}

bool ChallengePublic::IsZero() const { return detail::AllZero(k_); }

std::string ChallengePublic::String() const {
  return detail::HexKey(ChallengePublicHexPrefix, k_);
}

void ChallengePublic::AppendText(std::string& out) const {
  detail::AppendHexKey(out, ChallengePublicHexPrefix, k_);
}

void ChallengePublic::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, ChallengePublicHexPrefix, k_);
}

Error ChallengePublic::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_, text, ChallengePublicHexPrefix);
}

}  // namespace hollin::key

size_t std::hash<hollin::key::ChallengePublic>::operator()(
    const hollin::key::ChallengePublic& k) const noexcept {
  return hollin::key::detail::HashKeyBytes(k.Raw32());
}
