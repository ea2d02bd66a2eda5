/*
 * Stands in for the real backend in tests: calls are answered from fields the test sets, and
 * arguments are kept in "last" fields it can read back. Configuration and results are guarded by
 * mu, the call log by callsMu_ and the watcher table by watchMu_; no method holds two of these at
 * once. Most methods first log their name through record, then lock mu and answer. Notifications
 * go from Send through one channel per watcher to the loop in WatchNotificationsAs. Functions
 * supplied by the test are copied under the lock and run after it is released, so they may call
 * back into the fake.
 */
#include "ipn/localapi/localapitest/fake_backend.h"

#include <algorithm>
#include <cerrno>

#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "base/select.h"
#include "base/strconv.h"
#include "ipn/store.h"

namespace hollin::localapi::localapitest {

// Starting with default prefs instead of a null pointer lets EditPrefsAs copy *prefs without a
// check.
FakeBackend::FakeBackend() {
  MutexLock l(mu);
  prefs = std::make_shared<const ipn::Prefs>();
}

// Call this before locking mu, as the methods here do, so that callsMu_ is not taken inside it.
// While recordCalls is false nothing is logged, and Calls and Called see only earlier entries.
void FakeBackend::record(std::string name) {
  if (!recordCalls.load()) return;
  MutexLock l(callsMu_);
  calls_.push_back(std::move(name));
}

std::vector<std::string> FakeBackend::Calls() {
  MutexLock l(callsMu_);
  return calls_;
}

// Compares whole entries. SwitchProfile logs its argument too, so "SwitchProfile p1" is found for
// id "p1" but plain "SwitchProfile" is not.
bool FakeBackend::Called(std::string_view name) {
  MutexLock l(callsMu_);
  return std::find(calls_.begin(), calls_.end(), name) != calls_.end();
}

int FakeBackend::Watchers() {
  MutexLock l(watchMu_);
  return static_cast<int>(watchers_.size());
}

// Take the signal before starting the watch. It is closed and replaced when a watcher arrives, so
// one fetched afterwards waits for the next watcher.
Signal FakeBackend::WatcherAdded() {
  MutexLock l(watchMu_);
  return added_;
}

// The same rule holds as for WatcherAdded: fetch it before causing the watch to end, or the event
// is missed.
Signal FakeBackend::WatcherRemoved() {
  MutexLock l(watchMu_);
  return removed_;
}

// Reaches only watchers registered at this moment; with none, the notification is dropped and not
// kept for later ones.
void FakeBackend::Send(const ipn::Notify& n) {
  std::vector<Chan<std::optional<ipn::Notify>>> to;
  {
    MutexLock l(watchMu_);
    // The channels are copied out so that sending happens without watchMu_. A copy refers to the
    // same queue as the one the watcher reads.
    for (auto& [id, ch] : watchers_) to.push_back(ch);
  }
  for (auto& ch : to) (void)ch.TrySend(std::optional<ipn::Notify>(n));
}

void FakeBackend::EndWatches() {
  std::vector<Chan<std::optional<ipn::Notify>>> to;
  {
    MutexLock l(watchMu_);
    for (auto& [id, ch] : watchers_) to.push_back(ch);
  }
  // An empty optional is the end marker. It queues behind notifications already sent, so a watcher
  // handles those first and then leaves its loop.
  for (auto& ch : to) (void)ch.TrySend(std::optional<ipn::Notify>());
}

DeadlockGuard FakeBackend::CheckDeadlocks() {
  // Each check adds one to begun_ now and one to ended_ when the guard runs its callback, so a
  // test can see whether the two balance. The callback captures this, so the fake must outlive the
  // guard.
  begun_.fetch_add(1);
  return DeadlockGuard([this] { ended_.fetch_add(1); });
}

Error FakeBackend::Start(const ipn::Options& opts) {
  record("Start");
  MutexLock l(mu);
  // Kept before the error is returned, so a test can inspect the options of a failing start as
  // well.
  lastStart = opts;
  return startErr;
}

// The view shares the current prefs object. Edits swap in a new object, so a view taken earlier
// keeps showing the old values.
ipn::PrefsView FakeBackend::Prefs() {
  record("Prefs");
  MutexLock l(mu);
  return ipn::PrefsView(prefs);
}

Result<ipn::PrefsView> FakeBackend::EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor&) {
  record("EditPrefsAs");
  MutexLock l(mu);
  lastEdit = mp;
  // A configured error leaves prefs untouched, though lastEdit already holds the attempted edit.
  if (editErr) return editErr;
  // Edits go to a fresh copy because the current object is const and may be shared with views
  // handed out before.
  auto p = std::make_shared<ipn::Prefs>(*prefs);
  ipn::ApplyEdits(*p, mp);
  prefs = p;
  return ipn::PrefsView(prefs);
}

