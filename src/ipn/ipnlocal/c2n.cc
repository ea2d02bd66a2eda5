#include "ipn/ipnlocal/c2n.h"

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/strconv.h"
#include "control/controlclient/mapsession.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/memreport/memreport.h"
#include "util/tasks/tasks.h"
#include "vellcfg/c2n.h"

namespace hollin::ipnlocal {
namespace {

using routeKey = std::pair<std::string, std::string>;  // (method or empty, path)

// Filled while the program loads and never changed afterwards, so readers take no lock.
std::map<routeKey, C2NHandler>& routes() {
  static std::map<routeKey, C2NHandler> m;
  return m;
}
// The paths of the built-in routes (all methods): a wrong method there is 405, not 400.
std::set<std::string, std::less<>>& builtinPaths() {
  static std::set<std::string, std::less<>> s;
  return s;
}

void writeString(http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

struct componentLoggingReply {
  std::string Error;
  HOLLIN_RECORD(componentLoggingReply, "ipnlocal.componentLoggingReply", HOLLIN_FIELD(Error));
};

// The network map in its JSON form for "/debug/netmap", one field per field of the map. Nothing in
// it is private: the map holds public keys only.
struct debugNetmap {
  bool Cached = false;
  std::shared_ptr<const vellcfg::Node> SelfNode;
  std::vector<std::string> AllCaps;
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  std::vector<std::shared_ptr<const vellcfg::Node>> Peers;
  vellcfg::DNSConfig DNS;
  std::vector<filtertype::Match> PacketFilter;
  std::vector<vellcfg::FilterRule> PacketFilterRules;
  std::shared_ptr<const vellcfg::SSHPolicy> SSHPolicy;
  bool CollectServices = false;
  std::shared_ptr<const vellcfg::DERPMap> DERPMap;
  std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> DisplayMessages;
  bool VKAEnabled = false;
  std::array<uint8_t, 32> VKAHead{};
  std::string Domain;
  std::string DomainAuditLogID;
  std::map<int64_t, std::shared_ptr<const vellcfg::UserProfile>> UserProfiles;
  HOLLIN_RECORD(debugNetmap, "netmap.NetworkMap", HOLLIN_FIELD(Cached), HOLLIN_FIELD(SelfNode),
                HOLLIN_FIELD(AllCaps), HOLLIN_FIELD(NodeKey), HOLLIN_FIELD(MachineKey),
                HOLLIN_FIELD(Peers), HOLLIN_FIELD(DNS), HOLLIN_FIELD(PacketFilter),
                HOLLIN_FIELD(PacketFilterRules), HOLLIN_FIELD(SSHPolicy),
                HOLLIN_FIELD(CollectServices), HOLLIN_FIELD(DERPMap), HOLLIN_FIELD(DisplayMessages),
                HOLLIN_FIELD(VKAEnabled), HOLLIN_FIELD(VKAHead), HOLLIN_FIELD(Domain),
                HOLLIN_FIELD(DomainAuditLogID), HOLLIN_FIELD(UserProfiles))
};

// nm with the omitted fields blanked, encoded; "null" without a map. Unknown names are logged.
Result<std::string> encodeNetmap(const netmap::NetworkMap* nm, const std::vector<std::string>& omit,
                                 const Logf& logf) {
  debugNetmap j;
  if (nm) {
    j.Cached = nm->Cached;
    j.SelfNode = nm->SelfNode;
    j.AllCaps.assign(nm->AllCaps.begin(), nm->AllCaps.end());
    j.NodeKey = nm->NodeKey;
    j.MachineKey = nm->MachineKey;
    j.Peers = nm->Peers;
    j.DNS = nm->DNS;
    j.PacketFilter = nm->PacketFilter;
    j.PacketFilterRules = nm->PacketFilterRules;
    j.SSHPolicy = nm->SSHPolicy;
    j.CollectServices = nm->CollectServices;
    j.DERPMap = nm->DERPMap;
    j.DisplayMessages = nm->DisplayMessages;
    j.VKAEnabled = nm->VKAEnabled;
    j.VKAHead = nm->VKAHead;
    j.Domain = nm->Domain;
    j.DomainAuditLogID = nm->DomainAuditLogID;
    j.UserProfiles = nm->UserProfiles;
  }
  for (const std::string& name : omit) {
    bool found = false;
    ForEachField(j, [&](const auto& f, auto& v) {
      if (f.name != name) return;
      v = std::remove_cvref_t<decltype(v)>{};
      found = true;
    });
    if (!found) logf("c2n: /debug/netmap: unknown field %q in omitFields", name);
  }
  if (!nm) return std::string("null");
  return json::Marshal(j);
}

// No sampling profiler runs here, so the named profiles are the allocator's own report of its
// current state (memreport); the protocol-buffer profile format is not produced.
void serveC2NNamedProfile(LocalBackend&, http::ResponseWriter& w, http::Request& r) {
  std::string_view path = r.URL.Path;
  memreport::ServeNamed(path.substr(path.rfind('/') + 1), w, r);
}

void serveC2NLogHeap(LocalBackend&, http::ResponseWriter& w, http::Request& r) {
  if (auto gc = ParseInt(r.URL.Query().Get("gc"), 10, 64); gc.ok() && *gc > 0) memreport::TrimHeap();
  auto xml = memreport::AllocatorXML();
  if (!xml.ok()) {
    http::ReplyError(w, "not implemented", 501);
    return;
  }
  w.Header().Set("Content-Type", "application/xml");
  writeString(w, *xml);
}

void registerBuiltins() {
  static Once once;
  once.Do([] {
    RegisterC2N("/echo", [](LocalBackend&, http::ResponseWriter& w, http::Request& r) {
      if (!r.Body) return;
      auto all = io::ReadAll(*r.Body);
      if (all.ok()) writeString(w, *all);
    });
    RegisterC2N("POST /logvell/flush", [](LocalBackend& b, http::ResponseWriter& w, http::Request&) {
      if (!b.logFlushFunc_()) {
        http::ReplyError(w, "no log flusher wired up", 500);
        return;
      }
      b.logFlushFunc_()();
      w.WriteHeader(204);
    });
    RegisterC2N("POST /sockstats", [](LocalBackend&, http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      http::ReplyError(w, "no sockstatLogger", 500);
    });
    RegisterC2N("/debug/pprof/heap", serveC2NNamedProfile);
    RegisterC2N("/debug/pprof/allocs", serveC2NNamedProfile);
    RegisterC2N("/debug/logheap", serveC2NLogHeap);
    RegisterC2N("/debug/stacks", [](LocalBackend&, http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      writeString(w, tasks::ScrubbedTaskDump(true));
    });
    RegisterC2N("/debug/netmap", [](LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
      b.handleC2NDebugNetMap(w, r);
    });
    RegisterC2N("/debug/prefs", [](LocalBackend& b, http::ResponseWriter& w, http::Request&) {
      writeJSON(w, b.Prefs().AsStruct());
    });
    RegisterC2N("/debug/metrics", [](LocalBackend&, http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      (void)clientmetric::WritePrometheusExpositionFormat(w);
    });
    RegisterC2N("/debug/component-logging",
                [](LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
                  auto q = r.URL.Query();
                  int64_t secs = -1;
                  if (auto n = ParseInt(q.Get("secs"), 10, 64); n.ok() && *n != 0) secs = *n;
                  Error err = b.SetComponentDebugLogging(
                      q.Get("component"), b.Clock().Now().Add(std::chrono::seconds(secs)));
                  writeJSON(w, componentLoggingReply{err ? err.Message() : std::string()});
                });
    RegisterC2N("/debug/health", [](LocalBackend& b, http::ResponseWriter& w, http::Request&) {
      health::Tracker t = b.HealthTracker();
      if (!t) {
        w.Header().Set("Content-Type", "application/json");
        writeString(w, "null\n");
        return;
      }
      writeJSON(w, t.CurrentState());
    });
    RegisterC2N("POST /netfilter-kind", [](LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
      b.logf_()("c2n: POST /netfilter-kind received");
      const std::string kind = r.URL.Query().Get("kind");
      b.logf_()("c2n: switching netfilter to %s", kind);
      ipn::MaskedPrefs mp;
      mp.Prefs.NetfilterKind = kind;
      mp.NetfilterKindSet = true;
      auto res = b.EditPrefsAs(mp, ipnauth::Unrestricted());
      if (!res.ok()) {
        http::ReplyError(w, res.err().Message(), 500);
        return;
      }
      implOf(b).authReconfig();
      w.WriteHeader(204);
    });
    for (const auto& [k, _] : routes()) builtinPaths().insert(k.second);
    registerCertC2NRoutes();
  });
}

}  // namespace

void RegisterC2N(std::string_view pattern, C2NHandler h) {
  routeKey k;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    k = {std::string(pattern.substr(0, sp)), std::string(pattern.substr(sp + 1))};
  } else {
    k = {std::string(), std::string(pattern)};
  }
  if (!routes().emplace(k, std::move(h)).second) {
    Fatal(Sprintf("c2n: duplicate handler for %q", pattern));
  }
}

template <class T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  auto js = json::Marshal(v);
  if (!js.ok()) {
    http::ReplyError(w, js.err().Message(), 500);
    return;
  }
  writeString(w, *js + "\n");
}

