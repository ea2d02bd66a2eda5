// Support and telemetry routes: the bug-report marker, the task dump, client and user metrics,
// and a live tap on the node's log records.
#include <array>
#include <optional>

#include "base/chan.h"
#include "base/crypto/random.h"
#include "base/io/io.h"
#include "base/strconv.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/localapi/internal.h"
#include "logvell/logvell.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "util/def/def.h"
#include "vka/sig.h"

namespace hollin::localapi::detail {
namespace {

constexpr size_t kTaskDumpLimit = 2 << 20;
constexpr std::array<std::string_view, 1> kRecordedComponents = {"magicsock"};

std::string bugReportMarker(Handler& h) {
  if (envknob::NoLogsNoSupport()) return "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled";
  std::array<uint8_t, 8> rnd;
  crypto::RandomBytes(rnd);
  Time t = h.clock().Now().UTC();
  return Sprintf("BUG-%s-%04d%02d%02d%02d%02d%02dZ-%s", h.BackendLogID().String(), t.Year(), t.Month(),
                 t.Day(), t.Hour(), t.Minute(), t.Second(), HexEncode(rnd));
}

// Runs fn when the scope ends, on every way out.
template <class F>
class scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() { fn_(); }

 private:
  F fn_;
};

}  // namespace

void serveBugReport(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "bugreport access denied", 403);
  if (r.Method != "POST") return replyError(w, "only POST allowed", 405);
  Backend& b = *h.LocalBackend();
  scopeExit flush([&b] { (void)b.TryFlushLogs(); });

  const std::string marker = bugReportMarker(h);
  h.Logf("user bugreport: %s", marker);
  http::Values q = r.URL.Query();
  if (std::string note = q.Get("note"); !note.empty()) h.Logf("user bugreport note: %s", note);
  auto hi = json::Marshal(hostinfo::New());
  h.Logf("user bugreport hostinfo: %s", hi ? *hi : std::string("null"));
  if (Error err = b.HealthTracker().OverallError()) {
    h.Logf("user bugreport health: %s", err.Message());
  } else {
    h.Logf("user bugreport health: ok");
  }
  if (auto nm = b.NetMapNoPeers()) {
    if (nm->SelfNode) {
      const vellcfg::Node& self = *nm->SelfNode;
      h.Logf("user bugreport node info: nodeid=%q stableid=%q expiry=%q",
             std::to_string(static_cast<int64_t>(self.ID)), std::string(self.StableID.String()),
             self.KeyExpiry.FormatRFC3339());
    }
    h.Logf("user bugreport public keys: machine=%q node=%q", nm->MachineKey.String(),
           nm->NodeKey.String());
  } else {
    h.Logf("user bugreport netmap: no active netmap");
  }
  envknob::LogCurrent(WithPrefix(h.logf(), "user bugreport: "));
  logger::JSON(h.logf(), 1, "UserBugReportOS", std::optional<int>());
  if (ipnstate::VellnetLockStatus st = b.VellnetLockStatus(); st.Enabled) {
    logger::JSON(h.logf(), 1, "UserBugReportVellnetLockStatus", st);
    // The backend fills an empty signature when this node has none.
    if (st.NodeKeySignature && st.NodeKeySignature->SigKind != vka::SigKind::Invalid) {
      h.Logf("user bugreport vellnet lock signature: %s", st.NodeKeySignature->String());
    }
  }

  w.Header().Set("Content-Type", "text/plain");
  (void)net::WriteString(w, marker + "\n");
  if (!def::Bool(q.Get("record"), false)) return;

  const Time until = h.clock().Now().Add(std::chrono::hours(12));
  std::vector<std::string_view> switchedOn;
  for (std::string_view c : kRecordedComponents) {
    if (!b.GetComponentDebugLogging(c).IsZero()) continue;
    if (Error err = b.SetComponentDebugLogging(c, until)) {
      h.Logf("bugreport: error setting component %q logging: %v", c, err);
      continue;
    }
    switchedOn.push_back(c);
  }
  metricBugReportRequests->Add(1);

  std::array<uint8_t, 1> one;
  if (r.Body) {
    auto n = r.Body->Read(one);
    if (!n && !Is(n.err(), io::ErrEOF()) && !Is(n.err(), io::ErrUnexpectedEOF())) {
      h.Logf("user bugreport: error reading body: %v", n.err());
    }
  }
  const std::string end = bugReportMarker(h);
  h.Logf("user bugreport end: %s", end);
  (void)net::WriteString(w, end + "\n");
  for (std::string_view c : switchedOn) (void)b.SetComponentDebugLogging(c, Time());
}

void serveTaskStacks(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitWrite) return replyError(w, "task dump access denied", 403);
  std::string dump = DumpTasks();
  if (dump.size() > kTaskDumpLimit) dump.resize(kTaskDumpLimit);
  w.Header().Set("Content-Type", "text/plain");
  (void)net::WriteString(w, dump);
}

void serveMetrics(Handler& h, http::ResponseWriter& w, http::Request&) {
  metricDebugMetricRequests->Add(1);
  if (!h.PermitWrite) return replyError(w, "metric access denied", 403);
  w.Header().Set("Content-Type", "text/plain");
  (void)clientmetric::WritePrometheusExpositionFormat(w);
}

void serveUserMetrics(Handler& h, http::ResponseWriter& w, http::Request& r) {
  metricUserMetricRequests->Add(1);
  http::HandlerPtr um = h.LocalBackend()->UserMetricsHandler();
  if (!um) return replyError(w, "no user metrics", 500);
  um->ServeHTTP(w, r);
}

void serveLogTap(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "logtap access denied", 403);
  if (r.Method != "GET") return replyError(w, "GET required", 405);
  (void)net::WriteString(w, "{\"text\":\"[logtap connected]\\n\"}\n");
  if (w.Flush()) return;
  Chan<std::string> q(16);
  auto unregister = logvell::RegisterLogTap(q);
  scopeExit done([&unregister] { unregister(); });
  const Context& ctx = r.Context();
  for (;;) {
    std::optional<std::string> rec = q.Recv(ctx);
    if (!rec) return;
    if (net::WriteString(w, *rec) || w.Flush()) return;
  }
}

}  // namespace hollin::localapi::detail
