// Where a profile keeps its local data.
#include <sys/stat.h>

#include <cerrno>

#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

// Guarded by its own varRootMu rather than mu, so DeleteProfile can call it while already holding
// mu.
std::string localBackendImpl::CorvaneVarRoot() {
  MutexLock l(varRootMu);
  return varRoot;
}

// An invalid ID is an error, but a missing var root gives an empty path, so callers check for
// both. With root "/var/x", ID "1a2b" and elems {"files"} the result is
// "/var/x/profile-data/1a2b/files".
Result<std::string> localBackendImpl::profileDataPathLocked(const ipn::ProfileID& id,
                                                        const std::vector<std::string>& elems) {
  if (!validProfileID(id)) return errProfileNotFound();
  std::string root = CorvaneVarRoot();
  if (root.empty()) return std::string();
  std::string p = root + "/profile-data/" + id;
  for (const auto& e : elems) p += "/" + e;
  return p;
}

Result<std::string> localBackendImpl::profileMkdirAllLocked(const ipn::ProfileID& id,
                                                        const std::vector<std::string>& elems) {
  auto p = profileDataPathLocked(id, elems);
  if (!p.ok()) return p.err();
  if (p->empty()) return Errorf("profile local data storage unavailable");
  // Starts at 1 to skip the leading slash: "/v/p" makes "/v", then "/v/p". EEXIST is accepted
  // because parents usually exist.
  for (size_t i = 1; i <= p->size(); ++i) {
    if (i != p->size() && (*p)[i] != '/') continue;
    std::string dir = p->substr(0, i);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("create profile directory: %w", ErrnoErr(errno, "mkdir " + dir));
    }
  }
  return *p;
}

}  // namespace hollin::ipnlocal
