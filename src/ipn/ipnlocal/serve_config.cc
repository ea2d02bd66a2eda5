// The serve configuration's life in the backend: the setter with its ETag precondition and
// validation, storage per profile, reload, foreground sessions, and what is derived from it.
// The stored bytes are the truth: every change goes through the store and a reload.
#include <algorithm>
#include <set>

#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/tcp_dispatch.h"

namespace hollin::ipnlocal {

// Checks, stores and applies serve configurations under the backend's mutex. An update passes the
// ETag comparison and the conflict checks, is written to the state store under the current
// profile's key, and is then read back, so memory holds what a reload of those bytes yields. The
// reload drops foreground sessions that have no watcher, and port lists, proxy handlers and
// listeners are worked out from the result. Methods ending in Locked expect the caller to hold mu.
const Error& ErrServeConfigETagMismatch() {
  static const Error& e = *new Error(NewError("etag mismatch"));
  return e;
}

// The tag is the hex SHA-256 of the configuration's JSON. An absent configuration hashes the text
// null, so a caller can also make an update conditional on nothing being configured yet.
Result<std::string> generateServeConfigETag(const ipn::ServeConfigView& sc) {
  std::string j = "null";
  if (sc.Valid()) {
    auto r = json::Marshal(sc.Deref());
    if (!r) return r.err();
    j = std::move(*r);
  }
  return HexEncode(crypto::Sha256Sum(AsBytes(std::string_view(j))));
}

std::string_view serveTypeName(serveType t) {
  switch (t) {
    case serveType::https: return "https";
    case serveType::http: return "http";
    case serveType::tcp: return "tcp";
    case serveType::tlsTerminatedTCP: return "tls-terminated-tcp";
    default: return "unknownServeType";
  }
}

// The order of the tests decides the answer: a handler with both TerminateTLS and TCPForward set
// is tls-terminated-tcp, and it would be taken for plain tcp if TCPForward were tested first.
serveType serveTypeFromPortHandler(const ipn::TCPPortHandler& h) {
  if (h.HTTP) return serveType::http;
  if (h.HTTPS) return serveType::https;
  if (!h.TerminateTLS.empty()) return serveType::tlsTerminatedTCP;
  if (!h.TCPForward.empty()) return serveType::tcp;
  return serveType::unknown;
}

namespace {

bool hasHandlers(const ipn::ServiceConfig& s) { return !s.TCP.empty() || !s.Web.empty(); }

// Every TCP port of c and of its nested foreground entries.
void allTCPPorts(const ipn::ServeConfig& c, std::vector<uint16_t>& out) {
  for (const auto& [p, h] : c.TCP) out.push_back(p);
  for (const auto& [id, f] : c.Foreground) {
    if (f) allTCPPorts(*f, out);
  }
}

bool targetsSocket(std::string_view target, const std::string& socketPath) {
  if (!target.starts_with("unix:")) return false;
  return isCorvanedSocket(socketPath, std::string(target.substr(5)));
}

// Looks at the top level, at nested foreground configurations by recursion, and at services. An
// empty socketPath means there is nothing to compare with, so the answer is false.
bool serveTargetsCorvanedSocket(const ipn::ServeConfig& c, const std::string& socketPath) {
  if (socketPath.empty()) return false;
  auto tcp = [&](const std::map<uint16_t, std::shared_ptr<ipn::TCPPortHandler>>& m) {
    return std::any_of(m.begin(), m.end(),
                       [&](const auto& kv) { return kv.second && targetsSocket(kv.second->TCPForward, socketPath); });
  };
  auto web = [&](const std::map<ipn::HostPort, std::shared_ptr<ipn::WebServerConfig>>& m) {
    for (const auto& [hp, w] : m) {
      if (!w) continue;
      for (const auto& [path, h] : w->Handlers) {
        if (h && targetsSocket(h->Proxy, socketPath)) return true;
      }
    }
    return false;
  };
  if (tcp(c.TCP) || web(c.Web)) return true;
  for (const auto& [id, f] : c.Foreground) {
    if (f && serveTargetsCorvanedSocket(*f, socketPath)) return true;
  }
  for (const auto& [n, s] : c.Services) {
    if (s && (tcp(s->TCP) || web(s->Web))) return true;
  }
  return false;
}

}  // namespace

// Compares the whole new configuration with the whole old one and returns the first conflict. A
// null incoming removes the configuration and has nothing to conflict with.
Error validateServeConfigUpdate(const ipn::ServeConfig* existing, const ipn::ServeConfig* incoming) {
  if (!incoming) return {};
  for (const auto& [name, svc] : incoming->Services) {
    // This rule concerns the incoming configuration alone, so it runs before the early return for
    // a missing existing one.
    if (svc && svc->Tun && hasHandlers(*svc)) {
      return Errorf("cannot configure TUN mode in combination with TCP or web handlers for %s", name);
    }
  }
  if (!existing) return {};
  for (const auto& [id, fg] : incoming->Foreground) {
    // Sessions whose id is already in existing are skipped; otherwise sending back a configuration
    // that still contains a running session could clash with that session's own ports.
    if (!fg || existing->Foreground.count(id)) continue;
    std::vector<uint16_t> ports;
    allTCPPorts(*fg, ports);
    for (uint16_t p : ports) {
      if (existing->FindTCP(p)) return Errorf("listener already exists for port %d", p);
    }
  }
  for (const auto& [port, h] : incoming->TCP) {
    if (existing->FindForegroundTCP(port)) {
      return Errorf("foreground listener already exists for port %d", port);
    }
  }
  for (const auto& [port, h] : incoming->TCP) {
    const ipn::TCPPortHandler* old = existing->FindTCP(port);
    if (!old || !h) continue;
    serveType want = serveTypeFromPortHandler(*h), have = serveTypeFromPortHandler(*old);
    // A port keeps its type across one update: if 443 serves https, an update making it tcp is
    // refused, while one that changes other details of the https handler passes. Changing the type
    // takes two updates, the first of which removes the port.
    if (want != have) {
      return Errorf("want to serve %q, but port %d is already serving %q", serveTypeName(want), port,
                    serveTypeName(have));
    }
  }
  for (const auto& [name, svc] : incoming->Services) {
    auto it = existing->Services.find(name);
    // A service that is new, or null on either side, has no earlier state to conflict with. Ports
    // are compared within one service name, so two services may use the same port for different
    // types.
    if (!svc || it == existing->Services.end() || !it->second) continue;
    const ipn::ServiceConfig& old = *it->second;
    for (const auto& [port, h] : svc->TCP) {
      auto o = old.TCP.find(port);
      if (!h || o == old.TCP.end() || !o->second) continue;
      serveType want = serveTypeFromPortHandler(*h), have = serveTypeFromPortHandler(*o->second);
      if (want != have) {
        return Errorf("want to serve %q, but port %d is already serving %q for %s",
                      serveTypeName(want), port, serveTypeName(have), name);
      }
    }
    // The old service is tested, not the new one, so an update that drops the handlers and sets
    // Tun together is still refused. The handlers have to go in an earlier update; the check below
    // asks the same in the other direction.
    if (svc->Tun && hasHandlers(old)) {
      return Errorf("cannot turn on TUN mode with existing TCP or web handlers for %s", name);
    }
    if (hasHandlers(*svc) && old.Tun) {
      return Errorf("cannot add TCP or web handlers as TUN mode is enabled for %s", name);
    }
  }
  return {};
}

Error localBackendImpl::SetServeConfig(const ipn::ServeConfig* config, std::string_view etag) {
  MutexLock l(mu);
  return setServeConfigLocked(config, etag);
}

ipn::ServeConfigView localBackendImpl::ServeConfig() {
  MutexLock l(mu);
  return serveConfig;
}

// The view is copied under mu and hashed after the mutex is released, so encoding a large
// configuration does not hold up the backend. The tag belongs to the returned view, and
// SetServeConfig accepts it as its etag argument.
Result<std::pair<ipn::ServeConfigView, std::string>> localBackendImpl::ServeConfigETag() {
  ipn::ServeConfigView sc;
  {
    MutexLock l(mu);
    sc = serveConfig;
  }
  auto tag = generateServeConfigETag(sc);
  if (!tag) return Errorf("generating ETag: %w", tag.err());
  return std::make_pair(sc, std::move(*tag));
}

// The checks and the encoding all come before the write, so a refused update leaves both the store
// and serveConfig as they were. The caller holds mu throughout, which keeps the ETag comparison
// and the write one step.
Error localBackendImpl::setServeConfigLocked(const ipn::ServeConfig* config, std::string_view etag) {
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (config && config->IsIngrailOn() && prefs.Valid() && prefs.ShieldsUp()) {
    return NewError("Unable to turn on Ingrail while shields-up is enabled");
  }
  // When a config file is loaded, updates go through only if its Locked value equals false.
  if (conf && !conf->Parsed.Locked.EqualBool(false)) {
    return NewError("can't reconfigure corvaned when using a config file; config file is locked");
  }
  // The reload discards the configuration when there is no network map or self node, so an update
  // accepted in that state would be stored without taking effect.
  auto nm = currentNode()->NetMap();
  if (!nm) return NewError("netMap is nil");
  if (!nm->SelfNode) return NewError("netMap SelfNode is nil");
  // An empty etag makes the update unconditional. Otherwise it has to match the configuration held
  // now, so a writer working from an outdated copy gets the mismatch error instead of overwriting
  // newer changes.
  if (!etag.empty()) {
    auto prev = generateServeConfigETag(serveConfig);
    if (!prev) return Errorf("generating ETag for previous config: %w", prev.err());
    if (*prev != etag) return ErrServeConfigETagMismatch();
  }
  const ipn::ServeConfig* existing = serveConfig.Valid() ? &serveConfig.Deref() : nullptr;
  if (Error err = validateServeConfigUpdate(existing, config)) return err;
  if (config && serveTargetsCorvanedSocket(*config, sys_->SocketPath)) {
    return NewError("serving to the corvaned socket is prohibited for security reasons");
  }
  std::string bytes;
  if (config) {
    auto j = json::Marshal(*config);
    if (!j) return Errorf("encoding serve config: %w", j.err());
    bytes = std::move(*j);
  }
  const ipn::LoginProfileView prof = pm->CurrentProfile();
  const std::string id = prof.Valid() ? std::string(prof.ID()) : std::string();
  ipn::StateValue v;
  // For a null config the value stays default-constructed, so the text null is not what gets
  // stored.
  if (config) v = ipn::StateBytes(bytes);
  if (Error err = store->WriteState(ipn::ServeConfigKey(id), v)) {
    return Errorf("writing ServeConfig to StateStore: %w", err);
  }

  // Keep the old view, because applying the change replaces serveConfig and the loop below needs
  // both to see which sessions have gone.
  const ipn::ServeConfigView prev = serveConfig;
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);

