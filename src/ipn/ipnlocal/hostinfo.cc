// Host information from preferences: the preference-dependent fields of the record the control
// client sends, the copy actually sent (with the peer-API services), and the packet path's and
// the local services' questions about what the preferences allow.
#include <algorithm>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/via.h"
#include "net/cvaddr/cvaddr.h"
#include "util/dnsname/dnsname.h"

namespace hollin::ipnlocal {

namespace {

inline constinit envknob::BoolKnob knobDisableSSHServer("CV_DISABLE_SSH_SERVER");
inline constinit envknob::BoolKnob knobAdminRemoteUpdate("CV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE");

Mutex hostinfoHooksMu;
// The caller must hold hostinfoHooksMu. The list is created on first use and never freed, so hooks
// can be registered during static initialisation and the list stays valid while the program exits.
std::vector<HostinfoHook>& hostinfoHooksLocked() {
  static auto* hooks = new std::vector<HostinfoHook>();
  return *hooks;
}

// Returns a copy, so the hooks run without hostinfoHooksMu held and one of them may register
// another; the newcomer takes part from the next run on.
std::vector<HostinfoHook> hostinfoHooks() {
  MutexLock l(hostinfoHooksMu);
  return hostinfoHooksLocked();
}

// Family first, then shorter prefixes, then address.
bool routableLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.Addr().Is4() != b.Addr().Is4()) return a.Addr().Is4();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

// The ports of the last "peerapi4" and "peerapi6" entries.
std::pair<uint16_t, uint16_t> peerAPIPortPair(const std::vector<vellcfg::Service>& svcs) {
  // Zero stands for a family with no entry.
  uint16_t v4 = 0, v6 = 0;
  for (const auto& s : svcs) {
    if (s.Proto == "peerapi4") v4 = s.Port;
    if (s.Proto == "peerapi6") v6 = s.Port;
  }
  return {v4, v6};
}

}  // namespace

void RegisterHostinfoHook(HostinfoHook h) {
  MutexLock l(hostinfoHooksMu);
  hostinfoHooksLocked().push_back(std::move(h));
}

std::pair<uint16_t, uint16_t> peerAPIPortsOfNode(const vellcfg::NodeView& n) {
  if (!n.Valid() || !n.Hostinfo().Valid()) return {0, 0};
  const auto& svcs = n.Hostinfo().Deref().Services;
  return svcs ? peerAPIPortPair(*svcs) : std::pair<uint16_t, uint16_t>{0, 0};
}

// Overwrites the preference-dependent fields of hi in place. Invalid preferences leave it
// untouched, and an empty hostname keeps the one already there.
void localBackendImpl::applyPrefsToHostinfoLocked(vellcfg::Hostinfo& hi, const ipn::PrefsView& pv) {
  if (!pv.Valid()) return;
  const auto ps = pv.AsStruct();
  const ipn::Prefs& p = *ps;
  if (!p.Hostname.empty()) hi.Hostname = p.Hostname;

  std::vector<netip::Prefix> routes = p.AdvertiseRoutes.value_or(std::vector<netip::Prefix>{});
  // A separate copy is sorted because the metric below reads the routes as the user gave them.
  // Sorting must come before unique, which drops only neighbouring duplicates, and it makes the
  // record the same whatever order the routes were listed in.
  std::vector<netip::Prefix> routable = routes;
  std::sort(routable.begin(), routable.end(), routableLess);
  routable.erase(std::unique(routable.begin(), routable.end()), routable.end());
  hi.RoutableIPs = std::move(routable);

  std::vector<std::string> tags = p.AdvertiseTags.value_or(std::vector<std::string>{});
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  hi.RequestTags = std::move(tags);

  hi.ShieldsUp = p.ShieldsUp;
  hi.RemoteConfig = p.RemoteConfig && feature::IsRegistered("remoteconfig");
  // The knob stands in for the user's auto-update preference, but not for the feature: without
  // "clientupdate" registered the answer stays false.
  if (knobAdminRemoteUpdate()) {
    hi.AllowsUpdate = feature::IsRegistered("clientupdate");
  } else {
    hi.AllowsUpdate = p.AutoUpdate.Apply.EqualBool(true) && feature::IsRegistered("clientupdate");
  }
  if (metrics.advertisedRoutes) {
    metrics.advertisedRoutes->Set(int64_t(cvaddr::WithoutExitRoute(routes).size()));
  }
  // The node always routes through the user-space stack: no IP-forwarding check applies, and no
  // SSH host-key source exists in this program.
  hi.SSH_HostKeys.reset();
  hi.PeerRelay = p.RelayServerPort.has_value();
  // Whether a hook changed anything doesn't matter here, as the record is being rewritten anyway;
  // maybeSentHostinfoIfChangedLocked is where the result counts. AppConnector and ExitNodeID are
  // set after the hooks and so win over what a hook writes to them.
  for (const auto& h : hostinfoHooks()) (void)h(*this, hi, pv);
  hi.AppConnector = opt::NewBool(p.AppConnector.Advertise);
  // The literal "auto:any" is not copied; hi then keeps the ExitNodeID it came in with.
  if (p.ExitNodeID != vellcfg::StableNodeID("auto:any")) hi.ExitNodeID = p.ExitNodeID;
}

