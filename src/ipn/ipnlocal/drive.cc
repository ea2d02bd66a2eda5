// Shared folders: the share list in the preferences, its announcements, and the peer API's
// "/v0/drive" route. No file server is linked into this system, so edits answer "Velldrive not
// enabled" and peers get 404, but the backend's side works for a server the registry may hold.
#include <algorithm>
#include <cmath>

#include "base/http/server.h"
#include "drive/drive.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/profiles.h"
#include "vellcfg/caps.h"

namespace hollin::ipnlocal {

using SharePtr = std::shared_ptr<const drive::Share>;

namespace {

const Error& errNotEnabled() {
  // The object is allocated once and never destroyed, so the reference stays good during static
  // destruction.
  static const Error& e = *new Error(NewError("Velldrive not enabled"));
  return e;
}
const Error& errExist() {
  static const Error& e = *new Error(NewError("file already exists"));
  return e;
}
const Error& errNotExist() {
  static const Error& e = *new Error(NewError("file does not exist"));
  return e;
}

std::shared_ptr<drive::FileSystemForRemote> remoteServer(cvd::System* sys) {
  auto [fs, ok] = sys->DriveForRemote.GetOK();
  return ok ? fs : nullptr;
}

// Each share is copied, so the result stays valid after the preferences are replaced. Invalid
// preferences, an absent list and null entries add nothing.
std::vector<SharePtr> sharesOf(const ipn::PrefsView& p) {
  std::vector<SharePtr> out;
  if (!p.Valid()) return out;
  const auto& list = p.Deref().DriveShares;
  if (!list) return out;
  for (const auto& s : *list) {
    if (s) out.push_back(std::make_shared<const drive::Share>(*s));
  }
  return out;
}

// Compares by position, so the same shares in another order count as different. The edits below
// keep the list sorted by name, which makes this enough.
bool sameShares(const std::vector<SharePtr>& a, const std::vector<SharePtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!drive::SharesEqual(a[i].get(), b[i].get())) return false;
  }
  return true;
}

std::shared_ptr<drive::Share> renamed(const SharePtr& s, std::string name) {
  // The shared objects are const and may be held elsewhere, so the new name goes on a clone.
  auto c = drive::Clone(s);
  c->Name = std::move(name);
  return c;
}

}  // namespace

bool localBackendImpl::DriveSharingEnabled() {
  return currentNode()->SelfHasCapOr("drive:share", false);
}
bool localBackendImpl::DriveAccessEnabled() {
  return currentNode()->SelfHasCapOr("drive:access", false);
}

// The address goes straight to the file server and is not stored in the preferences.
Error localBackendImpl::DriveSetServerAddr(std::string_view addr) {
  auto fs = remoteServer(sys_.get());
  if (!fs) return errNotEnabled();
  fs->SetFileServerAddr(std::string(addr));
  return {};
}

std::vector<drive::Share> localBackendImpl::DriveGetShares() {
  MutexLock l(mu);
  std::vector<drive::Share> out;
  for (const auto& s : sharesOf(pm->CurrentPrefs())) out.push_back(*s);
  return out;
}

// The caller must hold mu and must have checked that a file server is registered, since it is used
// here without a test. The preferences are saved first: if that fails, the server keeps its old
// shares and the two stay in step.
Error localBackendImpl::setDriveSharesLocked(std::vector<SharePtr> shares) {
  auto p = pm->CurrentPrefs().AsStruct();
  std::vector<Box<drive::Share>> list;
  list.reserve(shares.size());
  for (const auto& s : shares) list.emplace_back(*s);
  p->DriveShares = std::move(list);
  if (Error err = pm->setPrefsNoPermCheck(ipn::View(std::move(p)))) return err;
  remoteServer(sys_.get())->SetShares(std::move(shares));
  return {};
}

// Adds the share, or replaces the one with the same normalized name. One pass both drops the old
// entry and inserts the new one before the first larger name: adding b to a, c gives a, b, c. This
// relies on the stored list being sorted already.
Error localBackendImpl::DriveSetShare(const drive::Share& share) {
  auto name = drive::NormalizeShareName(share.Name);
  if (!name.ok()) return name.err();
  std::vector<SharePtr> next;
  {
    MutexLock l(mu);
    if (!remoteServer(sys_.get())) return errNotEnabled();
    auto add = std::make_shared<drive::Share>(share);
    add->Name = *name;
    bool placed = false;
    for (const auto& s : sharesOf(pm->CurrentPrefs())) {
      if (s->Name == add->Name) continue;
      if (!placed && s->Name > add->Name) {
        next.push_back(add);
        placed = true;
      }
      next.push_back(s);
    }
    // Reached without a place when no remaining name is larger, which includes an empty list.
    if (!placed) next.push_back(add);
    if (Error err = setDriveSharesLocked(next)) return err;
  }
  // Runs after mu is released, because the announcement takes it to send.
  driveNotifyShares(next);
  return {};
}