Error FakeBackend::CheckPrefs(const ipn::Prefs&) {
  record("CheckPrefs");
  MutexLock l(mu);
  return checkPrefsErr;
}

Error FakeBackend::MaybeClearAppConnector(const ipn::MaskedPrefs&) {
  record("MaybeClearAppConnector");
  MutexLock l(mu);
  return clearAppConnectorErr;
}

Result<appctype::RouteInfo> FakeBackend::ReadRouteInfo() {
  record("ReadRouteInfo");
  MutexLock l(mu);
  // An unset routeInfo is reported as state that does not exist, not as an empty result, so
  // callers' handling of that error can be exercised.
  if (!routeInfo) return ipn::ErrStateNotExist();
  return *routeInfo;
}

Error FakeBackend::StartLoginInteractiveAs(const Context&, const ipnauth::Actor&) {
  record("StartLoginInteractiveAs");
  MutexLock l(mu);
  return loginErr;
}

Error FakeBackend::Logout(const Context&, const ipnauth::Actor&) {
  record("Logout");
  MutexLock l(mu);
  return logoutErr;
}

Error FakeBackend::ResetAuth() {
  record("ResetAuth");
  MutexLock l(mu);
  return resetAuthErr;
}

std::vector<ipn::LoginProfileView> FakeBackend::ListProfiles() {
  record("ListProfiles");
  MutexLock l(mu);
  std::vector<ipn::LoginProfileView> out;
  // Each profile is copied into its own shared object, so the views stay valid after the lock is
  // released and the test changes profiles.
  for (const auto& p : profiles) out.emplace_back(std::make_shared<const ipn::LoginProfile>(p));
  return out;
}

ipn::LoginProfileView FakeBackend::CurrentProfile() {
  record("CurrentProfile");
  MutexLock l(mu);
  return ipn::LoginProfileView(std::make_shared<const ipn::LoginProfile>(currentProfile));
}

Error FakeBackend::NewProfile() {
  record("NewProfile");
  MutexLock l(mu);
  return newProfileErr;
}

// Records the id and returns the configured error; currentProfile does not change, so
// CurrentProfile keeps its answer after a switch.
Error FakeBackend::SwitchProfile(const ipn::ProfileID& id) {
  record("SwitchProfile " + id);
  MutexLock l(mu);
  return switchProfileErr;
}

// Succeeds for any id and does not remove the entry from profiles.
Error FakeBackend::DeleteProfile(const ipn::ProfileID& id) {
  record("DeleteProfile " + id);
  return {};
}

Result<ipn::PrefsView> FakeBackend::SetUseExitNodeEnabled(const ipnauth::Actor&, bool enabled) {
  record("SetUseExitNodeEnabled");
  MutexLock l(mu);
  // Only the requested flag is kept. The returned prefs are the current ones, unedited, so the
  // flag does not show up in them.
  lastExitNodeEnabled = enabled;
  if (exitNodeErr) return exitNodeErr;
  return ipn::PrefsView(prefs);
}

ReloadConfigResult FakeBackend::ReloadConfig() {
  record("ReloadConfig");
  return {};
}

void FakeBackend::DisconnectControl() { record("DisconnectControl"); }

