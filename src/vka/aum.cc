/*
 * Converts update records, keys and states to and from CBOR, checks their form, and derives the
 * digests and vote weights that rest on them. AUM::serialize is the one routine behind both
 * Serialize forms, Hash and SigHash, and it hands nested parts to Key::Serialize, State::Serialize
 * and WriteTextMap. Each record writer emits a map head whose count must agree with the fields
 * after it, in rising field number. The readers reset the object and then fill it field by field,
 * so a failed read can leave it partly filled. They do not apply the StaticValidate rules, which
 * callers run as a separate step.
 */
#include "vka/aum.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/blake2s.h"

namespace hollin::vka {

// ---- AUMHash ----

bool AUMHash::IsZero() const {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

std::string AUMHash::String() const { return Base32Encode(b, /*pad=*/false); }

void AUMHash::AppendText(std::string& out) const { out += String(); }

void AUMHash::AppendText(Bytes& out) const {
  const std::string t = String();
  out.insert(out.end(), t.begin(), t.end());
}

// Writes b last, after the checks have passed, so a failed call leaves the hash as it was.
Error AUMHash::UnmarshalText(std::string_view text) {
  // The length is judged by the bytes the text would decode to: 52 characters give 6 * 5 + 4 * 5 /
  // 8 = 30 + 2 = 32, while 51 give 31 and 53 give 33. The numbers in the error are therefore
  // bytes, not characters.
  const size_t n = text.size() / 8 * 5 + text.size() % 8 * 5 / 8;
  if (n != b.size()) {
    return Errorf("vka.AUMHash.UnmarshalText: text wrong length: %d, want %d", n, b.size());
  }
  // Lower-case letters and '=' padding are refused here, before decoding, which lets the error
  // name the offset of the first bad byte.
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
      return Errorf("vka.AUMHash.UnmarshalText: %w",
                    NewError(Sprintf("illegal base32 data at input byte %d", i)));
    }
  }
  Result<Bytes> d = Base32Decode(text, /*pad=*/false);
  if (!d) return Errorf("vka.AUMHash.UnmarshalText: %w", d.err());
  if (d->size() != b.size()) {
    return Errorf("vka.AUMHash.UnmarshalText: text wrong length: %d, want %d", d->size(), b.size());
  }
  std::memcpy(b.data(), d->data(), b.size());
  return {};
}

// The string verbs act on the base32 text, not on the raw digest; a verb that FmtString turns down
// is reported with the hash itself as the argument.
void AUMHash::Format(FmtState& s, char verb) const {
  if (!s.FmtString(String(), verb)) s.BadVerb(verb, hollin::detail::MakeFmtArg(*this));
}

std::string PrevAUMHashString(std::span<const uint8_t> b) { return Base32Encode(b, false); }

// ---- kinds ----

std::string String(KeyKind k) {
  switch (k) {
    case KeyKind::Invalid: return "invalid";
    case KeyKind::Key25519: return "25519";
  }
  // Reached by values outside the enum, which Key::Unserialize lets through: a stored kind of 7
  // prints as Key?<7>.
  return Sprintf("Key?<%d>", static_cast<int>(k));
}

std::string String(AUMKind k) {
  switch (k) {
    case AUMKind::Invalid: return "invalid";
    case AUMKind::AddKey: return "add-key";
    case AUMKind::RemoveKey: return "remove-key";
    case AUMKind::NoOp: return "no-op";
    case AUMKind::UpdateKey: return "update-key";
    case AUMKind::Checkpoint: return "checkpoint";
  }
  return Sprintf("AUM?<%d>", static_cast<int>(k));
}

// ---- text maps ----