// Only newName is normalized, so oldName must match the stored name exactly.
Error localBackendImpl::DriveRenameShare(std::string_view oldName, std::string_view newName) {
  auto name = drive::NormalizeShareName(newName);
  if (!name.ok()) return name.err();
  std::vector<SharePtr> next;
  {
    MutexLock l(mu);
    if (!remoteServer(sys_.get())) return errNotEnabled();
    bool found = false;
    for (const auto& s : sharesOf(pm->CurrentPrefs())) {
      // Also catches a rename to the share's present name. Returning in the middle of the loop is
      // harmless to the stored list, as next is only a local copy until it is saved.
      if (s->Name == *name) return errExist();
      if (s->Name == oldName) {
        next.push_back(renamed(s, *name));
        found = true;
      } else {
        next.push_back(s);
      }
    }
    if (!found) return errNotExist();
    // The new name may belong elsewhere in the list, and DriveSetShare depends on sorted order
    // when it inserts.
    std::sort(next.begin(), next.end(),
              [](const SharePtr& a, const SharePtr& b) { return a->Name < b->Name; });
    if (Error err = setDriveSharesLocked(next)) return err;
  }
  driveNotifyShares(next);
  return {};
}

Error localBackendImpl::DriveRemoveShare(std::string_view shareName) {
  auto name = drive::NormalizeShareName(shareName);
  if (!name.ok()) return name.err();
  std::vector<SharePtr> next;
  {
    MutexLock l(mu);
    if (!remoteServer(sys_.get())) return errNotEnabled();
    bool found = false;
    for (const auto& s : sharesOf(pm->CurrentPrefs())) {
      if (s->Name == *name) {
        found = true;
      } else {
        // The remaining shares keep their order, so no sort is needed after a removal.
        next.push_back(s);
      }
    }
    if (!found) return errNotExist();
    if (Error err = setDriveSharesLocked(next)) return err;
  }
  driveNotifyShares(next);
  return {};
}

// Must be called without mu. lastNotifiedDriveSharesMu is held across the send, so concurrent
// announcements go out one at a time and the remembered list is the last one sent. Until the first
// announcement the remembered list is unset, so even an empty list is sent once.
void localBackendImpl::driveNotifyShares(const std::vector<SharePtr>& shares) {
  MutexLock l(lastNotifiedDriveSharesMu);
  if (lastNotifiedDriveShares && sameShares(*lastNotifiedDriveShares, shares)) return;
  lastNotifiedDriveShares = shares;
  ipn::Notify n;
  std::vector<Box<drive::Share>> list;
  for (const auto& s : shares) list.emplace_back(*s);
  n.DriveShares = std::move(list);  // present even when empty
  send(std::move(n));
}

// Needs mu held. The list is taken now and announced later by the task; without the sharing
// capability it is empty, which tells listeners that no shares are offered.
void localBackendImpl::driveNotifyCurrentSharesLocked() {
  std::vector<SharePtr> shares;
  if (currentNode()->SelfHasCapOr("drive:share", false)) shares = sharesOf(pm->CurrentPrefs());
  // mu is held here and the announcement takes it to send.
  auto weak = weak_from_this();
  taskTracker_.Spawn("drive.notify", [weak, shares = std::move(shares)] {
    if (auto b = weak.lock()) b->driveNotifyShares(shares);
  });
}

// ---- the peer API's route ----

