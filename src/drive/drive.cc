/*
 * Works on shared-folder records: copying, comparing and ordering them, normalising share names,
 * and reducing raw grants to one access level per share name. The functions keep no state between
 * calls beyond one shared error, and those that take share pointers accept null as an absent
 * share.
 */
#include "drive/drive.h"

#include <algorithm>

#include "base/fmt.h"

namespace hollin::drive {

namespace {
struct Grant {
  std::vector<std::string> Shares;
  std::string Access;
  HOLLIN_RECORD(Grant, "drive.grant", HOLLIN_FIELD(Shares), HOLLIN_FIELD(Access))
};
}  // namespace

std::shared_ptr<Share> Clone(const std::shared_ptr<const Share>& s) {
  return s ? std::make_shared<Share>(*s) : nullptr;
}

bool SharesEqual(const Share* a, const Share* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

bool ShareViewsEqual(const ShareView& a, const ShareView& b) {
  return SharesEqual(a.Ptr().get(), b.Ptr().get());
}

// Gives 0 for two shares with the same name even when their paths differ, so it orders a list but
// does not replace SharesEqual.
int CompareShares(const Share* a, const Share* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  int c = a->Name.compare(b->Name);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Error ErrInvalidShareName() {
  static const Error& err = *new Error(NewError(
      "Share names may only contain the letters a-z, underscore _, parentheses (), or spaces"));
  return err;
}

Result<std::string> NormalizeShareName(std::string_view name) {
  // Lower-casing first: a non-ASCII letter stays non-ASCII and is refused below anyway.
  std::string s;
  s.reserve(name.size());
  for (char c : name) s += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  std::string_view t = s;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // For a name of only whitespace both searches return npos; std::min, and npos + 1 wrapping to 0,
  // then leave t empty instead of out of range. "  My Docs\n" ends as "my docs".
  t.remove_prefix(std::min(t.size(), t.find_first_not_of(kSpace)));
  t.remove_suffix(t.size() - std::min(t.size(), t.find_last_not_of(kSpace) + 1));
  if (t.empty()) return ErrInvalidShareName();
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '(' ||
              c == ')' || c == ' ';
    if (!ok) return ErrInvalidShareName();
  }
  return std::string(t);
}

Result<Permissions> ParsePermissions(const std::vector<json::RawMessage>& grants) {
  Permissions out;
  for (const auto& raw : grants) {
    Grant g;
    if (Error err = json::Unmarshal(raw.view(), g)) {
      return Errorf("unmarshal raw grants %s: %v", raw.view(), err);
    }
    Permission level = g.Access == "rw" ? PermissionReadWrite : PermissionReadOnly;
    for (const auto& name : g.Shares) {
      // A new name starts at 0, so the maximum works from the first grant on. Access text other
      // than "rw" counts as read-only.
      auto& p = out[name];
      p = std::max(p, level);
    }
  }
  return out;
}

}  // namespace hollin::drive
