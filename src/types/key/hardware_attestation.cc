/*
 * Keeps one process-wide pair of provider functions behind a mutex and turns the key objects they
 * make into a fixed 65-byte public value. The two constructors copy the pair out and call it, and
 * HardwareAttestationPublicFromPlatformKey checks the form of the point it gets before copying it.
 * Text goes out through the shared hex helpers and comes back through a curve check. The zero
 * value stands for no key throughout.
 */
#include "types/key/hardware_attestation.h"

#include <cstring>
#include <mutex>

#include "base/crypto/secret.h"
#include "types/key/key_util.h"

namespace hollin::key {

namespace {

constexpr std::string_view HardwareAttestationPublicHexPrefix = "hwattestpub:";

struct ProviderSlot {
  std::mutex mu;
  HardwareAttestationProvider p;
};

ProviderSlot& Slot() {
  static ProviderSlot* s = new ProviderSlot;  // never destroyed: read during static teardown too
  return *s;
}

// Returns a copy, so the lock is released before a provider function runs: slow key generation
// holds up no other caller, and a provider may itself call the functions here without deadlock.
HardwareAttestationProvider CurrentProvider() {
  ProviderSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.p;
}

}  // namespace

const Error& ErrUnsupported() {
  static const Error& err = *new Error(NewError("key type not supported on this platform"));
  return err;
}

void SetHardwareAttestationProvider(HardwareAttestationProvider p) {
  ProviderSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  s.p = std::move(p);
}

Result<HardwareAttestationKeyPtr> NewEmptyHardwareAttestationKey() {
  HardwareAttestationProvider p = CurrentProvider();
  // Calling an empty std::function would throw, so it is tested first.
  if (!p.newEmpty) return ErrUnsupported();
  return p.newEmpty();
}

Result<HardwareAttestationKeyPtr> NewHardwareAttestationKey() {
  HardwareAttestationProvider p = CurrentProvider();
  if (!p.newKey) return ErrUnsupported();
  return p.newKey();
}

HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k) {
  // A key object that holds no key has no public half to ask for; it is the same as none.
  if (k == nullptr || k->IsZero()) return {};
  PlatformPublicKey pub = k->Public();
  const auto* ec = std::get_if<crypto::P256PublicKey>(&pub);
  // get_if gives null for Ed25519 and for the empty monostate alternative alike, so both end here.
  if (ec == nullptr) Fatal("hardware attestation key is not ECDSA");
  crypto::P256Point point = ec->Bytes();
  // 65 is the 0x04 lead byte plus 32 bytes each of X and Y. The size is tested first, so point[0]
  // and the copy below stay within the point.
  if (point.size() != HardwareAttestationPublic::Size || point[0] != 0x04) {
    Fatal("hardware attestation key is not uncompressed ECDSA P-256");
  }
  HardwareAttestationPublic out;
  std::memcpy(out.k_.data(), point.data(), HardwareAttestationPublic::Size);
  return out;
}

bool HardwareAttestationPublic::IsZero() const { return detail::AllZero(k_); }

bool HardwareAttestationPublic::Equal(const HardwareAttestationPublic& other) const {
  return crypto::ConstantTimeEqual(k_, other.k_);
}

std::string HardwareAttestationPublic::String() const {
  if (IsZero()) return {};
  return detail::HexKey(HardwareAttestationPublicHexPrefix, k_);
}

// The zero key appends nothing, like its String and MarshalText: its prefixed hex form would not
// parse back, since 65 zero bytes are no point on the curve.
void HardwareAttestationPublic::AppendText(std::string& out) const {
  if (IsZero()) return;
  detail::AppendHexKey(out, HardwareAttestationPublicHexPrefix, k_);
}

void HardwareAttestationPublic::AppendText(Bytes& out) const {
  if (IsZero()) return;
  detail::AppendHexKey(out, HardwareAttestationPublicHexPrefix, k_);
}

Error HardwareAttestationPublic::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    k_.fill(0);
    return {};
  }
  // The curve check runs after ParseHex has written its destination, so the digits go to a local
  // array and k_ changes only once both have passed.
  std::array<uint8_t, Size> raw{};
  if (Error err = detail::ParseHex(raw, text, HardwareAttestationPublicHexPrefix)) return err;
  if (Error err = crypto::P256ValidatePoint(raw)) return err;
  k_ = raw;
  return {};
}

std::unique_ptr<HardwareAttestationPublic> HardwareAttestationPublic::Clone(
    const HardwareAttestationPublic* k) {
  if (k == nullptr) return nullptr;
  return std::make_unique<HardwareAttestationPublic>(*k);
}

}  // namespace hollin::key

size_t std::hash<hollin::key::HardwareAttestationPublic>::operator()(
    const hollin::key::HardwareAttestationPublic& k) const noexcept {
  return hollin::key::detail::HashKeyBytes(k.Raw65());
}
