/*
 * Keeps the login profiles and the current profile's preferences in memory and mirrors them to the
 * state store. At start the saved profiles are loaded, a starting one is chosen, and
 * SwitchToProfile installs it. Later edits enter through SetPrefs, which picks the profile they
 * belong to, and pass through setProfilePrefs to setProfilePrefsNoPermCheck, which writes them. A
 * new profile has no ID or Key, and so lives in memory alone, until its preferences carry a
 * logged-in identity. currentProfile_, prefs_ and currentUserID_ describe one profile and must
 * change together, since access checks rely on the user ID.
 */
#include "ipn/ipnlocal/profiles.h"

#include <algorithm>
#include <set>

#include "base/json/json.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/registrations.h"
#include "types/key/hardware_attestation.h"
#include "util/rands/rands.h"

namespace hollin::ipnlocal {
namespace {

// Holds one JSON object mapping profile IDs to profile records. The preferences are stored
// separately, under each record's Key.
constexpr std::string_view knownProfilesKey = "_profiles";
constexpr std::string_view currentProfileKey = "_current-profile";
constexpr std::string_view legacyPrefsKey = "_daemon";
// Read at start in place of currentProfileKey on Windows, and written by
// setUnattendedModeAsConfigured.
constexpr std::string_view serverModeStartKey = "server-mode-start-key";

// Stands in for a stored attestation key this platform cannot load.
class noopAttestationKey final : public key::HardwareAttestationKey {
 public:
  std::unique_ptr<key::HardwareAttestationKey> Clone() const override {
    return std::make_unique<noopAttestationKey>();
  }
  Error Close() override { return {}; }
  // Reporting zero tells callers to treat the key as absent. Those that skip this check end the
  // process in Public or Sign.
  bool IsZero() const override { return true; }
  void MarshalJSON(std::string&) const override {}
  key::PlatformPublicKey Public() const override {
    Fatal("noopAttestationKey.Public should not be called; missing IsZero check somewhere?");
  }
  Result<Bytes> Sign(const key::RandomSource&, std::span<const uint8_t>,
                     const key::SignerOpts&) const override {
    Fatal("noopAttestationKey.Sign should not be called; missing IsZero check somewhere?");
  }
  // Accepts the stored text without reading it, which lets the second parse in loadSavedPrefs get
  // past a key that failed to load.
  Error UnmarshalJSON(std::string_view) override { return {}; }
};

// Decides whether a profile deserves an ID and a place in the store: both a node ID and a login
// name are needed.
bool hasLoggedInIdentity(const ipn::PrefsView& p) {
  if (!p.Valid()) return false;
  auto ps = p.Persist();
  return ps.Valid() && !ps.NodeID().empty() && !ps.UserProfile().LoginName().empty();
}

// Each call makes a new object, so two views of equal content have different Ptr() values.
// setProfilePrefsNoPermCheck relies on that pointer to recognise the current profile.
ipn::LoginProfileView viewOf(ipn::LoginProfile p) {
  return ipn::View(std::make_shared<const ipn::LoginProfile>(std::move(p)));
}

ipn::PrefsView prefsViewOf(ipn::Prefs p) {
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const Error& errProfileNotFound() {
  static const Error& e = *new Error(Errorf("profile not found"));
  return e;
}
const Error& errProfileAccessDenied() {
  static const Error& e = *new Error(Errorf("profile access denied"));
  return e;
}
const Error& errNonCurrentInMemoryProfile() {
  static const Error& e = *new Error(Errorf("cannot set prefs for a non-current in-memory profile"));
  return e;
}

const ipn::PrefsView& defaultPrefs() {
  static const ipn::PrefsView v = [] {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = false;
    p.LoggedOut = true;
    return prefsViewOf(std::move(p));
  }();
  return v;
}

// "1a2b" passes; "1A2B", "1a2" and "../x" do not. profileDataPathLocked depends on this, since the
// ID becomes a directory name.
bool validProfileID(std::string_view id) {
  if (id.size() != 4) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class... Args>
void profileManager::dlogf(std::string_view format, const Args&... args) const {
  if (knobDebugProfiles()) logf_(format, args...);
}

// A missing key in the store is normal on first start, but any other read error, or a profile list
// that does not parse, fails construction rather than starting with profiles missing.
Result<std::unique_ptr<profileManager>> profileManager::newProfileManagerWithOS(
    std::shared_ptr<ipn::StateStore> store, Logf logf, health::Tracker ht, std::string osName,
    Clock* clock) {
  std::unique_ptr<profileManager> pm(new profileManager());
  pm->logf_ = WithPrefix(std::move(logf), "pm: ");
  pm->clock_ = clock ? clock : &DefaultClock();

  std::string startKey;
  {
    auto v = store->ReadState(osName == "windows" ? serverModeStartKey : currentProfileKey);
    if (v.ok()) {
      startKey.assign(reinterpret_cast<const char*>(v->data()), v->size());
    } else if (v.err() != ipn::ErrStateNotExist()) {
      return Errorf("calling ReadState on state store: %w", v.err());
    }
  }
  {
    auto v = store->ReadState(knownProfilesKey);
    if (v.ok()) {
      std::map<ipn::ProfileID, ipn::LoginProfile> m;
      std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
      if (Error err = json::Unmarshal(text, m)) return Errorf("unmarshaling known profiles: %w", err);
      for (auto& [id, p] : m) pm->knownProfiles_.emplace(id, viewOf(std::move(p)));
    } else if (v.err() != ipn::ErrStateNotExist()) {
      return Errorf("calling ReadState on state store: %w", v.err());
    }
  }
  pkgMetrics().profilesCount->Set(int64_t(pm->knownProfiles_.size()));
  pm->osName_ = std::move(osName);
  pm->store_ = std::move(store);
  pm->health_ = std::move(ht);

  ipn::LoginProfileView first;
  if (!startKey.empty()) {
    // The empty user ID passes every access check, so this searches the profiles of all users.
    first = pm->findProfileByKey("", startKey);
  } else if (pm->knownProfiles_.empty() && pm->osName_ != "windows") {
    pm->dlogf("no known profiles; trying to migrate from legacy prefs");
    auto m = pm->migrateFromLegacyPrefs(pm->currentUserID_);
    // A failed migration is not fatal; first stays invalid and a new profile is made below.
    if (m.ok()) first = *m;
  }
  if (!first.Valid()) {
    std::string uid;
    // A start key of "user-alice" that matched no profile yields the user ID "alice" for the new
    // profile; "profile-1a2b" yields an empty one.
    if (startKey.size() >= 5 && startKey.rfind("user-", 0) == 0) uid = startKey.substr(5);
    first = pm->NewProfileForUser(uid);
  }
  auto sw = pm->SwitchToProfile(first);
  if (!sw.ok()) return sw.err();
  return pm;
}

Error profileManager::WriteState(std::string_view key, std::span<const uint8_t> value) {
  return ipn::WriteState(*store_, key, value);
}

// The result has neither ID nor Key and is not added to knownProfiles_. setProfilePrefs fills
// those in after login.
ipn::LoginProfileView profileManager::NewProfileForUser(std::string_view uid) const {
  ipn::LoginProfile p;
  p.LocalUserID = std::string(uid);
  return viewOf(std::move(p));
}

Result<std::pair<ipn::LoginProfileView, bool>> profileManager::SwitchToNewProfile() {
  return SwitchToNewProfileForUser(currentUserID_);
}

Result<std::pair<ipn::LoginProfileView, bool>> profileManager::SwitchToNewProfileForUser(
    std::string_view uid) {
  return SwitchToProfile(NewProfileForUser(uid));
}

// An empty uid may use any profile, and an invalid profile is open to anyone. Otherwise the owner
// must match: "alice" is refused a profile whose LocalUserID is "bob".
Error profileManager::checkProfileAccessFor(std::string_view uid, const ipn::LoginProfileView& p) const {
  if (uid.empty() || !p.Valid() || p.LocalUserID() == uid) return {};
  return errProfileAccessDenied();
}

Error profileManager::checkProfileAccess(const ipn::LoginProfileView& p) const {
  return checkProfileAccessFor(currentUserID_, p);
}

void profileManager::updateHealth() {
  if (!prefs_.Valid()) return;
  health_.SetAutoUpdatePrefs(prefs_.AutoUpdate().Check, prefs_.AutoUpdate().Apply);
}

// Makes p current and returns it with true, or returns the existing profile with false when
// nothing had to change. An invalid p means a new profile for the current user.
Result<std::pair<ipn::LoginProfileView, bool>> profileManager::SwitchToProfile(
    ipn::LoginProfileView p) {
  if (!p.Valid()) p = NewProfileForUser(currentUserID_);
  if (currentProfile_.Valid()) {
    // Nothing changes for the same object, the same saved ID, or an unsaved profile equal to the
    // current one whose prefs are still the defaults. Once an unsaved profile's prefs were edited,
    // switching to a new one does reset them.
    if (p.Ptr() == currentProfile_.Ptr() || (!p.ID().empty() && p.ID() == currentProfile_.ID()) ||
        (p.ID().empty() && p.Equals(currentProfile_) && prefs_.Equals(defaultPrefs()))) {
      return std::make_pair(currentProfile_, false);
    }
  }
  ipn::LoginProfileView np;
  ipn::PrefsView npp;
  if (!p.ID().empty()) {
    // Takes the record from knownProfiles_ instead of p, which may be an outdated view of the same
    // ID.
    auto it = knownProfiles_.find(p.ID());
    if (it == knownProfiles_.end()) {
      return Errorf("[unexpected] %w: %s (%s)", errProfileNotFound(), p.Name(), p.ID());
    }
    auto loaded = loadSavedPrefs(it->second.Key());
    if (!loaded.ok()) {
      return Errorf("failed to load profile prefs for %s (%s): %w", p.Name(), p.ID(), loaded.err());
    }
    np = it->second;
    npp = *loaded;
    pkgMetrics().profilesSwitch->Add(1);
  } else {
    np = viewOf(*p.AsStruct());
    npp = defaultPrefs();
    pkgMetrics().profilesNew->Add(1);
  }
  // Everything that can fail the switch has happened by now, so an error above leaves the old
  // profile and prefs in place. currentUserID_ must be set before setProfileAsUserDefault, which
  // checks access and chooses its key by it.
  prefs_ = npp;
  updateHealth();
  currentProfile_ = np;
  currentUserID_ = np.LocalUserID();
  // A failure here affects which profile the next start picks, not the present switch, so it is
  // logged and the switch stands.
  if (Error err = setProfileAsUserDefault(np)) {
    logf_("failed to set %s (%s) as the default profile: %v", np.Name(), np.ID(), err);
  }
  if (StateChangeHook) StateChangeHook(np, npp, false);
  return std::make_pair(np, true);
}

// An unsaved current profile has an empty ID, so an empty id matches it here and reports no
// change.
Result<std::pair<ipn::LoginProfileView, bool>> profileManager::SwitchToProfileByID(std::string_view id) {
  if (id == currentProfile_.ID()) return std::make_pair(currentProfile_, false);
  auto p = ProfileByID(id);
  if (!p.ok()) return p.err();
  return SwitchToProfile(*p);
}

Result<ipn::LoginProfileView> profileManager::ProfileByID(std::string_view id) const {
  ipn::LoginProfileView p;
  if (id == currentProfile_.ID()) {
    p = currentProfile_;
  } else {
    auto it = knownProfiles_.find(std::string(id));
    if (it == knownProfiles_.end()) return errProfileNotFound();
    p = it->second;
  }
  if (Error err = checkProfileAccess(p)) return err;
  return p;
}

ipn::ProfileID profileManager::ProfileIDForName(std::string_view name) const {
  auto p = findProfileByName(currentUserID_, name);
  return p.Valid() ? p.ID() : ipn::ProfileID();
}

std::vector<ipn::LoginProfileView> profileManager::allProfilesFor(std::string_view uid) const {
  std::vector<ipn::LoginProfileView> out;
  for (const auto& [id, p] : knownProfiles_) {
    if (!checkProfileAccessFor(uid, p)) out.push_back(p);
  }
  // Oldest first, then by name and domain; remaining ties keep the map's ID order. The order
  // matters beyond display, because the find functions and SetPrefs take the first match, so the
  // oldest profile wins among duplicates.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Created().Compare(b.Created()) != 0) return a.Created().Before(b.Created());
    if (a.Name() != b.Name()) return a.Name() < b.Name();
    return a.NetworkProfile().DomainName < b.NetworkProfile().DomainName;
  });
  return out;
}

std::vector<ipn::LoginProfileView> profileManager::matchingProfiles(
    std::string_view uid, const std::function<bool(const ipn::LoginProfileView&)>& f) const {
  std::vector<ipn::LoginProfileView> out;
  for (const auto& p : allProfilesFor(uid)) {
    if (f(p)) out.push_back(p);
  }
  return out;
}

ipn::LoginProfileView profileManager::findProfileByName(std::string_view uid, std::string_view name) const {
  auto ps = matchingProfiles(uid, [&](const auto& p) { return p.Name() == name; });
  if (ps.size() > 1) logf_("[unexpected] multiple profiles with the same name");
  return ps.empty() ? ipn::LoginProfileView() : ps[0];
}

ipn::LoginProfileView profileManager::findProfileByKey(std::string_view uid, std::string_view key) const {
  auto ps = matchingProfiles(uid, [&](const auto& p) { return p.Key() == key; });
  if (ps.size() > 1) logf_("[unexpected] multiple profiles with the same key");
  return ps.empty() ? ipn::LoginProfileView() : ps[0];
}

// Needs valid persisted data in p, which SetPrefs checks first. On the same control URL, either
// the same user or the same node is enough, so a user who logs in again with a new node ID gets
// the existing profile back.
std::vector<ipn::LoginProfileView> profileManager::findMatchingProfiles(std::string_view uid,
                                                                        const ipn::PrefsView& p) const {
  auto ps = p.Persist();
  return matchingProfiles(uid, [&](const ipn::LoginProfileView& lp) {
    return lp.ControlURL() == p.ControlURL() &&
           (lp.UserProfile().ID() == ps.UserProfile().ID() || lp.NodeID() == ps.NodeID());
  });
}

// A missing or empty entry gives the default prefs instead of an error, so a known profile whose
// prefs were never written can still be opened.
Result<ipn::PrefsView> profileManager::loadSavedPrefs(std::string_view key) {
  auto v = store_->ReadState(key);
  if (!v.ok()) {
    if (v.err() == ipn::ErrStateNotExist()) return defaultPrefs();
    return v.err();
  }
  if (v->empty()) return defaultPrefs();
  std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
  // Builds the object to parse into. The attestation key must be in place beforehand, because the
  // parser fills an existing key object and cannot choose its type.
  auto fresh = [](key::HardwareAttestationKeyPtr ak) {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = false;
    persist::Persist ps;
    ps.AttestationKey.reset(std::move(ak));
    p.Persist = Box<persist::Persist>(std::move(ps));
    return p;
  };
  auto empty = key::NewEmptyHardwareAttestationKey();
  ipn::Prefs p = fresh(empty.ok() ? std::move(*empty) : nullptr);
  if (Error err = ipn::PrefsFromBytes(text, p)) {
    // The retry starts from a new object, as the failed parse may have filled p in part. If it
    // fails too, the fault is not just the key, and the second error is returned.
    ipn::Prefs q = fresh(std::make_unique<noopAttestationKey>());
    if (Error err2 = ipn::PrefsFromBytes(text, q)) return Errorf("parsing saved prefs: %w", err2);
    logf_("failed to parse savedPrefs with attestation key (error: %v) but parsing without the "
          "attestation key succeeded; will proceed without using the old attestation key",
          err);
    p = std::move(q);
  }
  logf_("using backend prefs for %q: %v", key, p.Pretty());
  // A synonym of the default login server is stored as an empty URL, meaning the default. This
  // keeps ControlURL comparisons, as in findMatchingProfiles, from treating two spellings as
  // different servers.
  if (!p.ControlURL.empty() && p.ControlURL != ipn::DefaultControlURL() &&
      ipn::IsLoginServerSynonym(p.ControlURL)) {
    p.ControlURL.clear();
  }
  // Prefs may come from a setup that could update itself. Where this one cannot, a stored true
  // becomes unset, while false is kept.
  if (p.AutoUpdate.Apply.EqualBool(true) && !feature::CanAutoUpdate()) {
    p.AutoUpdate.Apply = opt::Bool("unset");
  }
  return prefsViewOf(std::move(p));
}

// Four hex digits allow 65536 IDs, so a random one can already be taken and is drawn again.
ipn::ProfileID profileManager::newUnusedID() const {
  while (true) {
    ipn::ProfileID id = rands::HexString(4);
    if (knownProfiles_.count(id) == 0) return id;
  }
}

// Rewrites the whole map, so callers must update knownProfiles_ before calling it.
Error profileManager::writeKnownProfiles() {
  std::map<ipn::ProfileID, ipn::LoginProfile> m;
  for (const auto& [id, p] : knownProfiles_) m.emplace(id, (*p.AsStruct()));
  pkgMetrics().profilesCount->Set(int64_t(knownProfiles_.size()));
  auto b = json::Marshal(m);
  if (!b.ok()) return b.err();
  return ipn::WriteState(*store_, knownProfilesKey, ipn::StateBytes(*b));
}

Error profileManager::writePrefsToStore(std::string_view key, const ipn::PrefsView& p) {
  std::string b = p.ToBytes();
  if (Error err = ipn::WriteState(*store_, key, ipn::StateBytes(b))) {
    logf_("WriteState(%q): %v", key, err);
    return err;
  }
  return {};
}

// An unsaved profile has no Key to record, so it is skipped and the earlier default stays in the
// store. With no current user the shared key is written; otherwise each user has a separate one.
Error profileManager::setProfileAsUserDefault(const ipn::LoginProfileView& p) {
  if (p.Key().empty()) return {};
  if (Error err = checkProfileAccess(p)) return err;
  std::string k = currentUserID_.empty() ? std::string(currentProfileKey)
                                         : ipn::CurrentProfileKey(currentUserID_);
  return ipn::WriteState(*store_, k, ipn::StateBytes(p.Key()));
}

// Does nothing outside Windows. There, the current profile is recorded as the one to start with if
// it has been saved and its prefs set ForceDaemon.
Error profileManager::setUnattendedModeAsConfigured() {
  if (osName_ != "windows") return {};
  if (!currentProfile_.Key().empty() && prefs_.ForceDaemon()) {
    return ipn::WriteState(*store_, serverModeStartKey, ipn::StateBytes(currentProfile_.Key()));
  }
  return ipn::WriteState(*store_, serverModeStartKey, ipn::StateBytes(""));
}

// Without a logged-in identity the prefs simply go to the current profile. With one, they may
// belong to another saved profile, which then becomes current before the prefs are stored.
Error profileManager::SetPrefs(const ipn::PrefsView& p, const ipn::NetworkProfile& np) {
  if (!hasLoggedInIdentity(p)) return setProfilePrefsNoPermCheck(currentProfile_, prefsViewOf(*p.AsStruct()));
  auto matches = findMatchingProfiles(currentUserID_, p);
  ipn::LoginProfileView use;
  if (!matches.empty()) {
    use = matches[0];
    // Further matches are duplicates of the same login. Each leaves the map only if its prefs were
    // deleted from the store, and the shortened list is saved later by setProfilePrefs.
    for (size_t i = 1; i < matches.size(); ++i) {
      const auto& dup = matches[i];
      if (!store_->WriteState(dup.Key(), ipn::StateValue())) knownProfiles_.erase(dup.ID());
    }
  }
  // Switches by hand rather than through SwitchToProfile, which would load the saved prefs that p
  // is about to replace.
  if (use.Valid() && !use.Equals(currentProfile_)) {
    ipn::PrefsView cp = prefsViewOf(*p.AsStruct());
    prefs_ = cp;
    updateHealth();
    currentProfile_ = use;
    currentUserID_ = use.LocalUserID();
    if (StateChangeHook) StateChangeHook(use, cp, false);
    if (extHost_) extHost_->NotifyProfileChange(use, cp, false);
  }
  auto lp = setProfilePrefs(nullptr, p, np);
  if (!lp.ok()) return lp.err();
  return setProfileAsUserDefault(*lp);
}

Result<ipn::LoginProfileView> profileManager::setProfilePrefs(const ipn::LoginProfileView* given,
                                                              const ipn::PrefsView& p,
                                                              const ipn::NetworkProfile& np) {
  // A null or invalid given means the current profile. A given profile without an ID is not taken
  // for the current one, even when that has no ID either.
  bool isCurrent = given == nullptr || !given->Valid() ||
                   (!given->ID().empty() && given->ID() == currentProfile_.ID());
  ipn::LoginProfile l = isCurrent ? (*currentProfile_.AsStruct()) : *given->AsStruct();
  if (Error err = checkProfileAccess(isCurrent ? currentProfile_ : *given)) return err;
  // The first login turns an in-memory profile into a saved one: ID "1a2b" gets the Key
  // "profile-1a2b". Later calls keep the ID, Key and creation time.
  if (l.ID.empty()) {
    if (hasLoggedInIdentity(p)) {
      l.ID = newUnusedID();
      l.Key = "profile-" + l.ID;
      l.Created = clock_->Now();
    }
    if (l.LocalUserID.empty() && !currentUserID_.empty()) l.LocalUserID = currentUserID_;
  }
  auto ps = p.Valid() ? p.Persist() : persist::PersistView();
  if (ps.Valid()) {
    l.UserProfile = (*ps.UserProfile().AsStruct());
    if (l.UserProfile.DisplayName.empty()) l.UserProfile.DisplayName = l.UserProfile.LoginName;
    l.NodeID = ps.NodeID();
  } else {
    l.UserProfile = vellcfg::UserProfile{};
    l.NodeID = vellcfg::StableNodeID();
  }
  // A name chosen by the user wins over the login name.
  l.Name = !p.ProfileName().empty() ? p.ProfileName() : l.UserProfile.LoginName;
  l.ControlURL = p.ControlURL();
  l.NetworkProfile = np;
  ipn::LoginProfileView lv = viewOf(l);
  if (isCurrent) {
    ipn::LoginProfileView prev = currentProfile_;
    // Must precede the call to setProfilePrefsNoPermCheck below, which recognises the current
    // profile by this pointer.
    currentProfile_ = lv;
    if (!lv.Equals(prev)) {
      ipn::PrefsView cp = prefsViewOf(*p.AsStruct());
      // Setting prefs_ here means the later call finds old and new prefs equal and does not
      // announce the same change twice.
      prefs_ = cp;
      if (StateChangeHook) StateChangeHook(lv, cp, true);
      if (extHost_) extHost_->NotifyProfileChange(lv, cp, true);
    }
  }
  if (!l.ID.empty()) {
    // The record is saved before the prefs, so stored prefs have a list entry that leads to them.
    knownProfiles_[l.ID] = lv;
    if (Error err = writeKnownProfiles()) return err;
    if (Error err = setProfilePrefsNoPermCheck(lv, prefsViewOf(*p.AsStruct()))) return err;
  }
  return lv;
}

// For the current profile, memory is updated and listeners are told before the store is written,
// so on a write error the new prefs are already in effect.
Error profileManager::setProfilePrefsNoPermCheck(const ipn::LoginProfileView& lp,
                                                 const ipn::PrefsView& p) {
  bool isCurrent = lp.Ptr() == currentProfile_.Ptr();
  if (isCurrent) {
    ipn::PrefsView old = prefs_;
    prefs_ = p;
    if (!p.Equals(old)) {
      if (StateChangeHook) StateChangeHook(lp, p, true);
      if (extHost_) extHost_->NotifyProfilePrefsChanged(lp, old, p);
    }
    updateHealth();
  }
  // A profile without a Key can hold prefs in prefs_ alone, which is possible for the current one;
  // for another there is nowhere to keep them.
  if (!lp.Key().empty()) {
    if (Error err = writePrefsToStore(lp.Key(), p)) return err;
  } else if (!isCurrent) {
    return errNonCurrentInMemoryProfile();
  }
  if (isCurrent) return setUnattendedModeAsConfigured();
  return {};
}

// True for a profile saved without network details, such as one made by migrateFromLegacyPrefs,
// which passes an empty NetworkProfile.
bool profileManager::requiresBackfill() const {
  return currentProfile_.Valid() && currentProfile_.NetworkProfile() == ipn::NetworkProfile{};
}

Error profileManager::DeleteProfile(std::string_view id) {
  if (id == currentProfile_.ID()) return deleteCurrentProfile();
  auto it = knownProfiles_.find(std::string(id));
  if (it == knownProfiles_.end()) return errProfileNotFound();
  if (Error err = checkProfileAccess(it->second)) return err;
  return deleteProfileNoPermCheck(it->second);
}

// An unsaved profile has nothing in the store, so deleting it just means replacing it with a new
// one.
Error profileManager::deleteCurrentProfile() {
  if (Error err = checkProfileAccess(currentProfile_)) return err;
  if (currentProfile_.ID().empty()) {
    auto r = SwitchToNewProfile();
    return r.ok() ? Error() : r.err();
  }
  return deleteProfileNoPermCheck(currentProfile_);
}

Error profileManager::deleteProfileNoPermCheck(const ipn::LoginProfileView& p) {
  // p may refer to currentProfile_ or to the map entry itself, which the switch and the erase
  // below overwrite or destroy. The copy keeps the ID and Key usable.
  ipn::LoginProfileView victim = p;
  // Switching away first means a failed switch leaves the profile undeleted, and the current
  // profile is never one that is gone from the store.
  if (victim.ID() == currentProfile_.ID()) {
    auto r = SwitchToNewProfileForUser(currentUserID_);
    if (!r.ok()) return r.err();
  }
  // An empty value is a value; deletion is the absent one.
  if (Error err = store_->WriteState(victim.Key(), ipn::StateValue())) return err;
  knownProfiles_.erase(victim.ID());
  pkgMetrics().profilesDelete->Add(1);
  return writeKnownProfiles();
}

Error profileManager::DeleteAllProfilesForUser() {
  pkgMetrics().profilesDeleteAll->Add(1);
  bool currentDeleted = false;
  Error failed;
  std::vector<ipn::LoginProfileView> all;
  // Works on a copy of the list, since erasing from knownProfiles_ while looping over it would
  // invalidate the iterator.
  for (const auto& [id, p] : knownProfiles_) all.push_back(p);
  for (const auto& p : all) {
    // Profiles of other users are skipped, not reported as errors.
    if (checkProfileAccess(p)) continue;
    if (Error err = store_->WriteState(p.Key(), ipn::StateValue())) {
      failed = err;
      break;
    }
    if (p.ID() == currentProfile_.ID()) currentDeleted = true;
    knownProfiles_.erase(p.ID());
  }
  // Runs even after a failed delete, so a current profile that was already removed does not stay
  // in use. An unsaved one is replaced as well.
  if (currentDeleted || currentProfile_.ID().empty()) (void)SwitchToNewProfile();
  if (failed) {
    (void)writeKnownProfiles();
    return failed;
  }
  return writeKnownProfiles();
}

// When the store has no legacy entry, loadSavedPrefs returns the defaults, which carry no
// identity, so the result is an unsaved profile and nothing is written. Legacy prefs with a login
// get an ID and are saved like any other profile.
Result<ipn::LoginProfileView> profileManager::migrateFromLegacyPrefs(std::string_view uid) {
  pkgMetrics().profilesMigration->Add(1);
  auto legacy = [&]() -> Result<ipn::PrefsView> {
    auto p = loadSavedPrefs(legacyPrefsKey);
    if (!p.ok()) return Errorf("calling ReadState on state store: %w", p.err());
    logf_("migrating %q profile to new format", legacyPrefsKey);
    return p;
  }();
  if (!legacy.ok()) {
    pkgMetrics().profilesMigrationError->Add(1);
    return Errorf("load legacy prefs: %w", legacy.err());
  }
  dlogf("loaded legacy preferences; sentinel=%q", "");
  ipn::LoginProfileView np = NewProfileForUser(uid);
  auto saved = setProfilePrefs(&np, *legacy, ipn::NetworkProfile{});
  if (!saved.ok()) {
    pkgMetrics().profilesMigrationError->Add(1);
    return Errorf("migrating _daemon profile: %w", saved.err());
  }
  dlogf("completed legacy preferences migration with sentinel=%q", "");
  pkgMetrics().profilesMigrationSuccess->Add(1);
  return *saved;
}

}  // namespace hollin::ipnlocal
