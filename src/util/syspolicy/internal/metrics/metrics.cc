/*
 * Turns the outcome of reading a policy setting into gauge and counter updates plus log lines. The
 * Report functions write a setting's pair of gauges for the origin's scope; a configured value or
 * an error also updates the metrics of that scope as a whole. Metrics are made on first use and
 * kept in static storage, so whether one is a no-op, a test hook or a client metric is settled
 * when it is made.
 */
#include "util/syspolicy/internal/metrics/metrics.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/clientmetric/clientmetric.h"
#include "util/testenv/testenv.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "version/version.h"

namespace hollin::syspolicy::metrics {

namespace {

struct Hooks {
  std::mutex mu;
  MetricFn add, set;
};
Hooks& TestHooks() {
  static Hooks h;
  return h;
}

class clientMetric final : public metric {
 public:
  explicit clientMetric(clientmetric::Metric* m) : m_(m) {}
  void Add(int64_t v) override { m_->Add(v); }
  void Set(int64_t v) override { m_->Set(v); }

 private:
  clientmetric::Metric* m_;
};

std::unique_ptr<metric> newMetric(const std::vector<std::string>& parts, MetricType typ) {
  std::string name = MetricName(version::OS(), parts);
  // Comes before the test check, so test runs on an OS that does not report get no-op metrics too.
  if (!ShouldReport()) return std::make_unique<funcMetric>(name, typ, nullptr, nullptr);
  if (testenv::InTest()) {
    Hooks& h = TestHooks();
    std::lock_guard lock(h.mu);
    // The hooks are copied under their lock, so a later SetTestHooks does not change a metric that
    // already exists.
    return std::make_unique<funcMetric>(name, typ, h.add, h.set);
  }
  switch (typ) {
    case MetricType::Counter: return std::make_unique<clientMetric>(clientmetric::NewCounter(name));
    case MetricType::Gauge: return std::make_unique<clientMetric>(clientmetric::NewGauge(name));
  }
  Fatal("unreachable");
}

struct policyScopeMetrics {
  std::unique_ptr<metric> hasAny, numErrored;
};

// The scope's numeric value indexes both arrays, so it must stay below 3. Each scope has its own
// once_flag, and its metrics are created only when that scope is first touched.
policyScopeMetrics& ScopeMetrics(setting::Scope s) {
  static policyScopeMetrics m[3];
  static std::once_flag once[3];
  auto i = static_cast<size_t>(s);
  std::call_once(once[i], [&] {
    std::string part(ScopePart(s));
    m[i].hasAny = newMetric({part, "any"}, MetricType::Gauge);
    m[i].numErrored = newMetric({part, "errors"}, MetricType::Counter);
  });
  return m[i];
}

struct settingMetrics {
  std::vector<std::unique_ptr<metric>> isSet, hasErrors;
};

settingMetrics& SettingMetrics(const setting::Definition& d) {
  static std::shared_mutex mu;
  static std::map<setting::Key, std::unique_ptr<settingMetrics>> reg;
  {
    std::shared_lock lock(mu);
    if (auto it = reg.find(d.GetKey()); it != reg.end()) return *it->second;
  }
  std::unique_lock lock(mu);
  // Another thread may have filled the slot between the two locks, hence the second test for null.
  // Entries are never removed, so the returned reference stays valid after unlocking.
  auto& slot = reg[d.GetKey()];
  if (!slot) {
    slot = std::make_unique<settingMetrics>();
    // Starts at 0 so that a vector index equals the scope's value: a setting whose scope has value
    // 1 gets entries 0 and 1.
    for (int s = 0; s <= static_cast<int>(d.GetScope()); ++s) {
      std::string part(ScopePart(static_cast<setting::Scope>(s)));
      slot->isSet.push_back(newMetric({d.GetKey().String(), part}, MetricType::Gauge));
      slot->hasErrors.push_back(newMetric({d.GetKey().String(), part, "error"}, MetricType::Gauge));
    }
  }
  return *slot;
}

void SetSetting(const setting::Origin& o, const setting::Definition& d, int64_t isSet, int64_t hasErrors) {
  settingMetrics& m = SettingMetrics(d);
  auto i = static_cast<size_t>(o.GetScope().Kind());
  // An origin scope beyond the setting's own has no gauges here and is skipped; the callers still
  // update the scope-wide metrics.
  if (i >= m.isSet.size()) return;
  m.isSet[i]->Set(isSet);
  m.hasErrors[i]->Set(hasErrors);
}

}  // namespace

// With os "windows", the parts {"a/b.c", "", "error"} give "windows_syspolicy_a_b_c_error": the
// empty part adds no underscore.
std::string MetricName(std::string_view os, const std::vector<std::string>& parts) {
  std::string name(os);
  name += "_syspolicy";
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    name += '_';
    for (char c : p) name += (c == '/' || c == '.') ? '_' : c;
  }
  return name;
}

std::string_view ScopePart(setting::Scope s) {
  switch (s) {
    case setting::Scope::Device: return "";
    case setting::Scope::Profile: return "profile";
    case setting::Scope::User: return "user";
  }
  Fatal("unreachable");
}

bool ShouldReport() {
  static const bool report = setting::PlatformList({"android", "windows"}).HasCurrent();
  return report;
}

size_t SettingMetricCount(const setting::Definition& d) { return SettingMetrics(d).isSet.size(); }

// Clears only the scope's "any" gauge; the error counter and the per-setting gauges keep their
// values.
void Reset(const setting::Origin& o) { ScopeMetrics(o.GetScope().Kind()).hasAny->Set(0); }

void ReportConfigured(const setting::Origin& o, const setting::Definition& d, const setting::RawValue& v) {
  SetSetting(o, d, 1, 0);
  ScopeMetrics(o.GetScope().Kind()).hasAny->Set(1);
  loggerx::Verbosef("%v(%q) = %v", o.String(), d.GetKey().String(), v.String());
}

// Zeroes the isSet gauge as well, so a setting that was configured earlier no longer counts as set
// once reading it fails.
void ReportError(const setting::Origin& o, const setting::Definition& d, const Error& err) {
  SetSetting(o, d, 0, 1);
  ScopeMetrics(o.GetScope().Kind()).numErrored->Add(1);
  loggerx::Errorf("%v(%q): %v", o.String(), d.GetKey().String(), err);
}

void ReportNotConfigured(const setting::Origin& o, const setting::Definition& d) { SetSetting(o, d, 0, 0); }

void SetTestHooks(MetricFn add, MetricFn set) {
  Hooks& h = TestHooks();
  std::lock_guard lock(h.mu);
  h.add = std::move(add);
  h.set = std::move(set);
}

}  // namespace hollin::syspolicy::metrics