std::string FakeBackend::OperatorUserID() {
  record("OperatorUserID");
  MutexLock l(mu);
  return operatorUID;
}

// Not entered in the call log, so Called cannot be used to test for it.
health::Tracker FakeBackend::HealthTracker() {
  MutexLock l(mu);
  return tracker;
}

// Blocks until the context ends, EndWatches is called or fn returns false. The mask is part of the
// logged name as a decimal number, so a mask of 6 is logged as "WatchNotificationsAs 6".
void FakeBackend::WatchNotificationsAs(const Context& ctx, const ipnauth::Actor&, ipn::NotifyWatchOpt mask,
                                       const WatchAddedFunc& onWatchAdded, const NotifyFunc& fn) {
  record("WatchNotificationsAs " + std::to_string(uint64_t(mask)));
  // Unbounded, so a slow fn does not make Send wait or lose notifications.
  auto ch = Chan<std::optional<ipn::Notify>>::Unbounded();
  int id;
  {
    MutexLock l(watchMu_);
    // Registration comes before the initial state is read. A notification sent in between waits in
    // the channel and is delivered after the initial one.
    id = nextWatcher_++;
    watchers_.emplace(id, ch);
  }
  ipn::Notify initial;
  std::optional<Signal> hold;
  {
    MutexLock l(mu);
    // The snapshot is taken before any hold, so changes the test makes to state or prefs while the
    // watch is held are not in the initial message.
    hold = holdInitial;
    initial.Version = "fake";
    if (mask & ipn::NotifyInitialState) initial.State = state;
    if (mask & ipn::NotifyInitialPrefs) initial.Prefs = prefs;
  }
  // Runs with no lock held, so the callback may use the fake.
  if (onWatchAdded) onWatchAdded();
  {
    MutexLock l(watchMu_);
    // Closing wakes whoever waits for this watcher. It is in the table by now, so the test can
    // send at once. The fresh Signal serves the next arrival.
    added_.Close();
    added_ = Signal();
  }
  // Lets a test keep the watch open with no output until it releases the hold; cancelling the
  // context also ends the wait.
  if (hold) Select({OnSignal(*hold), OnDone(ctx)});
  // If the context has ended, fn is not called at all. If fn refuses the initial message, the loop
  // is skipped, but the clean-up below still runs.
  if (!ctx.Err() && fn(initial)) {
    for (;;) {
      auto n = ch.Recv(ctx);
      // The three tests cover a receive that ended without a value, the empty end marker and fn
      // asking to stop. Their order matters, since each one makes the next dereference valid.
      if (!n || !*n || !fn(**n)) break;
    }
  }
  MutexLock l(watchMu_);
  // The entry is erased before the signal is closed, under one lock, so a test woken by the signal
  // no longer finds this watcher counted in Watchers.
  watchers_.erase(id);
  removed_.Close();
  removed_ = Signal();
}

void FakeBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  record("UpdateStatus");
  std::function<void(ipnstate::StatusBuilder&)> fill;
  ipn::State st;
  {
    MutexLock l(mu);
    // Both are copied under mu and used after it is released, so fill may call other methods of
    // the fake without deadlocking.
    fill = status;
    st = state;
  }
  sb.MutateStatus([&](ipnstate::Status& s) { s.BackendState = ipn::String(st); });
  // Runs after BackendState is set, so the test's function can overwrite that value.
  if (fill) fill(sb);
}

Result<KeyPair> FakeBackend::GetCertPEMWithValidity(const Context&, std::string_view domain, Duration minValidity) {
  record("GetCertPEMWithValidity");
  MutexLock l(mu);
  lastCertDomain = std::string(domain);
  lastCertMinValidity = minValidity;
  // The domain and validity are stored before this check, so they can be verified even when no
  // certificate is configured.
  if (!cert) return NewError("cert support not compiled in this build");
  return *cert;
}