namespace detail {

void WriteTextMap(cbor::Writer& w, const std::map<std::string, std::string>& m) {
  std::vector<const std::pair<const std::string, std::string>*> order;
  order.reserve(m.size());
  // The map already iterates in byte order, so a stable sort on length alone is enough: "a", "aa",
  // "b" becomes "a", "b", "aa". An unstable sort could swap "a" and "b" and change the digest of
  // the record. The pointers refer to entries of m and avoid copying the strings.
  for (const auto& e : m) order.push_back(&e);
  // The encoded key is its head and then its bytes; a longer text has a head at least as long,
  // so encoded order is length first, then bytes.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->first.size() < b->first.size();
  });
  w.Map(m.size());
  for (const auto* e : order) {
    w.Text(e->first);
    w.Text(e->second);
  }
}

Error ReadTextMap(cbor::Reader& r, std::map<std::string, std::string>& m) {
  m.clear();
  // Null reads as an empty map, the same result as a map without entries. A null value inside the
  // map keeps its key, with an empty string.
  if (r.TryNull()) return {};
  return r.ReadTextMap([&](std::string_view k) -> Error {
    std::string& v = m[std::string(k)];
    if (r.TryNull()) return {};
    CBOR_ASSIGN(std::string_view t, r.Text());
    v.assign(t);
    return {};
  });
}

}  // namespace detail

// ---- Key ----

Result<vkatype::KeyID> Key::ID() const {
  // Callers match keys by this ID, so a key of another kind yields an error rather than bytes that
  // might be mistaken for an ID.
  if (Kind != KeyKind::Key25519) return Errorf("unknown key kind: %v", Kind);
  return Public;
}

// Accepts 1 to 4096 votes. The metadata limit counts names and values together and is inclusive:
// the name "name" with a 508-byte value makes 512 and passes, with 509 bytes it fails.
Error Key::StaticValidate() const {
  if (Votes > 4096) return Errorf("excessive key weight: %d > 4096", Votes);
  if (Votes == 0) return NewError("key votes must be non-zero");
  size_t metaBytes = 0;
  for (const auto& [k, v] : Meta) metaBytes += k.size() + v.size();
  if (metaBytes > 512) return Errorf("key metadata too big (%d > %d)", metaBytes, 512);
  if (Kind != KeyKind::Key25519) return Errorf("unrecognized key kind: %v", Kind);
  return {};
}

void Key::Serialize(cbor::Writer& w) const {
  // The count goes out before the pairs, so a new optional field has to be added both here and
  // below. Empty metadata is left out entirely, which gives a key without metadata a single
  // encoding.
  w.Map(3 + (Meta.empty() ? 0 : 1));
  w.Uint(1);
  w.Uint(static_cast<uint64_t>(Kind));
  w.Uint(2);
  w.Uint(Votes);
  w.Uint(3);
  w.ByteStringOrNull(Public);
  if (!Meta.empty()) {
    w.Uint(12);
    detail::WriteTextMap(w, Meta);
  }
}

// Starts from a default Key, so fields missing from the input end up zero or empty. Unknown fields
// are skipped and not kept, so encoding the key again writes just the fields known here.
Error Key::Unserialize(cbor::Reader& r) {
  *this = {};
  return r.ReadUintMap([&](uint64_t k) -> Error {
    switch (k) {
      case 1: {
        if (r.TryNull()) return {};
        // The bound has to come before the cast: KeyKind is one byte wide, so 257 would otherwise
        // wrap to 1 and pass as Key25519.
        CBOR_ASSIGN(uint64_t v, r.UintMax(UINT8_MAX));
        Kind = static_cast<KeyKind>(v);
        return {};
      }
      case 2: {
        if (r.TryNull()) return {};
        CBOR_ASSIGN(Votes, r.Uint());
        return {};
      }
      case 3: return r.ByteStringOrNull(Public);
      case 12: return detail::ReadTextMap(r, Meta);
      default: return r.Skip();
    }
  });
}

// ---- State ----

