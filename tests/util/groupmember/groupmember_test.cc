/*
 * Checks IsMemberOfGroup first against in-memory lookups, then against the account databases of
 * the machine running the test. The first test passes a table of group and user pairs through
 * three lambdas, so local accounts don't affect it; the second passes no lookups and needs root to
 * resolve.
 */
#include "util/groupmember/groupmember.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace hollin::groupmember {
namespace {

TEST(IsMemberOfGroupTest, SupplementaryGroups) {
  const std::map<std::string, std::string> groups = {{"admins", "27"}, {"staff", "50"}};
  const std::map<std::string, std::vector<std::string>> memberships = {
      {"alice", {"1000", "27"}}, {"bob", {"1001", "100"}}};
  Lookups l;
  l.user = [](std::string_view name) -> Result<osuser::User> {
    if (name == "alice") return osuser::User{"1000", "1000", "alice", "", "/home/alice"};
    if (name == "bob") return osuser::User{"1001", "1001", "bob", "", "/home/bob"};
    return Error(std::make_shared<osuser::UnknownUserError>(std::string(name)));
  };
  l.groupID = [&](std::string_view name) -> Result<std::string> {
    auto it = groups.find(std::string(name));
    if (it == groups.end()) return NewError("group: unknown group " + std::string(name));
    return it->second;
  };
  // at() throws for a missing name, so any user the lookup above accepts needs an entry in
  // memberships; carol is expected to fail at that lookup instead.
  l.groupIDs = [&](const osuser::User& u) -> Result<std::vector<std::string>> {
    return memberships.at(u.Username);
  };

  struct Case {
    std::string group, user;
    bool want;
    // Empty means the call must succeed and return want; otherwise it must fail with exactly this
    // message, and want is ignored.
    std::string err;
  };
  // Worked through by id: admins is 27, which is in alice's {1000, 27} but not in bob's {1001,
  // 100}.
  const std::vector<Case> cases = {
      {"admins", "alice", true, ""},
      {"admins", "bob", false, ""},
      {"staff", "alice", false, ""},
      {"nogroup", "alice", false, "group: unknown group nogroup"},
      {"admins", "carol", false, "user: unknown user carol"},
  };
  for (const Case& c : cases) {
    Result<bool> r = IsMemberOfGroup(c.group, c.user, l);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.err().Message();
      EXPECT_EQ(*r, c.want) << c.group << " " << c.user;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), c.err);
    }
  }
}

// The system's own databases: root is in its primary group, and an unknown group is an error.
TEST(IsMemberOfGroupTest, System) {
  Result<bool> r = IsMemberOfGroup("root", "root");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_TRUE(*r);
  Result<bool> unknown = IsMemberOfGroup("no-such-group-hollin", "root");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err().Message(), "group: unknown group no-such-group-hollin");
}

}  // namespace
}  // namespace hollin::groupmember
