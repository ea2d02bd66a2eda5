// Client metrics: process-wide named 64-bit counters and gauges, listed as Prometheus text and
// carried in log records as a compact delta text.
//
// Metrics are created once (usually at load) and live for the whole process; updating one is a
// single atomic operation on its cell. The delta text names a metric ("N"), gives its value
// ("S") or its change since it was last written ("I"), at most once every 15 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/io.h"
#include "base/record.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace hollin::clientmetric {

enum class Type : uint8_t { Gauge = 0, Counter = 1 };
inline constexpr Type TypeGauge = Type::Gauge;
inline constexpr Type TypeCounter = Type::Counter;

std::string EncodeLogVellMetricsDelta();

class Metric {
 public:
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  // Both abort on a function-valued metric.
  void Add(int64_t n) {
    if (v_ == nullptr) [[unlikely]] FailFunc("Add");
    v_->fetch_add(n, std::memory_order_relaxed);
  }
  void Set(int64_t n) {
    if (v_ == nullptr) [[unlikely]] FailFunc("Set");
    v_->store(n, std::memory_order_relaxed);
  }
  int64_t Value() const;
  const std::string& Name() const { return name_; }
  Type type() const { return typ_; }

  // Enters the metric into the registry; aborts on an empty or a duplicate name.
  void Publish();

 private:
  friend struct Registry;
  friend std::string EncodeLogVellMetricsDelta();
  friend Metric* NewUnpublished(std::string_view name, Type typ);
  friend Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f);
  Metric(std::string name, Type typ) : name_(std::move(name)), typ_(typ) {}
  [[noreturn]] static void FailFunc(std::string_view op);

  // Until Publish, a cell of the metric's own; afterwards one of the registry's slabs.
  std::atomic<int64_t>* v_ = nullptr;
  std::atomic<int64_t> own_{0};
  std::function<int64_t()> f_;
  std::string name_;
  Type typ_;
  int wireID_ = 0;
  Time lastNamed_;
};

// Each creates and publishes a metric; the result lives for the process. They abort on an illegal
// name ("illegal metric name %q (index %v)") or a duplicate ("duplicate metric <name>"): for
// load-time code. Names hold only ASCII letters, digits and underscores.
Metric* NewCounter(std::string_view name);
Metric* NewGauge(std::string_view name);
Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f);
// As NewCounter and NewGauge, for names a local caller chose: the two faults come back as errors,
// checked and published under one hold of the registry's lock.
Result<Metric*> NewCounterChecked(std::string_view name);
Result<Metric*> NewGaugeChecked(std::string_view name);
// Checks the name and creates the metric without publishing it.
Metric* NewUnpublished(std::string_view name, Type typ);

// Every published metric sorted by name; shared, do not change.
const std::vector<Metric*>& Metrics();
bool HasPublished(std::string_view name);

// A counter whose value is the sum of counters owned by other components.
class AggregateCounter {
 public:
  // Adds c (setting it to 0); a counter already registered is left alone.
  void Register(std::atomic<int64_t>* c);
  // Removes one contributor, keeping what it counted, so the total does not fall.
  void Unregister(std::atomic<int64_t>* c);
  // Forgets every contributor and what they counted: the total drops to 0.
  void UnregisterAll();
  int64_t Value() const;

 private:
  mutable RWMutex mu_;
  std::vector<std::atomic<int64_t>*> counters_ HOLLIN_GUARDED_BY(mu_);
  int64_t retired_ HOLLIN_GUARDED_BY(mu_) = 0;
};
// Creates an empty aggregate and publishes a function counter of its value; lives for the process.
AggregateCounter* NewAggregateCounter(std::string_view name);

// "# TYPE <name> counter|gauge\n<name> <value>\n" for every metric in name order.
void AppendPrometheusExpositionFormat(std::string& out);
Error WritePrometheusExpositionFormat(net::Writer& w);

// The delta text since the last call, or empty text when nothing changed or the last one was made
// less than 15 s ago (by DefaultClock()).
std::string EncodeLogVellMetricsDelta();

// hexvarint: x zigzag-mapped, as a base-128 varint, each byte as two lower-case hex digits.
void AppendHexVarint(std::string& out, int64_t x);

// One update a local client uploads: add to or set a counter or gauge by name.
struct MetricUpdate {
  std::string Name;
  std::string Type;  // "counter" or "gauge"
  int64_t Value = 0;
  std::string Op;  // "add", "set", or empty for add
  HOLLIN_RECORD(MetricUpdate, "clientmetric.MetricUpdate", HOLLIN_FIELD(Name, json::Key("name")),
                HOLLIN_FIELD(Type, json::Key("type")), HOLLIN_FIELD(Value, json::Key("value")),
                HOLLIN_FIELD(Op, json::Key("op")))
};

}  // namespace hollin::clientmetric
