// Published variables as Prometheus text exposition, version 0.0.4.
//
// A key names its metric: a "gauge_", "counter_" or "histogram_" prefix gives the type, and for a
// map "labelmap_<label>_<name>" gives the label; the rest, with characters Prometheus does not
// allow replaced, is the name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/time.h"
#include "metrics/metrics.h"
#include "metrics/vars.h"

namespace hollin::varz {

// Calls its visitor once for each (key, variable) to write.
using Visitor = std::function<void(const std::string& key, const std::shared_ptr<metrics::Var>& v)>;
using DoFn = std::function<void(const Visitor&)>;

// A handler writing every enumerated variable, sorted by key without its type prefix.
http::HandlerPtr ExpvarDoHandler(DoFn doFn);
// What the handler writes, for callers that want the text itself.
void WriteAll(std::string& out, const DoFn& doFn);

struct PrometheusMetricDetails {
  std::string Name;
  std::string Type;
  std::string Label;
};
// The metric name, type and label a key under prefix stands for (cached).
PrometheusMetricDetails prometheusMetric(std::string_view prefix, std::string_view key);
// The key without one leading "gauge_", "counter_", "labelmap_" or "histogram_".
std::string_view removeTypePrefixes(std::string_view key);
// Writes one variable under prefix and key.
void writePromExpVar(std::string& out, std::string_view prefix, std::string_view key,
                     const metrics::Var& v);

// Time since the package's initialisation, rounded to the nearest second.
Duration Uptime();
// A function variable that always returns s.
std::shared_ptr<metrics::Func> StaticStringVar(std::string s);

// Publishes the process variables (start time, versions, uptime, task count, boot time). The
// library's load-time initialisation calls it; calling it again does nothing.
void Init();

}  // namespace hollin::varz
