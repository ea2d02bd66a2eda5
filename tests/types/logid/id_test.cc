// Log stream identifiers: text forms, parse errors, derivation and order.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "types/logid/id.h"

namespace hollin::logid {
namespace {

const std::string Hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(LogID, TextFormsRoundTrip) {
  Result<PrivateID> priv = ParsePrivateID(Hex64);
  ASSERT_TRUE(priv.ok()) << priv.err().Message();
  EXPECT_EQ(priv->String(), Hex64);
  EXPECT_EQ(priv->MarshalText(), Hex64);
  std::string s = "id=";
  priv->AppendText(s);
  EXPECT_EQ(s, "id=" + Hex64);
  Bytes b = {'>'};
  priv->AppendText(b);
  EXPECT_EQ(std::string(AsText(b)), ">" + Hex64);

  Result<PublicID> pub = ParsePublicID(Hex64);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->String(), Hex64);

  // JSON is the text in a string, both ways.
  EXPECT_EQ(*json::Marshal(*priv), "\"" + Hex64 + "\"");
  PrivateID fromJSON;
  ASSERT_FALSE(json::Unmarshal("\"" + Hex64 + "\"", fromJSON));
  EXPECT_EQ(fromJSON, *priv);
  PublicID pubJSON;
  ASSERT_FALSE(json::Unmarshal("\"" + Hex64 + "\"", pubJSON));
  EXPECT_EQ(pubJSON, *pub);
}

TEST(LogID, UpperCaseInputLowerCaseOutput) {
  std::string upper = Hex64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, Hex64);
  Result<PrivateID> priv = ParsePrivateID(upper);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(priv->String(), Hex64);
  PublicID pub;
  ASSERT_FALSE(pub.UnmarshalText(upper));
  EXPECT_EQ(pub.String(), Hex64);
}

TEST(LogID, ParseErrors) {
  using Parser = std::function<std::string(const std::string&)>;
  Parser parsePriv = [](const std::string& s) { return ParsePrivateID(s).err().Message(); };
  Parser parsePub = [](const std::string& s) { return ParsePublicID(s).err().Message(); };
  Parser unmarshalPriv = [](const std::string& s) {
    PrivateID id;
    return id.UnmarshalText(s).Message();
  };
  Parser unmarshalPub = [](const std::string& s) {
    PublicID id;
    return id.UnmarshalText(s).Message();
  };
  std::string g10 = Hex64;
  g10[10] = 'g';
  std::string lateBad = Hex64;
  lateBad[63] = 'Z';
  lateBad[62] = '-';  // the first offender is named, not the last
  std::string utf8 = Hex64.substr(0, 60) + "\xc3\xa9" + "00";  // é, two bytes
  std::string broken = Hex64.substr(0, 62) + "\xff" + "0";     // not UTF-8
  struct Case {
    const char* name;
    Parser parse;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"private 63", parsePriv, Hex64.substr(1), "logid.ParsePrivateID: invalid hex length: 63"},
      {"private empty", parsePriv, "", "logid.ParsePrivateID: invalid hex length: 0"},
      {"private g", parsePriv, g10, "logid.ParsePrivateID: invalid hex character: g"},
      {"private first offender", parsePriv, lateBad, "logid.ParsePrivateID: invalid hex character: -"},
      {"private utf8", parsePriv, utf8, "logid.ParsePrivateID: invalid hex character: \xc3\xa9"},
      {"private invalid utf8", parsePriv, broken,
       "logid.ParsePrivateID: invalid hex character: \xef\xbf\xbd"},
      {"public 65", parsePub, Hex64 + "0", "logid.ParsePublicID: invalid hex length: 65"},
      {"public g", parsePub, g10, "logid.ParsePublicID: invalid hex character: g"},
      {"unmarshal private", unmarshalPriv, Hex64.substr(2), "logid.PrivateID: invalid hex length: 62"},
      {"unmarshal private g", unmarshalPriv, g10, "logid.PrivateID: invalid hex character: g"},
      {"unmarshal public", unmarshalPub, Hex64.substr(2), "logid.ParsePublicID: invalid hex length: 62"},
      {"unmarshal public g", unmarshalPub, g10, "logid.ParsePublicID: invalid hex character: g"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.parse(c.in), c.want) << c.name;
  }
}

TEST(LogID, FailedParseLeavesTheIDUnchanged) {
  PrivateID id = *ParsePrivateID(Hex64);
  std::string bad = std::string(63, 'f') + "x";
  EXPECT_TRUE(id.UnmarshalText(bad));
  EXPECT_EQ(id.String(), Hex64);
}

TEST(LogID, PublicIsTheDigestOfThePrivateBytes) {
  PrivateID priv = *ParsePrivateID(Hex64);
  std::array<uint8_t, 32> want = crypto::Sha256Sum(priv.Raw());
  EXPECT_EQ(priv.Public().Raw(), want);

  // Even the zero ID has a non-zero public ID: SHA-256 of 32 zero bytes.
  PrivateID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(zero.Public().IsZero());
  EXPECT_EQ(zero.Public().String(),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(LogID, NewPrivateIDIsRandomAndClamped) {
  std::unordered_set<PrivateID> seen;
  for (int i = 0; i < 64; i++) {
    Result<PrivateID> id = NewPrivateID();
    ASSERT_TRUE(id.ok());
    const auto& b = id->Raw();
    EXPECT_EQ(b[0] & 0x07, 0);
    EXPECT_EQ(b[31] & 0xC0, 0x40);
    EXPECT_FALSE(id->IsZero());
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(LogID, OrderAndMapKeys) {
  PrivateID a = *ParsePrivateID(Hex64);
  std::string hiText = Hex64;
  hiText[10] = 'f';  // byte 5 becomes 0xf5: unsigned order puts it after 0x05
  PrivateID b = *ParsePrivateID(hiText);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_FALSE(a.Less(a));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  EXPECT_EQ(a.Public().Compare(a.Public()), 0);
  EXPECT_NE(a.Public(), b.Public());

  std::map<PublicID, int> m = {{b.Public(), 2}, {a.Public(), 1}};
  std::string js = *json::Marshal(m);
  PublicID first = a.Public() < b.Public() ? a.Public() : b.Public();
  EXPECT_EQ(js.substr(0, 67), "{\"" + first.String() + "\"");
  std::map<PublicID, int> back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace hollin::logid
