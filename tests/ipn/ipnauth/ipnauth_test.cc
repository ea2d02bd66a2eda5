/*
 * Checks the text and JSON forms of ClientID, then the actor returned by Self, which grants the
 * profile accesses asked of it and still denies being a local admin. The actor test passes an
 * audit callback that must stay unused.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "ipn/ipnauth/ipnauth.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnauth {
namespace {

TEST(ClientID, TextAndJSON) {
  EXPECT_EQ(ClientID().String(), "(none)");
  EXPECT_EQ(ClientID(json::Value::Int(7)).String(), "7");
  EXPECT_EQ(ClientID(json::Value::String("abc")).String(), "abc");
  EXPECT_EQ(*json::Marshal(ClientID()), "null");
  // Marshal writes compact JSON, so the inputs have no spaces and can be compared as raw text.
  for (std::string raw : {"7", "\"x\"", "{\"a\":[1,2]}", "[true]"}) {
    SCOPED_TRACE(raw);
    ClientID id;
    ASSERT_FALSE(json::Unmarshal(raw, id));
    EXPECT_FALSE(id.IsZero());
    EXPECT_EQ(*json::Marshal(id), raw);
    ClientID again;
    ASSERT_FALSE(json::Unmarshal(raw, again));
    EXPECT_EQ(id, again);
  }
  EXPECT_FALSE(ClientID(json::Value::Int(1)) == ClientID(json::Value::Int(2)));
  // An absent ID differs from one holding a JSON null, even though the absent one is written as
  // null.
  EXPECT_FALSE(ClientID() == ClientID(json::Value()));
}

TEST(Unrestricted, AllowsEverythingAndIsNoAdmin) {
  const Actor& a = *Self();
  bool audited = false;
  AuditLogFunc audit = [&](const vellcfg::ClientAuditAction&, const std::string&) {
    audited = true;
    return Error();
  };
  ipn::LoginProfile p;
  p.ID = "x";
  EXPECT_FALSE(a.CheckProfileAccess(ipn::LoginProfileView(std::make_shared<const ipn::LoginProfile>(p)), Disconnect, audit));
  // Sets all access bits and passes no profile.
  EXPECT_FALSE(a.CheckProfileAccess(ipn::LoginProfileView(), ~ProfileAccess(0), audit));
  EXPECT_FALSE(audited);
  EXPECT_FALSE(a.IsLocalAdmin(""));
  EXPECT_FALSE(a.IsLocalAdmin("0"));
  EXPECT_EQ(a.UserID(), "");
  EXPECT_EQ(*a.Username(), "");
  EXPECT_FALSE(a.ClientID().second);
  EXPECT_TRUE(a.ClientID().first.IsZero());
  EXPECT_EQ(Self(), Self());
  EXPECT_TRUE(clientmetric::HasPublished("issue_869_workaround"));
}

}  // namespace
}  // namespace hollin::ipnauth