// Hashes the JSON text and returns it as 64 hex digits, two for each of the 32 digest bytes. A
// null config hashes the text "null", so the absence of a config has a stable tag too. Equal JSON
// gives equal tags, whichever object holds it.
std::string FakeBackend::ETagOf(const ipn::ServeConfig* cfg) {
  auto j = cfg ? json::Marshal(*cfg) : Result<std::string>(std::string("null"));
  auto sum = crypto::Sha256Sum(AsBytes(std::string_view(*j)));
  return HexEncode(sum);
}

Result<ServeConfigWithETag> FakeBackend::ServeConfigETag() {
  record("ServeConfigETag");
  MutexLock l(mu);
  // Config and tag are taken under one lock, so the tag always belongs to the config returned with
  // it.
  return ServeConfigWithETag{ipn::ServeConfigView(serveConfig), ETagOf(serveConfig.get())};
}

Error FakeBackend::SetServeConfig(const ipn::ServeConfig& config, std::string_view etag) {
  record("SetServeConfig");
  MutexLock l(mu);
  if (setServeConfigErr) return setServeConfigErr;
  // An empty etag skips the comparison and overwrites unconditionally. Otherwise, if a caller read
  // tag A and another write has since made it B, this returns the mismatch error and the stored
  // config stays.
  if (!etag.empty() && etag != ETagOf(serveConfig.get())) return ErrETagMismatch();
  serveConfig = std::make_shared<const ipn::ServeConfig>(config);
  return {};
}

bool FakeBackend::DriveSharingEnabled() {
  MutexLock l(mu);
  return driveEnabled;
}

std::vector<drive::Share> FakeBackend::DriveGetShares() {
  record("DriveGetShares");
  MutexLock l(mu);
  return shares;
}

Error FakeBackend::DriveSetServerAddr(std::string_view addr) {
  record("DriveSetServerAddr");
  MutexLock l(mu);
  lastServerAddr = std::string(addr);
  return driveServerAddrErr;
}

Error FakeBackend::DriveSetShare(const drive::Share& share) {
  record("DriveSetShare");
  // Normalising comes first, so a bad name fails before shares is touched, and the stored and
  // compared name is the normalised one.
  auto name = drive::NormalizeShareName(share.Name);
  if (!name) return name.err();
  MutexLock l(mu);
  drive::Share s = share;
  s.Name = *name;
  // Adding a share under a name already present replaces the old entry. Sorting afterwards keeps
  // DriveGetShares in name order.
  std::erase_if(shares, [&](const drive::Share& o) { return o.Name == s.Name; });
  shares.push_back(std::move(s));
  std::sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return {};
}

Error FakeBackend::DriveRenameShare(std::string_view oldName, std::string_view newName) {
  record("DriveRenameShare");
  auto name = drive::NormalizeShareName(newName);
  if (!name) return name.err();
  MutexLock l(mu);
  drive::Share* found = nullptr;
  for (auto& s : shares) {
    // A taken target name is reported even if oldName does not exist, provided it is met in the
    // scan. This includes the share itself: renaming "docs" to "docs" gives EEXIST.
    if (s.Name == *name) return ErrnoErr(EEXIST, "rename");
    // oldName is matched exactly as given, without normalising. The pointer stays good because the
    // vector is not changed before it is used.
    if (s.Name == oldName) found = &s;
  }
  if (!found) return ErrnoErr(ENOENT, "rename");
  found->Name = *name;
  // Sorting moves the elements, so found must not be used after this line.
  std::sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return {};
}

Error FakeBackend::DriveRemoveShare(std::string_view name) {
  record("DriveRemoveShare");
  MutexLock l(mu);
  auto n = std::erase_if(shares, [&](const drive::Share& o) { return o.Name == name; });
  // erase_if returns how many entries went; zero means the name was unknown, which is an error and
  // not a silent success.
  if (n == 0) return ErrnoErr(ENOENT, "remove");
  return {};
}

// ---- peer and network queries ----

vellcfg::PeerCapMap FakeBackend::PeerCaps(netip::Addr src) {
  record("PeerCaps");
  MutexLock l(mu);
  // lastQuery is shared by the capability, DNS and ping methods, so it shows only the latest of
  // those calls.
  lastQuery = src.String();
  return caps;
}