  if (prev.Valid()) {
    for (const auto& [sid, fg] : prev.Deref().Foreground) {
      // A session that is still configured keeps its watcher. One that has disappeared has the
      // watcher with the same id cancelled, which ends the foreground client's watch.
      if (serveConfig.Valid() && serveConfig.Deref().Foreground.count(sid)) continue;
      for (const auto& [wid, w] : notifyWatchers) {
        if (wid == sid) w->cancel();
      }
    }
  }
  return {};
}

Error localBackendImpl::DeleteForegroundSession(const std::string& sessionID) {
  MutexLock l(mu);
  // Deleting a session that is not there succeeds, so repeated clean-up does no harm.
  if (!serveConfig.Valid() || !serveConfig.Deref().Foreground.count(sessionID)) return {};
  // The current view may be shared with readers, so the session is erased from a clone. The etag
  // can be empty because mu has been held since the configuration was read.
  auto c = serveConfig.Deref().Clone();
  c->Foreground.erase(sessionID);
  return setServeConfigLocked(c.get(), "");
}

void localBackendImpl::reloadServeConfigLocked(const ipn::PrefsView& prefs) {
  auto nm = currentNode()->NetMap();
  const ipn::LoginProfileView prof = pm->CurrentProfile();
  const std::string id = prof.Valid() ? std::string(prof.ID()) : std::string();
  if (!nm || !nm->SelfNode || !prefs.Valid() || id.empty()) {
    // Forget the remembered text along with the configuration. If it stayed, a later reload of the
    // same bytes would take the unchanged path below and leave serving switched off.
    lastServeConfJSON.clear();
    storeServeConfigViewLocked({});
    return;
  }
  const std::string key = ipn::ServeConfigKey(id);
  auto raw = store->ReadState(key);
  if (!raw) {
    lastServeConfJSON.clear();
    storeServeConfigViewLocked({});
  } else {
    std::string bytes(raw->begin(), raw->end());
    if (bytes == lastServeConfJSON) return;
    // Remembered before parsing, so text that fails to parse is logged once, and later reloads of
    // the same text return early with the configuration still empty.
    lastServeConfJSON = bytes;
    auto c = std::make_shared<ipn::ServeConfig>();
    if (Error err = json::Unmarshal(bytes, *c)) {
      logf("invalid ServeConfig %q in StateStore: %v", key, err);
      storeServeConfigViewLocked({});
    } else {
      for (auto it = c->Foreground.begin(); it != c->Foreground.end();) {
        // A foreground session lives only as long as its watcher. Entries left in the store by an
        // earlier run are dropped here from the parsed copy; the stored bytes are not changed.
        it = notifyWatchers.count(it->first) ? std::next(it) : c->Foreground.erase(it);
      }
      storeServeConfigViewLocked(ipn::View(std::move(c)));
    }
  }
  updateCertRefreshLoopLocked();
}

