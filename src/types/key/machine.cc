/*
 * Creates, copies, prints and parses the 32-byte Curve25519 machine keys, private and public.
 * Private keys come from random bytes, raw bytes or text, and Public derives the other half by
 * X25519 base-point multiplication. Hex work, ordering and hashing go to the shared helpers, and
 * the prefix alone tells the two text forms apart. A zero key is written as 64 zero digits and
 * parses back, while the empty text is refused.
 */
#include "types/key/machine.h"

#include <cstring>

#include "base/crypto/x25519.h"
#include "types/key/key_util.h"

namespace hollin::key {

namespace {
constexpr std::string_view MachinePrivateHexPrefix = "privkey:";
constexpr std::string_view MachinePublicHexPrefix = "mkey:";
}  // namespace

MachinePrivate NewMachine() {
  MachinePrivate k;
  detail::Rand(k.k_.mutableSpan());
  // Clamping sets bit 254, so the result is never the zero key that Public refuses.
  detail::Clamp25519Private(k.k_.mutableSpan());
  return k;
}

MachinePrivate MachinePrivateFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != MachinePrivate::Size) Fatal("key: MachinePrivateFromRaw32 needs 32 bytes");
  // The bytes are kept as given, with no clamping.
  MachinePrivate k;
  std::memcpy(k.k_.data(), raw.data(), MachinePrivate::Size);
  return k;
}

MachinePublic MachinePrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero MachinePrivate");
  MachinePublic pub;
  crypto::X25519Base(pub.k_, k_.span());
  return pub;
}

void MachinePrivate::AppendText(std::string& out) const {
  detail::AppendHexKey(out, MachinePrivateHexPrefix, k_.span());
}

void MachinePrivate::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, MachinePrivateHexPrefix, k_.span());
}

std::string MachinePrivate::MarshalText() const {
  return detail::HexKey(MachinePrivateHexPrefix, k_.span());
}

Error MachinePrivate::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_.mutableSpan(), text, MachinePrivateHexPrefix);
}

MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != MachinePublic::Size) Fatal("key: MachinePublicFromRaw32 needs 32 bytes");
  MachinePublic k;
  std::memcpy(k.k_.data(), raw.data(), MachinePublic::Size);
  return k;
}

Result<MachinePublic> ParseMachinePublicUntyped(std::string_view text) {
  std::array<uint8_t, MachinePublic::Size> raw{};
  // An empty prefix matches any text, so the whole text counts as digits: the "mkey:" form fails
  // on size, 69 against 64.
  if (Error err = detail::ParseHex(raw, text, "")) return err;
  return MachinePublicFromRaw32(raw);
}

bool MachinePublic::IsZero() const { return detail::AllZero(k_); }

bool operator<(const MachinePublic& a, const MachinePublic& b) {
  // Byte order is also the order of the String forms, since '0' to '9' sort before 'a' to 'f'.
  return detail::CompareBytes(a.k_, b.k_) < 0;
}

std::string MachinePublic::String() const { return detail::HexKey(MachinePublicHexPrefix, k_); }

void MachinePublic::AppendText(std::string& out) const {
  detail::AppendHexKey(out, MachinePublicHexPrefix, k_);
}

void MachinePublic::AppendText(Bytes& out) const {
  detail::AppendHexKey(out, MachinePublicHexPrefix, k_);
}

Error MachinePublic::UnmarshalText(std::string_view text) {
  return detail::ParseHex(k_, text, MachinePublicHexPrefix);
}

std::string MachinePublic::ShortString() const { return detail::Debug32(k_); }

}  // namespace hollin::key

size_t std::hash<hollin::key::MachinePublic>::operator()(
    const hollin::key::MachinePublic& k) const noexcept {
  return hollin::key::detail::HashKeyBytes(k.Raw32());
}