vellcfg::PeerCapMap FakeBackend::PeerCapsForIP(netip::Addr src, netip::Addr dst) {
  record("PeerCapsForIP");
  MutexLock l(mu);
  lastQuery = src.String() + " " + dst.String();
  // The same caps are returned whatever the addresses are; a test checks the arguments through
  // lastQuery.
  return caps;
}

vellcfg::PeerCapMap FakeBackend::PeerCapsForService(netip::Addr src, std::string_view service) {
  record("PeerCapsForService");
  MutexLock l(mu);
  lastQuery = src.String() + " " + std::string(service);
  return caps;
}

Backend::WhoIsResult FakeBackend::WhoIs(std::string_view proto, netip::AddrPort ipp) {
  record("WhoIs");
  MutexLock l(mu);
  lastWhoIs = std::string(proto) + " " + ipp.String();
  // The lookup uses the address alone. Protocol and port appear only in lastWhoIs, so two ports on
  // one address give the same result.
  auto it = whoIs.find(ipp.Addr());
  return it == whoIs.end() ? WhoIsResult{} : it->second;
}

Backend::WhoIsResult FakeBackend::WhoIsNodeKey(const key::NodePublic& k) {
  record("WhoIsNodeKey");
  MutexLock l(mu);
  auto it = whoIsKey.find(k);
  // An unknown key gives a default result, as in WhoIs, but lastWhoIs is not updated here.
  return it == whoIsKey.end() ? WhoIsResult{} : it->second;
}

std::pair<vellcfg::NodeView, bool> FakeBackend::PeerByID(vellcfg::NodeID id) {
  record("PeerByID");
  MutexLock l(mu);
  auto it = peers.find(id);
  // The false flag, not the empty view, is what tells the caller that the id is unknown.
  if (it == peers.end()) return {vellcfg::NodeView(), false};
  return {it->second, true};
}

std::pair<vellcfg::UserProfile, bool> FakeBackend::UserProfile(vellcfg::UserID id) {
  record("UserProfile");
  MutexLock l(mu);
  auto it = users.find(id);
  if (it == users.end()) return {vellcfg::UserProfile{}, false};
  return {it->second, true};
}

std::shared_ptr<const netmap::NetworkMap> FakeBackend::NetMapNoPeers() {
  record("NetMapNoPeers");
  MutexLock l(mu);
  return netMap;
}

std::shared_ptr<const vellcfg::DERPMap> FakeBackend::DERPMap() {
  record("DERPMap");
  MutexLock l(mu);
  return derpMap;
}

Error FakeBackend::CheckIPForwarding() {
  record("CheckIPForwarding");
  MutexLock l(mu);
  return ipForwardingErr;
}

Error FakeBackend::CheckUDPGROForwarding() {
  record("CheckUDPGROForwarding");
  MutexLock l(mu);
  return udpGROErr;
}

Error FakeBackend::SetUDPGROForwarding() {
  record("SetUDPGROForwarding");
  MutexLock l(mu);
  return setUDPGROErr;
}

Result<apitype::ExitNodeSuggestionResponse> FakeBackend::SuggestExitNode() {
  record("SuggestExitNode");
  MutexLock l(mu);
  if (suggestion) return *suggestion;
  // Unset means failure here, whereas GetDNSOSConfig, QueryDNS and Ping answer an unset field with
  // a default value and no error.
  return NewError("no exit node suggestion");
}

Result<dns::OSConfig> FakeBackend::GetDNSOSConfig() {
  record("GetDNSOSConfig");
  MutexLock l(mu);
  if (osConfig) return *osConfig;
  return dns::OSConfig{};
}

Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> FakeBackend::QueryDNS(
    std::string_view name, uint16_t queryType) {
  record("QueryDNS");
  MutexLock l(mu);
  // Name and numeric type are joined by a space, so "host" with type 1 is kept as "host 1".
  lastQuery = std::string(name) + " " + std::to_string(queryType);
  if (dnsAnswer) return *dnsAnswer;
  return std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>{};
}

