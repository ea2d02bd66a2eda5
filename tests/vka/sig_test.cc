/*
 * Checks node key signatures from signing to decoding: which chains of direct, rotation and
 * credential signatures verify for a node, how they are re-signed for a new node key, and how they
 * print and travel inside an auth key. The tests build their records with Direct and Rotation from
 * the fixture and with Credential and Chain here, then often alter one field to reach one
 * particular error. A rotation wraps the earlier signature and must be signed by the key that
 * signature hands rotation to. Expected errors are compared as text, with an empty string for
 * success.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "fixture.h"

namespace hollin::vka {
namespace {

using namespace test;

// Turns success into an empty string, so one comparison covers both passing and failing cases.
std::string Msg(const Error& e) { return e ? e.Message() : ""; }

struct Keys {
  key::NLPrivate trusted = key::NewNLPrivate();
  key::NLPrivate wrap = key::NewNLPrivate();
  key::NodePublic n1 = key::NewNode().Public();
  key::NodePublic n2 = key::NewNode().Public();
  // Must stay below trusted: members are initialised in declaration order and this one reads it.
  Key trustedKey = KeyOf(trusted);
};

// The trusted key signs over cred's public key and no node is named. Whoever holds cred can then
// sign for a node through SignByCredential.
NodeKeySignature Credential(const key::NLPrivate& trusted, const key::NLPrivate& cred) {
  NodeKeySignature c;
  c.SigKind = SigKind::Credential;
  c.KeyID = trusted.KeyID();
  c.WrappingPubkey = cred.KeyID();
  c.Signature = trusted.SignNKS(c.SigHash()).value();
  return c;
}

TEST(NodeKeySignature, Verify) {
  Keys k;
  const key::NLPrivate cred = key::NewNLPrivate();
  const NodeKeySignature direct = Direct(k.trusted, k.n1, k.wrap.KeyID());
  const NodeKeySignature bare = Direct(k.trusted, k.n1);
  NodeKeySignature nesting = direct;
  nesting.Nested = bare;
  NodeKeySignature shortWrap = Direct(k.trusted, k.n1, Filled(31, 1));
  NodeKeySignature tampered = direct;
  // One flipped bit leaves the other fields intact, so only the signature check can fail.
  tampered.Signature[0] ^= 1;
  NodeKeySignature credChain =
      Rotation(k.wrap, k.n2, [&] {
        NodeKeySignature s;
        EXPECT_FALSE(s.Unserialize(SignByCredential(cred.Raw64(), Credential(k.trusted, cred), k.n1).value()));
        return s;
      }());
  // A credential signs rotations with its own key, so the outer rotation above is signed with
  // the wrong key; the inner one alone verifies.
  NodeKeySignature byCred = *credChain.Nested;
  NodeKeySignature badNested = Rotation(k.wrap, k.n2, direct);
  // The nested record changes after Rotation signed the outer one, so the outer is signed again
  // below. The case then fails on the nested key's prefix and not on a stale outer signature.
  badNested.Nested->Pubkey = Filled(34, 'x');
  badNested.Signature = k.wrap.SignNKS(badNested.SigHash()).value();
  NodeKeySignature rotNoNested;
  rotNoNested.SigKind = SigKind::Rotation;
  rotNoNested.Pubkey = k.n2.MarshalBinary();
  NodeKeySignature kind9 = direct;
  // The messages print the raw numbers: Sig?<9> here and Key?<2> for the key kind below.
  kind9.SigKind = static_cast<SigKind>(9);
  Key rsa = k.trustedKey;
  rsa.Kind = static_cast<KeyKind>(2);

  // node is the key to be authorized and key the trusted signer. err is the whole message, empty
  // when verification should succeed.
  struct Case {
    std::string what;
    NodeKeySignature sig;
    key::NodePublic node;
    Key key;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"direct", direct, k.n1, k.trustedKey, ""},
      {"direct, other node", direct, k.n2, k.trustedKey, "signature does not authorize nodeKey"},
      {"direct, tampered", tampered, k.n1, k.trustedKey, "invalid signature"},
      {"direct nesting", nesting, k.n1, k.trustedKey,
       "invalid signature: signatures of type direct cannot nest another signature"},
      {"direct, unknown key kind", direct, k.n1, rsa, "unhandled key type: Key?<2>"},
      {"rotation", Rotation(k.wrap, k.n2, direct), k.n2, k.trustedKey, ""},
      {"rotation, old node", Rotation(k.wrap, k.n2, direct), k.n1, k.trustedKey,
       "signature does not authorize nodeKey"},
      {"rotation, no wrapping key", Rotation(k.wrap, k.n2, bare), k.n2, k.trustedKey,
       "missing rotation key"},
      {"rotation, short wrapping key", Rotation(k.wrap, k.n2, shortWrap), k.n2, k.trustedKey,
       "bad rotation key length: 31"},
      {"rotation, signed by another key", Rotation(k.trusted, k.n2, direct), k.n2, k.trustedKey,
       "invalid signature"},
      {"rotation, bad nested pubkey", badNested, k.n2, k.trustedKey,
       "nested pubkey: missing/incorrect type prefix np"},
      {"rotation, bad nested signature", Rotation(k.wrap, k.n2, tampered), k.n2, k.trustedKey,
       "nested: invalid signature"},
      {"rotation without nested", rotNoNested, k.n2, k.trustedKey,
       "nested signatures must nest a signature"},
      {"rotation over a credential", byCred, k.n1, k.trustedKey, ""},
      {"rotation over a rotation over a credential",
       [&] {
         // byCred hands rotation to cred, so cred signs here; k.wrap would be the wrong key.
         return Rotation(cred, k.n2, byCred);
       }(),
       k.n2, k.trustedKey, ""},
      {"unknown kind", kind9, k.n1, k.trustedKey, "unhandled signature type: Sig?<9>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(c.sig.verifySignature(c.node, c.key)), c.err) << c.what;
}

TEST(NodeKeySignature, AuthorizingKeyIDAndDetails) {
  Keys k;
  const NodeKeySignature direct = Direct(k.trusted, k.n1, k.wrap.KeyID());
  EXPECT_EQ(direct.UnverifiedAuthorizingKeyID().value(), k.trusted.KeyID());
  const NodeKeySignature rot = Rotation(k.wrap, k.n2, direct);
  // A rotation has no key ID of its own, so the answer comes from the direct signature nested in
  // it.
  EXPECT_EQ(rot.authorizingKeyID().value(), k.trusted.KeyID());
  NodeKeySignature noID = direct;
  noID.KeyID.clear();
  EXPECT_EQ(Msg(noID.authorizingKeyID().err()), "invalid signature: no keyID present");
  NodeKeySignature empty;
  empty.SigKind = SigKind::Rotation;
  EXPECT_EQ(Msg(empty.authorizingKeyID().err()),
            "invalid signature: rotation signature missing nested signature");
  empty.SigKind = SigKind::Invalid;
  EXPECT_EQ(Msg(empty.authorizingKeyID().err()), "unhandled signature type: invalid");

  EXPECT_FALSE(direct.rotationDetails().value().has_value());
  // Three levels: a new node over n2 over n1. The current key is left out and the earlier ones
  // come newest first, so the list is n2, n1.
  const auto d = Rotation(k.wrap, key::NewNode().Public(), rot).rotationDetails().value();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->PrevNodeKeys, (std::vector<key::NodePublic>{k.n2, k.n1}));
  EXPECT_EQ(d->InitialSig, direct);

  NodeKeySignature c = rot.Clone();
  // Changing the clone's nested record shows that Clone copies nested signatures too instead of
  // sharing them.
  c.Nested->KeyID[0] ^= 1;
  EXPECT_NE(c.Nested->KeyID, rot.Nested->KeyID) << "clones are independent";
}

// A chain naming n node keys: a direct signature with the rotation key, then n - 1 rotations.
NodeKeySignature Chain(const Keys& k, int n, std::vector<key::NodePublic>& nodes) {
  // Assigning drops keys left from an earlier call, since callers reuse the vector. The order is
  // oldest first.
  nodes = {key::NewNode().Public()};
  NodeKeySignature s = Direct(k.trusted, nodes[0], k.wrap.KeyID());
  for (int i = 1; i < n; i++) {
    nodes.push_back(key::NewNode().Public());
    s = Rotation(k.wrap, nodes.back(), s);
  }
  return s;
}

int Depth(const NodeKeySignature& s) { return 1 + (s.Nested ? Depth(*s.Nested) : 0); }

TEST(NodeKeySignature, ResignNKS) {
  Keys k;
  std::vector<key::NodePublic> nodes;
  const NodeKeySignature direct = Direct(k.trusted, k.n1, k.wrap.KeyID());
  const Bytes same = direct.Serialize();
  // The node key is already the one signed for, so the input comes back byte for byte.
  EXPECT_EQ(ResignNKS(k.wrap, k.n1, same).value(), same);
  EXPECT_EQ(Msg(ResignNKS(k.wrap, k.n1, Bytes{0xFF}).err()).rfind("decoding NKS: ", 0), 0u);

  // The decoder accepts 16 levels. Re-signing 15 gives 16 and keeps the chain whole; 16 would give
  // 17, so one rotation has to go.
  for (int n : {15, 16}) {
    const NodeKeySignature chain = Chain(k, n, nodes);
    const key::NodePublic next = key::NewNode().Public();
    NodeKeySignature out;
    ASSERT_FALSE(out.Unserialize(ResignNKS(k.wrap, next, chain.Serialize()).value())) << n;
    EXPECT_EQ(Msg(out.verifySignature(next, k.trustedKey)), "") << n;
    const auto d = out.rotationDetails().value();
    if (n == 15) {
      EXPECT_EQ(Depth(out), 16);
      EXPECT_EQ(*out.Nested, chain) << "kept whole";
      EXPECT_EQ(d->PrevNodeKeys.size(), 15u);
    } else {
      EXPECT_EQ(Depth(out), 16);
      // Newest first: the 14 newest keys of the chain, then the initial signature's own.
      ASSERT_EQ(d->PrevNodeKeys.size(), 15u);
      // With 16 nodes, i = 0 to 13 reads nodes[15] down to nodes[2]. nodes[1] belongs to the
      // dropped rotation, and the direct signature for nodes[0] is kept because it holds the
      // trusted key's approval.
      for (size_t i = 0; i < 14; i++) EXPECT_EQ(d->PrevNodeKeys[i], nodes[nodes.size() - 1 - i]);
      EXPECT_EQ(d->PrevNodeKeys[14], nodes[0]);
    }
  }
  // 17 levels do not decode.
  const NodeKeySignature deep = Chain(k, 17, nodes);
  NodeKeySignature x;
  EXPECT_EQ(Msg(x.Unserialize(deep.Serialize())).rfind("cbor: exceeded max nested level 16", 0), 0u);
}

TEST(NodeKeySignature, SignByCredential) {
  Keys k;
  const key::NLPrivate cred = key::NewNLPrivate();
  EXPECT_EQ(Msg(SignByCredential(cred.Raw64(), Direct(k.trusted, k.n1), k.n1).err()),
            "wrapped signature must be a credential, got direct");
  // One byte short of a full private key must give an error instead of a signature.
  const Bytes short63(cred.Raw64().begin(), cred.Raw64().begin() + 63);
  EXPECT_TRUE(SignByCredential(short63, Credential(k.trusted, cred), k.n1).err());
}

TEST(NodeKeySignature, StringDump) {
  NodeKeySignature direct;
  direct.SigKind = SigKind::Direct;
  direct.Pubkey = key::NodePublicFromRaw32(Filled(32, 0x11)).MarshalBinary();
  direct.KeyID = Filled(32, 0xAB);
  // Only two bytes: the text dump fills them up to 64 hex digits with zeros, while JSON gives the
  // bare two bytes as AQE=.
  direct.WrappingPubkey = Filled(2, 0x01);
  direct.Signature = Filled(64, 0x55);
  NodeKeySignature rot;
  rot.SigKind = SigKind::Rotation;
  rot.Pubkey = key::NodePublicFromRaw32(Filled(32, 0x22)).MarshalBinary();
  rot.Nested = direct;
  NodeKeySignature top;
  top.SigKind = SigKind::Rotation;
  // Without the expected prefix the dump puts an error in place of the key and still goes on to
  // the nested levels.
  top.Pubkey = Filled(34, 'x');
  top.Nested = rot;
  EXPECT_EQ(top.String(),
            "SigKind: rotation\n"
            "Pubkey: <error: missing/incorrect type prefix np>\n"
            "Nested:\n"
            "  SigKind: rotation\n"
            "  Pubkey: [IiIiI]\n"
            "  Nested:\n"
            "    SigKind: direct\n"
            "    Pubkey: [ERERE]\n"
            "    KeyID: vlpub:" + std::string(64, 'a').replace(0, 64, HexEncode(Filled(32, 0xAB))) + "\n"
            "    WrappingPubkey: vlpub:0101" + std::string(60, '0'));
  EXPECT_EQ(json::Marshal(direct).value(),
            "{\"SigKind\":1,\"Pubkey\":\"" + Base64Encode(direct.Pubkey) + "\",\"KeyID\":\"" +
                Base64Encode(direct.KeyID) + "\",\"Signature\":\"" + Base64Encode(direct.Signature) +
                "\",\"Nested\":null,\"WrappingPubkey\":\"AQE=\"}");
}

TEST(NodeKeySignature, DecodeWrappedAuthkey) {
  Keys k;
  const key::NLPrivate cred = key::NewNLPrivate();
  const NodeKeySignature c = Credential(k.trusted, cred);
  // Both parts use base64 without padding, so the "=" added in the cases below breaks them. The
  // standard alphabet has no "-", which leaves it free as the delimiter.
  const std::string sigB64 = Base64Encode(c.Serialize(), Base64::RawStd);
  const std::string privB64 = Base64Encode(cred.Raw64(), Base64::RawStd);
  // An empty authKey means the input is expected back unchanged; log is the start of the single
  // line expected, or empty for silence.
  struct Case {
    std::string in;
    bool wrapped;
    std::string authKey, log;
  };
  const std::vector<Case> cases = {
      {"cvkey-plain", false, "cvkey-plain", ""},
      {"cvkey--VL" + sigB64 + "-" + privB64, true, "cvkey", ""},
      {"cvkey--VLnodash", false, "", "decoding wrapped auth-key: did not find delimiter"},
      {"cvkey--VL" + sigB64 + "=-" + privB64, false, "", "decoding wrapped auth-key: signature decode: "},
      {"cvkey--VL" + sigB64 + "-" + privB64 + "==", false, "", "decoding wrapped auth-key: priv decode: "},
      {"cvkey--VL" + Base64Encode(AsBytes("junk"), Base64::RawStd) + "-" + privB64, false, "",
       "decoding wrapped auth-key: signature: "},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> lines;
    WrappedAuthkey got = DecodeWrappedAuthkey(
        tc.in, LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(got.isWrapped, tc.wrapped) << tc.in;
    EXPECT_EQ(got.authKey, tc.authKey.empty() ? tc.in : tc.authKey) << tc.in;
    if (tc.log.empty()) {
      EXPECT_TRUE(lines.empty()) << tc.in;
    } else {
      ASSERT_EQ(lines.size(), 1u) << tc.in;
      EXPECT_EQ(lines[0].rfind(tc.log, 0), 0u) << lines[0];
      EXPECT_EQ(lines[0].find(privB64.substr(0, 16)), std::string::npos) << "no key material";
      EXPECT_EQ(lines[0].find(sigB64.substr(0, 16)), std::string::npos) << "no key material";
    }
    if (tc.wrapped) {
      EXPECT_EQ(got.sig, c);
      EXPECT_EQ(got.priv, Bytes(cred.Raw64().begin(), cred.Raw64().end()));
      // The decoded key and credential must also work together: sign for n1 with them, then verify
      // against the trusted key.
      NodeKeySignature s;
      ASSERT_FALSE(s.Unserialize(SignByCredential(got.priv, *got.sig, k.n1).value()));
      EXPECT_EQ(Msg(s.verifySignature(k.n1, k.trustedKey)), "");
    }
  }
}

}  // namespace
}  // namespace hollin::vka
