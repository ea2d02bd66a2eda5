// Group membership of operating-system users.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "util/osuser/osuser.h"

namespace hollin::groupmember {

// Whether the user named userName belongs to the group named group (as its primary group or a
// supplementary one). Lookup failures are returned as errors.
Result<bool> IsMemberOfGroup(std::string_view group, std::string_view userName);

// The lookups behind IsMemberOfGroup, replaceable in tests.
struct Lookups {
  std::function<Result<osuser::User>(std::string_view name)> user;
  // The group's id as text.
  std::function<Result<std::string>(std::string_view name)> groupID;
  // The ids of every group the user is in.
  std::function<Result<std::vector<std::string>>(const osuser::User& u)> groupIDs;
};
Lookups SystemLookups();
Result<bool> IsMemberOfGroup(std::string_view group, std::string_view userName, const Lookups& l);

}  // namespace hollin::groupmember