Result<ipnstate::PingResult> FakeBackend::Ping(const Context&, netip::Addr ip, std::string_view type,
                                               int size) {
  record("Ping");
  MutexLock l(mu);
  // Holds address, type and size in that order, separated by spaces.
  lastQuery = ip.String() + " " + std::string(type) + " " + std::to_string(size);
  if (pingResult) return *pingResult;
  return ipnstate::PingResult{};
}

// ---- diagnostics ----

bool FakeBackend::TryFlushLogs() {
  record("TryFlushLogs");
  MutexLock l(mu);
  ++flushes;
  return true;
}

Error FakeBackend::SetComponentDebugLogging(std::string_view component, Time until) {
  record("SetComponentDebugLogging");
  MutexLock l(mu);
  // A configured error returns before either container changes, so only accepted settings appear
  // in them.
  if (componentLoggingErr) return componentLoggingErr;
  // This list keeps the full history, clears included, while componentLogging holds only what is
  // in force now.
  componentLoggingSets.emplace_back(std::string(component), until);
  // A zero time means off and removes the entry. GetComponentDebugLogging then returns a zero
  // Time, the same as for a component that was never set.
  if (until.IsZero()) {
    componentLogging.erase(std::string(component));
  } else {
    componentLogging[std::string(component)] = until;
  }
  return {};
}

Time FakeBackend::GetComponentDebugLogging(std::string_view component) {
  record("GetComponentDebugLogging");
  MutexLock l(mu);
  auto it = componentLogging.find(component);
  return it == componentLogging.end() ? Time() : it->second;
}

http::HandlerPtr FakeBackend::UserMetricsHandler() {
  MutexLock l(mu);
  return userMetrics;
}

// ---- coordination-server requests and the dialer ----

Result<http::ResponsePtr> FakeBackend::DoNoiseRequest(http::RequestPtr req) {
  record("DoNoiseRequest");
  std::function<Result<http::ResponsePtr>(http::RequestPtr)> f;
  {
    MutexLock l(mu);
    // The function is copied so that it runs without mu; it may block or use the fake itself.
    f = noise;
  }
  if (!f) return NewError("no control client");
  return f(std::move(req));
}

Error FakeBackend::SetDNS(const Context&, std::string_view name, std::string_view value) {
  record("SetDNS");
  MutexLock l(mu);
  lastQuery = std::string(name) + " " + std::string(value);
  // SetDNS, SetExpirySooner and SetDeviceAttrs share controlErr, so setting it makes all three
  // fail. Each still stores its argument first.
  return controlErr;
}

Error FakeBackend::SetExpirySooner(const Context&, Time expiry) {
  record("SetExpirySooner");
  MutexLock l(mu);
  lastExpiry = expiry;
  return controlErr;
}

Error FakeBackend::SetDeviceAttrs(const Context&, const vellcfg::AttrUpdate& attrs) {
  record("SetDeviceAttrs");
  MutexLock l(mu);
  lastAttrs = attrs;
  return controlErr;
}

void FakeBackend::SetPushDeviceToken(std::string token) {
  record("SetPushDeviceToken");
  MutexLock l(mu);
  pushToken = std::move(token);
}

Result<cvdial::Plan> FakeBackend::UserDialPlan(const Context& ctx, std::string_view network,
                                               std::string_view address) {
  record("UserDialPlan");
  std::function<Result<cvdial::Plan>(const Context&, std::string_view, std::string_view)> f;
  {
    MutexLock l(mu);
    // Copied under the lock and called outside it, as in DoNoiseRequest, since planning or
    // dialling may take long. UserDial and SystemDial follow the same pattern with their own
    // functions.
    f = dialPlan;
  }
  if (!f) return NewError("no dialer");
  return f(ctx, network, address);
}

Result<net::ConnPtr> FakeBackend::UserDial(const Context& ctx, std::string_view network,
                                           std::string_view address) {
  record("UserDial");
  std::function<Result<net::ConnPtr>(const Context&, std::string_view, std::string_view)> f;
  {
    MutexLock l(mu);
    f = dial;
  }
  if (!f) return NewError("no dialer");
  return f(ctx, network, address);
}

