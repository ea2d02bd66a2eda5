// The backend operations the local API's routes call, and nothing more. The node's backend is
// reached through LocalBackendAdapter; tests use localapitest::FakeBackend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "drive/drive.h"
#include "health/health.h"
#include "ipn/ipn_view.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"

namespace hollin::localapi {

// Ends one lock-watchdog bracket when it goes out of scope; move-only.
class DeadlockGuard {
 public:
  DeadlockGuard() = default;
  explicit DeadlockGuard(std::function<void()> done) : done_(std::move(done)) {}
  DeadlockGuard(DeadlockGuard&& o) noexcept : done_(std::exchange(o.done_, nullptr)) {}
  DeadlockGuard& operator=(DeadlockGuard&& o) noexcept {
    if (this != &o) {
      Release();
      done_ = std::exchange(o.done_, nullptr);
    }
    return *this;
  }
  DeadlockGuard(const DeadlockGuard&) = delete;
  DeadlockGuard& operator=(const DeadlockGuard&) = delete;
  ~DeadlockGuard() { Release(); }
  void Release() {
    if (auto f = std::exchange(done_, nullptr)) f();
  }

 private:
  std::function<void()> done_;
};

struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
  bool Cached = false;
};

struct ServeConfigWithETag {
  ipn::ServeConfigView Config;  // invalid when none is set
  std::string ETag;
};

struct ReloadConfigResult {
  bool Reloaded = false;
  Error Err;
};

// Called once the watcher is registered, then once per notification; returning false ends the
// watch.
using WatchAddedFunc = std::function<void()>;
using NotifyFunc = std::function<bool(const ipn::Notify&)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Lock watchdog.
  virtual DeadlockGuard CheckDeadlocks() = 0;

  // Life cycle, preferences and profiles.
  virtual Error Start(const ipn::Options& opts) = 0;
  virtual ipn::PrefsView Prefs() = 0;
  virtual Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) = 0;
  virtual Error CheckPrefs(const ipn::Prefs& p) = 0;
  virtual Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) = 0;
  virtual Error StartLoginInteractiveAs(const Context& ctx, const ipnauth::Actor& actor) = 0;
  virtual Error Logout(const Context& ctx, const ipnauth::Actor& actor) = 0;
  virtual Error ResetAuth() = 0;
  virtual std::vector<ipn::LoginProfileView> ListProfiles() = 0;
  virtual ipn::LoginProfileView CurrentProfile() = 0;
  virtual Error NewProfile() = 0;
  virtual Error SwitchProfile(const ipn::ProfileID& id) = 0;
  virtual Error DeleteProfile(const ipn::ProfileID& id) = 0;
  virtual Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) = 0;
  virtual ReloadConfigResult ReloadConfig() = 0;
  virtual void DisconnectControl() = 0;
  virtual std::string OperatorUserID() = 0;
  virtual health::Tracker HealthTracker() = 0;

  // Notifications. Returns when ctx ends, fn returns false or the backend ends the watch.
  virtual void WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor,
                                    ipn::NotifyWatchOpt mask, const WatchAddedFunc& onWatchAdded,
                                    const NotifyFunc& fn) = 0;

  // Status.
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;

  // Certificates and serving.
  virtual Result<KeyPair> GetCertPEMWithValidity(const Context& ctx, std::string_view domain,
                                                 Duration minValidity) = 0;
  virtual Result<ServeConfigWithETag> ServeConfigETag() = 0;
  virtual Error SetServeConfig(const ipn::ServeConfig& config, std::string_view etag) = 0;

  // Shared folders.
  virtual bool DriveSharingEnabled() = 0;
  virtual std::vector<drive::Share> DriveGetShares() = 0;
  virtual Error DriveSetServerAddr(std::string_view addr) = 0;
  virtual Error DriveSetShare(const drive::Share& share) = 0;
  virtual Error DriveRenameShare(std::string_view oldName, std::string_view newName) = 0;
  virtual Error DriveRemoveShare(std::string_view name) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

// What SetServeConfig returns when If-Match names another configuration; compared by identity.
const Error& ErrETagMismatch();

}  // namespace hollin::localapi
