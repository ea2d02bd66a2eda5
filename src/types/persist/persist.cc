#include "types/persist/persist.h"

#include "base/fmt.h"

namespace hollin::persist {

key::HardwareAttestationPublic AttestationKeyField::Public() const {
  if (IsZero()) return {};
  return key::HardwareAttestationPublicFromPlatformKey(k_.get());
}

void AttestationKeyField::MarshalJSON(std::string& out) const {
  if (!k_) {
    out += "null";
    return;
  }
  k_->MarshalJSON(out);
}

Error AttestationKeyField::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return {};
  if (!k_) return NewError("persist: no attestation key object to decode into");
  return k_->UnmarshalJSON(raw);
}

std::pair<key::NodePublic, bool> Persist::PublicNodeKeyOK() const {
  if (PrivateNodeKey.IsZero()) return {key::NodePublic(), false};
  return {PrivateNodeKey.Public(), true};
}

std::string Persist::Pretty() const {
  auto shortOf = [](const key::NodePrivate& k) {
    return k.IsZero() ? std::string() : k.Public().ShortString();
  };
  std::string ak = AttestationKey.IsZero() ? "-" : AttestationKey.Public().String();
  return Sprintf("Persist{o=%s, n=%s u=%q ak=%s}", shortOf(OldPrivateNodeKey),
                 shortOf(PrivateNodeKey), UserProfile.LoginName, ak);
}

bool Equals(const Persist* a, const Persist* b) {
  if (!a || !b) return a == b;
  return a->PrivateNodeKey.Equal(b->PrivateNodeKey) &&
         a->OldPrivateNodeKey.Equal(b->OldPrivateNodeKey) && a->UserProfile == b->UserProfile &&
         a->NetworkLockKey.Equal(b->NetworkLockKey) && a->NodeID == b->NodeID &&
         a->AttestationKey.Public().Equal(b->AttestationKey.Public()) &&
         a->DisallowedVKAStateIDs == b->DisallowedVKAStateIDs;
}

std::shared_ptr<Persist> Clone(const Persist* p) {
  return p ? std::make_shared<Persist>(*p) : nullptr;
}

}  // namespace hollin::persist