Result<net::ConnPtr> FakeBackend::SystemDial(const Context& ctx, std::string_view network,
                                             std::string_view address) {
  record("SystemDial");
  std::function<Result<net::ConnPtr>(const Context&, std::string_view, std::string_view)> f;
  {
    MutexLock l(mu);
    f = systemDial;
  }
  if (!f) return NewError("no dialer");
  return f(ctx, network, address);
}

net::ControlFunc FakeBackend::PeerDialControlFunc() {
  record("PeerDialControlFunc");
  MutexLock l(mu);
  return peerDialControl;
}

netmon::Monitor* FakeBackend::NetMon() {
  MutexLock l(mu);
  return netMon;
}

// ---- debugging ----

Result<std::vector<EndpointChange>> FakeBackend::GetPeerEndpointChanges(const Context&, netip::Addr ip) {
  record("GetPeerEndpointChanges");
  MutexLock l(mu);
  auto it = endpointChanges.find(ip);
  // A peer without an entry is an error; one with an empty list succeeds with no changes.
  if (it == endpointChanges.end()) return NewError("no matching peer");
  return it->second;
}

Error FakeBackend::DebugAction(const Context&, std::string_view action) {
  record("DebugAction");
  MutexLock l(mu);
  // Actions are kept in call order, failing ones included. debugErrs then decides the result by
  // action name, and an action not in it succeeds.
  debugActions.emplace_back(action);
  auto it = debugErrs.find(action);
  return it == debugErrs.end() ? Error() : it->second;
}

void FakeBackend::DebugForcePreferDERP(int region) {
  record("DebugForcePreferDERP");
  MutexLock l(mu);
  forcedDERP = region;
}

// This getter and those after it up to CorvaneVarRoot only read a field and leave no entry in the
// call log.
std::optional<std::map<std::string, std::optional<bool>>> FakeBackend::ControlKnobs() {
  MutexLock l(mu);
  return controlKnobs;
}

std::map<std::string, std::string> FakeBackend::DebugPeerDiscoKeys() {
  MutexLock l(mu);
  return discoKeys;
}

std::vector<netip::Addr> FakeBackend::DebugPeerRelayServers() {
  MutexLock l(mu);
  return relayServers;
}

std::shared_ptr<const netmap::NetworkMap> FakeBackend::NetMapWithPeers() {
  MutexLock l(mu);
  return netMapWithPeers;
}

std::string FakeBackend::CorvaneVarRoot() {
  MutexLock l(mu);
  return varRoot;
}

Error FakeBackend::SetDevStateStore(std::string_view, std::string_view) {
  record("SetDevStateStore");
  return {};
}

void FakeBackend::SendNotify(const ipn::Notify& n) {
  {
    MutexLock l(mu);
    // Kept even when nobody is watching. The lock is released before Send, which takes watchMu_,
    // so the two are not nested.
    sent.push_back(n);
  }
  Send(n);
}

// ---- network lock ----

ipnstate::VellnetLockStatus FakeBackend::VellnetLockStatus() {
  record("VellnetLockStatus");
  MutexLock l(mu);
  return vkaStatus;
}

bool FakeBackend::VellnetLockAllowed() {
  record("VellnetLockAllowed");
  MutexLock l(mu);
  return vkaAllowed;
}

Error FakeBackend::VellnetLockInit(const std::vector<vka::Key>& keys,
                                   const std::vector<Bytes>& disablementValues,
                                   const Bytes& supportDisablement) {
  record("VellnetLockInit");
  MutexLock l(mu);
  vkaLastKeys = keys;
  // The vkaLast fields are shared between methods: here vkaLastKeyIDs holds disablement values,
  // while VellnetLockGenerateRecoveryAUM puts key ids in it. Read them right after the call under
  // test.
  vkaLastKeyIDs = disablementValues;
  vkaLastBytes = supportDisablement;
  return vkaErr;
}