std::vector<uint16_t> localBackendImpl::serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(
    const ipn::PrefsView& prefs) {
  // Everything below is derived from serveConfig, so the reload has to come first.
  reloadServeConfigLocked(prefs);
  if (!serveConfig.Valid()) {
    setVIPServicesTCPPortsInterceptedLocked(nullptr);
    return {};
  }
  const ipn::ServeConfig& sc = serveConfig.Deref();
  std::vector<uint16_t> ports;
  for (const auto& [p, h] : sc.TCP) {
    if (p) ports.push_back(p);
  }
  for (const auto& [id, fg] : sc.Foreground) {
    if (!fg) continue;
    for (const auto& [p, h] : fg->TCP) {
      if (p) ports.push_back(p);
    }
  }
  std::map<std::string, std::vector<uint16_t>> svcPorts;
  for (const auto& [name, svc] : sc.Services) {
    if (!svc) continue;
    // Indexing creates the entry even when the service has no TCP ports, so such a service is
    // still passed on, with an empty list.
    auto& list = svcPorts[name];
    for (const auto& [p, h] : svc->TCP) {
      if (p) list.push_back(p);
    }
  }
  // Proxies are brought up to date before listeners are updated, so a connection on a newly opened
  // port finds its handler.
  setServeProxyHandlersLocked();
  if (!onlyNetstack()) updateServeTCPPortNetMapAddrListenersLocked(ports);
  setVIPServicesTCPPortsInterceptedLocked(&svcPorts);
  return ports;
}