void State::Serialize(cbor::Writer& w) const {
  // State IDs of zero are omitted, while the first three fields are written even when unset, as
  // null. With StateID1 = 7 and StateID2 = 0 the head says 4 pairs.
  w.Map(3 + (StateID1 != 0 ? 1 : 0) + (StateID2 != 0 ? 1 : 0));
  w.Uint(1);
  if (LastAUMHash) {
    w.ByteString(LastAUMHash->b);
  } else {
    w.Null();
  }
  w.Uint(2);
  if (DisablementValues.empty()) {
    w.Null();
  } else {
    w.Array(DisablementValues.size());
    for (const Bytes& v : DisablementValues) w.ByteStringOrNull(v);
  }
  w.Uint(3);
  if (Keys.empty()) {
    w.Null();
  } else {
    w.Array(Keys.size());
    for (const vka::Key& k : Keys) k.Serialize(w);
  }
  if (StateID1 != 0) {
    w.Uint(4);
    w.Uint(StateID1);
  }
  if (StateID2 != 0) {
    w.Uint(5);
    w.Uint(StateID2);
  }
}

namespace {
Error ReadHash(cbor::Reader& r, AUMHash& h) {
  // Taken before the read, so that a wrong length is reported at the start of the string and not
  // at the position after it.
  const size_t at = r.Offset();
  CBOR_ASSIGN(auto s, r.ByteString());
  if (s.size() != h.b.size()) {
    return r.Errorf(Sprintf("hash of %d bytes, want %d", s.size(), h.b.size()), at);
  }
  std::memcpy(h.b.data(), s.data(), h.b.size());
  return {};
}
}  // namespace

Error State::Unserialize(cbor::Reader& r) {
  *this = {};
  return r.ReadUintMap([&](uint64_t k) -> Error {
    switch (k) {
      case 1: {
        // Each case empties its field before reading, so null means unset and list elements are
        // not added to older ones.
        LastAUMHash.reset();
        if (r.TryNull()) return {};
        // Read into a local first, so LastAUMHash stays unset when the hash is malformed.
        AUMHash h;
        CBOR_TRY(ReadHash(r, h));
        LastAUMHash = h;
        return {};
      }
      case 2:
        DisablementValues.clear();
        if (r.TryNull()) return {};
        return r.ReadArray([&](uint64_t) -> Error {
          return r.ByteStringOrNull(DisablementValues.emplace_back());
        });
      case 3:
        Keys.clear();
        if (r.TryNull()) return {};
        return r.ReadArray([&](uint64_t) -> Error { return Keys.emplace_back().Unserialize(r); });
      case 4:
      case 5: {
        uint64_t& id = k == 4 ? StateID1 : StateID2;
        id = 0;
        if (r.TryNull()) return {};
        CBOR_ASSIGN(id, r.Uint());
        return {};
      }
      default: return r.Skip();
    }
  });
}

// ---- AUM ----

void AUM::serialize(cbor::Writer& w, bool withSignatures) const {
  // Signatures are written only if requested and present. An update without signatures therefore
  // has the same bytes, and the same digest, from Hash and SigHash.
  const bool sigs = withSignatures && !Signatures.empty();
  // Must mirror the conditions below one for one. A signed AddKey update with a parent counts 2 +
  // 1 + 1 = 4 pairs: fields 1, 2, 3 and 23.
  w.Map(2 + (Key ? 1 : 0) + (KeyID ? 1 : 0) + (State ? 1 : 0) + (Votes ? 1 : 0) +
        (Meta.empty() ? 0 : 1) + (sigs ? 1 : 0));
  w.Uint(1);
  w.Uint(static_cast<uint64_t>(MessageKind));
  w.Uint(2);
  if (PrevAUMHash) {
    w.ByteString(*PrevAUMHash);
  } else {
    w.Null();
  }
  if (Key) {
    w.Uint(3);
    Key->Serialize(w);
  }
  if (KeyID) {
    w.Uint(4);
    w.ByteString(*KeyID);
  }
  if (State) {
    w.Uint(5);
    State->Serialize(w);
  }
  if (Votes) {
    w.Uint(6);
    w.Uint(*Votes);
  }
  if (!Meta.empty()) {
    w.Uint(7);
    detail::WriteTextMap(w, Meta);
  }
  // Last because field numbers have to rise for the canonical order that the digests depend on.
  if (sigs) {
    w.Uint(23);
    w.Array(Signatures.size());
    for (const vkatype::Signature& s : Signatures) {
      w.Map(2);
      w.Uint(1);
      w.ByteStringOrNull(s.KeyID);
      w.Uint(2);
      w.ByteStringOrNull(s.Signature);
    }
  }
}

