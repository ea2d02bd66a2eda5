/*
 * Exercises the update messages (AUMs) of vka: text and JSON forms, static validation, how a State
 * changes when an update is applied, signature weight, the signature rules in use and the CBOR
 * decoder. The table tests take a valid or empty value, change a field or two and compare the
 * exact error text, so they also pin the wording and the order of checks. Updates are linked by
 * parent hash, and signing changes an update's hash, so a child has to be built after its parent
 * is fully signed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/fmt.h"
#include "base/json/json.h"
#include "fixture.h"

namespace hollin::vka {
namespace {

using namespace test;

std::string Msg(const Error& e) { return e ? e.Message() : ""; }

TEST(AUMHash, Text) {
  AUMHash zero;
  // Base32 carries 5 bits a character, so 256 bits need 52 characters without padding, and zero
  // bits are written as A.
  EXPECT_EQ(zero.String(), std::string(52, 'A'));
  EXPECT_TRUE(zero.IsZero());
  AUMHash h;
  h.b[31] = 1;
  EXPECT_FALSE(h.IsZero());
  AUMHash back;
  EXPECT_FALSE(back.UnmarshalText(h.String()));
  EXPECT_EQ(back, h);
  EXPECT_EQ(Sprintf("%v|%s", h, h), h.String() + "|" + h.String());
  EXPECT_EQ(Sprintf("%x", h), HexEncode(h.String()));
  EXPECT_EQ(json::Marshal(h).value(), "\"" + h.String() + "\"");

  struct Case {
    std::string text, err;
  };
  // The last of the 52 characters holds one hash bit and four spare bits. B is 00001, so a spare
  // bit is set here, and the first row still decodes.
  const std::string ok(52, 'B');
  // The lengths in the errors are whole decoded bytes: 51 * 5 / 8 gives 31 and 53 * 5 / 8 gives
  // 33, rounded down.
  const std::vector<Case> cases = {
      {ok, ""},
      {std::string(51, 'A'), "vka.AUMHash.UnmarshalText: text wrong length: 31, want 32"},
      {std::string(53, 'A'), "vka.AUMHash.UnmarshalText: text wrong length: 33, want 32"},
  };
  for (const Case& c : cases) {
    AUMHash x;
    EXPECT_EQ(Msg(x.UnmarshalText(c.text)), c.err) << c.text;
  }
  for (char bad : {'a', '1'}) {
    std::string t = ok;
    t[10] = bad;
    AUMHash x;
    Error err = x.UnmarshalText(t);
    ASSERT_TRUE(err);
    EXPECT_EQ(Msg(err).rfind("vka.AUMHash.UnmarshalText: ", 0), 0u) << Msg(err);
    EXPECT_TRUE(Unwrap(err)) << "the decoding error is wrapped";
  }
}

TEST(AUM, Names) {
  EXPECT_EQ(String(AUMKind::Checkpoint), "checkpoint");
  EXPECT_EQ(String(static_cast<AUMKind>(9)), "AUM?<9>");
  EXPECT_EQ(String(KeyKind::Key25519), "25519");
  EXPECT_EQ(String(static_cast<KeyKind>(2)), "Key?<2>");
}

TEST(AUM, HashAndSigHash) {
  const key::NLPrivate k = key::NewNLPrivate();
  AUM a = Genesis({KeyOf(k)});
  // Hash covers the signatures and SigHash leaves them out. If SigHash changed too, adding a
  // second signature would invalidate the first.
  const AUMHash h = a.Hash();
  const auto sh = a.SigHash();
  Sign(a, k);
  EXPECT_NE(a.Hash(), h);
  EXPECT_EQ(a.SigHash(), sh);
  // Encode, decode, encode: the same bytes.
  AUM back;
  ASSERT_FALSE(back.Unserialize(a.Serialize()));
  EXPECT_EQ(back, a);
  EXPECT_EQ(back.Serialize(), a.Serialize());
  EXPECT_EQ(a.Parent().second, false);
  AUM c = Child(a, AUMKind::NoOp);
  EXPECT_EQ(c.Parent(), std::make_pair(a.Hash(), true));
}

TEST(AUM, StaticValidate) {
  const key::NLPrivate k = key::NewNLPrivate();
  const Key good = KeyOf(k);
  auto with = [](AUMKind kind, auto edit) {
    AUM a;
    a.MessageKind = kind;
    edit(a);
    return a;
  };
  struct Case {
    std::string what;
    AUM a;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"add-key", with(AUMKind::AddKey, [&](AUM& a) { a.Key = good; }), ""},
      {"add-key without key", with(AUMKind::AddKey, [](AUM&) {}), "AddKey AUMs must contain a key"},
      {"add-key with empty key ID", with(AUMKind::AddKey, [&](AUM& a) {
         a.Key = good;
         // Present but empty still counts as specified, so the rule is broken even though the ID
         // has no bytes.
         a.KeyID = Bytes{};
       }),
       "AddKey AUMs may only specify a Key"},
      {"add-key with bad key", with(AUMKind::AddKey, [&](AUM& a) {
         a.Key = good;
         a.Key->Votes = 0;
       }),
       "key votes must be non-zero"},
      {"empty parent", with(AUMKind::NoOp, [](AUM& a) { a.PrevAUMHash = Bytes{}; }),
       "absent parent must be represented by a nil slice"},
      {"short signature key ID", with(AUMKind::AddKey, [](AUM& a) {
         // This update lacks its key as well, yet the signature is what gets reported: signatures
         // are checked before the rules of the kind. The ID has 31 bytes where 32 are needed.
         a.Signatures = {{Filled(31, 1), Filled(64, 1)}};
       }),
       "signature 0 has missing keyID or malformed signature"},
      {"remove-key empty ID", with(AUMKind::RemoveKey, [](AUM& a) { a.KeyID = Bytes{}; }),
       "RemoveKey AUMs must specify a key ID"},
      {"remove-key with votes", with(AUMKind::RemoveKey, [](AUM& a) {
         a.KeyID = Filled(32, 1);
         a.Votes = 0;
       }),
       "RemoveKey AUMs may only specify a KeyID"},
      {"update-key nothing", with(AUMKind::UpdateKey, [](AUM& a) { a.KeyID = Filled(32, 1); }),
       "UpdateKey AUMs must contain an update to votes or key metadata"},
      {"update-key votes 0", with(AUMKind::UpdateKey, [](AUM& a) {
         a.KeyID = Filled(32, 1);
         // Zero passes here, unlike in the Votes of a Key. The changed key is validated again when
         // the update is applied to a state.
         a.Votes = 0;
       }),
       ""},
      {"update-key with key", with(AUMKind::UpdateKey, [&](AUM& a) {
         a.KeyID = Filled(32, 1);
         a.Meta = {{"a", "b"}};
         a.Key = good;
       }),
       "UpdateKey AUMs may only specify KeyID, Votes, and Meta"},
      {"checkpoint without state", with(AUMKind::Checkpoint, [](AUM&) {}),
       "Checkpoint AUMs must specify the state"},
      {"checkpoint with bad state", with(AUMKind::Checkpoint, [](AUM& a) { a.State.emplace(); }),
       "checkpoint state: at least one disablement secret required"},
      {"checkpoint with key ID", with(AUMKind::Checkpoint, [&](AUM& a) {
         a.State = *Genesis({good}).State;
         a.KeyID = Bytes{};
       }),
       "Checkpoint AUMs may only specify State"},
      {"kind 0", with(AUMKind::Invalid, [](AUM&) {}), ""},
      {"kind 9", with(static_cast<AUMKind>(9), [](AUM&) {}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(c.a.StaticValidate()), c.err) << c.what;
}

TEST(Key, StaticValidate) {
  auto key = [](uint64_t votes, size_t metaValue, uint8_t kind = 1) {
    Key k;
    k.Kind = static_cast<KeyKind>(kind);
    k.Votes = votes;
    k.Public = Filled(32, 7);
    if (metaValue > 0) k.Meta = {{"k", std::string(metaValue, 'v')}};
    return k;
  };
  // Names and values count together: 1 byte for k plus 511 makes 512, which is still allowed,
  // while the 512-byte value below makes 513.
  EXPECT_EQ(Msg(key(4096, 511).StaticValidate()), "");
  EXPECT_EQ(Msg(key(4097, 0).StaticValidate()), "excessive key weight: 4097 > 4096");
  EXPECT_EQ(Msg(key(0, 0).StaticValidate()), "key votes must be non-zero");
  EXPECT_EQ(Msg(key(1, 512).StaticValidate()), "key metadata too big (513 > 512)");
  EXPECT_EQ(Msg(key(1, 0, 2).StaticValidate()), "unrecognized key kind: Key?<2>");
  EXPECT_EQ(Msg(key(1, 0, 2).ID().err()), "unknown key kind: Key?<2>");
  EXPECT_EQ(json::Marshal(key(3, 1)).value(),
            "{\"Kind\":1,\"Votes\":3,\"Public\":\"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\","
            "\"Meta\":{\"k\":\"v\"}}");
}

TEST(State, CheckpointRules) {
  const Key k1 = KeyOf(key::NewNLPrivate());
  auto state = [&](auto edit) {
    State s = *Genesis({k1}).State;
    edit(s);
    return s;
  };
  struct Case {
    std::string what;
    State s;
    std::string err;
  };
  // An all-zero LastAUMHash counts as a parent because it is present. The 513 keys are all copies
  // of k1, yet the error is about their number, so the count is checked before duplicates.
  const std::vector<Case> cases = {
      {"good", state([](State&) {}), ""},
      {"with parent", state([](State& s) { s.LastAUMHash = AUMHash{}; }), "cannot specify a parent AUM"},
      {"33 values", state([](State& s) {
         s.DisablementValues.clear();
         for (int i = 0; i < 33; i++) s.DisablementValues.push_back(Filled(32, static_cast<uint8_t>(i)));
       }),
       "too many disablement values (33, max 32)"},
      {"values 0 and 2 equal", state([](State& s) {
         s.DisablementValues = {Filled(32, 1), Filled(32, 2), Filled(32, 1)};
       }),
       "disablement[0]: duplicates disablement[2]"},
      {"short value", state([](State& s) { s.DisablementValues = {Filled(32, 1), Filled(31, 2)}; }),
       "disablement[1]: invalid length (got 31, want 32)"},
      {"no keys", state([](State& s) { s.Keys.clear(); }), "at least one key is required"},
      {"513 keys", state([&](State& s) { s.Keys.assign(513, k1); }), "too many keys (513, max 512)"},
      {"bad key", state([&](State& s) { s.Keys[0].Votes = 0; }), "key[0]: key votes must be non-zero"},
      {"duplicate keys", state([&](State& s) { s.Keys = {k1, k1}; }), "key[0]: duplicates key[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(c.s.staticValidateCheckpoint()), c.err) << c.what;
}

TEST(State, ApplyVerifiedAUM) {
  const key::NLPrivate p1 = key::NewNLPrivate(), p2 = key::NewNLPrivate();
  const AUM genesis = Genesis({KeyOf(p1)});
  State s0 = *genesis.State;
  // A checkpoint state may not name a parent, so the link is added by hand; without it the parent
  // check would refuse add.
  s0.LastAUMHash = genesis.Hash();

  // The updates in this test carry no signatures. applyVerifiedAUM does not ask for them, so
  // verification has to come before it.
  AUM add = Child(genesis, AUMKind::AddKey);
  add.Key = KeyOf(p2, 2);
  const State s1 = s0.applyVerifiedAUM(add).value();
  EXPECT_EQ(s1.Keys.size(), 2u);
  EXPECT_EQ(s1.LastAUMHash, add.Hash());
  EXPECT_EQ(s0.Keys.size(), 1u) << "the given state is unchanged";

  auto fails = [](const State& s, const AUM& a) { return Msg(s.applyVerifiedAUM(a).err()); };
  // s1 ends at add, but add names the genesis as its parent, so a second application fails on the
  // link before the duplicate key is noticed.
  EXPECT_EQ(fails(s1, add), "parent AUMHash mismatch");
  AUM again = Child(add, AUMKind::AddKey);
  again.Key = KeyOf(p2);
  EXPECT_EQ(fails(s1, again), "key already exists");
  AUM removeUnknown = Child(add, AUMKind::RemoveKey);
  removeUnknown.KeyID = Filled(32, 9);
  EXPECT_EQ(s1.applyVerifiedAUM(removeUnknown).err(), ErrKeyNotFound());
  AUM heavy = Child(add, AUMKind::UpdateKey);
  heavy.KeyID = p2.KeyID();
  heavy.Votes = 5000;
  EXPECT_EQ(fails(s1, heavy), "updated key fails validation: excessive key weight: 5000 > 4096");
  AUM foreign = Child(add, AUMKind::Checkpoint);
  foreign.State = *Genesis({KeyOf(p1)}, 1, 3).State;
  EXPECT_EQ(fails(s1, foreign), "checkpointed state has an incorrect stateID");

  AUM meta = Child(add, AUMKind::UpdateKey);
  meta.KeyID = p2.KeyID();
  meta.Meta = {{"name", "x"}};
  const State s2 = s1.applyVerifiedAUM(meta).value();
  EXPECT_EQ(s2.GetKey(p2.KeyID())->Meta, meta.Meta);
  EXPECT_EQ(s2.GetKey(p2.KeyID())->Votes, 2u);

  AUM remove = Child(meta, AUMKind::RemoveKey);
  remove.KeyID = p1.KeyID();
  const State s3 = s2.applyVerifiedAUM(remove).value();
  ASSERT_EQ(s3.Keys.size(), 1u);
  EXPECT_EQ(s3.Keys[0].Public, p2.KeyID());

  // A kind without a name is applied like a no-op: the state moves on to its hash and keeps the
  // rest. Setting LastAUMHash back lets one comparison cover all other fields.
  for (AUMKind kind : {AUMKind::NoOp, static_cast<AUMKind>(7)}) {
    AUM n = Child(remove, kind);
    State s4 = s3.applyVerifiedAUM(n).value();
    EXPECT_EQ(s4.LastAUMHash, n.Hash());
    s4.LastAUMHash = s3.LastAUMHash;
    EXPECT_EQ(s4, s3);
  }

  AUM cp = Child(remove, AUMKind::Checkpoint);
  // s3 trusts p2 alone and the checkpoint lists p1 alone. The checkpoint's keys replace the old
  // ones instead of being merged, and the new state still records the checkpoint's own hash.
  cp.State = *Genesis({KeyOf(p1, 3)}).State;
  const State s5 = s3.applyVerifiedAUM(cp).value();
  EXPECT_EQ(s5.Keys[0].Votes, 3u);
  EXPECT_EQ(s5.LastAUMHash, cp.Hash());
}

TEST(AUM, Weight) {
  const key::NLPrivate p1 = key::NewNLPrivate(), p2 = key::NewNLPrivate(),
                       stranger = key::NewNLPrivate();
  // Weight adds the votes of distinct known signers: p1 twice gives 3, a stranger adds 0, and p2
  // brings it to 3 + 5 = 8.
  const State s = *Genesis({KeyOf(p1, 3), KeyOf(p2, 5)}).State;
  AUM a;
  a.MessageKind = AUMKind::NoOp;
  EXPECT_EQ(a.Weight(s), 0u);
  Sign(a, p1);
  Sign(a, p1);
  EXPECT_EQ(a.Weight(s), 3u) << "one key counts once";
  Sign(a, stranger);
  EXPECT_EQ(a.Weight(s), 3u);
  Sign(a, p2);
  EXPECT_EQ(a.Weight(s), 8u);
}

// Update signatures and direct node-key signatures use the ZIP 215 rules; rotations plain RFC
// 8032. With the identity as key, S = 0 and R the identity written with y = p + 1, only ZIP 215
// accepts.
TEST(Signatures, RuleSetPerUse) {
  // A signature holds when S * B = R + k * A. With A the identity and S zero, R has to be the
  // identity too and the message drops out, so the same bytes fit each signature below.
  const Bytes identity = HexDecode("0100000000000000000000000000000000000000000000000000000000000000").value();
  // The low byte comes first. p = 2^255 - 19 starts with ed in this order, so ee is p + 1, which
  // reduces to y = 1, the same point as identity.
  const Bytes rNonCanonical =
      HexDecode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value();
  Bytes crafted = rNonCanonical;
  crafted.resize(64, 0);
  Bytes canonical = identity;
  canonical.resize(64, 0);

  Key idKey;
  idKey.Kind = KeyKind::Key25519;
  idKey.Votes = 1;
  idKey.Public = identity;
  vkatype::AUMSigHash h{};
  h[0] = 42;
  EXPECT_EQ(Msg(signatureVerify({identity, crafted}, h, idKey)), "");

  const key::NodePublic node = key::NewNode().Public();
  NodeKeySignature direct;
  direct.SigKind = SigKind::Direct;
  direct.Pubkey = node.MarshalBinary();
  direct.KeyID = identity;
  direct.WrappingPubkey = identity;
  direct.Signature = crafted;
  EXPECT_EQ(Msg(direct.verifySignature(node, idKey)), "");

  const key::NodePublic next = key::NewNode().Public();
  NodeKeySignature rot;
  rot.SigKind = SigKind::Rotation;
  rot.Pubkey = next.MarshalBinary();
  // The nested signature stays the same in both checks. Only the outer one changes, so the
  // different results come from how a rotation's R is read.
  rot.Nested = direct;
  rot.Signature = crafted;
  EXPECT_EQ(Msg(rot.verifySignature(next, idKey)), "invalid signature");
  rot.Signature = canonical;
  EXPECT_EQ(Msg(rot.verifySignature(next, idKey)), "");
}

// Disablement values against the Debian argon2 tool with the same parameters and salt.
TEST(State, DisablementMatchesArgon2Tool) {
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "argon2 (Debian package argon2) is not installed";
  }
  const auto dir = TempDir("argon2");
  for (const std::string& secret :
       std::vector<std::string>{"a", "correct horse battery staple", std::string(100, 'z')}) {
    const auto in = dir / "secret", out = dir / "hash";
    {
      // The inner block closes the stream, so the secret is in the file before the tool reads it.
      // No newline is added, because it would be hashed as well.
      std::ofstream f(in, std::ios::binary);
      f << secret;
    }
    // Argon2i with 4 passes, 2^14 KiB (16 MiB) of memory, 4 lanes and 32 bytes of output; -r
    // prints the bare hex. A change of parameters in DisablementValue has to be mirrored here.
    const std::string cmd = "argon2 '" + std::string(HOLLIN_VKA_SALT_FOR_TESTS) +
                            "' -i -t 4 -m 14 -p 4 -l 32 -r < '" + in.string() + "' > '" +
                            out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out);
    std::string hex;
    f >> hex;
    const auto value = DisablementValue(AsBytes(secret));
    EXPECT_EQ(hex, HexEncode(value)) << secret;

    State s;
    s.DisablementValues = {Filled(32, 0), Bytes(value.begin(), value.end())};
    EXPECT_TRUE(s.checkDisablement(AsBytes(secret)));
    EXPECT_FALSE(s.checkDisablement(AsBytes(secret + "x")));
  }
  EXPECT_FALSE(State{}.checkDisablement(AsBytes("a")));
  std::filesystem::remove_all(dir);
}

// Every prefix and every one-byte change of real records decodes or fails cleanly, and what
// decodes re-encodes stably.
TEST(AUM, MutatedInputs) {
  const key::NLPrivate k = key::NewNLPrivate();
  AUM g = Genesis({KeyOf(k), KeyOf(key::NewNLPrivate(), 2)});
  g.State->Keys[0].Meta = {{"n", "v"}};
  Sign(g, k);
  AUM u = Child(g, AUMKind::UpdateKey);
  u.KeyID = k.KeyID();
  u.Votes = 300;
  u.Meta = {{"a", "b"}};
  Sign(u, k);
  for (const AUM& a : {g, u}) {
    const Bytes enc = a.Serialize();
    auto check = [](const Bytes& in) {
      AUM x;
      if (x.Unserialize(in)) return;
      // The bytes need not equal the input, since an altered record may hold an unknown key that
      // is skipped. What is required is that the second encoding equals the first.
      const Bytes re = x.Serialize();
      AUM y;
      ASSERT_FALSE(y.Unserialize(re));
      EXPECT_EQ(y.Serialize(), re);
    };
    for (size_t n = 0; n < enc.size(); n++) {
      AUM x;
      EXPECT_TRUE(x.Unserialize(std::span(enc).first(n))) << "prefix " << n;
    }
    for (size_t i = 0; i < enc.size(); i++) {
      // The top three bits of a CBOR head byte are its major type, which 0x20 and 0x80 change:
      // 0x02 ^ 0x20 = 0x22 turns 2 into -3. A delta of 1 alters the length or value.
      for (uint8_t delta : {uint8_t{1}, uint8_t{0x20}, uint8_t{0x80}}) {
        Bytes m = enc;
        m[i] ^= delta;
        check(m);
      }
    }
  }
}

TEST(AUM, DecoderTable) {
  struct Case {
    std::string what, hex, err;
  };
  // Offsets count decoded bytes from zero: in the first row the map head and the key take 0 and 1,
  // so the value 256 starts at 2. The tag row shows that a skipped value is still inspected.
  const std::vector<Case> cases = {
      {"kind 256", "a2011901000 2f6", "cbor: integer 256 out of range (max 255) at offset 2"},
      {"negative kind", "a20120 02f6", "cbor: cannot read negative integer as unsigned integer at offset 2"},
      {"duplicate key", "a3010302f60104", "cbor: duplicate map key 1 at offset 5"},
      {"unknown key skipped", "a3010302f6186380", ""},
      {"tag in unknown key", "a3010302f61863c100", "cbor: tags not allowed at offset 7"},
      {"indefinite signatures", "a3010302f6179fff", "cbor: indefinite-length item not allowed at offset 6"},
      {"bad UTF-8 meta", "a3010402f607a1616162c328", "cbor: invalid UTF-8 text string at offset 9"},
      {"short hash in state", "a3010502f605a30141000280038004", "cbor: hash of 1 bytes, want 32 at offset 8"},
  };
  for (const Case& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    AUM a;
    EXPECT_EQ(Msg(a.Unserialize(HexDecode(hex).value())), c.err) << c.what;
  }
}

}  // namespace
}  // namespace hollin::vka
