// The profile manager: the node's login profiles and the current profile's preferences, and the
// only reader and writer of them in the state store. It has no lock of its own; the backend calls
// it under its lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "health/health.h"
#include "ipn/ipn_view.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/store.h"
#include "types/persist/persist.h"

namespace hollin::ipnlocal {

class ExtensionHost;

// "profile not found", "profile access denied", "cannot set prefs for a non-current in-memory
// profile": compared by identity.
const Error& errProfileNotFound();
const Error& errProfileAccessDenied();
const Error& errNonCurrentInMemoryProfile();

// The preferences every new profile starts with (WantRunning off, LoggedOut on).
const ipn::PrefsView& defaultPrefs();

// Whether id is a profile ID as this node makes them: four lowercase hex digits.
bool validProfileID(std::string_view id);

class profileManager {
 public:
  // osName: "" or "linux" here; "windows" changes the start key and skips the migration.
  static Result<std::unique_ptr<profileManager>> newProfileManagerWithOS(
      std::shared_ptr<ipn::StateStore> store, Logf logf, health::Tracker ht, std::string osName,
      Clock* clock = nullptr);

  const ipn::LoginProfileView& CurrentProfile() const { return currentProfile_; }
  const ipn::PrefsView& CurrentPrefs() const { return prefs_; }
  const std::string& CurrentUserID() const { return currentUserID_; }
  std::vector<ipn::LoginProfileView> Profiles() const { return allProfilesFor(currentUserID_); }
  ipn::StateStore& Store() { return *store_; }
  void SetExtensionHost(ExtensionHost* h) { extHost_ = h; }
  Error WriteState(std::string_view key, std::span<const uint8_t> value);

  ipn::LoginProfileView NewProfileForUser(std::string_view uid) const;
  // (current, changed).
  Result<std::pair<ipn::LoginProfileView, bool>> SwitchToNewProfile();
  Result<std::pair<ipn::LoginProfileView, bool>> SwitchToNewProfileForUser(std::string_view uid);
  Result<std::pair<ipn::LoginProfileView, bool>> SwitchToProfile(ipn::LoginProfileView p);
  Result<std::pair<ipn::LoginProfileView, bool>> SwitchToProfileByID(std::string_view id);
  Result<ipn::LoginProfileView> ProfileByID(std::string_view id) const;
  ipn::ProfileID ProfileIDForName(std::string_view name) const;

  Error SetPrefs(const ipn::PrefsView& p, const ipn::NetworkProfile& np);
  Result<ipn::LoginProfileView> setProfilePrefs(const ipn::LoginProfileView* lp,
                                                const ipn::PrefsView& p,
                                                const ipn::NetworkProfile& np);
  Error setProfilePrefsNoPermCheck(const ipn::LoginProfileView& lp, const ipn::PrefsView& p);
  Error setPrefsNoPermCheck(const ipn::PrefsView& p) {
    return setProfilePrefsNoPermCheck(currentProfile_, p);
  }
  bool requiresBackfill() const;

  Error DeleteProfile(std::string_view id);
  Error DeleteAllProfilesForUser();

  std::vector<ipn::LoginProfileView> allProfilesFor(std::string_view uid) const;
  std::vector<ipn::LoginProfileView> matchingProfiles(
      std::string_view uid, const std::function<bool(const ipn::LoginProfileView&)>& f) const;
  ipn::LoginProfileView findProfileByName(std::string_view uid, std::string_view name) const;
  ipn::LoginProfileView findProfileByKey(std::string_view uid, std::string_view key) const;
  Result<ipn::PrefsView> loadSavedPrefs(std::string_view key);

  // Called with (profile, prefs, sameNode) on every change; unset here.
  std::function<void(const ipn::LoginProfileView&, const ipn::PrefsView&, bool)> StateChangeHook;

 private:
  profileManager() = default;
  Error checkProfileAccess(const ipn::LoginProfileView& p) const;
  Error checkProfileAccessFor(std::string_view uid, const ipn::LoginProfileView& p) const;
  ipn::ProfileID newUnusedID() const;
  Error writeKnownProfiles();
  Error writePrefsToStore(std::string_view key, const ipn::PrefsView& p);
  Error setProfileAsUserDefault(const ipn::LoginProfileView& p);
  Error setUnattendedModeAsConfigured();
  Error deleteCurrentProfile();
  Error deleteProfileNoPermCheck(const ipn::LoginProfileView& p);
  Result<ipn::LoginProfileView> migrateFromLegacyPrefs(std::string_view uid);
  void updateHealth();
  void installCurrent(ipn::LoginProfileView p);
  std::vector<ipn::LoginProfileView> findMatchingProfiles(std::string_view uid,
                                                          const ipn::PrefsView& p) const;
  template <class... Args>
  void dlogf(std::string_view format, const Args&... args) const;

  std::string osName_;
  std::shared_ptr<ipn::StateStore> store_;
  Logf logf_;
  health::Tracker health_;
  std::string currentUserID_;
  std::map<ipn::ProfileID, ipn::LoginProfileView> knownProfiles_;
  ipn::LoginProfileView currentProfile_;
  ipn::PrefsView prefs_;
  ExtensionHost* extHost_ = nullptr;
  Clock* clock_ = nullptr;
};

}  // namespace hollin::ipnlocal
