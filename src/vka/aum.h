// Network-lock update records and the authority state they advance: hashes, trusted keys, the
// state, the update record with its canonical CBOR form, static rules and weights.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/box.h"
#include "base/cbor/cbor.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/record.h"
#include "base/result.h"
#include "base/strconv.h"
#include "types/vkatype/vkatype.h"

namespace hollin::vka {

// The BLAKE2s-256 digest of an update's canonical encoding. Its text is 52 characters of
// unpadded standard base32; %x and %X print the hex of that text.
struct AUMHash {
  std::array<uint8_t, 32> b{};

  bool IsZero() const;
  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);
  void Format(FmtState& s, char verb) const;

  std::span<const uint8_t> bytes() const { return b; }

  friend bool operator==(const AUMHash&, const AUMHash&) = default;
  // Bytewise; written out because libc++ 15 has no <=> for std::array.
  friend std::strong_ordering operator<=>(const AUMHash& x, const AUMHash& y) {
    const int c = std::memcmp(x.b.data(), y.b.data(), x.b.size());
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

// The base32 text of a parent hash field as stored, whatever its length.
std::string PrevAUMHashString(std::span<const uint8_t> b);

enum class KeyKind : uint8_t { Invalid = 0, Key25519 = 1 };
std::string String(KeyKind k);

// A trusted network-lock key.
struct Key {
  KeyKind Kind = KeyKind::Invalid;
  uint64_t Votes = 0;
  Bytes Public;
  std::map<std::string, std::string> Meta;

  // The key ID: for an Ed25519 key, Public itself.
  Result<vkatype::KeyID> ID() const;
  Key Clone() const { return *this; }
  Error StaticValidate() const;

  void Serialize(cbor::Writer& w) const;
  Error Unserialize(cbor::Reader& r);

  friend bool operator==(const Key&, const Key&) = default;
  HOLLIN_RECORD(Key, "vka.Key", HOLLIN_FIELD(Kind), HOLLIN_FIELD(Votes), HOLLIN_FIELD(Public),
                HOLLIN_FIELD(Meta))
};

struct AUM;

// The authority state reached by applying updates from a checkpoint.
struct State {
  std::optional<AUMHash> LastAUMHash;
  std::vector<Bytes> DisablementValues;
  std::vector<Key> Keys;
  uint64_t StateID1 = 0;
  uint64_t StateID2 = 0;

  // The first key whose ID equals keyID, or ErrKeyNotFound().
  Result<Key> GetKey(std::span<const uint8_t> keyID) const;
  State Clone() const { return *this; }
  State cloneForUpdate(const AUM& update) const;
  bool checkDisablement(std::span<const uint8_t> secret) const;
  Result<State> applyVerifiedAUM(const AUM& update) const;
  Error staticValidateCheckpoint() const;

  void Serialize(cbor::Writer& w) const;
  Error Unserialize(cbor::Reader& r);

  friend bool operator==(const State&, const State&) = default;
  HOLLIN_RECORD(State, "vka.State", HOLLIN_FIELD(LastAUMHash), HOLLIN_FIELD(DisablementValues),
                HOLLIN_FIELD(Keys), HOLLIN_FIELD(StateID1), HOLLIN_FIELD(StateID2))
};

// "key not found": one value, compared by identity.
const Error& ErrKeyNotFound();

// The value a disablement secret is checked against: Argon2i of the secret with the build's salt.
// For tests and tools: it stops the process if the derivation's memory cannot be had, where
// checkDisablement just answers false.
std::array<uint8_t, 32> DisablementValue(std::span<const uint8_t> secret);

// Checks one update signature over sigHash with key, under the ZIP 215 rules.
Error signatureVerify(const vkatype::Signature& sig, const vkatype::AUMSigHash& sigHash,
                      const Key& key);

enum class AUMKind : uint8_t {
  Invalid = 0,
  AddKey = 1,
  RemoveKey = 2,
  NoOp = 3,
  UpdateKey = 4,
  Checkpoint = 5,
};
std::string String(AUMKind k);

// One update record. Optional fields keep presence apart from emptiness where a record's
// validity depends on it: a present but empty parent or key ID is invalid, not absent, and is
// encoded as such, so the stored re-encoding stays as invalid as what arrived.
struct AUM {
  AUMKind MessageKind = AUMKind::Invalid;
  std::optional<Bytes> PrevAUMHash;  // null: no parent
  Box<vka::Key> Key;
  std::optional<vkatype::KeyID> KeyID;
  Box<vka::State> State;
  std::optional<uint64_t> Votes;
  std::map<std::string, std::string> Meta;  // empty: absent
  std::vector<vkatype::Signature> Signatures;

  Bytes Serialize() const;
  void Serialize(cbor::Writer& w) const;
  Error Unserialize(std::span<const uint8_t> data);
  Error Unserialize(cbor::Reader& r);

  AUMHash Hash() const;
  vkatype::AUMSigHash SigHash() const;
  // The parent hash and whether there is one (a non-empty PrevAUMHash).
  std::pair<AUMHash, bool> Parent() const;
  uint64_t Weight(const vka::State& state) const;
  Error StaticValidate() const;

  friend bool operator==(const AUM&, const AUM&) = default;
  HOLLIN_RECORD(AUM, "vka.AUM", HOLLIN_FIELD(MessageKind), HOLLIN_FIELD(PrevAUMHash),
                HOLLIN_FIELD(Key), HOLLIN_FIELD(KeyID), HOLLIN_FIELD(State), HOLLIN_FIELD(Votes),
                HOLLIN_FIELD(Meta), HOLLIN_FIELD(Signatures))

 private:
  void serialize(cbor::Writer& w, bool withSignatures) const;
};

namespace detail {
// Writes a text map in canonical order: by encoded key, so shorter keys first.
void WriteTextMap(cbor::Writer& w, const std::map<std::string, std::string>& m);
Error ReadTextMap(cbor::Reader& r, std::map<std::string, std::string>& m);
}  // namespace detail

}  // namespace hollin::vka

template <>
struct std::hash<hollin::vka::AUMHash> {
  size_t operator()(const hollin::vka::AUMHash& h) const noexcept;
};
