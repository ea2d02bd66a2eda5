// Text, binary and JSON forms of the key types, and every parse error.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cctype>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/record.h"
#include "key_test_util.h"
#include "types/key/key.h"

namespace hollin::key {
namespace {

using testing::Hex;
using testing::Repeat;
using testing::Seq;

// The name counts bytes, not digits: 32 bytes give 64 digits, so Hex32.substr(1) below is a
// 63-digit text. The bytes 1a to 1f and 2a to 2f supply the letters that make the upper-case
// checks mean something.
const std::string Hex32 = Hex(Seq(32, 0x10));       // 101112...2f
// 64 bytes, so 128 digits: the right length for NLPrivate and twice what the 32-byte keys take.
const std::string Hex64 = Hex(Seq(64, 0x40));       // 404142...7f
// The P-256 base point, uncompressed: a valid 65-byte attestation key.
const std::string P256G =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// Takes its argument by value and edits that copy, so the caller's text stays as the lower-case
// reference. The prefix keeps its case, because the tests vary only the case of the digits.
std::string Upper(std::string s) {
  // Upper-case only the digits after the prefix.
  size_t colon = s.find(':');
  // Without a colon, find returns npos and npos + 1 wraps to 0, so the whole string would be
  // converted. ParseErrors puts a colon in front of bare digits and cuts it off again afterwards.
  for (size_t i = colon + 1; i < s.size(); i++) {
    if (s[i] >= 'a' && s[i] <= 'f') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  }
  return s;
}

// Parses text into a T, checks every output form against it and that JSON and upper-case input
// lead to the same key.
template <class T>
void CheckTextForms(const std::string& text) {
  // The helper runs for many types, so the trace tells which text a failure belongs to.
  SCOPED_TRACE(text);
  T k;
  // Comparing the message with "" instead of testing the Error makes a failure print the parse
  // error. A failed ASSERT returns from this helper only; the calling test goes on with its next
  // type.
  ASSERT_EQ(k.UnmarshalText(text).Message(), "");
  EXPECT_EQ(k.MarshalText(), text);

  // Both buffers start non-empty, so a form that overwrote its target instead of appending would
  // lose the "x=" or the 'y' and fail.
  std::string s = "x=";
  k.AppendText(s);
  EXPECT_EQ(s, "x=" + text);
  Bytes b = {'y'};
  k.AppendText(b);
  EXPECT_EQ(std::string(AsText(b)), "y" + text);

  Result<std::string> js = json::Marshal(k);
  ASSERT_TRUE(js.ok()) << js.err().Message();
  EXPECT_EQ(*js, "\"" + text + "\"");
  T fromJSON;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a parse means that
  // the parse must succeed. The same reading applies throughout these tests.
  ASSERT_FALSE(json::Unmarshal(*js, fromJSON));
  EXPECT_EQ(fromJSON.MarshalText(), text);

  T fromUpper;
  ASSERT_EQ(fromUpper.UnmarshalText(Upper(text)).Message(), "");
  EXPECT_EQ(fromUpper.MarshalText(), text) << "output is always lower case";
}

TEST(KeyText, EveryPrefixedTypeRoundTrips) {
  // This text and the one for MachinePrivate are identical, as the two private types share a
  // prefix.
  CheckTextForms<NodePrivate>("privkey:" + Hex32);
  CheckTextForms<NodePublic>("nodekey:" + Hex32);
  CheckTextForms<MachinePrivate>("privkey:" + Hex32);
  CheckTextForms<MachinePublic>("mkey:" + Hex32);
  CheckTextForms<DiscoPublic>("discokey:" + Hex32);
  CheckTextForms<ChallengePublic>("chalpub:" + Hex32);
  CheckTextForms<NLPrivate>("nlpriv:" + Hex64);
  // Only the nlpub: spelling can go through this helper. NLPublic also reads vlpub:, but writes
  // nlpub: back, so a vlpub: text would not compare equal to its output.
  CheckTextForms<NLPublic>("nlpub:" + Hex32);
  // This type needs a real curve point where the others take a plain byte sequence, because its
  // parser refuses 65 bytes that are not a point on the curve.
  CheckTextForms<HardwareAttestationPublic>("hwattestpub:" + P256G);
}

TEST(KeyText, StringOfPublicTypes) {
  NodePublic n;
  ASSERT_FALSE(n.UnmarshalText("nodekey:" + Hex32));
  EXPECT_EQ(n.String(), "nodekey:" + Hex32);
  // Formatting with %v must give the same text as String().
  EXPECT_EQ(Sprintf("%v", n), "nodekey:" + Hex32);
  EXPECT_EQ(n.UntypedHexString(), Hex32);

  MachinePublic m;
  ASSERT_FALSE(m.UnmarshalText("mkey:" + Hex32));
  EXPECT_EQ(m.String(), "mkey:" + Hex32);

  DiscoPublic d;
  ASSERT_FALSE(d.UnmarshalText("discokey:" + Hex32));
  EXPECT_EQ(d.String(), "discokey:" + Hex32);

  ChallengePublic c;
  ASSERT_FALSE(c.UnmarshalText("chalpub:" + Hex32));
  EXPECT_EQ(c.String(), "chalpub:" + Hex32);
}

TEST(KeyText, ZeroKeys) {
  // Repeat counts digits: 64 for a 32-byte key, 128 for the 64-byte NLPrivate.
  const std::string zeros64 = Repeat("0", 64), zeros128 = Repeat("0", 128);
  EXPECT_EQ(NodePublic().String(), "nodekey:" + zeros64);
  EXPECT_EQ(NodePrivate().MarshalText(), "privkey:" + zeros64);
  EXPECT_EQ(MachinePrivate().MarshalText(), "privkey:" + zeros64);
  EXPECT_EQ(MachinePublic().String(), "mkey:" + zeros64);
  EXPECT_EQ(DiscoPublic().String(), "discokey:" + zeros64);
  EXPECT_EQ(NLPrivate().MarshalText(), "nlpriv:" + zeros128);
  EXPECT_EQ(NLPublic().MarshalText(), "nlpub:" + zeros64);

  // The key starts non-zero so that the parse has to overwrite it. A default key would pass the
  // checks below even if UnmarshalText stored nothing.
  NodePublic n = NodePublicFromRaw32(Seq(32, 1));
  ASSERT_FALSE(n.UnmarshalText("nodekey:" + zeros64));
  EXPECT_TRUE(n.IsZero());
  EXPECT_EQ(n, NodePublic());

  NodePrivate p = NodePrivateFromRaw32(Seq(32, 1));
  ASSERT_FALSE(p.UnmarshalText("privkey:" + zeros64));
  EXPECT_TRUE(p.IsZero());
}

// The zero value of this type has no prefixed form, unlike the key types in ZeroKeys, which print
// their prefix and a run of zeros.
TEST(KeyText, ZeroHardwareAttestationKeyIsTheEmptyText) {
  HardwareAttestationPublic z;
  EXPECT_EQ(z.String(), "");
  EXPECT_EQ(z.MarshalText(), "");
  // AppendText agrees with MarshalText: a prefixed all-zero text would not parse back.
  std::string s = "x";
  z.AppendText(s);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(*json::Marshal(z), "\"\"");

  HardwareAttestationPublic k;
  ASSERT_FALSE(k.UnmarshalText("hwattestpub:" + P256G));
  ASSERT_FALSE(k.IsZero());
  // Empty text is a successful parse here and resets the key, whereas NodePublic and NLPublic
  // answer it with a prefix error. The key holds a valid point first, so the reset is visible.
  ASSERT_FALSE(k.UnmarshalText(""));
  EXPECT_TRUE(k.IsZero());
  EXPECT_EQ(k, z);
  ASSERT_FALSE(json::Unmarshal("\"\"", k));
  EXPECT_TRUE(k.IsZero());
}

// A parser under test: text in, error text out ("" for success).
using Parser = std::function<std::string(const std::string&)>;

// Wraps T's UnmarshalText as a Parser, so that one table can hold cases for different key types.
// Each call parses into a new key, and no case can affect the next.
template <class T>
Parser Unmarshal() {
  return [](const std::string& s) {
    T k;
    return k.UnmarshalText(s).Message();
  };
}

TEST(KeyText, ParseErrors) {
  // The cases fix the order of the checks: prefix first, then length, then digits. Each input
  // below therefore passes the checks that come before the one it is meant to fail.
  const std::string prefixErr = "key hex string doesn't have expected type prefix ";
  // 62 good digits plus "zz" keep the length at 64, so the size check passes and the digit check
  // has to find the fault.
  const std::string bad64 = Hex32.substr(0, 62) + "zz";
  // One digit is swapped for '-' and none is added: 20 + 1 + 43 = 64.
  const std::string badMid = Hex32.substr(0, 20) + "-" + Hex32.substr(21);
  // The untyped parsers return a Result instead of filling a key, so these lambdas reduce them to
  // the same text-in, message-out shape. On success the message is "", as the last two cases rely
  // on.
  Parser untypedNode = [](const std::string& s) { return ParseNodePublicUntyped(s).err().Message(); };
  Parser untypedMachine = [](const std::string& s) {
    return ParseMachinePublicUntyped(s).err().Message();
  };
  struct Case {
    const char* name;
    Parser parse;
    std::string in;
    std::string want;
  };
  // The sizes in the messages count the digits after the prefix. The untyped parsers know no
  // prefix, so "nodekey:" plus 64 digits is 72 characters, and the size is reported before the
  // non-hex letters are. NLPublic accepts two prefixes but names vlpub: when neither matches. An
  // attestation key wants 130 digits, two for each of its 65 bytes.
  const std::vector<Case> cases = {
      {"node empty", Unmarshal<NodePublic>(), "", prefixErr + "nodekey:"},
      {"node no colon", Unmarshal<NodePublic>(), "nodekey" + Hex32, prefixErr + "nodekey:"},
      {"node other prefix", Unmarshal<NodePublic>(), "mkey:" + Hex32, prefixErr + "nodekey:"},
      {"node 63 digits", Unmarshal<NodePublic>(), "nodekey:" + Hex32.substr(1),
       "key hex has the wrong size, got 63 want 64"},
      {"node 65 digits", Unmarshal<NodePublic>(), "nodekey:" + Hex32 + "0",
       "key hex has the wrong size, got 65 want 64"},
      {"node prefix only", Unmarshal<NodePublic>(), "nodekey:",
       "key hex has the wrong size, got 0 want 64"},
      {"node bad digit", Unmarshal<NodePublic>(), "nodekey:" + bad64, "invalid hex character in key"},
      {"node bad digit mid", Unmarshal<NodePublic>(), "nodekey:" + badMid,
       "invalid hex character in key"},
      {"node private", Unmarshal<NodePrivate>(), "nodekey:" + Hex32, prefixErr + "privkey:"},
      {"node private size", Unmarshal<NodePrivate>(), "privkey:" + Hex64,
       "key hex has the wrong size, got 128 want 64"},
      {"machine public", Unmarshal<MachinePublic>(), "nodekey:" + Hex32, prefixErr + "mkey:"},
      {"machine private", Unmarshal<MachinePrivate>(), "mkey:" + Hex32, prefixErr + "privkey:"},
      {"machine bad digit", Unmarshal<MachinePublic>(), "mkey:" + bad64,
       "invalid hex character in key"},
      {"disco", Unmarshal<DiscoPublic>(), "disco:" + Hex32, prefixErr + "discokey:"},
      {"disco size", Unmarshal<DiscoPublic>(), "discokey:" + Hex32.substr(2),
       "key hex has the wrong size, got 62 want 64"},
      {"challenge", Unmarshal<ChallengePublic>(), "nodekey:" + Hex32, prefixErr + "chalpub:"},
      {"nl private size", Unmarshal<NLPrivate>(), "nlpriv:" + Hex32,
       "key hex has the wrong size, got 64 want 128"},
      {"nl private prefix", Unmarshal<NLPrivate>(), "nlpub:" + Hex64, prefixErr + "nlpriv:"},
      {"nl public neither prefix", Unmarshal<NLPublic>(), "nlpriv:" + Hex32, prefixErr + "vlpub:"},
      {"nl public empty", Unmarshal<NLPublic>(), "", prefixErr + "vlpub:"},
      {"nl public nlpub size", Unmarshal<NLPublic>(), "nlpub:" + Hex32.substr(1),
       "key hex has the wrong size, got 63 want 64"},
      {"nl public vlpub size", Unmarshal<NLPublic>(), "vlpub:" + Hex32.substr(1),
       "key hex has the wrong size, got 63 want 64"},
      {"nl public bad digit", Unmarshal<NLPublic>(), "vlpub:" + bad64,
       "invalid hex character in key"},
      {"hwattest prefix", Unmarshal<HardwareAttestationPublic>(), "nodekey:" + P256G,
       prefixErr + "hwattestpub:"},
      {"hwattest size", Unmarshal<HardwareAttestationPublic>(), "hwattestpub:" + Hex64,
       "key hex has the wrong size, got 128 want 130"},
      {"untyped node 63", untypedNode, Hex32.substr(1), "key hex has the wrong size, got 63 want 64"},
      {"untyped node prefixed", untypedNode, "nodekey:" + Hex32,
       "key hex has the wrong size, got 72 want 64"},
      {"untyped node bad digit", untypedNode, bad64, "invalid hex character in key"},
      {"untyped machine 65", untypedMachine, Hex32 + "a",
       "key hex has the wrong size, got 65 want 64"},
      {"untyped machine bad digit", untypedMachine, bad64, "invalid hex character in key"},
      // A 64-digit prefix-free text is fine for the untyped parsers.
      {"untyped node ok", untypedNode, Hex32, ""},
      {"untyped machine ok", untypedMachine, Upper(":" + Hex32).substr(1), ""},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing case by name.
  for (const Case& c : cases) {
    EXPECT_EQ(c.parse(c.in), c.want) << c.name;
  }
}

// All three texts have the right prefix and 130 valid digits, so only the check of the point
// itself can refuse them.
TEST(KeyText, InvalidAttestationPointsAreRefused) {
  std::string offCurve = P256G;
  // Changing the last digit alters y by one and leaves x alone. One x has at most two matching y
  // values, and this neighbour is not the second, so the point leaves the curve while the text
  // keeps its length.
  offCurve.back() = offCurve.back() == '5' ? '6' : '5';
  const std::vector<std::string> bad = {
      "hwattestpub:" + offCurve,
      "hwattestpub:" + Repeat("0", 130),
      "hwattestpub:02" + P256G.substr(2),  // compressed-form tag on a 65-byte value
  };
  for (const std::string& text : bad) {
    HardwareAttestationPublic k;
    // Each round starts from a valid key, because the second half of the test is that a refused
    // text does not disturb the value already held.
    ASSERT_FALSE(k.UnmarshalText("hwattestpub:" + P256G));
    EXPECT_TRUE(k.UnmarshalText(text)) << text;
    EXPECT_EQ(k.MarshalText(), "hwattestpub:" + P256G) << "unchanged after " << text;
  }
}

TEST(KeyText, FailedParseLeavesTheKeyUnchanged) {
  // The last digit is bad, so a decoder that writes as it goes would have replaced 31 bytes.
  const std::string tail = Hex32.substr(0, 63) + "x";
  // The old key is a0 to bf and the text decodes to 10 onwards, so they differ at every position
  // and even one byte written early would show.
  NodePublic n = NodePublicFromRaw32(Seq(32, 0xa0));
  EXPECT_TRUE(n.UnmarshalText("nodekey:" + tail));
  EXPECT_EQ(n, NodePublicFromRaw32(Seq(32, 0xa0)));

  NodePrivate p = NodePrivateFromRaw32(Seq(32, 0xa0));
  EXPECT_TRUE(p.UnmarshalText("privkey:" + tail));
  EXPECT_TRUE(p.Equal(NodePrivateFromRaw32(Seq(32, 0xa0))));

  NLPrivate nl = NLPrivateFromRaw64(Seq(64, 0xa0));
  // 127 good digits and a final 'x' make the 128 that NLPrivate expects, so the failure comes from
  // the digit and not from the size.
  EXPECT_TRUE(nl.UnmarshalText("nlpriv:" + Hex64.substr(0, 127) + "x"));
  EXPECT_TRUE(nl.Equal(NLPrivateFromRaw64(Seq(64, 0xa0))));

  DiscoPublic d = DiscoPublicFromRaw32(Seq(32, 0xa0));
  EXPECT_TRUE(d.UnmarshalText("discokey:" + tail));
  EXPECT_EQ(d, DiscoPublicFromRaw32(Seq(32, 0xa0)));
}

// Since both types write privkey:, the text does not say which kind of key it holds, and a parser
// cannot notice that one was given for the other. Changing either prefix would break this
// exchange.
TEST(KeyText, NodeAndMachinePrivateShareTheirPrefix) {
  NodePrivate node = NewNode();
  MachinePrivate machine;
  ASSERT_FALSE(machine.UnmarshalText(node.MarshalText()));
  EXPECT_EQ(machine.MarshalText(), node.MarshalText());
  // The same private bytes lead to the same public bytes in both types, so the derivation does not
  // depend on the type either.
  EXPECT_EQ(machine.Public().Raw32(), node.Public().Raw32());

  MachinePrivate m2 = NewMachine();
  NodePrivate n2;
  ASSERT_FALSE(n2.UnmarshalText(m2.MarshalText()));
  EXPECT_EQ(n2.MarshalText(), m2.MarshalText());
}

// The prefix is not part of the key's value: keys read from the two spellings compare equal, and b
// has forgotten that it came from vlpub:. The output form depends on the method called, nlpub:
// from MarshalText and vlpub: from CLIString.
TEST(KeyText, NLPublicTakesBothPrefixes) {
  NLPublic a, b;
  ASSERT_FALSE(a.UnmarshalText("nlpub:" + Hex32));
  ASSERT_FALSE(b.UnmarshalText("vlpub:" + Hex32));
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.MarshalText(), "nlpub:" + Hex32);
  EXPECT_EQ(a.CLIString(), "vlpub:" + Hex32);
}

TEST(KeyBinary, NodePublicForm) {
  NodePublic k = NodePublicFromRaw32(Seq(32, 7));
  Bytes bin = k.MarshalBinary();
  // Two prefix bytes and 32 key bytes. Unlike the text form, the binary form holds the key bytes
  // raw.
  ASSERT_EQ(bin.size(), 34u);
  EXPECT_EQ(bin[0], 'n');
  EXPECT_EQ(bin[1], 'p');
  EXPECT_EQ(Bytes(bin.begin() + 2, bin.end()), Seq(32, 7));

  NodePublic back;
  ASSERT_FALSE(back.UnmarshalBinary(bin));
  EXPECT_EQ(back, k);

  // Builds prefix plus keyBytes bytes, so withPrefix("np", 31) is 33 bytes long, one short of a
  // valid form.
  auto withPrefix = [](std::string_view prefix, size_t keyBytes) {
    Bytes b(prefix.begin(), prefix.end());
    Bytes rest = Seq(keyBytes, 9);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  // The prefix is checked before the length: a raw 32-byte key is reported for its missing prefix,
  // while a bare "np" gets the length error with 2. Inputs of one or zero bytes are too short to
  // hold the prefix and must count as a prefix mismatch.
  const std::vector<Case> cases = {
      {"33 bytes", withPrefix("np", 31), "incorrect len for NodePublic (33 != 34)"},
      {"35 bytes", withPrefix("np", 33), "incorrect len for NodePublic (35 != 34)"},
      {"prefix only", withPrefix("np", 0), "incorrect len for NodePublic (2 != 34)"},
      {"wrong prefix", withPrefix("nq", 32), "missing/incorrect type prefix np"},
      {"raw key", Seq(32, 9), "missing/incorrect type prefix np"},
      {"one byte", Bytes{'n'}, "missing/incorrect type prefix np"},
      {"empty", Bytes{}, "missing/incorrect type prefix np"},
  };
  for (const Case& c : cases) {
    // The old key starts at 7 and the built inputs carry bytes from 9, so a partial write would be
    // seen.
    NodePublic got = k;
    EXPECT_EQ(got.UnmarshalBinary(c.in).Message(), c.want) << c.name;
    EXPECT_EQ(got, k) << c.name << ": unchanged after a failure";
  }
}

TEST(KeyBinary, RawForms) {
  NodePublic n = NodePublicFromRaw32(Seq(32, 3));
  // The byte already in the buffer must survive, hence 33 bytes afterwards: 1 + 32. AppendTo adds
  // the bare key with no prefix, in contrast to AppendText.
  Bytes out = {0xff};
  n.AppendTo(out);
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), Seq(32, 3));
  std::string s = "p";
  // The string overload appends raw bytes too, not hex: the size grows by 32, not 64.
  n.AppendTo(s);
  EXPECT_EQ(s.size(), 33u);
  EXPECT_EQ(s.substr(1), std::string(AsText(Seq(32, 3))));

