/*
 * Keeps histogram counts, renders them as Prometheus text or JSON, and creates published label
 * maps. The constructor fixes the bounds and their text once. Observe then feeds the counters,
 * which PromExport and String read by the same index.
 */
#include "metrics/metrics.h"

namespace hollin::metrics {

namespace detail {

void AppendValue(std::string& out, const Var& v) {
  if (const auto* i = dynamic_cast<const Int*>(&v)) {
    out += std::to_string(i->Value());
  } else if (const auto* f = dynamic_cast<const Float*>(&v)) {
    AppendFloat(out, f->Value());
  } else {
    out += v.String();
  }
}

}  // namespace detail

std::shared_ptr<LabelMap> NewLabelMap(std::string name, std::string label) {
  auto m = std::make_shared<LabelMap>(std::move(label));
  // The caller and the published name share one map, so later Adds show under that name.
  Publish(std::move(name), m);
  return m;
}

Histogram::Histogram(std::vector<double> buckets) : buckets_(std::move(buckets)) {
  for (double b : buckets_) {
    bucketStrings_.push_back(FormatFloat(b));
    bucketVars_.push_back(std::make_unique<Int>());
  }
}

void Histogram::Observe(double v) {
  // Buckets are cumulative, as the exposition format reads them.
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // With bounds 1, 5 and 10, a value of 3 raises the second and third counters; one above all
    // bounds changes only the sum and count.
    if (v <= buckets_[i]) bucketVars_[i]->Add(1);
  }
  sum_.Add(v);
  count_.Add(1);
}

void Histogram::PromExport(std::string& out, std::string_view name) const {
  out += "# TYPE ";
  out += name;
  out += " histogram\n";
  for (size_t i = 0; i < buckets_.size(); ++i) {
    out += name;
    out += "_bucket{le=";
    AppendQuote(out, bucketStrings_[i]);
    out += "} ";
    out += std::to_string(bucketVars_[i]->Value());
    out += '\n';
  }
  out += name;
  out += "_bucket{le=\"+Inf\"} ";
  // The +Inf bucket has no counter of its own; the total count stands in for it.
  out += std::to_string(count_.Value());
  out += '\n';
  out += name;
  out += "_sum ";
  AppendFloat(out, sum_.Value());
  out += '\n';
  out += name;
  out += "_count ";
  out += std::to_string(count_.Value());
  out += '\n';
}

std::string Histogram::String() const {
  std::string out = "{\"buckets\": {";
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (i > 0) out += ", ";
    AppendQuote(out, bucketStrings_[i]);
    out += ": " + std::to_string(bucketVars_[i]->Value());
  }
  out += "}, \"sum\": " + FormatFloat(sum_.Value()) + ", \"count\": " + std::to_string(count_.Value()) + "}";
  return out;
}

}  // namespace hollin::metrics
