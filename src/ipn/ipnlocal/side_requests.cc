// Side requests through the automatic control client, the host checks and the small operations
// the local API reaches: the backend lock is held only to read fields, never across a call out.
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store.h"
#include "net/netkernelconf/netkernelconf.h"
#include "net/netmon/netmon.h"
#include "net/netutil/netutil.h"
#include "util/osuser/osuser.h"

namespace hollin::ipnlocal {

Error localBackendImpl::SetDNS(const Context& ctx, std::string_view name, std::string_view value) {
  vellcfg::SetDNSRequest req;
  req.Version = 1;
  req.Type = "TXT";
  req.Name = std::string(name);
  req.Value = std::string(value);
  std::shared_ptr<controlclient::Auto> c;
  {
    MutexLock l(mu);
    c = ccAuto;
    ipn::PrefsView p = pm->CurrentPrefs();
    if (p.Valid() && p.Deref().Persist) req.NodeKey = p.Deref().Persist->PrivateNodeKey.Public();
  }
  if (!c) return Errorf("not connected");
  if (req.NodeKey.IsZero()) return Errorf("no nodekey");
  if (req.Name.empty()) return Errorf("missing 'name'");
  if (req.Value.empty()) return Errorf("missing 'value'");
  return c->DirectClient()->SetDNS(ctx, req);
}

Error localBackendImpl::SetExpirySooner(const Context& ctx, Time expiry) {
  std::shared_ptr<controlclient::Auto> c;
  {
    MutexLock l(mu);
    c = ccAuto;
  }
  if (!c) return Errorf("not running");
  return c->DirectClient()->SetExpirySooner(ctx, expiry);
}

Error localBackendImpl::SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) {
  std::shared_ptr<controlclient::Auto> c;
  {
    MutexLock l(mu);
    c = ccAuto;
  }
  if (!c) return Errorf("not running");
  return c->DirectClient()->SetDeviceAttrs(ctx, attrs);
}

Error localBackendImpl::CheckIPForwarding() {
  if (sys_->IsNetstackRouter()) return {};
  netmon::StatePtr st;
  if (auto [nm, ok] = sys_->NetMon.GetOK(); ok && nm) st = nm->InterfaceState();
  auto [warn, err] = netutil::CheckIPForwarding(
      {netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")}, st.get());
  if (err) return err;
  return warn;
}

Error localBackendImpl::CheckUDPGROForwarding() {
  if (sys_->IsNetstackRouter() || !nb_.tun) return {};
  auto name = nb_.tun->Name();
  if (!name.ok()) return {};
  auto [nm, ok] = sys_->NetMon.GetOK();
  if (!ok || !nm) return {};
  netmon::StatePtr st = nm->InterfaceState();
  if (!st) return {};
  auto r = netkernelconf::CheckUDPGROForwarding(*name, st->DefaultRouteInterface);
  if (r.err) return r.err;
  return r.warning;
}

Error localBackendImpl::SetUDPGROForwarding() {
  if (sys_->IsNetstackRouter()) return Errorf("UDP GRO forwarding cannot be enabled in userspace mode");
  if (!nb_.tun) return Errorf("[unexpected] unable to retrieve tun device configuration");
  auto name = nb_.tun->Name();
  if (!name.ok()) return Errorf("[unexpected] unable to determine name of the tun device");
  auto [nm, ok] = sys_->NetMon.GetOK();
  if (!ok || !nm) return Errorf("[unexpected] unable to retrieve corvane netmon configuration");
  netmon::StatePtr st = nm->InterfaceState();
  if (!st) return Errorf("[unexpected] unable to retrieve machine's network interface state");
  if (Error err = netkernelconf::SetUDPGROForwarding(*name, st->DefaultRouteInterface)) {
    return Errorf("error enabling UDP GRO forwarding: %w", err);
  }
  return {};
}

std::pair<std::string, bool> localBackendImpl::OperatorUserName() {
  MutexLock l(mu);
  ipn::PrefsView p = pm->CurrentPrefs();
  if (!p.Valid()) return {"", false};
  return {p.Deref().OperatorUser, true};
}

std::string localBackendImpl::OperatorUserID() {
  auto [name, ok] = OperatorUserName();
  if (!ok || name.empty()) return {};
  auto u = osuser::LookupByUsername(name);
  if (!u.ok()) {
    logf("error looking up operator %q uid: %v", name, u.err());
    return {};
  }
  return u->Uid;
}

// Kept as asked: any key may be written, the value is not logged.
Error localBackendImpl::SetDevStateStore(std::string_view key, std::string_view value) {
  if (!store) return Errorf("no state store");
  Error err = ipn::WriteState(*store, key, value);
  logf("SetDevStateStore(%q): err=%v", key, err);
  if (err) return err;
  MutexLock l(mu);
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(pm->CurrentPrefs());
  return {};
}

bool localBackendImpl::TryFlushLogs() {
  if (!logFlushFunc) return false;
  logFlushFunc();
  return true;
}

}  // namespace hollin::ipnlocal