std::string parseDriveFileExtensionForLog(std::string_view path) {
  // Looks only at the last path element, so a dot in a folder name doesn't count:
  // "/a.b/report.tar.gz" gives ".gz" and "/a.b/readme" gives "unknown". A name that starts with
  // its only dot is returned whole.
  auto slash = path.rfind('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "unknown";
  auto ext = base.substr(dot);
  if (ext.find('"') != std::string_view::npos) return "removed";
  std::string out;
  for (char c : ext) {
    if (c != ' ') out += c;
  }
  return out;
}

// Rounds to the nearest unit, with halves going up, and the unit grows with the size. 5 stays 5, 6
// becomes 10, 999 becomes 1000, and 1234 uses unit 100 and becomes 1200. Values of 1000000000 and
// more match no bound and keep the initial unit.
int64_t roundTraffic(int64_t n) {
  if (n <= 5) return n;
  int64_t unit = 100000000;
  const int64_t bounds[] = {1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  const int64_t units[] = {10, 100, 1000, 10000, 100000, 1000000, 10000000};
  for (size_t i = 0; i < std::size(bounds); i++) {
    if (n < bounds[i]) {
      unit = units[i];
      break;
    }
  }
  return (n + unit / 2) / unit * unit;
}

namespace {

// Passes everything through while noting the status and the bytes written, for the log line after
// the request. It keeps a reference to the wrapped writer and must not outlive it.
class countingWriter final : public http::ResponseWriter {
 public:
  explicit countingWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  Result<size_t> Write(std::span<const uint8_t> b) override {
    // A write without an earlier WriteHeader implies status 200 in HTTP, so it is recorded as
    // such.
    if (statusCode == 0) statusCode = 200;
    auto n = w_.Write(b);
    if (n.ok()) contentLength += int64_t(*n);
    return n;
  }
  void WriteHeader(int code) override {
    // Only the first status is recorded, though later calls are still passed on.
    if (statusCode == 0) statusCode = code;
    w_.WriteHeader(code);
  }
  Error Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }
  int statusCode = 0;
  int64_t contentLength = 0;

 private:
  http::ResponseWriter& w_;
};

class countingBody final : public net::ReadCloser {
 public:
  explicit countingBody(http::BodyPtr b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = b_->Read(p);
    // Counts the bytes really read, which can be fewer than the request announced if the server
    // stops early.
    if (n.ok()) bytesRead += int64_t(*n);
    return n;
  }
  Error Close() override { return b_->Close(); }
  int64_t bytesRead = 0;

 private:
  http::BodyPtr b_;
};

// The checks run in a fixed order, and the file server sees the request only when all pass:
// sharing enabled on this node (404), the peer's capability (403), readable grants (500), a
// registered server (404).
void handleServeDrive(PeerAPIHandler& h, http::ResponseWriter& w, http::Request& r) {
  const Logf& logf = h.Logger();
  const auto peerKey = h.Peer().Key().ShortString();
  logf("[v1] velldrive: got %s request from %s", r.Method, peerKey);
  LocalBackend& b = h.Backend();
  if (!b.DriveSharingEnabled()) {
    logf("velldrive: not enabled");
    http::ReplyError(w, "velldrive not enabled", 404);
    return;
  }
  auto caps = h.PeerCaps();
  auto it = caps.find(peercap::Drive);
  if (it == caps.end()) {
    logf("velldrive: not permitted");
    http::ReplyError(w, "velldrive not permitted", 403);
    return;
  }
  std::vector<json::RawMessage> grants;
  // A capability that is present without a value gives an empty grant list; the request is not
  // refused at this point.
  if (it->second) {
    for (const auto& g : *it->second) grants.emplace_back(g.view());
  }
  auto perms = drive::ParsePermissions(grants);
  if (!perms.ok()) {
    logf("velldrive: error parsing permissions: %v", perms.err());
    http::ReplyError(w, perms.err().Message(), 500);
    return;
  }
  auto fs = remoteServer(b.Sys());
  if (!fs) {
    logf("velldrive: not supported on platform");
    http::ReplyError(w, "velldrive not supported on platform", 404);
    return;
  }
  countingWriter cw(w);
  // The request takes a share of the wrapper, and this pointer keeps it alive so that its count
  // can be read after the server is done.
  std::shared_ptr<countingBody> body;
  if (r.Body) {
    body = std::make_shared<countingBody>(r.Body);
    r.Body = body;
  }
  const std::string path = r.URL.Path;
  // The server expects paths below the route: "/v0/drive/docs/a.txt" becomes "/docs/a.txt". The
  // prefix is cut by length without a test, which relies on the handler being registered under
  // exactly this prefix.
  r.URL.Path = path.substr(std::string_view("/v0/drive").size());
  fs->ServeHTTPWithPerms(*perms, cw, r);
  // Not Modified answers leave no summary line in the log.
  if (cw.statusCode == 304) return;
  std::string ct = w.Header().Get("Content-Type");
  if (ct.empty()) ct = "unknown";
  // Methods other than GET and PUT are logged with the [v1] prefix.
  const bool normal = r.Method == "GET" || r.Method == "PUT";
  const std::string_view fmt =
      "velldrive: share: %s from %s to %s: status-code=%d ext=%q content-type=%q tx=%.f rx=%.f";
  // The sizes are rounded before logging and cast to double to match the %.f verbs.
  const std::string line = Sprintf(
      fmt, r.Method, peerKey, h.Self().Key().ShortString(), cw.statusCode,
      parseDriveFileExtensionForLog(path), ct, double(roundTraffic(cw.contentLength)),
      double(roundTraffic(body ? body->bytesRead : 0)));
  if (normal) {
    logf("%s", line);
  } else {
    logf("[v1] %s", line);
  }
}

}  // namespace

void registerDrivePeerAPIRoutes() {
  static Once once;
  // Repeated calls register the route only once.
  once.Do([] { RegisterPeerAPIPrefixHandler("/v0/drive", handleServeDrive); });
}

}  // namespace hollin::ipnlocal