// Works on a copy, so the peer-API services and the push token never enter the stored hostinfo and
// can't pile up from one send to the next.
vellcfg::Hostinfo localBackendImpl::hostInfoWithServicesLocked() {
  std::vector<vellcfg::Service> peerAPI = peerAPIServicesLocked();
  if (egg) peerAPI.push_back(vellcfg::Service{"egg", 1, {}});
  vellcfg::Hostinfo hi = hostinfo ? *hostinfo : vellcfg::Hostinfo{};
  std::vector<vellcfg::Service> svcs;
  // The stored service list goes out only if an extension supplies this hook and it says yes;
  // otherwise svcs starts empty and only the peer-API entries are sent.
  if (auto upload = extHost_ ? extHost_->Hooks().ShouldUploadServices.GetOrNil() : nullptr;
      upload && upload() && hi.Services) {
    svcs = *hi.Services;
  }
  svcs.insert(svcs.end(), peerAPI.begin(), peerAPI.end());
  hi.Services = std::move(svcs);
  auto token = pushDeviceToken.Load();
  hi.PushDeviceToken = token ? *token : std::string();
  // Peer-API entries come last and peerAPIPortPair keeps the last of each kind, so the pairs
  // differ only if the stored list supplies a family the node doesn't serve. With peerapi4 on 4000
  // here and a stored peerapi6 on 5000, want is {4000, 0} and got is {4000, 5000}. That is logged,
  // and the record is sent regardless.
  const auto want = peerAPIPortPair(peerAPI), got = peerAPIPortPair(*hi.Services);
  if (want != got) {
    logf("Hostinfo peerAPI ports changed: expected %v, got %v",
         Sprintf("{%d %d}", want.first, want.second), Sprintf("{%d %d}", got.first, got.second));
  }
  return hi;
}

// Takes mu, so a caller that already holds it must use the Locked form or hand the call to a task.
void localBackendImpl::doSetHostinfoFilterServices() {
  MutexLock l(mu);
  doSetHostinfoFilterServicesLocked();
}

void localBackendImpl::doSetHostinfoFilterServicesLocked() {
  if (!cc) return;
  if (!hostinfo) {
    logf("[unexpected] doSetHostinfoFilterServices with nil hostinfo");
    return;
  }
  const vellcfg::Hostinfo hi = hostInfoWithServicesLocked();
  cc->SetHostinfo(&hi);
}

// The stored record is const and shared, so it is copied, changed and replaced; whoever holds the
// old pointer keeps a consistent record. The inner scope releases mu before the send, which locks
// it again.
void localBackendImpl::setPortlistServices(const std::vector<vellcfg::Service>& s) {
  {
    MutexLock l(mu);
    vellcfg::Hostinfo hi = hostinfo ? *hostinfo : vellcfg::Hostinfo{};
    hi.Services = s;
    hostinfo = std::make_shared<const vellcfg::Hostinfo>(std::move(hi));
  }
  doSetHostinfoFilterServices();
}

void localBackendImpl::maybeSentHostinfoIfChangedLocked(const ipn::PrefsView& p) {
  if (!hostinfo) return;
  vellcfg::Hostinfo hi = *hostinfo;
  bool changed = false;
  // The hook call stands left of || so that every hook runs; the other way round, the first change
  // would short-circuit the rest.
  for (const auto& h : hostinfoHooks()) changed = h(*this, hi, p) || changed;
  if (!changed) return;
  hostinfo = std::make_shared<const vellcfg::Hostinfo>(std::move(hi));
  std::weak_ptr<localBackendImpl> wb = weak_from_this();
  // Sent from a task because sending takes mu, which the caller holds here. The weak pointer lets
  // the backend go away while the task is still waiting.
  taskTracker_.Spawn("doSetHostinfoFilterServices", [wb] {
    if (auto b = wb.lock()) b->doSetHostinfoFilterServices();
  });
}

