// The login record a profile's preferences carry (JSON key "Config"): the node's private keys,
// the logged-in user, the network-lock key, the server-assigned node ID, the attestation key and
// the network-lock states to refuse. It holds secrets, so it has no %v form: only Pretty, which
// shows public short forms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "types/key/hardware_attestation.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/views/views.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"

namespace hollin::persist {

// The attestation key field: an owned key object, copied by Clone. Decoding needs a key object
// placed beforehand (the profile store does this); without one a stored key is an error.
class AttestationKeyField {
 public:
  AttestationKeyField() = default;
  explicit AttestationKeyField(key::HardwareAttestationKeyPtr k) : k_(std::move(k)) {}
  AttestationKeyField(const AttestationKeyField& o) : k_(o.k_ ? o.k_->Clone() : nullptr) {}
  AttestationKeyField& operator=(const AttestationKeyField& o) {
    if (this != &o) k_ = o.k_ ? o.k_->Clone() : nullptr;
    return *this;
  }
  AttestationKeyField(AttestationKeyField&&) = default;
  AttestationKeyField& operator=(AttestationKeyField&&) = default;

  key::HardwareAttestationKey* get() const { return k_.get(); }
  void reset(key::HardwareAttestationKeyPtr k = nullptr) { k_ = std::move(k); }
  // Absent, or a key that reports IsZero: written as nothing.
  bool IsZero() const { return !k_ || k_->IsZero(); }
  // The key's public half; zero for none.
  key::HardwareAttestationPublic Public() const;

  void MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

 private:
  key::HardwareAttestationKeyPtr k_;
};

struct Persist {
  key::NodePrivate PrivateNodeKey;
  key::NodePrivate OldPrivateNodeKey;
  vellcfg::UserProfile UserProfile;
  key::NLPrivate NetworkLockKey;
  vellcfg::StableNodeID NodeID;
  AttestationKeyField AttestationKey;
  std::vector<std::string> DisallowedVKAStateIDs;

  HOLLIN_RECORD(Persist, "persist.Persist", HOLLIN_FIELD(PrivateNodeKey),
                HOLLIN_FIELD(OldPrivateNodeKey), HOLLIN_FIELD(UserProfile),
                HOLLIN_FIELD(NetworkLockKey), HOLLIN_FIELD(NodeID),
                HOLLIN_FIELD(AttestationKey, json::OmitZero),
                HOLLIN_FIELD(DisallowedVKAStateIDs, json::OmitEmpty))

  // The public node key and true; zero and false for a zero private key (nothing is derived).
  std::pair<key::NodePublic, bool> PublicNodeKeyOK() const;
  key::NodePublic PublicNodeKey() const { return PublicNodeKeyOK().first; }

  // "Persist{o=<old short>, n=<short> u=<quoted login> ak=<public or ->}".
  std::string Pretty() const;
};

// Field-wise, keys in constant time; absent and empty lists are equal, a zero attestation key
// equals none. Both absent: equal.
bool Equals(const Persist* a, const Persist* b);
inline bool Equals(const Persist& a, const Persist& b) { return Equals(&a, &b); }

// An independent copy (its own lists and attestation key object); absent stays absent.
std::shared_ptr<Persist> Clone(const Persist* p);

// A read-only login record; it may be empty (no record behind it). Reading JSON into one that
// already holds a record fails with "already initialized"; a stored attestation key cannot be
// read into it (a fresh record has no key object to decode into).
class PersistView : public views::RecordView<Persist> {
 public:
  using RecordView::RecordView;

  const key::NodePrivate& PrivateNodeKey() const { return Deref().PrivateNodeKey; }
  const key::NodePrivate& OldPrivateNodeKey() const { return Deref().OldPrivateNodeKey; }
  vellcfg::UserProfileView UserProfile() const {
    return views::ViewOver<vellcfg::UserProfileView>(Ptr(), Deref().UserProfile);
  }
  const key::NLPrivate& NetworkLockKey() const { return Deref().NetworkLockKey; }
  const vellcfg::StableNodeID& NodeID() const { return Deref().NodeID; }
  const AttestationKeyField& AttestationKey() const { return Deref().AttestationKey; }
  views::Slice<std::string> DisallowedVKAStateIDs() const {
    return views::SliceOver(Ptr(), Deref().DisallowedVKAStateIDs);
  }

  std::pair<key::NodePublic, bool> PublicNodeKeyOK() const { return Deref().PublicNodeKeyOK(); }
  key::NodePublic PublicNodeKey() const { return Deref().PublicNodeKey(); }
  std::string Pretty() const { return Deref().Pretty(); }

  // Equals of the records behind the views (two empty views are equal).
  bool Equals(const PersistView& o) const { return persist::Equals(Ptr().get(), o.Ptr().get()); }
  bool Equal(const PersistView& o) const { return Equals(o); }
};

// The view of p, without copying.
inline PersistView View(std::shared_ptr<const Persist> p) { return PersistView(std::move(p)); }

}  // namespace hollin::persist
