/*
 * Encodes, checks and extends chains of node-key signatures, in which each rotation nests the
 * signature it replaces. One private encoder yields both the stored form and the hash that gets
 * signed, so any change to it changes what existing signatures cover. Verification walks from the
 * outermost link inwards: each rotation is checked with a key named deeper in the chain, and the
 * innermost signature with the trusted key the caller supplies. Signing runs the other way,
 * because a link's hash includes the finished signature nested in it.
 */
#include "vka/sig.h"

#include <algorithm>

#include "base/crypto/blake2s.h"
#include "base/crypto/ed25519.h"
#include "base/strconv.h"

namespace hollin::vka {

std::string String(SigKind k) {
  switch (k) {
    case SigKind::Invalid: return "invalid";
    case SigKind::Direct: return "direct";
    case SigKind::Rotation: return "rotation";
    case SigKind::Credential: return "credential";
  }
  return Sprintf("Sig?<%d>", static_cast<int>(k));
}

// The map header states the number of pairs up front, so the sum must match the fields written
// below exactly. A signed direct signature with Pubkey and KeyID gives 1 + 1 + 1 + 1 = 4 pairs, or
// 3 when encoded for hashing. A new field needs a term here as well as a block of its own.
void NodeKeySignature::serialize(cbor::Writer& w, bool withSignature) const {
  const bool sig = withSignature && !Signature.empty();
  w.Map(1 + !Pubkey.empty() + !KeyID.empty() + sig + Nested.has_value() + !WrappingPubkey.empty());
  w.Uint(1);
  w.Uint(static_cast<uint64_t>(SigKind));
  if (!Pubkey.empty()) {
    w.Uint(2);
    w.ByteString(Pubkey);
  }
  if (!KeyID.empty()) {
    w.Uint(3);
    w.ByteString(KeyID);
  }
  if (sig) {
    w.Uint(4);
    w.ByteString(Signature);
  }
  if (Nested) {
    w.Uint(5);
    // Passes true even when the outer signature is left out, so the outer hash also commits to the
    // nested signature bytes.
    Nested->serialize(w, true);
  }
  if (!WrappingPubkey.empty()) {
    w.Uint(6);
    w.ByteString(WrappingPubkey);
  }
}

void NodeKeySignature::Serialize(cbor::Writer& w) const { serialize(w, true); }

Bytes NodeKeySignature::Serialize() const {
  Bytes out;
  out.reserve(128);
  cbor::Writer w(out);
  serialize(w, true);
  return out;
}

Error NodeKeySignature::Unserialize(std::span<const uint8_t> data) {
  cbor::Reader r(data);
  return Unserialize(r);
}

// Clears the object first, so keys absent from the input read as empty rather than keeping values
// from an earlier decode.
Error NodeKeySignature::Unserialize(cbor::Reader& r) {
  *this = {};
  return r.ReadUintMap([&](uint64_t k) -> Error {
    switch (k) {
      case 1: {
        if (r.TryNull()) {
          SigKind = SigKind::Invalid;
          return {};
        }
        // The bound keeps the cast from truncating: 257 is refused instead of turning into 1.
        // Undefined kinds up to 255 still decode, and verifySignature rejects them.
        CBOR_ASSIGN(uint64_t v, r.UintMax(UINT8_MAX));
        SigKind = static_cast<vka::SigKind>(v);
        return {};
      }
      case 2: return r.ByteStringOrNull(Pubkey);
      case 3: return r.ByteStringOrNull(KeyID);
      case 4: return r.ByteStringOrNull(Signature);
      case 5:
        Nested.reset();
        if (r.TryNull()) return {};
        return Nested.emplace().Unserialize(r);
      case 6: return r.ByteStringOrNull(WrappingPubkey);
      default: return r.Skip();
    }
  });
}

std::array<uint8_t, 32> NodeKeySignature::SigHash() const {
  Bytes out;
  out.reserve(256);
  cbor::Writer w(out);
  serialize(w, false);
  return crypto::Blake2s256(out);
}

namespace {
// Shows exactly 32 bytes whatever the input length: shorter keys are padded with zeros at the end,
// longer ones are cut.
std::string KeyHex(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> padded{};
  std::copy_n(b.begin(), std::min(b.size(), padded.size()), padded.begin());
  return "vlpub:" + HexEncode(padded);
}
}  // namespace

void NodeKeySignature::dump(std::string& out, int depth) const {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + "SigKind: " + vka::String(SigKind) + "\n";
  if (!Pubkey.empty()) {
    key::NodePublic pub;
    if (Error err = pub.UnmarshalBinary(Pubkey)) {
      out += indent + "Pubkey: <error: " + err.Message() + ">\n";
    } else {
      out += indent + "Pubkey: " + pub.ShortString() + "\n";
    }
  }
  if (!KeyID.empty()) out += indent + "KeyID: " + KeyHex(KeyID) + "\n";
  if (!WrappingPubkey.empty()) out += indent + "WrappingPubkey: " + KeyHex(WrappingPubkey) + "\n";
  if (Nested) {
    out += indent + "Nested:\n";
    Nested->dump(out, depth + 1);
  }
}

std::string NodeKeySignature::String() const {
  std::string out;
  dump(out, 0);
  const size_t b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = out.find_last_not_of(" \t\r\n");
  return out.substr(b, e - b + 1);
}

// The outermost key found wins. For a rotation without one, over a direct signature with
// WrappingPubkey W, the search steps inwards and returns W; it does not descend past a signature
// that is not a rotation.
std::optional<Bytes> NodeKeySignature::wrappingPublic() const {
  if (!WrappingPubkey.empty()) return WrappingPubkey;
  if (SigKind == SigKind::Rotation && Nested) return Nested->wrappingPublic();
  return std::nullopt;
}

// Follows rotations down to the signature that a trusted key made and returns the KeyID it claims.
// No signature is checked here, so the result serves to look up a key for verifySignature, not as
// proof.
Result<vkatype::KeyID> NodeKeySignature::authorizingKeyID() const {
  switch (SigKind) {
    case SigKind::Direct:
    case SigKind::Credential:
      if (KeyID.empty()) return NewError("invalid signature: no keyID present");
      return KeyID;
    case SigKind::Rotation:
      if (!Nested) return NewError("invalid signature: rotation signature missing nested signature");
      return Nested->authorizingKeyID();
    default:
      return Errorf("unhandled signature type: %v", SigKind);
  }
}

// Succeeds only if every link of the chain verifies. A credential names no node, so nodeKey is not
// compared for it, and success on a bare credential says nothing about nodeKey.
Error NodeKeySignature::verifySignature(const key::NodePublic& nodeKey,
                                        const Key& verificationKey) const {
  if (SigKind != SigKind::Credential && Pubkey != nodeKey.MarshalBinary()) {
    return NewError("signature does not authorize nodeKey");
  }
  const std::array<uint8_t, 32> sigHash = SigHash();
  switch (SigKind) {
    case SigKind::Rotation: {
      if (!Nested) return NewError("nested signatures must nest a signature");
      // The key comes from the nested signature, never from this one; otherwise a rotation could
      // name the very key that vouches for it.
      std::optional<Bytes> wrap = Nested->wrappingPublic();
      if (!wrap) return NewError("missing rotation key");
      if (wrap->size() != 32) return Errorf("bad rotation key length: %d", wrap->size());
      // The length test must come first: the fixed-size span would otherwise read past the end of
      // a short signature.
      if (Signature.size() != 64 ||
          !crypto::Ed25519Verify(std::span<const uint8_t, 32>(wrap->data(), 32), sigHash,
                                 std::span<const uint8_t, 64>(Signature.data(), 64))) {
        return NewError("invalid signature");
      }
      // Stays at its default for a nested credential, where the recursive call does not look at
      // it.
      key::NodePublic nestedKey;
      if (Nested->SigKind != SigKind::Credential) {
        if (Error err = nestedKey.UnmarshalBinary(Nested->Pubkey)) {
          return Errorf("nested pubkey: %v", err);
        }
      }
      if (Error err = Nested->verifySignature(nestedKey, verificationKey)) {
        return Errorf("nested: %v", err);
      }
      return {};
    }
    case SigKind::Direct:
    case SigKind::Credential: {
      if (Nested) {
        return Errorf("invalid signature: signatures of type %v cannot nest another signature",
                      SigKind);
      }
      if (verificationKey.Kind != KeyKind::Key25519) {
        return Errorf("unhandled key type: %v", verificationKey.Kind);
      }
      if (verificationKey.Public.size() != 32) {
        return Errorf("ed25519 key has wrong length: %d", verificationKey.Public.size());
      }
      // Trusted-key signatures are checked under ZIP 215 rules, unlike the rotation links above.
      // The verifiers can disagree on unusual encodings, so exchanging them could change which
      // signatures are accepted.
      if (Signature.size() != 64 ||
          !crypto::Ed25519VerifyZIP215(
              std::span<const uint8_t, 32>(verificationKey.Public.data(), 32), sigHash,
              std::span<const uint8_t, 64>(Signature.data(), 64))) {
        return NewError("invalid signature");
      }
      return {};
    }
    default:
      return Errorf("unhandled signature type: %v", SigKind);
  }
}

// Starts at the nested signature, so the current node key is not listed. For a rotation to C over
// a rotation to B over a direct signature of A, PrevNodeKeys is B, A and InitialSig is the direct
// signature. If the chain ends without a non-rotation signature, InitialSig stays empty.
Result<std::optional<RotationDetails>> NodeKeySignature::rotationDetails() const {
  if (SigKind != SigKind::Rotation) return std::optional<RotationDetails>();
  RotationDetails d;
  const NodeKeySignature* n = Nested ? &*Nested : nullptr;
  while (n != nullptr) {
    if (!n->Pubkey.empty()) {
      key::NodePublic pub;
      if (Error err = pub.UnmarshalBinary(n->Pubkey)) return Errorf("nested pubkey: %v", err);
      d.PrevNodeKeys.push_back(pub);
    }
    if (n->SigKind != SigKind::Rotation) {
      d.InitialSig = *n;
      break;
    }
    n = n->Nested ? &*n->Nested : nullptr;
  }
  return std::optional<RotationDetails>(std::move(d));
}

namespace {
// Signs sig's hash with priv into sig.Signature.
Error SignWith(NodeKeySignature& sig, const key::NLPrivate& priv) {
  // Every other field must be set before this point, since a later change would alter the hash and
  // break the signature.
  const std::array<uint8_t, 32> h = sig.SigHash();
  Result<Bytes> s = priv.SignNKS(h);
  if (!s) return s.err();
  sig.Signature = std::move(*s);
  return {};
}
}  // namespace

namespace detail {

// Shortens a long chain by dropping the oldest rotations while keeping the initial signature. With
// 16 keys, the last from a direct signature, links 0 to 13 are rebuilt on top of it and key 14 is
// dropped. That makes 15 levels, leaving ResignNKS room for one more within the reader's 16.
NodeKeySignature maybeTrimRotationSignatureChain(const NodeKeySignature& sig,
                                                 const key::NLPrivate& priv) {
  if (sig.SigKind != SigKind::Rotation) return sig;
  std::vector<const Bytes*> keys{&sig.Pubkey};
  const NodeKeySignature* initial = nullptr;
  for (const NodeKeySignature* n = sig.Nested ? &*sig.Nested : nullptr; n != nullptr;
       n = n->Nested ? &*n->Nested : nullptr) {
    if (!n->Pubkey.empty()) keys.push_back(&n->Pubkey);
    if (n->SigKind != SigKind::Rotation) {
      initial = n;
      break;
    }
  }
  if (keys.size() <= 15) return sig;
  Box<NodeKeySignature> cur;
  if (initial != nullptr) cur = *initial;
  // Works from the oldest kept link to the newest, because each hash covers the signed link below
  // it. Removing a link changes all hashes above, so every kept rotation is signed anew. Only
  // Pubkey is carried over, which leaves the initial signature to name the rotation key.
  for (int i = 13; i >= 0; i--) {
    NodeKeySignature next;
    next.SigKind = SigKind::Rotation;
    next.Pubkey = *keys[static_cast<size_t>(i)];
    next.Nested = std::move(cur);
    (void)SignWith(next, priv);  // a zero key leaves the link unsigned; it will not verify
    cur = std::move(next);
  }
  return std::move(*cur);
}

}  // namespace detail

Result<vkatype::MarshaledSignature> ResignNKS(const key::NLPrivate& priv,
                                              const key::NodePublic& newNode,
                                              std::span<const uint8_t> oldSig) {
  NodeKeySignature old;
  if (Error err = old.Unserialize(oldSig)) return Errorf("decoding NKS: %w", err);
  const Bytes nodeBin = newNode.MarshalBinary();
  // Returns the caller's bytes as they are, without signing, so repeating the call for the same
  // node key does not lengthen the chain.
  if (old.Pubkey == nodeBin) return vkatype::MarshaledSignature(oldSig.begin(), oldSig.end());
  NodeKeySignature sig;
  sig.SigKind = SigKind::Rotation;
  sig.Pubkey = nodeBin;
  sig.Nested = detail::maybeTrimRotationSignatureChain(old, priv);
  if (Error err = SignWith(sig, priv)) return err;
  return sig.Serialize();
}

// The result verifies when privKey matches the credential's WrappingPubkey: the rotation is
// checked with that key, then the credential with the trusted key.
Result<vkatype::MarshaledSignature> SignByCredential(std::span<const uint8_t> privKey,
                                                     const NodeKeySignature& wrapped,
                                                     const key::NodePublic& node) {
  if (wrapped.SigKind != SigKind::Credential) {
    return Errorf("wrapped signature must be a credential, got %v", wrapped.SigKind);
  }
  if (privKey.size() != key::NLPrivate::Size) {
    return Errorf("credential private key has wrong length: %d, want %d", privKey.size(),
                  key::NLPrivate::Size);
  }
  const key::NLPrivate priv = key::NLPrivateFromRaw64(privKey);
  NodeKeySignature sig;
  sig.SigKind = SigKind::Rotation;
  sig.Pubkey = node.MarshalBinary();
  sig.Nested = wrapped;
  if (Error err = SignWith(sig, priv)) return err;
  return sig.Serialize();
}

WrappedAuthkey DecodeWrappedAuthkey(std::string_view wrapped, const Logf& logf) {
  WrappedAuthkey out;
  // Set to the whole input up front, so each early return below yields a plain key; the other
  // fields are filled only once every part has decoded.
  out.authKey = std::string(wrapped);
  const size_t delim = wrapped.find("--VL");
  if (delim == std::string_view::npos) return out;
  const std::string_view rest = wrapped.substr(delim + 4);
  // Standard base64 has no '-', so the first one ends the signature. For "k--VLabc-def" the parts
  // are "k", "abc" and "def".
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    logf("decoding wrapped auth-key: did not find delimiter");
    return out;
  }
  Result<Bytes> rawSig = Base64Decode(rest.substr(0, dash), Base64::RawStd);
  if (!rawSig) {
    logf("decoding wrapped auth-key: signature decode: %v", rawSig.err());
    return out;
  }
  Result<Bytes> priv = Base64Decode(rest.substr(dash + 1), Base64::RawStd);
  if (!priv) {
    logf("decoding wrapped auth-key: priv decode: %v", priv.err());
    return out;
  }
  NodeKeySignature sig;
  if (Error err = sig.Unserialize(*rawSig)) {
    logf("decoding wrapped auth-key: signature: %v", err);
    return out;
  }
  out.authKey = std::string(wrapped.substr(0, delim));
  out.isWrapped = true;
  out.sig = std::move(sig);
  // The length is not checked here; SignByCredential refuses a key of the wrong size.
  out.priv = std::move(*priv);
  return out;
}

}  // namespace hollin::vka