Error FakeBackend::VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) {
  record("VellnetLockSign");
  MutexLock l(mu);
  vkaLastText = nodeKey.String();
  vkaLastBytes = rotationPublic;
  return vkaErr;
}

Error FakeBackend::VellnetLockModify(const std::vector<vka::Key>& addKeys,
                                     const std::vector<vka::Key>& removeKeys) {
  record("VellnetLockModify");
  MutexLock l(mu);
  vkaLastKeys = addKeys;
  // Added keys come first, then removed ones, in a single list. Two additions and one removal give
  // three entries with the removal last; the boundary is not stored.
  vkaLastKeys.insert(vkaLastKeys.end(), removeKeys.begin(), removeKeys.end());
  return vkaErr;
}

Error FakeBackend::VellnetLockDisable(const Bytes& secret) {
  record("VellnetLockDisable");
  MutexLock l(mu);
  vkaLastBytes = secret;
  return vkaErr;
}

Error FakeBackend::VellnetLockForceLocalDisable() {
  record("VellnetLockForceLocalDisable");
  MutexLock l(mu);
  return vkaErr;
}

Result<std::vector<ipnstate::VellnetLockUpdate>> FakeBackend::VellnetLockLog(int maxEntries) {
  record("VellnetLockLog");
  MutexLock l(mu);
  // The limit is only recorded. vkaLog is returned whole, even if it is longer than maxEntries.
  vkaLastLimit = maxEntries;
  if (vkaErr) return vkaErr;
  return vkaLog;
}

Result<std::vector<vkatype::MarshaledSignature>> FakeBackend::VellnetLockAffectedSigs(
    const vkatype::KeyID& keyID) {
  record("VellnetLockAffectedSigs");
  MutexLock l(mu);
  vkaLastBytes = keyID;
  if (vkaErr) return vkaErr;
  return vkaSigs;
}

Result<vka::AUM> FakeBackend::VellnetLockGenerateRecoveryAUM(
    const std::vector<vkatype::KeyID>& removeKeys, const vka::AUMHash& forkFrom) {
  record("VellnetLockGenerateRecoveryAUM");
  MutexLock l(mu);
  vkaLastKeyIDs = removeKeys;
  vkaLastHash = forkFrom;
  // The arguments are stored before this test, so a failing call can be inspected too.
  if (vkaErr) return vkaErr;
  return vkaAUM;
}

Result<vka::AUM> FakeBackend::VellnetLockCosignRecoveryAUM(const vka::AUM& aum) {
  record("VellnetLockCosignRecoveryAUM");
  MutexLock l(mu);
  vkaLastAUM = aum;
  if (vkaErr) return vkaErr;
  vka::AUM out = aum;
  // The result is a copy with one fixed signature appended: an input with one signature comes back
  // with two. vkaLastAUM keeps the input as it arrived.
  out.Signatures.push_back(vkatype::Signature{Bytes{1}, Bytes{2}});
  return out;
}

Error FakeBackend::VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) {
  record("VellnetLockSubmitRecoveryAUM");
  MutexLock l(mu);
  vkaLastAUM = aum;
  return vkaErr;
}

Result<std::string> FakeBackend::VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                          const key::NLPrivate& priv) {
  record("VellnetLockWrapPreauthKey");
  MutexLock l(mu);
  // Only the public half of the key is stored, in its CLI text form, after the preauth key and a
  // space.
  vkaLastText = std::string(preauthKey) + " " + priv.Public().CLIString();
  if (vkaErr) return vkaErr;
  return vkaWrapped;
}

vka::DeeplinkValidationResult FakeBackend::VellnetLockVerifySigningDeeplink(std::string_view url) {
  record("VellnetLockVerifySigningDeeplink");
  MutexLock l(mu);
  vkaLastText = std::string(url);
  // The result type has no separate error, so vkaErr plays no part here; a test expresses failure
  // through vkaDeeplink itself.
  return vkaDeeplink;
}

}  // namespace hollin::localapi::localapitest
