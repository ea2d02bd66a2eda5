// Metrics that local clients count and upload.
#include <map>

#include "base/io/io.h"
#include "base/sync.h"
#include "ipn/localapi/internal.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::localapi::detail {
namespace {

// Uploaded names stay for the life of the process, so the table is bounded.
constexpr size_t kMaxUploadedMetrics = 1024;

// Maps each uploaded name to the metric created for it. serveUploadClientMetrics adds entries and
// never removes one, so a later upload of the same name updates the same metric.
struct Uploaded {
  Mutex mu;
  std::map<std::string, clientmetric::Metric*, std::less<>> m HOLLIN_GUARDED_BY(mu);
};

// Built on first use and never deleted, so a request still running while the process exits cannot
// find the table destroyed.
Uploaded& uploaded() {
  static Uploaded* u = new Uploaded;
  return *u;
}

}  // namespace

// Applies the updates in order under one lock. A refused entry ends the request at once, and the
// entries before it stay applied: with "a" add 1 followed by an unknown op on "b", the reply is
// 400 but "a" has already grown by 1.
void serveUploadClientMetrics(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "upload-client-metrics access denied", 403);
  if (r.Method != "POST") return replyError(w, "unsupported method", 405);
  std::vector<clientmetric::MetricUpdate> updates;
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  if (!body || json::Unmarshal(*body, updates)) return replyError(w, "invalid JSON body", 400);
  Uploaded& u = uploaded();
  MutexLock lock(u.mu);
  for (const auto& up : updates) {
    clientmetric::Metric* m = nullptr;
    if (auto it = u.m.find(up.Name); it != u.m.end()) {
      m = it->second;
    } else {
      // Only a new name counts against the limit. With 1024 names stored, those names can still be
      // updated and the next new one gets 400.
      if (u.m.size() >= kMaxUploadedMetrics) return replyError(w, "too many uploaded metrics", 400);
      // This runs only after the table lookup failed, so a match means the name was published by
      // something other than an earlier upload.
      if (clientmetric::HasPublished(up.Name)) {
        return replyError(w, "Already have a metric named " + up.Name, 400);
      }
      if (up.Type != "counter" && up.Type != "gauge") {
        return replyError(w, "Unknown metric type " + up.Type, 400);
      }
      auto made = up.Type == "counter" ? clientmetric::NewCounterChecked(up.Name)
                                       : clientmetric::NewGaugeChecked(up.Name);
      if (!made) return replyError(w, made.err().Message(), 400);
      m = *made;
      u.m.emplace(up.Name, m);
    }
    // A missing op counts as "add".
    if (up.Op == "add" || up.Op.empty()) {
      m->Add(up.Value);
    } else if (up.Op == "set") {
      m->Set(up.Value);
    } else {
      return replyError(w, "Unknown metric op " + up.Op, 400);
    }
  }
  w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, "{}\n");
}

}  // namespace hollin::localapi::detail