void AUM::Serialize(cbor::Writer& w) const { serialize(w, true); }

Bytes AUM::Serialize() const {
  Bytes out;
  out.reserve(128);
  cbor::Writer w(out);
  serialize(w, true);
  return out;
}

Error AUM::Unserialize(std::span<const uint8_t> data) {
  cbor::Reader r(data);
  return Unserialize(r);
}

// Skipped unknown fields are lost here too, so Hash on a decoded record covers the re-encoded
// known fields and not the bytes that arrived.
Error AUM::Unserialize(cbor::Reader& r) {
  *this = {};
  return r.ReadUintMap([&](uint64_t k) -> Error {
    switch (k) {
      case 1: {
        if (r.TryNull()) {
          MessageKind = AUMKind::Invalid;
          return {};
        }
        CBOR_ASSIGN(uint64_t v, r.UintMax(UINT8_MAX));
        MessageKind = static_cast<AUMKind>(v);
        return {};
      }
      case 2: {
        PrevAUMHash.reset();
        if (r.TryNull()) return {};
        CBOR_ASSIGN(auto s, r.ByteString());
        PrevAUMHash.emplace(s.begin(), s.end());
        return {};
      }
      case 3:
        Key.reset();
        if (r.TryNull()) return {};
        return Key.emplace().Unserialize(r);
      case 4: {
        KeyID.reset();
        if (r.TryNull()) return {};
        CBOR_ASSIGN(auto s, r.ByteString());
        KeyID.emplace(s.begin(), s.end());
        return {};
      }
      case 5:
        State.reset();
        if (r.TryNull()) return {};
        return State.emplace().Unserialize(r);
      case 6: {
        Votes.reset();
        if (r.TryNull()) return {};
        CBOR_ASSIGN(Votes, r.Uint());
        return {};
      }
      case 7: return detail::ReadTextMap(r, Meta);
      case 23:
        Signatures.clear();
        if (r.TryNull()) return {};
        return r.ReadArray([&](uint64_t) -> Error {
          // The reference stays valid while the inner map is read, because the next emplace_back
          // comes only after that map is finished.
          vkatype::Signature& s = Signatures.emplace_back();
          return r.ReadUintMap([&](uint64_t sk) -> Error {
            if (sk == 1) return r.ByteStringOrNull(s.KeyID);
            if (sk == 2) return r.ByteStringOrNull(s.Signature);
            return r.Skip();
          });
        });
      default: return r.Skip();
    }
  });
}

// Covers the signatures as well, so adding one changes the hash by which children name this
// update. Signing has to be finished before the hash is used as a parent.
AUMHash AUM::Hash() const {
  Bytes out;
  out.reserve(256);
  cbor::Writer w(out);
  serialize(w, true);
  AUMHash h;
  h.b = crypto::Blake2s256(out);
  return h;
}

// Leaves the signatures out, so several signers can sign the same digest in any order, and storing
// a signature does not alter what was signed.
vkatype::AUMSigHash AUM::SigHash() const {
  Bytes out;
  out.reserve(256);
  cbor::Writer w(out);
  serialize(w, false);
  return crypto::Blake2s256(out);
}

