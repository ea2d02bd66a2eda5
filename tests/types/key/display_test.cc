// The short log forms, ordering, hashing and the sorted disco pair.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fmt.h"
#include "base/strconv.h"
#include "key_test_util.h"
#include "types/key/key.h"

namespace hollin::key {
namespace {

using testing::Seq;
using testing::Unhex;

// Pins down how public keys look in logs, how they sort and hash, and how large the key types are.
// The text forms are checked first against fixed byte patterns, then against random keys whose
// expected text is rebuilt from the raw bytes. Ordering and hashing work on the key bytes, and the
// disco pair builds on that order so that both sides arrive at one value. Each test makes its own
// keys, so the tests share no state and can run in any order.
TEST(KeyDisplay, ShortForms) {
  struct Case {
    Bytes raw;
    std::string node;   // ShortString of NodePublic and MachinePublic
    std::string disco;  // ShortString of DiscoPublic
    std::string wg;     // WireGuardGoString
  };
  // All ones shows the padding bits: 32 bytes leave two bytes in the last base64 group, so its
  // third character carries four key bits and two zero bits. That is 111100, or 60, which prints
  // as "8" and not "/".
  Bytes allFF(32, 0xff);
  // Base64 of 00 01 02 ... 1f is "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=".
  const std::vector<Case> cases = {
      {Seq(32), "[AAECA]", "d:0001020304050607", "peer(AAEC\u2026dHh8)"},
      {allFF, "[/////]", "d:ffffffffffffffff", "peer(////\u2026///8)"},
      {Unhex("fbff00000000000000000000000000000000000000000000000000000000beef"), "[+/8AA]",
       "d:fbff000000000000", "peer(+/8A\u2026Avu8)"},
  };
  for (const Case& c : cases) {
    NodePublic n = NodePublicFromRaw32(c.raw);
    EXPECT_EQ(n.ShortString(), c.node);
    EXPECT_EQ(MachinePublicFromRaw32(c.raw).ShortString(), c.node);
    EXPECT_EQ(DiscoPublicFromRaw32(c.raw).ShortString(), c.disco);
    EXPECT_EQ(n.WireGuardGoString(), c.wg);
    // size() counts bytes, not characters: 5 for "peer(", 4, then 3 for the ellipsis in UTF-8, 4,
    // and 1 for ")".
    EXPECT_EQ(n.WireGuardGoString().size(), 17u);
    // The WireGuard name is the key's base64 cut down: first four, "…", the four before "=".
    std::string b64 = Base64Encode(c.raw);
    // 32 bytes encode to 44 characters with a single "=" at index 43, so the last four that carry
    // key data are 39 to 42.
    EXPECT_EQ(n.WireGuardGoString(), "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")");
  }
}

TEST(KeyDisplay, ZeroKeysHaveEmptyShortForms) {
  // A zero key prints as nothing in the short forms, but the WireGuard form has no such special
  // case and encodes the zero bytes like any others.
  EXPECT_EQ(NodePublic().ShortString(), "");
  EXPECT_EQ(MachinePublic().ShortString(), "");
  EXPECT_EQ(DiscoPublic().ShortString(), "");
  EXPECT_EQ(NodePublic().WireGuardGoString(), "peer(AAAA\u2026AAAA)");
}

TEST(KeyDisplay, ShortFormsOfRandomKeys) {
  for (int i = 0; i < 32; i++) {
    NodePublic n = NewNode().Public();
    std::string b64 = Base64Encode(n.Raw32());
    // Five base64 characters cover only the first 30 bits, so distinct keys can share a short
    // form; it is for reading logs, not for identifying a key.
    EXPECT_EQ(n.ShortString(), "[" + b64.substr(0, 5) + "]");
    EXPECT_EQ(n.WireGuardGoString(), "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")");
    DiscoPublic d = NewDisco().Public();
    EXPECT_EQ(d.ShortString(), Sprintf("d:%x", Bytes(d.Raw32().begin(), d.Raw32().begin() + 8)));
  }
}

TEST(KeyDisplay, BadOldPrefix) {
  NodePublic k = NodePublicFromRaw32(Seq(32, 0x80));
  NodePublic bad = NodePublicWithBadOldPrefix(k);
  EXPECT_NE(bad, k);
  EXPECT_EQ(bad.ShortString(), "[bad01]");
  // Eight base64 characters stand for exactly six bytes, so the prefix replaces bytes 0 to 5 and
  // the rest of the key starts at offset 6.
  EXPECT_EQ(Base64Encode(bad.Raw32()).substr(0, 8), "bad01dd0");
  EXPECT_EQ(Bytes(bad.Raw32().begin() + 6, bad.Raw32().end()), Bytes(k.Raw32().begin() + 6, k.Raw32().end()))
      << "the other 26 bytes are kept";
  // Applying the prefix twice changes nothing more, since the same six bytes are written again.
  EXPECT_EQ(NodePublicWithBadOldPrefix(bad), bad);
}

TEST(KeyOrder, NodeAndDiscoPublic) {
  Bytes lo = Seq(32), hi = Seq(32);
  // The inputs differ only at index 5. If bytes were compared as signed, 0x80 would be -128 and
  // each result below would be reversed.
  hi[5] = 0x80;  // unsigned: 0x80 sorts after 0x05
  NodePublic a = NodePublicFromRaw32(lo), b = NodePublicFromRaw32(hi);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_FALSE(a.Less(a));
  // The results are pinned to exactly -1, 0 and 1, so passing on a raw byte difference such as 5 -
  // 128 would fail here.
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  DiscoPublic da = DiscoPublicFromRaw32(lo), db = DiscoPublicFromRaw32(hi);
  EXPECT_EQ(da.Compare(db), -1);
  EXPECT_EQ(db.Compare(da), 1);
  EXPECT_EQ(da.Compare(da), 0);
  // The first differing byte decides, whatever follows.
  Bytes early = Seq(32), late = Seq(32);
  // At index 0 this key has 1 and the other 0, so the other sorts first although its last byte is
  // 0xff against 0x1f.
  early[0] = 1;
  late[31] = 0xff;
  EXPECT_EQ(NodePublicFromRaw32(late).Compare(NodePublicFromRaw32(early)), -1);
}

TEST(KeyDisplay, SortedPairOfDiscoPublic) {
  DiscoPublic a = DiscoPublicFromRaw32(Seq(32, 1)), b = DiscoPublicFromRaw32(Seq(32, 2));
  // The pair puts the lower key first whatever the argument order. Here a starts with 01 and b
  // with 02, so First() is a and Get(1) is b for both pairs.
  SortedPairOfDiscoPublic ab = NewSortedPairOfDiscoPublic(a, b);
  SortedPairOfDiscoPublic ba = NewSortedPairOfDiscoPublic(b, a);
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab.First(), a);
  EXPECT_EQ(ba.First(), a);
  EXPECT_EQ(ba.Get(1), b);
  EXPECT_EQ(ab.String(), "d:0102030405060708 <=> d:0203040506070809");
  EXPECT_EQ(Sprintf("%v", ba), "d:0102030405060708 <=> d:0203040506070809");
  EXPECT_FALSE(ab.Equal(NewSortedPairOfDiscoPublic(a, a)));
  EXPECT_TRUE(NewSortedPairOfDiscoPublic(a, a).Equal(NewSortedPairOfDiscoPublic(a, a)));

