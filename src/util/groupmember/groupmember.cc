/*
 * Decides membership by comparing group ids as decimal text. IsMemberOfGroup resolves the user,
 * then the group, then the user's group ids, and stops at the first error. SystemLookups supplies
 * the operating system's versions of these three steps.
 */
#include "util/groupmember/groupmember.h"

#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>

#include "base/strconv.h"

namespace hollin::groupmember {

namespace {

Result<std::string> LookupGroupID(std::string_view name) {
  std::string n(name);
  struct group g;
  struct group* res = nullptr;
  std::vector<char> buf(4096);
  for (;;) {
    int rc = ::getgrnam_r(n.c_str(), &g, buf.data(), buf.size(), &res);
    // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 1 MiB, where a
    // further ERANGE becomes an error.
    if (rc == ERANGE && buf.size() < (1 << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // ENOENT and ESRCH fall through with res null, so they end as an unknown group.
    if (rc != 0 && rc != ENOENT && rc != ESRCH) return ErrnoErr(rc, "user: lookup groupname " + n);
    break;
  }
  if (res == nullptr) return NewError("group: unknown group " + n);
  return std::to_string(g.gr_gid);
}

Result<std::vector<std::string>> GroupIDs(const osuser::User& u) {
  Result<uint64_t> gid = ParseUint(u.Gid, 10, 32);
  if (!gid.ok()) return gid.err();
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = int(groups.size());
    // The list includes the gid passed in, which is how the primary group gets covered.
    if (::getgrouplist(u.Username.c_str(), gid_t(*gid), groups.data(), &n) >= 0) {
      groups.resize(size_t(n));
      break;
    }
    // A failed call may not report a larger count in n; doubling then still guarantees progress.
    if (size_t(n) <= groups.size()) groups.resize(groups.size() * 2);
    else groups.resize(size_t(n));
    if (groups.size() > 65536) return NewError("user: list groups for " + u.Username + ": too many groups");
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (gid_t g : groups) out.push_back(std::to_string(g));
  return out;
}

}  // namespace

Lookups SystemLookups() { return Lookups{osuser::PlatformLookupByName, LookupGroupID, GroupIDs}; }

Result<bool> IsMemberOfGroup(std::string_view group, std::string_view userName) {
  return IsMemberOfGroup(group, userName, SystemLookups());
}

Result<bool> IsMemberOfGroup(std::string_view group, std::string_view userName, const Lookups& l) {
  Result<osuser::User> u = l.user(userName);
  if (!u.ok()) return u.err();
  Result<std::string> g = l.groupID(group);
  if (!g.ok()) return g.err();
  Result<std::vector<std::string>> ids = l.groupIDs(*u);
  if (!ids.ok()) return ids.err();
  return std::find(ids->begin(), ids->end(), *g) != ids->end();
}

}  // namespace hollin::groupmember