  DiscoPublic d = DiscoPublicFromRaw32(Seq(32, 5));
  Bytes dout;
  d.AppendTo(dout);
  EXPECT_EQ(dout, Seq(32, 5));

  EXPECT_EQ(MachinePublicFromRaw32(Seq(32, 6)).UntypedBytes(), Seq(32, 6));
  EXPECT_EQ(MachinePrivateFromRaw32(Seq(32, 6)).UntypedBytes(), Seq(32, 6));

  NLPublic full = NLPublicFromEd25519Unsafe(Seq(32, 8));
  EXPECT_EQ(Bytes(full.Raw32().begin(), full.Raw32().end()), Seq(32, 8));
  // This constructor accepts a short input where the FromRaw32 ones end the process. The five
  // bytes 8 to 12 come first and 27 zeros follow, and an empty input gives the zero key.
  NLPublic shortIn = NLPublicFromEd25519Unsafe(Seq(5, 8));
  Bytes want = Seq(5, 8);
  want.resize(32, 0);
  EXPECT_EQ(Bytes(shortIn.Raw32().begin(), shortIn.Raw32().end()), want);
  EXPECT_TRUE(NLPublicFromEd25519Unsafe({}).IsZero());
}

// A wrong size given to a raw constructor ends the process with a message instead of returning an
// Error. Callers must check the length of outside data before they use one.
TEST(KeyBinaryDeathTest, RawConstructorsNeedExactSizes) {
  // Only the number of bytes matters in these calls, so Seq is left to its default start.
  EXPECT_DEATH(NodePublicFromRaw32(Seq(31)), "NodePublicFromRaw32 needs 32 bytes");
  EXPECT_DEATH(DiscoPublicFromRaw32(Seq(33)), "DiscoPublicFromRaw32 needs 32 bytes");
  EXPECT_DEATH(MachinePublicFromRaw32(Seq(0)), "MachinePublicFromRaw32 needs 32 bytes");
  EXPECT_DEATH(NLPrivateFromRaw64(Seq(32)), "NLPrivateFromRaw64 needs 64 bytes");
}

// Keys as the records of the control protocol hold them.
struct Peer {
  NodePublic Key;
  DiscoPublic DiscoKey;
  MachinePublic Machine;
  HardwareAttestationPublic Attest;
  NodePrivate Priv;
  // Members appear in the JSON in the order of this list. Those marked OmitZero vanish when zero,
  // while Machine and Priv are written even then, as a prefix and 64 zeros.
  HOLLIN_RECORD(Peer, "key_test.Peer", HOLLIN_FIELD(Key, json::OmitZero),
                HOLLIN_FIELD(DiscoKey, json::OmitZero), HOLLIN_FIELD(Machine),
                HOLLIN_FIELD(Attest, json::OmitZero), HOLLIN_FIELD(Priv))
};

TEST(KeyJSON, InsideRecords) {
  const std::string zeros = Repeat("0", 64);
  Peer zero;
  EXPECT_EQ(*json::Marshal(zero),
            "{\"Machine\":\"mkey:" + zeros + "\",\"Priv\":\"privkey:" + zeros + "\"}");

  // Machine and Priv stay zero, so this one object shows set keys and zero keys side by side.
  Peer p;
  p.Key = NodePublicFromRaw32(Seq(32, 0x10));
  p.DiscoKey = DiscoPublicFromRaw32(Seq(32, 0x10));
  ASSERT_FALSE(p.Attest.UnmarshalText("hwattestpub:" + P256G));
  std::string js = *json::Marshal(p);
  EXPECT_EQ(js, "{\"Key\":\"nodekey:" + Hex32 + "\",\"DiscoKey\":\"discokey:" + Hex32 +
                    "\",\"Machine\":\"mkey:" + zeros + "\",\"Attest\":\"hwattestpub:" + P256G +
                    "\",\"Priv\":\"privkey:" + zeros + "\"}");

  Peer back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(back.Key, p.Key);
  EXPECT_EQ(back.DiscoKey, p.DiscoKey);
  EXPECT_EQ(back.Attest, p.Attest);

  Peer bad;
  Error err = json::Unmarshal("{\"Key\":\"nodekey:" + Hex32.substr(1) + "\"}", bad);
  ASSERT_TRUE(err);
  // The test searches for the key's message instead of comparing the whole text, so context that
  // the record decoder puts around it does not matter.
  EXPECT_NE(err.Message().find("key hex has the wrong size, got 63 want 64"), std::string::npos)
      << err.Message();
  // A key is a JSON string, and a number in its place must be an error.
  EXPECT_TRUE(json::Unmarshal("{\"Key\":5}", bad));
}

TEST(KeyJSON, MapKeys) {
  // The entries are given in descending order. The map sorts them by key, so the JSON has the key
  // starting with 01 before the one starting with 02.
  std::map<NodePublic, int> m = {{NodePublicFromRaw32(Seq(32, 2)), 2},
                                 {NodePublicFromRaw32(Seq(32, 1)), 1}};
  std::string js = *json::Marshal(m);
  EXPECT_EQ(js, "{\"nodekey:" + Hex(Seq(32, 1)) + "\":1,\"nodekey:" + Hex(Seq(32, 2)) + "\":2}");
  std::map<NodePublic, int> back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(back, m);
}

// A mesh key is bare hex in JSON, with no type prefix, unlike the keys tested above.
TEST(DERPMesh, JSON) {
  const std::string hex = Hex(Seq(32, 0xc0));
  DERPMesh k;
  ASSERT_FALSE(json::Unmarshal("\"" + hex + "\"", k));
  EXPECT_EQ(k.String(), hex);
  EXPECT_EQ(*json::Marshal(k), "\"" + hex + "\"");
  EXPECT_TRUE(k.Equal(DERPMeshFromRaw32(Seq(32, 0xc0))));

  std::string upper = hex;
  // There is no prefix to spare here, so the whole string is converted. The cast to unsigned char
  // is needed because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DERPMesh u;
  ASSERT_FALSE(u.UnmarshalJSON("\"" + upper + "\""));
  EXPECT_TRUE(u.Equal(k));

  const std::string sizeErr = "types/key/derp: cannot unmarshal, incorrect size mesh key len: ";
  struct Case {
    std::string in;
    std::string want;
    // Whether the error matches ErrInvalidMeshKey. Only the size errors do; the hex errors contain
    // the words "invalid mesh key" but are not that error, so callers must use Is and not search
    // the text.
    bool invalidMeshKey;
  };
  // Sizes here are in decoded bytes: 62 digits give 31 and 66 give 33. A number or null does not
  // raise a type error but counts as a key of length 0. With 65 digits the hex decoder fails
  // first, on the odd length. The 'g' replaces a digit, so that text keeps its 64.
  const std::vector<Case> cases = {
      {"\"" + hex.substr(2) + "\"", sizeErr + "31, must be 32, invalid mesh key", true},
      {"\"" + hex + "00\"", sizeErr + "33, must be 32, invalid mesh key", true},
      {"\"\"", sizeErr + "0, must be 32, invalid mesh key", true},
      {"5", sizeErr + "0, must be 32, invalid mesh key", true},
      {"null", sizeErr + "0, must be 32, invalid mesh key", true},
      {"\"" + hex + "0\"",
       "types/key/derp: cannot unmarshal, invalid mesh key: encoding/hex: odd length hex string",
       false},
      {"\"" + hex.substr(0, 10) + "g" + hex.substr(11) + "\"",
       "types/key/derp: cannot unmarshal, invalid mesh key: encoding/hex: invalid byte: U+0067 'g'",
       false},
  };
  for (const Case& c : cases) {
    // A new non-zero key for each case, to show that a failed parse leaves the old value in place.
    DERPMesh got = DERPMeshFromRaw32(Seq(32, 1));
    Error err = got.UnmarshalJSON(c.in);
    EXPECT_EQ(err.Message(), c.want) << c.in;
    EXPECT_EQ(Is(err, ErrInvalidMeshKey()), c.invalidMeshKey) << c.in;
    EXPECT_TRUE(got.Equal(DERPMeshFromRaw32(Seq(32, 1)))) << c.in << ": unchanged";
  }
}

}  // namespace
}  // namespace hollin::key
