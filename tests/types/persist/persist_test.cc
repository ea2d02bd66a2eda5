#include "types/persist/persist.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::persist {
namespace {

Persist WithKeys() {
  Persist p;
  p.PrivateNodeKey = key::NewNode();
  p.OldPrivateNodeKey = key::NewNode();
  p.NetworkLockKey = key::NewNLPrivate();
  p.UserProfile.LoginName = "a@b";
  return p;
}

TEST(Persist, EmptyForms) {
  Persist p;
  EXPECT_EQ(p.Pretty(), "Persist{o=, n= u=\"\" ak=-}");
  auto [pub, ok] = p.PublicNodeKeyOK();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(pub.IsZero());
  std::string z64(64, '0'), z128(128, '0');
  EXPECT_EQ(*json::Marshal(p),
            "{\"PrivateNodeKey\":\"privkey:" + z64 + "\",\"OldPrivateNodeKey\":\"privkey:" + z64 +
                "\",\"UserProfile\":{\"ID\":0,\"LoginName\":\"\",\"DisplayName\":\"\"},"
                "\"NetworkLockKey\":\"nlpriv:" +
                z128 + "\",\"NodeID\":\"\"}");
}

TEST(Persist, PrettyHidesSecrets) {
  Persist p = WithKeys();
  std::string s = p.Pretty();
  EXPECT_EQ(s.find("privkey:"), std::string::npos);
  EXPECT_EQ(s.find("nlpriv:"), std::string::npos);
  std::string priv = *json::Marshal(p.PrivateNodeKey);
  EXPECT_EQ(s.find(priv.substr(9, 64)), std::string::npos);
  EXPECT_NE(s.find(p.PrivateNodeKey.Public().ShortString()), std::string::npos);
  EXPECT_NE(s.find("u=\"a@b\""), std::string::npos);
}

TEST(Persist, EqualsAndClone) {
  Persist a = WithKeys();
  Persist b = *Clone(&a);
  EXPECT_TRUE(Equals(a, b));
  b.UserProfile.Groups = {};
  a.DisallowedVKAStateIDs = {};
  EXPECT_TRUE(Equals(a, b));
  a.DisallowedVKAStateIDs = {"x", "y"};
  b.DisallowedVKAStateIDs = {"y", "x"};
  EXPECT_FALSE(Equals(a, b));
  b.DisallowedVKAStateIDs = {"x", "y"};
  EXPECT_TRUE(Equals(a, b));
  b.PrivateNodeKey = key::NewNode();
  EXPECT_FALSE(Equals(a, b));
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  auto c = Clone(&a);
  c->DisallowedVKAStateIDs.push_back("z");
  EXPECT_EQ(a.DisallowedVKAStateIDs.size(), 2u);
}

TEST(Persist, RoundTripAndAttestationKey) {
  Persist a = WithKeys();
  auto text = json::Marshal(a);
  ASSERT_TRUE(text.ok());
  Persist b;
  ASSERT_FALSE(json::Unmarshal(*text, b));
  EXPECT_TRUE(Equals(a, b));
  // A stored key with no key object to decode into fails the record.
  Persist c;
  EXPECT_TRUE(json::Unmarshal(R"({"AttestationKey":{"x":1}})", c));
  // Keys that name no field are ignored; a wrong prefix is the key parser's error.
  EXPECT_FALSE(json::Unmarshal(R"({"Legacy":1})", c));
  Error err = json::Unmarshal(R"({"PrivateNodeKey":"nodekey:00"})", c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("privkey:"), std::string::npos) << err.Message();
}

TEST(PersistView, ReadsAndDecodesOnce) {
  auto rec = std::make_shared<Persist>(WithKeys());
  rec->UserProfile.Groups = {"g"};
  rec->DisallowedVKAStateIDs = {"s1"};
  PersistView v = View(rec);
  EXPECT_EQ(v.PublicNodeKey(), rec->PublicNodeKey());
  EXPECT_EQ(v.UserProfile().Groups().Len(), 1u);
  EXPECT_EQ(v.DisallowedVKAStateIDs().At(0), "s1");
  EXPECT_TRUE(v.Equals(View(Clone(rec.get()))));
  EXPECT_FALSE(v.Equals(PersistView()));
  EXPECT_TRUE(PersistView().Equals(PersistView()));
  auto copy = v.AsStruct();
  copy->DisallowedVKAStateIDs.push_back("s2");
  copy->UserProfile.Groups.clear();
  EXPECT_EQ(rec->DisallowedVKAStateIDs.size(), 1u);
  EXPECT_EQ(rec->UserProfile.Groups.size(), 1u);

  // The view writes what the record writes.
  std::string viewText;
  ASSERT_FALSE(v.MarshalJSON(viewText));
  EXPECT_EQ(viewText, *json::Marshal(*rec));

  PersistView empty;
  ASSERT_FALSE(empty.UnmarshalJSON(""));
  EXPECT_FALSE(empty.Valid());
  ASSERT_FALSE(empty.UnmarshalJSON(viewText));
  ASSERT_TRUE(empty.Valid());
  EXPECT_TRUE(empty.Equals(v));
  Error err = empty.UnmarshalJSON(R"({"NodeID":"other"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "already initialized");
  EXPECT_TRUE(empty.Equals(v));
  PersistView bad;
  EXPECT_TRUE(bad.UnmarshalJSON(R"({"PrivateNodeKey":"nodekey:00"})"));
  EXPECT_FALSE(bad.Valid());
}

}  // namespace
}  // namespace hollin::persist
