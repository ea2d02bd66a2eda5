/*
 * Checks that profiles compare by content, with creation time ignored and group order significant,
 * that a clone owns its groups, and which keys an empty profile writes.
 */
#include "ipn/profile.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::ipn {
namespace {

TEST(LoginProfile, EqualsCloneJSON) {
  LoginProfile a;
  a.ID = "1a2b";
  a.UserProfile.Groups = {"g1", "g2"};
  LoginProfile b = *Clone(&a);
  b.Created = Time::Unix(100, 0);
  EXPECT_TRUE(a.Equals(b));
  b.UserProfile.Groups = {"g2", "g1"};
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.UserProfile.Groups[0], "g1");
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  // The third member, the display name, is empty, so the domain name is used.
  NetworkProfile n{"q", "example.net", ""};
  EXPECT_EQ(n.DisplayNameOrDefault(), "example.net");
  // Created and Groups have no key when empty.
  EXPECT_EQ(*json::Marshal(LoginProfile{}),
            R"({"ID":"","Name":"","NetworkProfile":{"QuillDNSName":"","DomainName":"","DisplayName":""},)"
            R"("Key":"","UserProfile":{"ID":0,"LoginName":"","DisplayName":""},"NodeID":"",)"
            R"("LocalUserID":"","ControlURL":""})");
}

}  // namespace
}  // namespace hollin::ipn
