// Node-key signatures: a trusted key's signature of a node key (direct), of a credential key
// (credential), or a node's own signature of its next node key nesting the previous signature
// (rotation).
#pragma once

#include <array>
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
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/vkatype/vkatype.h"
#include "vka/aum.h"

namespace hollin::vka {

enum class SigKind : uint8_t { Invalid = 0, Direct = 1, Rotation = 2, Credential = 3 };
std::string String(SigKind k);

struct NodeKeySignature;

struct RotationDetails;

struct NodeKeySignature {
  vka::SigKind SigKind = vka::SigKind::Invalid;
  Bytes Pubkey;  // "np" + 32 key bytes
  vkatype::KeyID KeyID;
  Bytes Signature;
  Box<NodeKeySignature> Nested;
  Bytes WrappingPubkey;

  Bytes Serialize() const;
  void Serialize(cbor::Writer& w) const;
  // Nesting is bounded by the reader's 16 levels.
  Error Unserialize(std::span<const uint8_t> data);
  Error Unserialize(cbor::Reader& r);

  // BLAKE2s-256 of the encoding without Signature; Nested keeps its own.
  std::array<uint8_t, 32> SigHash() const;
  NodeKeySignature Clone() const { return *this; }
  // A dump for logs, one line per field and nesting; the signature bytes never appear.
  std::string String() const;

  std::optional<Bytes> wrappingPublic() const;
  Result<vkatype::KeyID> authorizingKeyID() const;
  Result<vkatype::KeyID> UnverifiedAuthorizingKeyID() const { return authorizingKeyID(); }
  Error verifySignature(const key::NodePublic& nodeKey, const Key& verificationKey) const;
  // Empty for anything but a rotation signature.
  Result<std::optional<RotationDetails>> rotationDetails() const;

  friend bool operator==(const NodeKeySignature&, const NodeKeySignature&) = default;
  HOLLIN_RECORD(NodeKeySignature, "vka.NodeKeySignature", HOLLIN_FIELD(SigKind),
                HOLLIN_FIELD(Pubkey), HOLLIN_FIELD(KeyID), HOLLIN_FIELD(Signature),
                HOLLIN_FIELD(Nested), HOLLIN_FIELD(WrappingPubkey))

 private:
  void serialize(cbor::Writer& w, bool withSignature) const;
  void dump(std::string& out, int depth) const;
};

struct RotationDetails {
  std::vector<key::NodePublic> PrevNodeKeys;  // outermost first
  std::optional<NodeKeySignature> InitialSig;  // the first nested non-rotation signature
};

// A signature of newNode that extends the old one (returned unchanged when it already covers
// newNode), signed by priv, the rotation key the old chain names.
Result<vkatype::MarshaledSignature> ResignNKS(const key::NLPrivate& priv,
                                              const key::NodePublic& newNode,
                                              std::span<const uint8_t> oldSig);

// A rotation signature of node under a credential, signed by the credential's 64-byte private
// key (seed then public half).
Result<vkatype::MarshaledSignature> SignByCredential(std::span<const uint8_t> privKey,
                                                     const NodeKeySignature& wrapped,
                                                     const key::NodePublic& node);

struct WrappedAuthkey {
  std::string authKey;  // the plain pre-authorisation key
  bool isWrapped = false;
  std::optional<NodeKeySignature> sig;
  Bytes priv;  // the credential's 64-byte private key
};

// Splits "<key>--VL<sig>-<priv>" (unpadded standard base64 parts). Anything that does not decode
// is treated as a plain key, with one log line that names the failing part only.
WrappedAuthkey DecodeWrappedAuthkey(std::string_view wrapped, const Logf& logf);

namespace detail {
NodeKeySignature maybeTrimRotationSignatureChain(const NodeKeySignature& sig,
                                                 const key::NLPrivate& priv);
}  // namespace detail

}  // namespace hollin::vka