void localBackendImpl::handleC2N(http::ResponseWriter& w, http::Request& r) {
  registerBuiltins();
  const std::string& path = r.URL.Path;
  auto& rt = routes();
  auto it = rt.find(routeKey{r.Method, path});
  if (it == rt.end()) it = rt.find(routeKey{std::string(), path});
  if (it != rt.end()) {
    it->second(*this, w, r);
    return;
  }
  if (builtinPaths().count(path)) {
    http::ReplyError(w, "bad method", 405);
    return;
  }
  http::ReplyError(w, "unknown c2n path", 400);
}

void localBackendImpl::handleC2NDebugNetMap(http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET" && r.Method != "POST") {
    http::ReplyError(w, "method not allowed", 405);
    return;
  }
  logf("c2n: %s /debug/netmap received", r.Method);
  vellcfg::C2NDebugNetmapRequest req;
  vellcfg::C2NDebugNetmapResponse res;
  if (r.Method == "POST") {
    auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
    Error err = body.ok() ? json::Unmarshal(*body, req) : body.err();
    if (err) {
      http::ReplyError(w, Sprintf("failed to decode request body: %v", err), 400);
      return;
    }
  }
  const std::vector<std::string> omit = req.OmitFields.value_or(std::vector<std::string>{});
  if (req.Candidate) {
    controlclient::PersistPtr ps;
    {
      MutexLock l(mu);
      // The private node key builds the map; it is not part of what is encoded.
      if (auto prefs = pm->CurrentPrefs(); prefs.Valid() && prefs.Persist().Valid()) {
        ps = prefs.Persist().Ptr();
      }
    }
    vellcfg::MapResponse candidate = *req.Candidate;
    auto nm = controlclient::NetmapFromMapResponseForDebug(r.Context(), ps, &candidate);
    if (!nm.ok()) {
      http::ReplyError(w, Sprintf("failed to convert candidate MapResponse: %v", nm.err()), 400);
      return;
    }
    auto js = encodeNetmap(nm->get(), omit, logf);
    if (!js.ok()) {
      http::ReplyError(w, Sprintf("failed to marshal candidate netmap: %v", js.err()), 500);
      return;
    }
    res.Candidate = vellcfg::RawMessage(*js);
  }
  auto js = encodeNetmap(NetMapWithPeers().get(), omit, logf);
  if (!js.ok()) {
    http::ReplyError(w, Sprintf("failed to marshal current netmap: %v", js.err()), 500);
    return;
  }
  res.Current = vellcfg::RawMessage(*js);
  writeJSON(w, res);
}

http::HandlerPtr localBackendImpl::c2nHandler() {
  registerBuiltins();
  auto weak = weak_from_this();
  return http::HandlerFunc([weak](http::ResponseWriter& w, http::Request& r) {
    if (auto b = weak.lock()) {
      b->handleC2N(w, r);
    } else {
      http::ReplyError(w, "unknown c2n path", 400);
    }
  });
}

}  // namespace hollin::ipnlocal
