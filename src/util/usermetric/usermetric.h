// The metrics a node shows its users: one Registry per node, filled by the components as they are
// built and written as Prometheus text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/record.h"
#include "base/sync.h"
#include "metrics/metrics.h"
#include "metrics/vars.h"

namespace hollin::usermetric {

// Why a packet was dropped; written as the label reason.
using DropReason = std::string;
inline constexpr std::string_view ReasonACL = "acl";
inline constexpr std::string_view ReasonError = "error";
inline constexpr std::string_view ReasonTooShort = "too_short";
inline constexpr std::string_view ReasonUnknownProtocol = "unknown_protocol";
inline constexpr std::string_view ReasonMulticast = "multicast";
inline constexpr std::string_view ReasonLinkLocalUnicast = "link_local_unicast";
inline constexpr std::string_view ReasonFragment = "fragment";

struct DropLabels {
  DropReason Reason;
  HOLLIN_RECORD(DropLabels, "usermetric.DropLabels", HOLLIN_FIELD(Reason))
};

// A value without labels.
class Gauge final : public metrics::Var, public metrics::PrometheusWriter {
 public:
  explicit Gauge(std::string help) : help_(std::move(help)) {}
  void Set(double v) { m_.Set(v); }
  double Value() const { return m_.Value(); }
  std::string String() const override { return m_.String(); }
  void WritePrometheus(std::string& out, std::string_view name) const override;

 private:
  metrics::Float m_;
  const std::string help_;
};

class Registry {
 public:
  // Registers a gauge at 0 under name, replacing what was registered there.
  std::shared_ptr<Gauge> NewGauge(std::string_view name, std::string help);
  // Registers v under name, replacing what was registered there.
  void Register(std::string_view name, std::shared_ptr<metrics::Var> v) { vars_.Set(name, std::move(v)); }

  // The two drop counters, both made on the first call of either.
  metrics::MultiLabelMap<DropLabels>& DroppedPacketsInbound();
  metrics::MultiLabelMap<DropLabels>& DroppedPacketsOutbound();

  // Every registered metric as Prometheus text, in name order.
  void WritePrometheus(std::string& out) const;
  // Serves WritePrometheus's text (Content-Type text/plain;version=0.0.4;charset=utf-8).
  http::HandlerPtr Handler() const;
  // "name: text" a line, in name order.
  std::string String() const;

  const metrics::Map& vars() const { return vars_; }

 private:
  void initDrops();

  metrics::Map vars_;
  Once initOnce_;
  std::shared_ptr<metrics::MultiLabelMap<DropLabels>> droppedPacketsInbound_;
  std::shared_ptr<metrics::MultiLabelMap<DropLabels>> droppedPacketsOutbound_;
};

// Makes a labelled map with that type and help, registers it under name and returns it.
template <class T>
std::shared_ptr<metrics::MultiLabelMap<T>> NewMultiLabelMapWithRegistry(Registry& r,
                                                                         std::string_view name,
                                                                         std::string promType,
                                                                         std::string help) {
  auto m = std::make_shared<metrics::MultiLabelMap<T>>(std::move(promType), std::move(help));
  r.Register(name, m);
  return m;
}

}  // namespace hollin::usermetric