// Copies at most 32 bytes into a zeroed hash: a 3-byte parent comes back as those 3 bytes followed
// by 29 zeros, with true. A null or empty parent gives the zero hash and false.
std::pair<AUMHash, bool> AUM::Parent() const {
  AUMHash h;
  if (!PrevAUMHash || PrevAUMHash->empty()) return {h, false};
  std::memcpy(h.b.data(), PrevAUMHash->data(), std::min(PrevAUMHash->size(), h.b.size()));
  return {h, true};
}

// Sums the votes of the distinct keys in state that signed. With A at 2 votes and B at 3,
// signatures by A, B, A weigh 5; a signer missing from state adds nothing. The signatures
// themselves are not verified here.
uint64_t AUM::Weight(const vka::State& state) const {
  uint64_t weight = 0;
  std::vector<const Bytes*> seen;
  for (const vkatype::Signature& s : Signatures) {
    Result<vka::Key> k = state.GetKey(s.KeyID);
    if (!k) continue;
    if (std::any_of(seen.begin(), seen.end(), [&](const Bytes* id) { return *id == s.KeyID; })) {
      continue;
    }
    seen.push_back(&s.KeyID);
    weight += k->Votes;
  }
  return weight;
}

// Needs neither a store nor a parent state. The general checks run first, for whatever kind, so
// their errors take precedence over those of the kind.
Error AUM::StaticValidate() const {
  if (Key) {
    if (Error err = Key->StaticValidate()) return err;
  }
  if (PrevAUMHash && PrevAUMHash->empty()) {
    return NewError("absent parent must be represented by a nil slice");
  }
  for (size_t i = 0; i < Signatures.size(); i++) {
    if (Signatures[i].KeyID.size() != 32 || Signatures[i].Signature.size() != 64) {
      return Errorf("signature %d has missing keyID or malformed signature", i);
    }
  }
  if (State) {
    if (Error err = State->staticValidateCheckpoint()) return Errorf("checkpoint state: %v", err);
  }
  // A key ID that is present but empty counts as missing for the kinds that need one, yet the
  // kinds that forbid one test presence alone and refuse it.
  const bool hasKeyID = KeyID && !KeyID->empty();
  switch (MessageKind) {
    case AUMKind::AddKey:
      if (!Key) return NewError("AddKey AUMs must contain a key");
      // Tests presence, not value: an AddKey update that carries a vote count of 0 is refused as
      // well.
      if (KeyID || State || Votes || !Meta.empty()) {
        return NewError("AddKey AUMs may only specify a Key");
      }
      break;
    case AUMKind::RemoveKey:
      if (!hasKeyID) return NewError("RemoveKey AUMs must specify a key ID");
      if (Key || State || Votes || !Meta.empty()) {
        return NewError("RemoveKey AUMs may only specify a KeyID");
      }
      break;
    case AUMKind::UpdateKey:
      if (!hasKeyID) return NewError("UpdateKey AUMs must specify a key ID");
      // One of the two is enough, and empty metadata counts as no change.
      if (!Votes && Meta.empty()) {
        return NewError("UpdateKey AUMs must contain an update to votes or key metadata");
      }
      if (Key || State) return NewError("UpdateKey AUMs may only specify KeyID, Votes, and Meta");
      break;
    case AUMKind::Checkpoint:
      if (!State) return NewError("Checkpoint AUMs must specify the state");
      if (Key || KeyID || Votes || !Meta.empty()) {
        return NewError("Checkpoint AUMs may only specify State");
      }
      break;
    // The other kinds, including numbers outside the enum, have no field rules here and rely on
    // the general checks above.
    default:
      break;
  }
  return {};
}

}  // namespace hollin::vka

// The digest is already evenly spread, so its leading bytes serve as the hash value, 8 of the 32
// where size_t has 64 bits. Equality still compares the full digest.
size_t std::hash<hollin::vka::AUMHash>::operator()(const hollin::vka::AUMHash& h) const noexcept {
  size_t v;
  std::memcpy(&v, h.b.data(), sizeof v);
  return v;
}
