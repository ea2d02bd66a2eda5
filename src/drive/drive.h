// Shared folders: the records a node keeps for folders it shares with peers, their access
// levels, and the file-system interfaces the registry names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/box.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/record.h"
#include "base/result.h"
#include "base/strconv.h"
#include "types/views/views.h"

namespace hollin::drive {

// A folder shared with peers.
struct Share {
  std::string Name;  // normalised (see NormalizeShareName)
  std::string Path;  // local path
  std::string As;    // local user the share is served as; JSON "who"
  // Opaque platform bookmark bytes; JSON "bookmarkData".
  Bytes BookmarkData;

  HOLLIN_RECORD(Share, "drive.Share", HOLLIN_FIELD(Name, json::Key("name"), json::OmitEmpty),
                HOLLIN_FIELD(Path, json::Key("path"), json::OmitEmpty),
                HOLLIN_FIELD(As, json::Key("who"), json::OmitEmpty),
                HOLLIN_FIELD(BookmarkData, json::Key("bookmarkData"), json::OmitEmpty))
  bool operator==(const Share&) const = default;
};

// An owned copy (its own bookmark bytes); absent stays absent.
std::shared_ptr<Share> Clone(const std::shared_ptr<const Share>& s);
// Both absent, or both present with equal name, path, owner and bookmark bytes.
bool SharesEqual(const Share* a, const Share* b);

// A read-only share; invalid when no share is behind it.
class ShareView : public views::RecordView<Share> {
 public:
  using RecordView::RecordView;
  // The view of a list element that may be missing (invalid then).
  explicit ShareView(const std::shared_ptr<const Box<Share>>& p)
      : RecordView(p && *p ? std::shared_ptr<const Share>(p, &**p) : nullptr) {}

  const std::string& Name() const { return Deref().Name; }
  const std::string& Path() const { return Deref().Path; }
  const std::string& As() const { return Deref().As; }
  views::ByteSlice<Bytes> BookmarkData() const {
    return views::ByteSliceOver(Ptr(), Deref().BookmarkData);
  }

  friend bool operator==(const ShareView& a, const ShareView& b) { return a.Equal(b); }
};

// The view of s, without copying.
inline ShareView View(std::shared_ptr<const Share> s) { return ShareView(std::move(s)); }
// SharesEqual of the shares behind the views.
bool ShareViewsEqual(const ShareView& a, const ShareView& b);
// -1, 0 or +1: absent shares first, the rest by the byte order of their names.
int CompareShares(const Share* a, const Share* b);

// Lower-cased and trimmed; only a-z, 0-9, "_", "(", ")" and spaces. Fails with
// ErrInvalidShareName(), compared by identity.
Result<std::string> NormalizeShareName(std::string_view name);
Error ErrInvalidShareName();

// Access levels: a higher value grants more.
using Permission = uint8_t;
inline constexpr Permission PermissionNone = 0;
inline constexpr Permission PermissionReadOnly = 1;
inline constexpr Permission PermissionReadWrite = 2;

// Share name to level; a missing name has level 0.
using Permissions = std::map<std::string, Permission, std::less<>>;

// The levels a peer's raw grants ({"shares": [...], "access": "rw"|...}) give; each name keeps
// the highest level granted. One unreadable grant fails the list.
Result<Permissions> ParsePermissions(const std::vector<json::RawMessage>& grants);

// Whether a share is served as the user who created it; nothing here forbids it.
inline bool AllowShareAs() { return true; }

// A peer's shares as a local file server sees them.
struct Remote {
  std::string Name;
  std::string URL;
  bool Available = false;
};

// What a local file server asks of the node about the shares of its peers.
class RemoteSource {
 public:
  virtual ~RemoteSource() = default;
  virtual std::string Domain() = 0;
  virtual int64_t Generation() = 0;
  virtual std::vector<Remote> Remotes() = 0;
  virtual std::shared_ptr<http::RoundTripper> Transport() = 0;
};

// The file systems the registry's slots name; no implementation exists in this system.
class FileSystemForLocal {
 public:
  virtual ~FileSystemForLocal() = default;
  virtual Error Close() = 0;
  // Serves one connection from the node's own user; owns it.
  virtual void HandleConn(net::ConnPtr c, std::string remoteAddr) = 0;
  virtual void SetRemoteSource(std::shared_ptr<RemoteSource> s) = 0;
};
class FileSystemForRemote {
 public:
  virtual ~FileSystemForRemote() = default;
  virtual Error Close() = 0;
  virtual void ServeHTTPWithPerms(const Permissions& perms, http::ResponseWriter& w,
                                  http::Request& r) = 0;
  virtual void SetFileServerAddr(std::string addr) = 0;
  virtual void SetShares(std::vector<std::shared_ptr<const Share>> shares) = 0;
};

}  // namespace hollin::drive