void localBackendImpl::serveResetLocked() {
  setVIPServicesTCPPortsInterceptedLocked(nullptr);
  lastServeConfJSON.clear();
  storeServeConfigViewLocked({});
}

void localBackendImpl::storeServeConfigViewLocked(ipn::ServeConfigView v) {
  // Publishes a copy through the atomic for readers that do not take mu. It has to precede the
  // move on the next line, which empties v.
  serveConfigAtomic.Store(std::make_shared<const ipn::ServeConfigView>(v));
  serveConfig = std::move(v);
}

bool localBackendImpl::onlyNetstack() { return sys_->IsNetstack(); }

namespace {

// Whether ingress is allowed somewhere without being switched on anywhere.
bool shouldWireInactiveIngress(const ipn::ServeConfigView& sc) {
  // The inactive state excludes the active one: once ingress is on anywhere this returns false, so
  // WireIngress and IngressEnabled are not both set.
  if (!sc.Valid() || sc.IsIngrailOn()) return false;
  if (!sc.Deref().AllowIngrail.empty()) return true;
  for (const auto& [id, fg] : sc.Deref().Foreground) {
    if (fg && !fg->AllowIngrail.empty()) return true;
  }
  return false;
}

}  // namespace

void localBackendImpl::serveUpdateHostinfoLocked(const ipn::PrefsView& prefs) {
  vellcfg::Hostinfo hi = hostinfo ? *hostinfo : vellcfg::Hostinfo{};
  bool changed = false;
  const std::string hash = vipServiceHash(logf, vipServicesFromPrefsLocked(prefs));
  if (hash != hi.ServicesHash) {
    hi.ServicesHash = hash;
    changed = true;
  }
  // Ingress flags.
  const bool wantIngress = serveConfig.Valid() && serveConfig.IsIngrailOn();
  const bool wantWire = shouldWireInactiveIngress(serveConfig);
  if (hi.IngressEnabled != wantIngress) {
    hi.IngressEnabled = wantIngress;
    logf("Hostinfo.IngressEnabled changed to %v", wantIngress);
    changed = true;
  }
  if (hi.WireIngress != wantWire) {
    hi.WireIngress = wantWire;
    logf("Hostinfo.WireIngress changed to %v", wantWire);
    changed = true;
  }
  // Without a hostinfo the comparison ran against a default one, and there is nothing to replace
  // or send.
  if (!changed || !hostinfo) return;
  // A new object replaces the old one, so code still holding the earlier pointer keeps reading a
  // consistent value.
  hostinfo = std::make_shared<const vellcfg::Hostinfo>(std::move(hi));
  // The task holds a weak pointer, so a queued send does not keep the backend alive and does
  // nothing if the backend has gone.
  std::weak_ptr<localBackendImpl> weak = weak_from_this();
  taskTracker_.Spawn("serve.sendHostinfo", [weak] {
    if (auto b = weak.lock()) b->doSetHostinfoFilterServices();
  });
}

}  // namespace hollin::ipnlocal
