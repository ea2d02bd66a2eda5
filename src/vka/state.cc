/*
 * Turns one key state into the next by applying a single AUM, and holds the checks that go with
 * it. applyVerifiedAUM works on a copy and stamps it with the update's hash, which the following
 * update must name as its parent, so the states form a chain. A checkpoint replaces the state
 * whole, and staticValidateCheckpoint tests the limits such a state must meet. Disablement secrets
 * are compared by their Argon2i output, never directly.
 */
#include <algorithm>

#include "base/crypto/argon2.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/secret.h"
#include "vka/aum.h"

namespace hollin::vka {

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrKeyNotFound() {
  static const Error& err = *new Error(NewError("key not found"));
  return err;
}

Result<Key> State::GetKey(std::span<const uint8_t> keyID) const {
  for (const Key& k : Keys) {
    Result<vkatype::KeyID> id = k.ID();
    if (!id) return id.err();
    // The four-iterator form compares lengths too, so a keyID that is merely a prefix of an ID
    // does not match.
    if (std::equal(id->begin(), id->end(), keyID.begin(), keyID.end())) return k;
  }
  return ErrKeyNotFound();
}

State State::cloneForUpdate(const AUM& update) const {
  State s = Clone();
  s.LastAUMHash = update.Hash();
  return s;
}

namespace {
// Fails only when the 16 MiB of working memory cannot be had.
Error DeriveDisablement(std::span<uint8_t, 32> out, std::span<const uint8_t> secret) {
  static constexpr std::string_view salt = HOLLIN_VKA_DISABLEMENT_SALT;
  static_assert(salt.size() == 39);
  // These settings and the salt are part of what a stored value means: change one and the same
  // secret derives other bytes, so values already in DisablementValues stop matching.
  crypto::Argon2Params p;
  p.timeCost = 4;
  p.memoryKiB = 16 * 1024;
  p.parallelism = 4;
  return crypto::Argon2i(out, secret, AsBytes(salt), p);
}
}  // namespace

std::array<uint8_t, 32> DisablementValue(std::span<const uint8_t> secret) {
  std::array<uint8_t, 32> out{};
  if (Error err = DeriveDisablement(out, secret)) {
    // The plain array has no room for an error, and returning the zeroed buffer would pass it off
    // as a derived value.
    Fatal("vka: disablement derivation failed: " + err.Message());
  }
  return out;
}

bool State::checkDisablement(std::span<const uint8_t> secret) const {
  if (DisablementValues.empty()) return false;
  std::array<uint8_t, 32> derived{};
  if (DeriveDisablement(derived, secret)) return false;
  for (const Bytes& v : DisablementValues) {
    if (v.size() == derived.size() && crypto::ConstantTimeEqual(v, derived)) return true;
  }
  return false;
}

Error State::staticValidateCheckpoint() const {
  if (LastAUMHash) return NewError("cannot specify a parent AUM");
  if (DisablementValues.empty()) return NewError("at least one disablement secret required");
  if (DisablementValues.size() > 32) {
    return Errorf("too many disablement values (%d, max %d)", DisablementValues.size(), 32);
  }
  for (size_t i = 0; i < DisablementValues.size(); i++) {
    const Bytes& v = DisablementValues[i];
    if (v.size() != 32) {
      return Errorf("disablement[%d]: invalid length (got %d, want %d)", i, v.size(), 32);
    }
    for (size_t j = 0; j < DisablementValues.size(); j++) {
      // An entry of another length is skipped here and reported under its own index: with lengths
      // 32 and 31, i=0 passes and i=1 gives the length error.
      if (i == j || DisablementValues[j].size() != 32) continue;
      if (v == DisablementValues[j]) return Errorf("disablement[%d]: duplicates disablement[%d]", i, j);
    }
  }
  if (Keys.empty()) return NewError("at least one key is required");
  // Also bounds the pairwise comparison below, to 512 * 511 = 261632 tests.
  if (Keys.size() > 512) return Errorf("too many keys (%d, max %d)", Keys.size(), 512);
  for (size_t k = 0; k < Keys.size(); k++) {
    if (Error err = Keys[k].StaticValidate()) return Errorf("key[%d]: %v", k, err);
  }
  // Every key has passed StaticValidate, so every ID exists.
  for (size_t k = 0; k < Keys.size(); k++) {
    for (size_t l = 0; l < Keys.size(); l++) {
      if (k != l && Keys[k].Public == Keys[l].Public) {
        return Errorf("key[%d]: duplicates key[%d]", k, l);
      }
    }
  }
  return {};
}

Result<State> State::applyVerifiedAUM(const AUM& update) const {
  // A state without LastAUMHash has no parent to compare, so the update is taken as the first. The
  // size test must come before std::equal, which reads as many bytes as LastAUMHash holds.
  if (LastAUMHash) {
    if (!update.PrevAUMHash || update.PrevAUMHash->size() != 32 ||
        !std::equal(LastAUMHash->b.begin(), LastAUMHash->b.end(), update.PrevAUMHash->begin())) {
      return NewError("parent AUMHash mismatch");
    }
  }
  const Bytes noID;
  const Bytes& keyID = update.KeyID ? *update.KeyID : noID;
  switch (update.MessageKind) {
    case AUMKind::AddKey: {
      if (!update.Key) return NewError("no key to add provided");
      Result<vkatype::KeyID> id = update.Key->ID();
      if (!id) return id.err();
      if (GetKey(*id)) return NewError("key already exists");
      State s = cloneForUpdate(update);
      s.Keys.push_back(*update.Key);
      return s;
    }
    case AUMKind::RemoveKey: {
      for (size_t i = 0; i < Keys.size(); i++) {
        Result<vkatype::KeyID> id = Keys[i].ID();
        if (!id) return id.err();
        if (*id == keyID) {
          State s = cloneForUpdate(update);
          s.Keys.erase(s.Keys.begin() + static_cast<ptrdiff_t>(i));
          return s;
        }
      }
      return ErrKeyNotFound();
    }
    case AUMKind::UpdateKey: {
      Result<Key> found = GetKey(keyID);
      if (!found) return found.err();
      Key k = *found;
      // Votes is optional, so an explicit 0 differs from no change, while an empty Meta means no
      // change. The edited copy is validated before the state is cloned.
      if (update.Votes) k.Votes = *update.Votes;
      if (!update.Meta.empty()) k.Meta = update.Meta;
      if (Error err = k.StaticValidate()) return Errorf("updated key fails validation: %v", err);
      State s = cloneForUpdate(update);
      for (Key& each : s.Keys) {
        Result<vkatype::KeyID> id = each.ID();
        if (id && *id == keyID) each = k;
      }
      return s;
    }
    case AUMKind::Checkpoint: {
      if (!update.State) return NewError("missing checkpoint state");
      if (update.State->StateID1 != StateID1 || update.State->StateID2 != StateID2) {
        return NewError("checkpointed state has an incorrect stateID");
      }
      // Keys and disablement values come from the checkpoint, not from this state; only the two
      // state IDs had to agree.
      State s = update.State->Clone();
      s.LastAUMHash = update.Hash();
      return s;
    }
    default:
      return cloneForUpdate(update);
  }
}

Error signatureVerify(const vkatype::Signature& sig, const vkatype::AUMSigHash& sigHash,
                      const Key& key) {
  if (key.Kind != KeyKind::Key25519) return Errorf("unhandled key type: %v", key.Kind);
  // The pointers below are wrapped as exactly 32 and 64 bytes, so both lengths must be tested
  // first.
  if (key.Public.size() != 32) return Errorf("ed25519 key has wrong length: %d", key.Public.size());
  if (sig.Signature.size() != 64) return NewError("invalid signature");
  if (!crypto::Ed25519VerifyZIP215(std::span<const uint8_t, 32>(key.Public.data(), 32), sigHash,
                                   std::span<const uint8_t, 64>(sig.Signature.data(), 64))) {
    return NewError("invalid signature");
  }
  return {};
}

}  // namespace hollin::vka
