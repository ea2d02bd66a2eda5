// Policy metrics: per scope kind and per setting, whether settings are configured or failed to
// read. Reported only on Android and Windows; elsewhere every metric is a no-op.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/syspolicy/setting/snapshot.h"

namespace hollin::syspolicy::metrics {

enum class MetricType { Gauge, Counter };

class metric {
 public:
  virtual ~metric() = default;
  virtual void Add(int64_t v) = 0;
  virtual void Set(int64_t v) = 0;
};

using MetricFn = std::function<void(std::string_view name, MetricType typ, int64_t v)>;

// A metric whose operations call functions, or do nothing without them.
class funcMetric final : public metric {
 public:
  funcMetric(std::string name, MetricType typ, MetricFn add, MetricFn set)
      : name_(std::move(name)), typ_(typ), add_(std::move(add)), set_(std::move(set)) {}
  void Add(int64_t v) override {
    if (add_) add_(name_, typ_, v);
  }
  void Set(int64_t v) override {
    if (set_) set_(name_, typ_, v);
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  MetricType typ_;
  MetricFn add_, set_;
};

// The OS name, "syspolicy" and the non-empty parts, joined with "_"; "/" and "." in parts become "_".
std::string MetricName(std::string_view os, const std::vector<std::string>& parts);
// The name part of a scope kind: empty, "profile" or "user".
std::string_view ScopePart(setting::Scope s);
// Whether this OS reports policy metrics (Android and Windows).
bool ShouldReport();

// The number of isSet gauges a setting gets: one per scope kind up to its own.
size_t SettingMetricCount(const setting::Definition& d);

void Reset(const setting::Origin& o);
void ReportConfigured(const setting::Origin& o, const setting::Definition& d, const setting::RawValue& v);
void ReportError(const setting::Origin& o, const setting::Definition& d, const Error& err);
void ReportNotConfigured(const setting::Origin& o, const setting::Definition& d);

// Test hooks, used for metrics made while they are set during a test run.
void SetTestHooks(MetricFn add, MetricFn set);

}  // namespace hollin::syspolicy::metrics