  std::unordered_map<SortedPairOfDiscoPublic, int> alloc;
  // Finding the entry through ba needs the hash as well as equality to ignore the order in which
  // the keys were given.
  alloc[ab] = 7;
  EXPECT_EQ(alloc.count(ba), 1u) << "one entry whichever side asked";
}

TEST(KeyHash, PublicKeysAsMapAndSetKeys) {
  std::unordered_map<NodePublic, int> peers;
  std::unordered_set<DiscoPublic> discos;
  std::set<NodePublic> ordered;
  std::vector<NodePublic> keys;
  for (int i = 0; i < 200; i++) keys.push_back(NewNode().Public());
  for (size_t i = 0; i < keys.size(); i++) {
    peers[keys[i]] = static_cast<int>(i);
    discos.insert(DiscoPublicFromRaw32(keys[i].Raw32()));
    ordered.insert(keys[i]);
  }
  // Equal sizes show that the 200 keys are distinct. The lookups below rely on that, as a
  // duplicate would have overwritten an earlier index.
  ASSERT_EQ(peers.size(), keys.size());
  EXPECT_EQ(discos.size(), keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    // The key is rebuilt from its raw bytes, so the lookup succeeds only if hash and equality
    // depend on the value and not on the object.
    NodePublic copy = NodePublicFromRaw32(keys[i].Raw32());
    EXPECT_EQ(peers.at(copy), static_cast<int>(i));
  }
  EXPECT_EQ(peers.count(NodePublic()), 0u);
  // Keys that differ in one late byte still hash apart.
  std::unordered_set<size_t> hashes;
  for (int i = 0; i < 256; i++) {
    Bytes raw(32, 0);
    raw[31] = static_cast<uint8_t>(i);
    // Only byte 31 varies, so a hash that read just the leading bytes would give one value for all
    // 256 keys and not 256.
    hashes.insert(std::hash<NodePublic>()(NodePublicFromRaw32(raw)));
  }
  EXPECT_EQ(hashes.size(), 256u);

  std::unordered_set<NLPublic> nl = {NewNLPrivate().Public(), NewNLPrivate().Public()};
  EXPECT_EQ(nl.size(), 2u);
  std::unordered_set<MachinePublic> m = {NewMachine().Public()};
  EXPECT_EQ(m.size(), 1u);
}

TEST(KeyLayout, KeysAreHeldInline) {
  // These are checked at compile time; a wrong size breaks the build and not the run. Exactly 32
  // bytes leaves no room for a pointer, a length or a "set" flag, so the zero state has to live in
  // the key bytes themselves.
  static_assert(sizeof(NodePublic) == 32 && sizeof(NodePrivate) == 32);
  static_assert(sizeof(MachinePublic) == 32 && sizeof(MachinePrivate) == 32);
  static_assert(sizeof(DiscoPublic) == 32 && sizeof(DiscoPrivate) == 32);
  static_assert(sizeof(DiscoShared) == 32 && sizeof(ChallengePublic) == 32);
  static_assert(sizeof(NLPrivate) == 64 && sizeof(NLPublic) == 32);
  static_assert(sizeof(DERPMesh) == 32 && sizeof(HardwareAttestationPublic) == 65);
  static_assert(std::is_trivially_copyable_v<NodePublic>);
}

}  // namespace
}  // namespace hollin::key
