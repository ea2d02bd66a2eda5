#include "ipn/ipnlocal/c2n.h"

#include <map>
#include <set>
#include <utility>

#include "base/json/json.h"
#include "base/strconv.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/local.h"
#include "util/clientmetric/clientmetric.h"
#include "util/tasks/tasks.h"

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

void notImplemented(LocalBackend&, http::ResponseWriter& w, http::Request&) {
  // This system has no memory profiler.
  http::ReplyError(w, "not implemented", 501);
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
    RegisterC2N("/debug/pprof/heap", notImplemented);
    RegisterC2N("/debug/pprof/allocs", notImplemented);
    RegisterC2N("/debug/logheap", notImplemented);
    RegisterC2N("/debug/stacks", [](LocalBackend&, http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      writeString(w, tasks::ScrubbedTaskDump(true));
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
      b.authReconfig();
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

void LocalBackend::handleC2N(http::ResponseWriter& w, http::Request& r) {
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

http::HandlerPtr LocalBackend::c2nHandler() {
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