void localBackendImpl::setWebClientAtomicBoolLocked(const netmap::NetworkMap* nm) {
  const bool disabled = nm && nm->HasCap("disable-web-client");
  // The exchange yields the previous value, so the shutdown is started only on the step from
  // enabled to disabled, not on each later map that still disables it. A null map counts as
  // enabled.
  const bool was = webClientAtomicBool.exchange(!disabled);
  if (was && disabled) {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    taskTracker_.Spawn("webClientShutdown", [wb] {
      if (auto b = wb.lock()) b->webClientShutdown();
    });
  }
}

std::shared_ptr<const netmap::NetworkMap> localBackendImpl::NetMapNoPeers() {
  return currentNode()->NetMap();
}

std::shared_ptr<const netmap::NetworkMap> localBackendImpl::NetMapWithPeers() {
  return currentNode()->netMapWithPeers();
}

bool localBackendImpl::ShouldRunSSH() { return sshAtomicBool.load() && !knobDisableSSHServer(); }

// The per-packet and per-connection reads borrow the published function instead of sharing it,
// so no reference count is touched.
namespace {
// The first 64 bits of the 4via6 range (a /64) and their mask.
struct viaRangeHi {
  uint64_t bits, mask;
};
const viaRangeHi kViaRange = [] {
  const netip::Prefix p = cvaddr::CorvaneViaRange();
  const int n = std::min(p.Bits(), 64);
  // A /64 shifts by 0 and gives all ones. Length 0 has its own branch because shifting a 64-bit
  // value by 64 is undefined.
  return viaRangeHi{viaRouteTest::be64(p.Addr().As16().data()),
                    n == 0 ? 0 : ~uint64_t(0) << (64 - n)};
}();
}  // namespace

bool localBackendImpl::ShouldHandleViaIP(netip::Addr ip) {
  // Every advertised 4via6 route lies inside the 4via6 range (a shorter one would have host
  // bits set, which the edit refuses), so other addresses are answered without the cell. The
  // test of the range is on bits alone; the routes' test rules out zones.
  if (!ip.Is6()) return false;
  const auto b = ip.As16();
  // The XOR leaves a 1 wherever the address differs from the range, and the mask drops the bits
  // behind the prefix; zero means inside.
  if (((viaRouteTest::be64(b.data()) ^ kViaRange.bits) & kViaRange.mask) != 0) return false;
  auto f = containsViaIPFuncAtomic.Read();
  return f && f->Contains(ip, b);
}

bool localBackendImpl::ShouldForwardToVia(netip::Addr ip) {
  return viaTargetAllowed(cvaddr::UnmapVia(ip));
}

bool localBackendImpl::ShouldInterceptTCPPort(uint16_t port) {
  auto f = shouldInterceptTCPPortAtomic.Read();
  return f && (*f)(port);
}

bool localBackendImpl::ShouldInterceptVIPServiceTCPPort(netip::AddrPort ap) {
  auto f = shouldInterceptVIPServicesTCPPortAtomic.Load();
  return f && *f && (*f)(ap);
}

bool localBackendImpl::OfferingExitNode() {
  MutexLock l(mu);
  auto pv = pm->CurrentPrefs();
  if (!pv.Valid()) return false;
  auto p = pv.AsStruct();
  if (!p->AdvertiseRoutes) return false;
  bool def4 = false, def6 = false;
  for (const auto& r : *p->AdvertiseRoutes) {
    if (r.Bits() != 0) continue;
    (r.Addr().Is4() ? def4 : def6) = true;
  }
  return def4 && def6;
}

// Without a network map every name is refused. An entry with a leading dot blocks by suffix, so
// ".example.com" stops "a.example.com", while a plain entry blocks only that exact name and has to
// be in lower case to match.
bool localBackendImpl::allowExitNodeDNSProxyToServeName(std::string_view name) {
  MutexLock l(mu);
  auto nm = currentNode()->NetMap();
  if (!nm) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (const auto& e : nm->DNS.ExitNodeFilteredSet) {
    if (e.empty()) continue;
    if (e[0] == '.') {
      if (dnsname::HasSuffix(lower, e)) return false;
    } else if (lower == e) {
      return false;
    }
  }
  return true;
}

// The token is not written to hostinfo: hostInfoWithServicesLocked reads it at each send. An
// unchanged token returns early and saves a needless send.
void localBackendImpl::SetPushDeviceToken(std::string token) {
  auto old = pushDeviceToken.Load();
  if (old && *old == token) return;
  pushDeviceToken.Store(std::make_shared<const std::string>(std::move(token)));
  std::weak_ptr<localBackendImpl> wb = weak_from_this();
  taskTracker_.Spawn("doSetHostinfoFilterServices", [wb] {
    if (auto b = wb.lock()) b->doSetHostinfoFilterServices();
  });
}

}  // namespace hollin::ipnlocal
